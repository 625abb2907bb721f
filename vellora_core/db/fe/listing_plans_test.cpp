// The plans SQLite picks for the folder listing statements: each page is a
// search on an index of the folder, never a scan of every entry or a sort of
// the whole folder.

#include <sqlite3.h>

#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/fe/store_fixture.h"
#include "vellora_core/query/entry_reads.h"

namespace vellora::core::db::fe {
namespace {

using testing::StoreTest;
namespace cq = ::vellora::core::query;

class ListingPlans : public StoreTest {
protected:
    // The plan's detail lines, joined by "; ".
    std::string plan(const cq::QResult<cq::Statement>& st) {
        EXPECT_TRUE(st.ok());
        auto r = db_->with_connection<std::string>([&](sqlite::Connection& c) -> Result<std::string, Error> {
            auto s = c.prepare("EXPLAIN QUERY PLAN " + st.value().text);
            if (!s.ok()) return err(sql_error(s.error()));
            std::string out;
            while (true) {
                auto has = s->step();
                if (!has.ok()) return err(sql_error(has.error()));
                if (!*has) break;
                if (!out.empty()) out += "; ";
                out += s->get_text(3);
            }
            return out;
        });
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? *r : std::string();
    }
    bool has_index(const std::string& name) {
        auto r = db_->with_connection<bool>([&](sqlite::Connection& c) -> Result<bool, Error> {
            auto s = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'");
            if (!s.ok()) return err(sql_error(s.error()));
            auto has = s->step();
            if (!has.ok()) return err(sql_error(has.error()));
            return *has;
        });
        return r.ok() && *r;
    }
};

TEST_F(ListingPlans, FolderPagesSearchAnIndexOfTheFolderInOrder) {
    cq::Query asc = cq::Query::in_folder(cq::Query::make(), 42);
    asc.cursor = 900;
    asc.limit = 100;
    cq::Query desc = asc;
    desc.reverse = true;
    cq::Query files = cq::Query::with_entry_type(asc, cq::EntryType::File);
    struct Case {
        const char* what;
        cq::QResult<cq::Statement> st;
        const char* index;
    };
    const Case cases[] = {
        {"query cursor", cq::query_entries(asc), "idx_entries_parent_id_id"},
        {"query cursor, reversed", cq::query_entries(desc), "idx_entries_parent_id_id"},
        {"query cursor, files only", cq::query_entries(files), "idx_entries_parent_id_id"},
        {"children", cq::find_children(42), "idx_entries_ranking"},
        {"child ids", cq::find_children_ids(42, cq::ChildKind::Files), "idx_entries_ranking"},
        {"entries above", cq::fetch_entries_above_with_conn(42, 5000, 20), "idx_entries_ranking"},
        {"entries below", cq::fetch_entries_below_with_conn(42, 5000, 20), "idx_entries_ranking"},
    };
    for (const auto& c : cases) {
        const std::string p = plan(c.st);
        // "USING INDEX" or, when the index holds every column read, "USING COVERING INDEX".
        EXPECT_NE(p.find(std::string("INDEX ") + c.index + " ("), std::string::npos) << c.what << ": " << p;
        EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << c.what << " sorts the folder: " << p;
        EXPECT_EQ(p.find("SCAN"), std::string::npos) << c.what << " scans: " << p;
    }
    // The trash lists by time trashed, which no index holds: it still reads only the trash's rows.
    const std::string trash = plan(cq::find_children(TRASH_ID));
    EXPECT_NE(trash.find("SEARCH entries USING INDEX"), std::string::npos) << trash;
}

TEST_F(ListingPlans, AnOlderFileGainsTheIndexOnOpenAndKeepsItsSchemaVersion) {
    ASSERT_TRUE(has_index("idx_entries_parent_id_id")) << "a new file has it";
    auto version_before = db_->with_connection<std::string>([](sqlite::Connection& c) -> Result<std::string, Error> {
        auto s = c.prepare("SELECT v FROM kvs WHERE k = 'schema_version'");
        if (!s.ok()) return err(sql_error(s.error()));
        (void)s->step();
        return s->get_text(0);
    });
    ASSERT_TRUE(version_before.ok());
    // A file written before the index existed.
    ASSERT_TRUE(db_->execute<int>([](sqlite::Connection& c, EventList*) -> Result<int, Error> {
                       if (auto r = c.exec("DROP INDEX idx_entries_parent_id_id"); !r.ok()) return err(sql_error(r.error()));
                       return 0;
                   }).ok());
    ASSERT_TRUE(db_->commit().ok());
    ASSERT_FALSE(has_index("idx_entries_parent_id_id"));
    open();
    open();  // a second open finds it there
    EXPECT_TRUE(has_index("idx_entries_parent_id_id"));
    auto version_after = db_->with_connection<std::string>([](sqlite::Connection& c) -> Result<std::string, Error> {
        auto s = c.prepare("SELECT v FROM kvs WHERE k = 'schema_version'");
        if (!s.ok()) return err(sql_error(s.error()));
        (void)s->step();
        return s->get_text(0);
    });
    ASSERT_TRUE(version_after.ok());
    EXPECT_EQ(*version_after, *version_before);
}

// A file an earlier build wrote holds one index per sort key and the folder's
// id index without the sort columns: the next open drops the four, widens the
// folder's index in one go, and leaves the rows and the other indexes whole.
TEST_F(ListingPlans, AFileOfAnEarlierBuildLosesThePerKeyIndexesAndGainsTheWideOne) {
    for (std::int64_t id = 20000; id < 20050; ++id) add(id, ROOT_ID, "f" + std::to_string(id));
    ASSERT_TRUE(db_->commit().ok());
    store_.reset();
    db_.reset();
    const std::string path = (dir_ / "main.db").string();
    // Read and written beside the program, as another build or a tool would.
    auto rows = [&](const std::string& sql) {
        sqlite3* h = nullptr;
        std::vector<std::string> out;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(h);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(st, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    };
    using V = std::vector<std::string>;
    for (const char* sql :
         {"DROP INDEX idx_entries_parent_id_id", "CREATE INDEX idx_entries_parent_id_id ON entries (parent_id, id)",
          "CREATE INDEX idx_entries_list_size ON entries (parent_id, size, ranking, id, kind)",
          "CREATE INDEX idx_entries_list_rating ON entries (parent_id, rating, ranking, id, kind)",
          "CREATE INDEX idx_entries_list_created_at ON entries (parent_id, created_at, ranking, id, kind)",
          "CREATE INDEX idx_entries_list_updated_at ON entries (parent_id, updated_at, ranking, id, kind)"})
        rows(sql);
    const char* indexes = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'entries' "
                          "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name";
    ASSERT_EQ(rows(indexes).size(), 9u);
    open();
    open();  // a second open finds it as the first left it
    store_.reset();
    db_.reset();
    EXPECT_EQ(rows(indexes), (V{"idx_entries_content_hash", "idx_entries_inode", "idx_entries_parent_id_id",
                                "idx_entries_parent_id_name", "idx_entries_ranking"}));
    EXPECT_EQ(rows("SELECT name FROM pragma_index_info('idx_entries_parent_id_id') ORDER BY seqno"),
              (V{"parent_id", "id", "kind", "ranking", "size", "rating", "created_at", "updated_at"}));
    EXPECT_EQ(rows("PRAGMA integrity_check"), V{"ok"});
    EXPECT_EQ(rows("SELECT count(*) FROM entries INDEXED BY idx_entries_parent_id_id WHERE parent_id = 1"),
              rows("SELECT count(*) FROM entries NOT INDEXED WHERE parent_id = 1"));
    EXPECT_EQ(rows("SELECT count(*) FROM entries WHERE id BETWEEN 20000 AND 20049"), V{"50"});
}

}  // namespace
}  // namespace vellora::core::db::fe
