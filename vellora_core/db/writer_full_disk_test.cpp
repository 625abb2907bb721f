// The writer on a disk that fills up: a real SQLite file whose growth is
// capped (max_page_count), so writes fail with SQLITE_FULL as when the space
// runs out, then room is made again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "vellora_core/db/errors.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::db {
namespace {

using testing::TempDir;

// Caps the file at its current size plus `extra` pages (0: no cap), on the
// writer's own connection: past it SQLite refuses to grow the file with
// SQLITE_FULL, as on a full disk.
Result<int, Error> cap_file(Database& db, std::int64_t extra) {
    return db.execute<int>([extra](sqlite::Connection& conn, EventList*) -> Result<int, Error> {
        auto count = conn.prepare("PRAGMA page_count");
        if (!count.ok()) return err(sql_error(count.error()));
        auto row = count->step();
        if (!row.ok() || !*row) return err(Error::make(ErrorKind::Sql));
        const std::int64_t pages = count->get_int64(0);
        const std::string sql =
            "PRAGMA max_page_count = " + std::to_string(extra > 0 ? pages + extra : std::int64_t{1073741823});
        VL_TRY(lift(conn.exec(sql)));
        return 0;
    });
}

// Four writers keep writing while the disk fills and frees again: each write
// either reported success and is in the file afterwards, or reported an error
// and is not.
TEST(WriterFullDisk, ConfirmedWritesAreKeptAndRefusedOnesWereTold) {
    TempDir dir;
    std::mutex mu;
    std::set<std::string> kept, refused;
    {
        auto opened = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        Database db = std::move(opened).value();
        std::atomic<int> done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; !stop; ++i) {
                    std::string key = "w" + std::to_string(t) + "-" + std::to_string(i);
                    auto r = db.execute<int>([key](sqlite::Connection& conn, EventList*) -> Result<int, Error> {
                        VL_TRY(kv::set_with_conn(conn, key, "value of " + key));
                        return 0;
                    });
                    std::lock_guard lock(mu);
                    (r.ok() ? kept : refused).insert(key);
                    ++done;
                }
            });
        auto wait_for = [&](auto pred) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!pred() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return pred();
        };
        auto count = [&](const std::set<std::string>& s) {
            std::lock_guard lock(mu);
            return s.size();
        };
        EXPECT_TRUE(wait_for([&] { return count(kept) >= 200; }));
        ASSERT_TRUE(cap_file(db, 2).ok());
        EXPECT_TRUE(wait_for([&] { return count(refused) >= 50; }));
        ASSERT_TRUE(cap_file(db, 0).ok());
        const std::size_t kept_before = count(kept);
        EXPECT_TRUE(wait_for([&] { return count(kept) >= kept_before + 200; })) << "writes go on once there is room";
        stop = true;
        for (auto& w : writers) w.join();
    }
    ASSERT_GE(refused.size(), 50u);

    const auto stored = testing::column(dir.file("main.db"), "SELECT k FROM kvs");
    const std::set<std::string> in_file(stored.begin(), stored.end());
    std::size_t lost = 0, refused_but_stored = 0;
    for (const auto& k : kept) lost += in_file.count(k) == 0;
    for (const auto& k : refused) refused_but_stored += in_file.count(k);
    EXPECT_EQ(lost, 0u) << "confirmed writes missing";
    EXPECT_EQ(refused_but_stored, 0u) << "writes reported as failed are in the file";
    EXPECT_EQ(testing::column(dir.file("main.db"), "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace vellora::core::db
