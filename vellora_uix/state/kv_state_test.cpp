/*
 * Tests KvState against a real database in a temporary directory, through a small KvStore over the
 * kvs table. Library lets a test write rows directly and read them back over separate connections,
 * so what is checked is the stored text and not only the object in memory. Since KvState never
 * commits, a test commits the database itself before it looks at the rows.
 */
#include "vellora_uix/state/kv_state.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"

namespace vellora::uix::state {
namespace {

namespace dbt = core::db::testing;

// The engine's store over the same table, on a bare database.
struct DbKv final : KvStore {
    core::db::Database& db;
    explicit DbKv(core::db::Database& d) : db(d) {}
    std::optional<std::string> read(const std::string& key) override {
        auto text = vellora::core::db::kv::get_text(db, key);
        // A failed read becomes "no value", which is how KvStore reports both an absent and an
        // unreadable key.
        if (!text.ok()) return std::nullopt;
        return std::move(text).value();
    }
    void write(const std::string& key, const std::string& json_text) override {
        (void)core::db::kv::set_json_state(db, key, json_text);
    }
};

// The members build on each other: db opens a file inside dir, and store refers to db. They are
// destroyed in reverse, so the database closes before its directory object goes.
struct Library {
    dbt::TempDir dir;
    core::db::Database db = *core::db::Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt);
    DbKv store{db};

