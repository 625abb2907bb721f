// The thumbnail store under faults: a thumbnail made for an entry and a
// customised one, with the n-th write of thumbs.db failing (and every later
// one, as a failing disk does) and with each call through the file system
// failing; the setting aside of an unreadable thumbs.db with each of its file
// calls failing and a power cut after it. After each run thumbs.db must be
// sound and must hold every thumbnail main.db says is made, and the damaged
// file and its journal must still be somewhere.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "libs/media/testing/fixtures.h"
#include "platform/file_system.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/db/failing_disk.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/thumbs/store.h"

namespace vellora::core::thumbs {
namespace {

namespace fx = ::vellora::media::testing;
namespace stdfs = std::filesystem;
using db::testing::column;

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ThumbsFaultTest : ::testing::Test {
    test_support::TempDir tmp;
    std::shared_ptr<platform::FaultyFileSystem> faulty = std::make_shared<platform::FaultyFileSystem>();
    library::Providers providers;
    std::optional<library::Library> lib;
    int next = 0;

    void SetUp() override {
        providers.file_system = faulty;
        install(providers);
        library::LibraryOptions o;
        o.library_path = tmp / "lib";
        o.local_mode = true;
        auto l = library::Library::open(o, providers);
        ASSERT_TRUE(l.ok()) << l.error().debug();
        lib.emplace(std::move(l).value());
    }
    void TearDown() override {
        if (lib) lib->shutdown();
    }
    Context& ctx() { return library::context_of(*lib); }
    stdfs::path thumbs_db() const { return tmp / "lib" / ".vellora" / "database" / "thumbs.db"; }
    stdfs::path main_db() const { return tmp / "lib" / ".vellora" / "database" / "main.db"; }

    // A picture of its own for each round, so that every round's hash is new.
    db::Entry picture() {
        const std::uint32_t w = 40 + static_cast<std::uint32_t>(next++);
        const auto bytes = fx::png(w, 30, fx::pattern_rgba(w, 30));
        auto e = lib->create_entry_from_data(db::ROOT_ID, "p" + std::to_string(next) + ".png", std::nullopt,
                                             std::nullopt, std::nullopt, bytes, std::nullopt);
        EXPECT_TRUE(e.ok()) << e.error().debug();
        EXPECT_TRUE(db::fe::fe_inner::add_entry_status(ctx().database(), e->id,
                                                       db::EntryFlags{db::EntryFlags::LOCAL_BLOB})
                        .ok());
        EXPECT_TRUE(ctx().database().commit().ok());
        auto stored = lib->fetch_entry(e->id);
        EXPECT_TRUE(stored.ok() && *stored);
        return **stored;
    }

    // thumbs.db is sound and holds, whole, the thumbnail of every entry whose
    // row says it has one.
    void check_store(const std::string& where) {
        ASSERT_TRUE(ctx().database().commit().ok());
        EXPECT_EQ(column(thumbs_db().string(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << where;
        EXPECT_FALSE(stdfs::exists(thumbs_db().string() + ".damaged")) << where << ": thumbs.db was set aside";
        const std::string made = std::to_string(db::EntryFlags::LOCAL_THUMB);
        for (const auto& hash : column(main_db().string(), "SELECT content_hash FROM entries WHERE id > 10000 AND status & " +
                                                               made + " = " + made)) {
            EXPECT_EQ(column(thumbs_db().string(), "SELECT size = length(data) AND hex(substr(data, 9, 4)) = '57454250' FROM "
                                                   "thumbnails WHERE key = 'thumb/" + hash + "'"),
                      std::vector<std::string>{"1"})
                << where << ": the thumbnail of " << hash;
        }
    }

    // Runs `make` once to count the writes of thumbs.db and the calls through
    // the file system, then once for each of them failing.
    void each_fault(const std::string& what, const std::function<std::function<bool()>()>& make) {
        std::size_t writes = 0;
        std::vector<std::string> calls;
        {
            db::testing::FailingDisk disk(thumbs_db());
            auto run = make();
            disk.fail_from(db::testing::FailingDisk::Calls::Writes, 1L << 40);
            faulty->reset();
            ASSERT_TRUE(run()) << what << " without faults";
            writes = static_cast<std::size_t>(disk.calls());
            calls = faulty->calls();
            faulty->reset();
        }
        ASSERT_GT(writes, 0u) << what;
        check_store(what + " without faults");
        for (std::size_t n = 1; n <= writes; ++n) {
            auto run = make();
            {
                db::testing::FailingDisk disk(thumbs_db());
                disk.fail_from(db::testing::FailingDisk::Calls::Writes, static_cast<long>(n));
                (void)run();
            }
            faulty->crash();
            check_store(what + ", thumbs.db write " + std::to_string(n) + " failing");
        }
        for (std::size_t n = 1; n <= calls.size(); ++n) {
            auto run = make();
            faulty->reset();
            faulty->fail_call(n, EIO);
            (void)run();
            faulty->reset();
            faulty->crash();
            check_store(what + ", call " + std::to_string(n) + " (" + calls[n - 1] + ") failing");
        }
        // The library reopens on the store it left.
        lib->shutdown();
        lib.reset();
        SetUp();
        check_store(what + " reopened");
    }
};

TEST_F(ThumbsFaultTest, AThumbnailMadeForAnEntry) {
    each_fault("thumbnail", [&] {
        db::Entry e = picture();
        return std::function<bool()>([this, e] {
            (void)entry_state::make_file_thumbnail(ctx(), e);
            auto now = lib->fetch_entry(e.id);
            return now.ok() && *now && (*now)->status.contains(db::EntryFlags::LOCAL_THUMB);
        });
    });
}

// A picture the user chose replaces an entry's thumbnail: thumbs.db then holds
// either the old thumbnail or the new one, and the new one once the entry is
// marked as customised.
TEST_F(ThumbsFaultTest, ACustomisedThumbnail) {
    const stdfs::path chosen = tmp / "chosen.png";
    {
        const auto bytes = fx::png(64, 64, fx::solid_rgba(64, 64, 200, 10, 10, 255));
        std::ofstream(chosen, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    }
    std::map<std::string, std::string> old_hash;  // content hash -> hash of the thumbnail before
    std::string chosen_hash;
    auto thumb_hash = [&](const std::string& content) {
        auto h = column(thumbs_db().string(), "SELECT hash FROM thumbnails WHERE key = 'thumb/" + content + "'");
        return h.empty() ? std::string() : h.front();
    };
    each_fault("customised thumbnail", [&] {
        db::Entry e = picture();
        (void)entry_state::make_file_thumbnail(ctx(), e);
        old_hash[*e.content_hash] = thumb_hash(*e.content_hash);
        return std::function<bool()>([&, e] {
            auto thumbs = ctx().thumbs;
            auto made = img::make_thumbnail::image_thumbnail(*thumbs, *e.content_hash, chosen.string(), "image/png", 0, true);
            if (!made.ok()) return false;
            chosen_hash = made->hash;
            return lib->mark_custom_thumbnail(e.id).ok();
        });
    });
    ASSERT_FALSE(chosen_hash.empty());
    for (const auto& [content, before] : old_hash) {
        const std::string now = thumb_hash(content);
        EXPECT_TRUE(now == before || now == chosen_hash) << content;
    }
}

// An unreadable thumbs.db goes aside with its journal before a new one is
// made; whichever call fails, and after a power cut, the damaged file and its
// journal are still there for a look, and the next open makes a sound store.
TEST(ThumbStoreSetAside, UnderFaults) {
    test_support::TempDir tmp;
    const std::string junk(20000, 'j');
    const std::string journal(5000, 'w');
    auto prepare = [&](const stdfs::path& dir) {
        stdfs::create_directories(dir);
        std::ofstream(dir / "thumbs.db", std::ios::binary) << junk;
        std::ofstream(dir / "thumbs.db-wal", std::ios::binary) << journal;
        return dir / "thumbs.db";
    };
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    const stdfs::path first = prepare(tmp / "clean");
    ASSERT_TRUE(ThumbStore::open(*faulty, first).ok());
    const auto calls = faulty->calls();
    faulty->reset();
    ASSERT_FALSE(calls.empty());
    auto kept = [](const stdfs::path& db, const std::string& suffix) {
        return slurp(db.string() + suffix);
    };
    for (std::size_t n = 1; n <= calls.size(); ++n) {
        for (int error : {EIO, EACCES}) {
            const std::string where = "call " + std::to_string(n) + " (" + calls[n - 1] + ") failing with " +
                                      std::to_string(error);
            const stdfs::path db = prepare(tmp / ("r" + std::to_string(n) + "-" + std::to_string(error)));
            faulty->reset();
            faulty->fail_call(n, error);
            { auto s = ThumbStore::open(*faulty, db); }
            faulty->reset();
            faulty->crash();
            // The damaged bytes are either still in place or aside.
            EXPECT_TRUE(kept(db, "") == junk || kept(db, ".damaged") == junk) << where;
            auto again = ThumbStore::open(*faulty, db);
            ASSERT_TRUE(again.ok()) << where << ": " << again.error().debug();
            again->reset();
            EXPECT_TRUE(kept(db, ".damaged") == junk) << where << ": the damaged file is gone";
            EXPECT_TRUE(kept(db, ".damaged-wal") == journal) << where << ": its journal is gone";
            EXPECT_EQ(column(db.string(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << where;
        }
    }
}

}  // namespace
}  // namespace vellora::core::thumbs
