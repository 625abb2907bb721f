// The writer on a disk that fills up: real SQLite files through a VFS that
// refuses writes with SQLITE_FULL while the disk is "full", so COMMITs fail as
// they do when the space runs out.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::db {
namespace {

using testing::TempDir;

std::atomic<bool> g_full{false};
std::atomic<int> g_refused_writes{0};
sqlite3_vfs* g_real = nullptr;
const sqlite3_io_methods* g_real_methods = nullptr;
sqlite3_io_methods g_methods;
sqlite3_vfs g_vfs;

int full_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    if (g_full.load()) {
        ++g_refused_writes;
        return SQLITE_FULL;
    }
    return g_real_methods->xWrite(f, data, n, offset);
}

int full_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    int rc = g_real->xOpen(g_real, name, f, flags, out_flags);
    if (rc != SQLITE_OK || !f->pMethods) return rc;
    // Every file of the default VFS shares one method table: keep it and
    // swap in a copy whose writes can be refused.
    if (!g_real_methods) {
        g_real_methods = f->pMethods;
        g_methods = *f->pMethods;
        g_methods.xWrite = full_write;
    }
    if (f->pMethods == g_real_methods) f->pMethods = &g_methods;
    return rc;
}

// Installs the VFS as the default for the life of the object.
struct FullDiskVfs {
    FullDiskVfs() {
        g_real = sqlite3_vfs_find(nullptr);
        g_vfs = *g_real;
        g_vfs.zName = "vl_full_disk";
        g_vfs.pNext = nullptr;
        g_vfs.xOpen = full_open;
        EXPECT_EQ(sqlite3_vfs_register(&g_vfs, 1), SQLITE_OK);
    }
    ~FullDiskVfs() {
        g_full = false;
        sqlite3_vfs_register(g_real, 1);
        sqlite3_vfs_unregister(&g_vfs);
    }
};

// Four writers keep writing while the disk fills and frees again: each write
// either reported success and is in the file afterwards, or reported an error
// and is not.
TEST(WriterFullDisk, ConfirmedWritesAreKeptAndRefusedOnesWereTold) {
    TempDir dir;
    std::mutex mu;
    std::set<std::string> kept, refused;
    {
        FullDiskVfs vfs;
        auto opened = Database::open(dir.file("main.db"), std::nullopt);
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
        g_full = true;
        EXPECT_TRUE(wait_for([&] { return count(refused) >= 50; }));
        g_full = false;
        const std::size_t kept_before = count(kept);
        EXPECT_TRUE(wait_for([&] { return count(kept) >= kept_before + 200; })) << "writes go on once there is room";
        stop = true;
        for (auto& w : writers) w.join();
    }
    EXPECT_GT(g_refused_writes.load(), 0) << "the disk was really full for some writes";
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
