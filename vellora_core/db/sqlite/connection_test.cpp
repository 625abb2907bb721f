#include "vellora_core/db/sqlite/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "vellora_core/db/failing_disk.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::db::sqlite {
namespace {

TEST(SqliteErrors, AFileThatCannotBeOpenedNamesTheSystemsReason) {
    testing::TempDir dir;
    const auto path = (dir.path() / "no such folder" / "main.db").string();
    auto c = Connection::open(path);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "unable to open database file: No such file or directory (system error 2)");
}

TEST(SqliteErrors, ErrorsWithoutAFileOperationKeepTheirText) {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c.ok());
    auto r = c->exec("SELECT * FROM missing_table");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no such table: missing_table");
}

// A file with one table spread over many pages, its connection closed.
std::string table_file(testing::TempDir& dir) {
    const std::string path = dir.file("t.db");
    auto c = Connection::open(path);
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c->exec("CREATE TABLE t(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                        "INSERT INTO t SELECT randomblob(1000) FROM n;")
                    .ok());
    return path;
}

// A page the disk gave back damaged is corruption; a read the disk refused
// (EIO, which SQLite's file layer turns into a "corrupt file system") is an
// I/O error, so no caller takes a failing disk for a damaged file.
TEST(SqliteErrors, ADamagedPageIsCorruptionAFailedReadIsAnIoError) {
    testing::TempDir dir;
    {
        const std::string path = table_file(dir);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 * 2);  // the header of the table's third page
        f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    }
    auto damaged = Connection::open(dir.file("t.db"));
    ASSERT_TRUE(damaged.ok());
    auto r = damaged->exec("SELECT sum(length(a)) FROM t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, SQLITE_CORRUPT);
    EXPECT_EQ(r.error().message(), "database disk image is malformed");

    testing::TempDir other;
    const std::string path = table_file(other);
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn.ok());
    testing::FailingDisk disk(path);
    disk.fail_from(testing::FailingDisk::Calls::Reads, 3);  // past the header: SQLite would say "malformed"
    auto failed = conn->exec("SELECT sum(length(a)) FROM t");
    disk.heal();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, SQLITE_IOERR);
    EXPECT_EQ(failed.error().message(), "disk I/O error: Input/output error (system error 5)");
    EXPECT_TRUE(conn->exec("SELECT sum(length(a)) FROM t").ok()) << "the same connection reads once the disk is well";
}

}  // namespace
}  // namespace vellora::core::db::sqlite
