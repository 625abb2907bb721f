/*
 * Checks the JSON built for the interface, mostly by comparing whole texts, which fixes key order,
 * nulls and number forms at once. The cases go from library entries, tags and filters to the small
 * reply records. The last two cover neighbouring parts: the action state with its temporary ids,
 * and preferences merged into a client state tree whose queued patches are counted. Each test
 * builds its own records, so none depends on another having run.
 */
#include "vellora_uix/state/records.h"

#include <gtest/gtest.h>

#include <chrono>

#include "libs/codec/json_text.h"
#include "vellora_core/db/database.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/state/preferences_state.h"

namespace vellora::uix::state {
namespace {

using namespace std::chrono;

// Milliseconds since 1970 are scaled to the nanoseconds DateTime is built from: at_ms(1000) is one
// second after the epoch. extra_ns adds a part below the millisecond.
core::db::DateTime at_ms(std::int64_t ms, std::int64_t extra_ns = 0) {
    return core::db::DateTime(nanoseconds(ms * 1'000'000 + extra_ns));
}

TEST(RecordsTest, EntryWithEveryOptionalAbsent) {
    core::db::Entry e;
    e.id = 20001;
    e.parent_id = 1;
    e.name = "新建文件夹";
    e.kind = core::db::EntryKind::Folder;
    e.content_type = "application/folder";
    // This text is parsed, so the record shows an empty object, unlike the nulls of the absent
    // optionals.
    e.metadata.json = "{}";
    e.ranking = -3;
    e.created_at = at_ms(1693822530123);
    // One nanosecond short of .006, so rounding would show .006 where .005Z is expected.
    e.updated_at = at_ms(1693822530005, 999'999);  // below a millisecond: cut, not rounded
    // "revision":1 and the zeros for size, status and is_hidden come from the defaults of Entry,
    // so changing those defaults breaks this text.
    EXPECT_EQ(codec::to_text(entry_value(e)),
              R"({"content_hash":null,"content_type":"application/folder","created_at":"2023-09-04T10:15:30.123Z",)"
              R"("description":null,"id":"20001","inode":null,"is_deleted":false,"is_hidden":0,"kind":0,"link":null,)"
              R"("metadata":{},"mtime":null,"name":"新建文件夹","name_pinyin":null,"parent_id":"1","ranking":"-3",)"
              R"("rating":null,"revision":1,"size":0,"source_path":null,"status":0,"tags":null,)"
              R"("updated_at":"2023-09-04T10:15:30.005Z"})");
}

TEST(RecordsTest, EntryWithValues) {
    core::db::Entry e;
    e.id = 7;
    e.kind = core::db::EntryKind::File;
    // Zero is a present rating and must not come out as null.
    e.rating = 0;
    e.size = 1234;
    e.inode = 99;
    // A negative time keeps its sign inside the string.
    e.mtime = -1;
    e.tags = "3,4";
    e.status.bits = 5;
    e.is_hidden = core::db::SyncMode::OnlyLocal;
    // The keys are given out of order, so the result below shows that the stored metadata is
    // sorted as well.
    e.metadata.json = R"({"w":10,"a":[1.5]})";
    e.created_at = at_ms(0);
    e.updated_at = at_ms(1000);
    codec::Value v = entry_value(e);
    EXPECT_EQ(codec::to_text(*v.find("rating")), "0");
    EXPECT_EQ(codec::to_text(*v.find("kind")), "1");
    EXPECT_EQ(codec::to_text(*v.find("inode")), R"("99")");
    EXPECT_EQ(codec::to_text(*v.find("mtime")), R"("-1")");
    EXPECT_EQ(codec::to_text(*v.find("tags")), R"("3,4")");
    EXPECT_EQ(codec::to_text(*v.find("status")), "5");
    EXPECT_EQ(codec::to_text(*v.find("is_hidden")), "2");
    EXPECT_EQ(codec::to_text(*v.find("metadata")), R"({"a":[1.5],"w":10})");
    EXPECT_EQ(codec::to_text(*v.find("created_at")), R"("1970-01-01T00:00:00.000Z")");
    // The first character is enough to show that the list is an array; the records themselves are
    // compared above.
    EXPECT_EQ(codec::to_text(entries_value({e, e})).front(), '[');
    EXPECT_EQ(entries_value({}).as_array().size(), 0u);
}

TEST(RecordsTest, TagsGroupsAndFilters) {
    EXPECT_EQ(codec::to_text(tag_value(core::db::Tag{5, 2, std::nullopt, "红", "hong", "h"})),
              R"({"category":"h","group_id":null,"id":"~n5","name":"红","pinyin":"hong","revision":2})");
    EXPECT_EQ(codec::to_text(*tag_value(core::db::Tag{5, 1, 9, "a", "a", "a"}).find("group_id")), R"("~n9")");
    EXPECT_EQ(codec::to_text(tags_value({})), "[]");
    // Tag groups are written by the core's codec: decimal ids and rankings.
    EXPECT_EQ(codec::to_text(tag_group_value(core::db::TagGroup{4, 1, "g", "g", std::nullopt, 8})),
              R"({"color":null,"id":"4","name":"g","pinyin":"g","ranking":"8","revision":1})");
    // With a colour present and a negative ranking, the ranking is still a decimal string.
    EXPECT_EQ(codec::to_text(*tag_group_value(core::db::TagGroup{4, 1, "g", "g", "red", -3}).find("ranking")),
              R"("-3")");
    using core::query::Filter;
    EXPECT_EQ(codec::to_text(filters_value({Filter::should("a"), Filter::must("b"), Filter::must_not("c")})),
              R"([{"should":"a"},{"must":"b"},{"must_not":"c"}])");
    EXPECT_EQ(id_text(-42), "-42");
    // The largest id has 19 digits, and each of them has to survive.
    EXPECT_EQ(tagged_id_text(std::numeric_limits<std::int64_t>::max()), "~n9223372036854775807");
}

TEST(RecordsTest, SmallReplyRecords) {
    EXPECT_EQ(codec::to_text(tokens_value({})), "[]");
    EXPECT_EQ(codec::to_text(tokens_value({{"图片", 12}})), R"([{"freq":12,"word":"图片"}])");

    EXPECT_EQ(codec::to_text(*app_info_value({"Viewer", "/usr/bin/viewer", std::nullopt})),
              R"({"app_name":"Viewer","app_path":"/usr/bin/viewer","icon_path":null})");
    // Only the icon path of the second application is bad: the byte 0xff never occurs in UTF-8.
    // The valid first application does not save the list.
    auto bad = app_infos_value({{"ok", "/usr/bin/a", std::nullopt}, {"bad", "/usr/bin/a", std::string("/tmp/\xff.png")}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");

    EXPECT_EQ(*plugin_type_from_value(codec::Value("viewer")), PluginType::Viewer);
    EXPECT_EQ(*plugin_type_from_value(codec::Value("importer")), PluginType::Importer);
    // Names are matched by case, so "Viewer" is text of the right type but no known name.
    EXPECT_EQ(plugin_type_from_value(codec::Value("Viewer")).error().kind, codec::ErrorKind::unknown_variant);
    // A number is refused for its type, even though 1 is the position of "importer".
    EXPECT_EQ(plugin_type_from_value(codec::Value(1)).error().kind, codec::ErrorKind::invalid_type);

    protocol::Route r = default_route();
    EXPECT_EQ(r.id, 1u);
    EXPECT_FALSE(r.modal);
    auto* files = std::get_if<protocol::route_match::FilesAll>(&r.target);
    // get_if gives null when the route holds another target, so the test has to stop here before
    // files is dereferenced.
    ASSERT_NE(files, nullptr);
    EXPECT_FALSE(files->filters.has_value());

    Options o;
    o.title = "t";
    o.message = "m";
    o.options = {{1, "Skip"}, {2, "Keep both"}};
    o.default_value = 2;
    EXPECT_EQ(codec::to_text(options_value(o)),
              R"({"apply_all":false,"default":2,"kind":"entry_name_conflict","message":"m",)"
              R"("options":[{"label":"Skip","value":1},{"label":"Keep both","value":2}],"title":"t"})");

    // Only fs is filled in; remote keeps its defaults and shows done 0 with a null total.
    core::db::ImportStatus st;
    st.fs.total = 10;
    st.fs.done = 4;
    EXPECT_EQ(codec::to_text(import_status_value(st)), R"({"fs":{"done":4,"total":10},"remote":{"done":0,"total":null}})");

    // The text "1" would be a valid id inside a list, but a bare string is not taken as a list of
    // one.
    EXPECT_EQ(read_stored_ids(codec::Value("1")).error().message(), "Need an array");
}

TEST(RecordsTest, ActionStateAndTempIds) {
    ActionState s;
    s.update("blue", 5);
    s.update("blue", 6);  // the later id wins
    s.update("red", 7);
    EXPECT_EQ(*s.read("blue"), 6u);
    EXPECT_FALSE(s.read("green").has_value());
    // The real id passes through, "green" was never stored and is left out, and "red" becomes 7.
    // The result is therefore shorter than the request.
    EXPECT_EQ(s.resolve({protocol::Id::real(5), protocol::Id::temp("green"), protocol::Id::temp("red")}),
              (std::vector<std::int64_t>{5, 7}));

    StateChange c = temp_id_change("t1", 6);
    EXPECT_EQ(c.kind, ChangeKind::Set);
    // The temporary id "t1" becomes the path segment "~st1", while the real id is the value, in
    // the tagged form.
    EXPECT_EQ(c.path, "/tempids/~st1");
    EXPECT_EQ(codec::to_text(c.value), R"("~n6")");
}

TEST(RecordsTest, PreferencesInTheTree) {
    settings::Preferences prefs;
    ClientState tree;
    ASSERT_TRUE(tree.apply(StateChange::set("/settings", codec::Value::object())).ok());
    // The first merge fills the tree. Its patches are taken out right after, so that the counts
    // below start from zero.
    ASSERT_TRUE(tree.apply(preferences_change(preferences_value(prefs))).ok());
    (void)tree.take_patches();
    // The same preferences again: no patch. One changed member: exactly one.
    ASSERT_TRUE(tree.apply(preferences_change(preferences_value(prefs))).ok());
    EXPECT_EQ(tree.queued_patches(), 0u);
    // An empty key text is a value like another: the member is set to "" and not removed.
    prefs.keymap().set("delete", "");
    ASSERT_TRUE(tree.apply(preferences_change(preferences_value(prefs))).ok());
    auto patches = tree.take_patches();
    ASSERT_EQ(patches.size(), 1u);
    // The path reaches down to the single key, which shows that the merge compares nested members
    // instead of replacing the whole keymap.
    EXPECT_EQ(protocol::to_json(patches[0]), R"({"type":"assoc","path":"/settings/preferences/keymap/delete","value":""})");

    // A limit set while switched off is still shown as it is.
    settings::Preferences limited;
    limited.apply_json(R"({"max_send_speed":100})");
    codec::Value lv = preferences_value(limited);
    EXPECT_EQ(codec::to_text(*lv.find("max_send_speed")), "100");
    EXPECT_EQ(codec::to_text(*lv.find("max_send_speed_enabled")), "false");
    // Setting one limit leaves the number of members unchanged, since absent ones are present as
    // null.
    EXPECT_EQ(lv.as_object().size(), 25u);

    // The defaults show every cell detail except the link.
    EXPECT_EQ(codec::to_text(cell_info_value(settings::CellInfo{})),
              R"({"dimensions":true,"extension":true,"filename":true,"link":false,"size":true,"sync_status":true})");
    EXPECT_EQ(codec::to_text(*keymap_value(settings::Keymap{}).find("next")), R"("right,n")");
    EXPECT_EQ(keymap_value(settings::Keymap{}).as_object().size(), 36u);
    StateChange sc = sidebar_shortcuts_change(codec::Value::array());
    EXPECT_EQ(sc.kind, ChangeKind::Set);
    EXPECT_EQ(sc.path, "/sidebar/shortcuts");
}

}  // namespace
}  // namespace vellora::uix::state
