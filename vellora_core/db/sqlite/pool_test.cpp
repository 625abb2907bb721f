/*
 * Tests the connection pool through Database, over temporary files and an in-memory database.
 * Small max_size values make the limits easy to reach, and the connection timeout is set short
 * where a refusal is expected and very long where nothing may wait. Reads go through
 * with_connection and kv::get_text; one test also takes leases from the pool directly, and keeps
 * them in variables because a lease gives its connection back when it is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vellora_core/db/test_support.h"
#include "vellora_core/db/kv.h"

namespace vellora::core::db {
namespace {

TEST(Pool, ReadsBorrowAndReturnAndAnExhaustedPoolFails) {
    testing::TempDir dir;
    DatabaseOptions o = testing::manual_commit();
    o.pool.max_size = 2;
    o.pool.connection_timeout = std::chrono::milliseconds(20);
    auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt, o).value();
    std::size_t idle = db.pool().idle_count();
    ASSERT_TRUE(vellora::core::db::kv::get_text(db, "schema_version").ok());
    EXPECT_EQ(db.pool().idle_count(), idle) << "a read gives its connection back";

    // Nested reads on one thread: the inner one takes the second connection,
    // a third is refused once the pool is exhausted.
    auto r = db.with_connection<int>([&](sqlite::Connection&) -> Result<int, Error> {
        return db.with_connection<int>([&](sqlite::Connection&) -> Result<int, Error> {
            // Both connections are leased here, so this read waits the 20 ms and then fails
            // instead of blocking for good.
            auto third = vellora::core::db::kv::get_text(db, "schema_version");
            EXPECT_FALSE(third.ok());
            EXPECT_EQ(third.error().kind(), ErrorKind::DbConnect);
            EXPECT_NE(third.error().message().find("timed out waiting for connection"), std::string::npos);
            EXPECT_FALSE(db.attach_connection().ok()) << "attaching inside a read is refused";
            return 1;
        });
    });
    ASSERT_TRUE(r.ok());

    ASSERT_TRUE(db.attach_connection().ok());
    auto nested = db.with_connection<int>([&](sqlite::Connection& outer) -> Result<int, Error> {
        return db.with_connection<int>([&](sqlite::Connection& inner) -> Result<int, Error> {
            // Compared by address: the inner read must get the very same object, not a second
            // lease.
            EXPECT_EQ(&outer, &inner) << "nested reads share the attached connection";
            return 1;
        });
    });
    ASSERT_TRUE(nested.ok());
    db.detach_connection();
}

TEST(Pool, ManyThreadsReadingAtOnceShareAtMostTheMaximumOfConnections) {
    testing::TempDir dir;
    DatabaseOptions o = testing::manual_commit();
    o.pool.max_size = 3;
    auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt, o).value();
    std::atomic<int> failed{0};
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto r = db.with_connection<std::string>([&](sqlite::Connection& c) -> Result<std::string, Error> {
                    const int now = ++inside;
                    // Raises most to now unless it is already as high. A failed exchange reloads
                    // m: with now at 2 and m at 1, if another thread stores 3 first, m becomes 3
                    // and the loop ends.
                    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                    }
                    auto st = c.prepare("SELECT v FROM kvs WHERE k = 'schema_version'");
                    std::string v;
                    if (st.ok() && st->step().value_or(false)) v = st->get_text(0);
                    // Lowered while the connection is still borrowed, so inside cannot count a
                    // reader whose connection another thread already holds.
                    --inside;
                    return v;
                });
                // A failed prepare or step leaves v empty, so it is counted here too.
                if (!r.ok() || *r != "10") ++failed;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(most.load(), 3) << "never more readers at once than connections";
    EXPECT_LE(db.pool().open_count(), 3u);
    // The open count is idle plus leased, so equal counts mean that no lease is left.
    EXPECT_EQ(db.pool().idle_count(), db.pool().open_count()) << "every connection came back";
}

// A reader that helps another takes a connection only while more than the
// spare ones would stay free, and never waits for one; a read split over
// several connections is offered only where each sees what is committed.
TEST(Pool, TakingAtOnceLeavesTheSpareConnectionsAndNeverWaits) {
    testing::TempDir dir;
    DatabaseOptions o = testing::manual_commit();
    o.pool.max_size = 3;
    // With an hour to wait, a try_get that waited would hang the test instead of passing
    // unnoticed.
    o.pool.connection_timeout = std::chrono::hours(1);
    auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt, o).value();
    EXPECT_TRUE(db.reads_in_parallel());
    auto first = db.pool().get();
    ASSERT_TRUE(first.ok());
    auto second = db.pool().try_get(1);
    ASSERT_TRUE(second.has_value()) << "one of three taken: two free, one of them spare";
    ASSERT_TRUE(second->conn().exec("SELECT 1").ok());
    EXPECT_FALSE(db.pool().try_get(1).has_value()) << "the last free one is the spare";
    auto third = db.pool().try_get(0);
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(db.pool().try_get(0).has_value()) << "none left, and no wait for one";
    // Destroying the lease puts its connection back, so the next call finds it idle.
    third.reset();
    EXPECT_TRUE(db.pool().try_get(0).has_value()) << "a connection given back is taken again";

    ASSERT_TRUE(db.attach_connection().ok());
    EXPECT_FALSE(db.reads_in_parallel()) << "an attached connection may hold what others cannot see";
    db.detach_connection();
    EXPECT_TRUE(db.reads_in_parallel());
    auto memory = Database::open(*vellora::platform::linux_file_system(), ":memory:", std::nullopt, testing::manual_commit()).value();
    EXPECT_FALSE(memory.reads_in_parallel());
}

TEST(Pool, InMemoryDatabaseIsOneDatabaseForAllConnections) {
    auto db = Database::open(*vellora::platform::linux_file_system(), ":memory:", std::nullopt, testing::manual_commit());
    ASSERT_TRUE(db.ok()) << db.error().message();
    // A plain in-memory connection in SQLite is a database of its own, where this key would not
    // exist; finding it shows that the read reached the database that was set up.
    EXPECT_EQ(*vellora::core::db::kv::get_text(*db, "schema_version").value(), "10");
}

}  // namespace
}  // namespace vellora::core::db