    void sql(const std::string& script) {
        (void)db.commit();  // the writer's open transaction would hold the lock
        auto conn = core::db::sqlite::Connection::open(dir.file("main.db"));
        // A failed ASSERT leaves only this helper, not the test that called it; the test runs on
        // with the failure recorded.
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec(script).ok()) << script;
    }
    void put(const std::string& key, const std::string& text) {
        sql("REPLACE INTO kvs (k, v) VALUES ('" + key + "', '" + text + "')");
    }
    std::vector<std::string> stored(const std::string& key) {
        return dbt::column(dir.file("main.db"), "SELECT v FROM kvs WHERE k = '" + key + "'");
    }
};

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (auto i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(KvStateTest, SavesDirtyMembersAndLoadsThemBack) {
    Library lib;
    KvState kv;
    kv.load(lib.store);
    // An empty table is no error: the defaults stay and nothing is marked for writing.
    EXPECT_EQ(kv.layout(), Layout{});
    EXPECT_FALSE(kv.any_dirty());

    EXPECT_TRUE(kv.add_recent_tags({3, 7}));
    kv.set_copied_tags({9});
    kv.add_recent_color("#fff");
    // One change in each of the five members, the layout with a negative position, so that the
    // round trip below covers every key.
    kv.layout_mut().window_x = -30;
    kv.expanded_folders_mut().ids = {10001};
    EXPECT_TRUE(kv.any_dirty());
    kv.save(lib.store);
    EXPECT_FALSE(kv.any_dirty());
    // The rows are read over another connection, which sees them only after this commit.
    ASSERT_TRUE(lib.db.commit().ok());

    // Stored as plain decimal ids; shown to the interface as "~n" keys.
    EXPECT_EQ(lib.stored("state.recent_tags"), std::vector<std::string>{R"({"data":["3","7"]})"});
    EXPECT_EQ(codec::to_text(kv.recent_tags_value()), R"(["~n3","~n7"])");
    EXPECT_EQ(lib.stored("state.recent_colors"), std::vector<std::string>{R"(["#fff"])"});

    KvState again;
    again.load(lib.store);
    EXPECT_EQ(again.recent_tags().ids, (std::vector<std::int64_t>{3, 7}));
    EXPECT_EQ(again.copied_tags().ids, std::vector<std::int64_t>{9});
    EXPECT_EQ(again.recent_colors(), std::vector<std::string>{"#fff"});
    EXPECT_EQ(again.layout().window_x, -30);
    EXPECT_EQ(again.expanded_folders().ids, std::vector<std::int64_t>{10001});
    EXPECT_FALSE(again.any_dirty());

    // Nothing dirty: nothing written.
    lib.put("state.recent_colors", R"(["#000"])");
    again.save(lib.store);
    ASSERT_TRUE(lib.db.commit().ok());
    EXPECT_EQ(lib.stored("state.recent_colors"), std::vector<std::string>{R"(["#000"])"});
}

TEST(KvStateTest, UnreadableStoredValuesLeaveTheDefaults) {
    struct Case {
        const char* key;
        const char* text;
    };
    // In order: a layout with missing fields, one with a field given twice, text that is no JSON,
    // a colour list with a number in it, an object where a list belongs, "data" that is no list,
    // and a list without the "data" object. Each is refused as a whole.
    for (const auto& c : std::vector<Case>{
             {"state.layout", R"({"window_x":10})"},
             {"state.layout", R"({"window_x":1,"window_y":2,"window_x":3})"},
             {"state.layout", "not json"},
             {"state.recent_colors", R"(["#fff",3])"},
             {"state.recent_colors", R"({"a":"#fff"})"},
             {"state.recent_tags", R"({"data":"1"})"},
             {"state.recent_tags", R"(["1"])"},
         }) {
        // A new database for each case, so that no row of an earlier case is left to influence the
        // next.
        Library lib;
        lib.put(c.key, c.text);
        KvState kv;
        kv.load(lib.store);
        EXPECT_EQ(kv.layout(), Layout{}) << c.text;
        EXPECT_TRUE(kv.recent_colors().empty()) << c.text;
        EXPECT_TRUE(kv.recent_tags().ids.empty()) << c.text;
    }
    // Elements of a stored id list: undecimal strings are skipped, other values are their integer or 0.
    Library lib;
    lib.put("state.copied_tags", R"({"data":["5","x",6,1.5,null,"-2"]})");
    KvState kv;
    kv.load(lib.store);
    EXPECT_EQ(kv.copied_tags().ids, (std::vector<std::int64_t>{5, 6, 0, 0, -2}));
}

TEST(KvStateTest, RecentListsKeepTwentyNewestFirst) {
    Library lib;
    KvState kv;
    // Added from 5 down to 1, so the last one, "#1", ends in front.
    for (int i = 5; i >= 1; --i) kv.add_recent_color("#" + std::to_string(i));
    EXPECT_EQ(kv.recent_colors(), (std::vector<std::string>{"#1", "#2", "#3", "#4", "#5"}));
    kv.save(lib.store);
    // The colour already first changes nothing, not even the flag.
    kv.add_recent_color("#1");
    EXPECT_FALSE(kv.recent_colors_dirty());
    kv.add_recent_color("#5");  // fifth moves to the front
    EXPECT_TRUE(kv.recent_colors_dirty());
    EXPECT_EQ(kv.recent_colors(), (std::vector<std::string>{"#5", "#1", "#2", "#3", "#4"}));
    // Sixteen new colours on top of five make 21, one over the limit.
    for (int i = 6; i <= 21; ++i) kv.add_recent_color("#" + std::to_string(i));
    EXPECT_EQ(kv.recent_colors().size(), kRecentLimit);
    EXPECT_EQ(kv.recent_colors().front(), "#21");
    EXPECT_EQ(kv.recent_colors().back(), "#3");  // the 21st colour dropped the oldest, #4
    kv.add_recent_color("#22");
    EXPECT_EQ(kv.recent_colors().back(), "#2");

    // Tags: a batch already all present changes nothing.
    EXPECT_TRUE(kv.add_recent_tags(range(1, 20)));
    kv.save(lib.store);
    // Both ids are present, so the result is false and 3 does not move to the front.
    EXPECT_FALSE(kv.add_recent_tags({3, 20}));
    EXPECT_FALSE(kv.any_dirty());
    // Three new ids go in front of the first 17 of the old list; ids already there keep their place.
    EXPECT_TRUE(kv.add_recent_tags({30, 5, 31, 32}));
    // Id 5 was in the batch but is not new, so it stays among the old ones; 18, 19 and 20 fall off
    // the end.
    std::vector<std::int64_t> want = {30, 31, 32};
    for (auto id : range(1, 17)) want.push_back(id);
    EXPECT_EQ(kv.recent_tags().ids, want);

    // A longer stored list is taken whole; the next addition cuts it.
    lib.put("state.recent_tags", R"({"data":[)" + [] {
        std::string t;
        for (int i = 1; i <= 25; ++i) t += (i > 1 ? "," : "") + std::string("\"") + std::to_string(i) + "\"";
        return t;
    }() + "]}");
    KvState loaded;
    loaded.load(lib.store);
    // load does not apply kRecentLimit. The addition below makes 26 ids and cuts them to 20, which
    // leaves 99 and then 1 to 19.
    EXPECT_EQ(loaded.recent_tags().ids.size(), 25u);
    EXPECT_TRUE(loaded.add_recent_tags({99}));
    EXPECT_EQ(loaded.recent_tags().ids.size(), kRecentLimit);
    EXPECT_EQ(loaded.recent_tags().ids.front(), 99);

    // Copied tags are replaced only when they differ.
    KvState copied;
    copied.set_copied_tags({});
    // An empty list equals the initial one, so setting it leaves the flag alone.
    EXPECT_FALSE(copied.any_dirty());
    copied.set_copied_tags({2, 1});
    EXPECT_TRUE(copied.copied_tags().dirty);
    EXPECT_EQ(codec::to_text(copied.copied_tags_value()), R"(["~n2","~n1"])");
}

TEST(KvStateTest, FailedWriteIsNotRetriedUntilTheNextChange) {
    Library lib;
    KvState kv;
    kv.add_recent_color("#abc");
    // With the table renamed, the write in save has nowhere to go; renaming it back lets the later
    // saves succeed.
    lib.sql("ALTER TABLE kvs RENAME TO kvs_away");
    kv.save(lib.store);  // the write fails; dropped without a word
    lib.sql("ALTER TABLE kvs_away RENAME TO kvs");
    EXPECT_FALSE(kv.any_dirty());
    kv.save(lib.store);
    ASSERT_TRUE(lib.db.commit().ok());
    // The first save cleared the flag in spite of the failure, so the second one had nothing to
    // write.
    EXPECT_TRUE(lib.stored("state.recent_colors").empty());
    kv.add_recent_color("#def");
    kv.save(lib.store);
    ASSERT_TRUE(lib.db.commit().ok());
    // A save writes the whole list, so "#abc" reaches the table together with "#def" once a new
    // change has set the flag.
    EXPECT_EQ(lib.stored("state.recent_colors"), std::vector<std::string>{R"(["#def","#abc"])"});
}

}  // namespace
}  // namespace vellora::uix::state
