// The operation tests' library: a real main.db and library folder with a
// context around them, and the remote_events rows read back as written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_info.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/store_fixture.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api::testing {

using db::Entry;
using db::EntryFlags;

// Creates missing parent folders first, since opening an output stream does not make them. An
// existing file is replaced. Binary mode keeps line endings as given, and the temporary stream
// closes at the end of its statement, so a stat right after the call sees the full size.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the bytes unchanged. A file that cannot be opened gives the same empty string as an
// empty one, so check for existence separately where that matters.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives the row the size, file identity and time of its file, as the
// library records them once it took the file in.
inline void record_file(db::Database& db, const Entry& e, const std::filesystem::path& p) {
    auto st = platform::file_info().stat(p);
    // A fatal assertion leaves only this helper, not the calling test, and it needs a void return
    // type.
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(db::fe::fe_inner::update_entry_inode(db, e.id, static_cast<std::int64_t>(st->file_id),
                                                     util::time::to_millis(st->modified))
                    .ok());
    // The size goes in by direct SQL and the event list is not touched, so this step adds no event
    // itself. The caller's Entry is const and keeps its old values; read the row again to see the
    // new ones.
    auto sized = db.execute<int>([&](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
        auto r = c.exec("UPDATE entries SET size = " + std::to_string(st->size) + " WHERE id = " + std::to_string(e.id));
        if (!r.ok()) return err(Error::with_text(ErrorKind::Sql, "size"));
        return 0;
    });
    ASSERT_TRUE(sized.ok());
}

// The kind names of published changes, in order.
inline std::vector<std::string> kinds(const std::vector<db::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(db::kind_name(e));
    return out;
}

inline std::string stamp(const Entry& e) { return util::time::to_rfc3339_millis(e.updated_at); }

struct Row {
    std::int32_t revision;
    std::string data;
};

class OpsTest : public db::fe::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        auto flake = db::Flake::create(1);
        ASSERT_TRUE(flake.ok());
        auto cfg = config::Config::make(false, config::Locale::Zh, std::nullopt, std::nullopt, std::nullopt, false,
                                        dir_ / "cache", 0, {});
        // Built after the base set-up because it uses store_ and dir_. If an assertion above
        // fails, ctx_ stays empty and GoogleTest skips the test body.
        ctx_.emplace(Context{{},
                             {},
                             LocalSide{Stores{.config = cfg,
                                              .store = *store_,
                                              .flake = flake.value()},
                                       FileSide{.ignores = *fs_watch::IgnoreRules::make_empty()}}});
    }
    void TearDown() override {
        // The context is built on the base fixture's store, so it goes first, in reverse order of
        // set-up.
        ctx_.reset();
        StoreTest::TearDown();
    }
    std::vector<Row> remote_rows() {
        // Commits pending writes before reading. Failures here are non-fatal expectations because
        // the function returns a value; a failed query yields an empty list.
        EXPECT_TRUE(db_->commit().ok());
        auto r = db_->with_connection<std::vector<Row>>([](db::sqlite::Connection& c) -> Result<std::vector<Row>, Error> {
            std::vector<Row> out;
            auto st = c.prepare("SELECT revision, data FROM remote_events ORDER BY id");
            if (!st.ok()) return err(Error::with_text(ErrorKind::Sql, "prepare"));
            for (;;) {
                auto more = st.value().step();
                if (!more.ok() || !more.value()) break;
                out.push_back({static_cast<std::int32_t>(st.value().get_int64(0)), st.value().get_text(1)});
            }
            return out;
        });
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::vector<Row>{};
    }
    Entry add_flags(Entry e, std::int64_t bits) {
        auto r = db::fe::fe_inner::add_entry_status(*db_, e.id, EntryFlags{bits});
        EXPECT_TRUE(r.ok() && r.value());
        // Folders are also held in the store's cache, so the changed row is copied there;
        // otherwise code reading the cache would see the old flags.
        if (is_folder(**r)) store_->cache->update_entry(**r);
        return **r;
    }
    Context& ctx() { return *ctx_; }
    std::optional<Context> ctx_;
};

}  // namespace vellora::core::api::testing
