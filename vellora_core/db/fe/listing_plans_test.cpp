// The plans SQLite picks for the folder listing statements: each page is a
// search on an index of the folder, never a scan of every entry or a sort of
// the whole folder.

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

}  // namespace
}  // namespace vellora::core::db::fe
