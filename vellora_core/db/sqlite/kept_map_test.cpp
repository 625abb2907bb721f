#include "vellora_core/db/sqlite/kept_map.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vellora_core/db/setup.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::db::sqlite {
namespace {

// A connection as the library opens its own: through the kept map, WAL, mapped.
Connection kept_connection(const std::string& path) {
    auto c = Connection::open(path, kept_map_vfs());
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(database::apply_pragmas(*c).ok());
    return std::move(c).value();
}

std::string row_text(Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return {};
    auto has = st->step();
    EXPECT_TRUE(has.ok() && *has) << sql;
    if (!has.ok() || !*has) return {};
    return st->get_text(0);
}

// The same answer from a connection of SQLite's own default VFS.
std::string default_vfs_answer(const std::string& path, const std::string& sql) {
    sqlite3* h = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close_v2(h);
    return out;
}

// A reader whose map was made before other connections' commits reads each
// as committed while the file grows, changes in place, shrinks (a VACUUM,
// the file cut short at the checkpoint) and grows again.
TEST(KeptMap, AReaderReadsEveryCommitAsTheFileGrowsChangesAndShrinks) {
    ASSERT_NE(kept_map_vfs(), nullptr);
    testing::TempDir dir;
    const std::string path = dir.file("kept.db");
    Connection writer = kept_connection(path);
    Connection reader = kept_connection(path);
    ASSERT_TRUE(writer.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                            "INSERT INTO t(v) SELECT randomblob(700) FROM n;")
                    .ok());
    // The rows, and bytes from the start and the middle of each.
    const std::string check = "SELECT count(*) || ':' || total(id) || ':' || "
                              "group_concat(hex(substr(v, 1, 4)) || hex(substr(v, 350, 4)), '') FROM t";
    auto size = [&] { return std::filesystem::file_size(path); };
    EXPECT_EQ(row_text(reader, check), default_vfs_answer(path, check));
    ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    EXPECT_EQ(row_text(reader, check), default_vfs_answer(path, check));
    struct Step {
        const char* what;
        const char* sql;
        int size_moves;  // 1 grows, -1 shrinks, 0 either
    };
    const Step steps[] = {
        {"grown", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                  "INSERT INTO t(v) SELECT randomblob(900) FROM n;", 1},
        {"changed in place", "UPDATE t SET v = randomblob(length(v));", 0},
        {"shrunk", "DELETE FROM t WHERE id > 200; VACUUM;", -1},
        {"grown again", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                        "INSERT INTO t(v) SELECT randomblob(1200) FROM n;", 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const auto before = size();
        ASSERT_TRUE(writer.exec(s.sql).ok());
        // Read once from the WAL, then from the file the checkpoint wrote.
        EXPECT_EQ(row_text(reader, check), default_vfs_answer(path, check));
        ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
        if (s.size_moves > 0) {
            EXPECT_GT(size(), before);
        }
        if (s.size_moves < 0) {
            EXPECT_LT(size(), before);
        }
        EXPECT_EQ(row_text(reader, check), default_vfs_answer(path, check));
        EXPECT_EQ(row_text(reader, "PRAGMA integrity_check"), "ok");
    }
}

// The map's limit reads back as SQLite's own file layer gives it (capped
// where it caps it), and reads agree with and without a map.
TEST(KeptMap, TheMapLimitReadsBackAsTheDefaultVfsGivesIt) {
    testing::TempDir dir;
    const std::string path = dir.file("limit.db");
    Connection kept = kept_connection(path);
    ASSERT_TRUE(kept.exec("CREATE TABLE t(v); INSERT INTO t VALUES (randomblob(5000)), (randomblob(9000));").ok());
    auto plain = Connection::open(path);
    ASSERT_TRUE(plain.ok());
    const std::string check = "SELECT count(*) || ':' || total(length(v)) || ':' || hex(substr(v, 4000, 8)) FROM t";
    for (const char* limit : {"0", "65536", "30000000000", "-1", "4096"}) {
        SCOPED_TRACE(limit);
        const std::string set = std::string("PRAGMA mmap_size = ") + limit;
        EXPECT_EQ(row_text(kept, set), row_text(*plain, set));
        EXPECT_EQ(row_text(kept, "PRAGMA mmap_size"), row_text(*plain, "PRAGMA mmap_size"));
        EXPECT_EQ(row_text(kept, check), default_vfs_answer(path, check));
    }
}

// Closing a connection of the library leaves the locks of its others as they
// are: another process closing its own connection then still finds the file
// in use and leaves the WAL, with what was committed in it, alone. (A second
// descriptor of the file closed in this process would drop them all.)
TEST(KeptMap, ClosingAConnectionKeepsTheOthersHoldOnTheFile) {
    testing::TempDir dir;
    const std::string path = dir.file("held.db");
    Connection open_one = kept_connection(path);
    ASSERT_TRUE(open_one.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(v); INSERT INTO t VALUES (1), (2);").ok());
    EXPECT_EQ(row_text(open_one, "SELECT count(*) FROM t"), "2");
    {
        Connection closed = kept_connection(path);
        EXPECT_EQ(row_text(closed, "SELECT count(*) FROM t"), "2");
    }
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    const std::string cli = "sqlite3 '" + path + "' 'SELECT count(*) FROM t' > /dev/null";
    ASSERT_EQ(std::system(cli.c_str()), 0);
    // The last connection to close takes the WAL away: that was not the other process's.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    EXPECT_EQ(row_text(open_one, "SELECT count(*) FROM t"), "2");
}

}  // namespace
}  // namespace vellora::core::db::sqlite
