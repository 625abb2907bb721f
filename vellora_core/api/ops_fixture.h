// The operation tests' library: a real main.db and library folder with a
// context around them, and the remote_events rows read back as written.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vellora_core/api/frame.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/store_fixture.h"

namespace vellora::core::api::testing {

using db::Entry;
using db::EntryFlags;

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
        ctx_.emplace(Context{.config = cfg,
                             .store = *store_,
                             .flake = flake.value(),
                             .ignores = *fs_watch::IgnoreRules::make_empty()});
    }
    void TearDown() override {
        ctx_.reset();
        StoreTest::TearDown();
    }
    std::vector<Row> remote_rows() {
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
        if (is_folder(**r)) store_->cache->update_entry(**r);
        return **r;
    }
    Context& ctx() { return *ctx_; }
    std::optional<Context> ctx_;
};

}  // namespace vellora::core::api::testing
