#include "vellora_core/db/sqlite/connection.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vellora::core::db::sqlite
