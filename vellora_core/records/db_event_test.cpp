// Change events on the wire, and their making from committed rows.
#include "vellora_core/records/db_event.h"

#include <gtest/gtest.h>

#include "vellora_core/records/test_support.h"

namespace vellora::core::records {
namespace {

using namespace testing;

// Only a few members are set; the rest keep the `UiEntry` defaults. The text comes from the codec
// itself, so it can be spliced into an event and compared byte for byte afterwards.
std::string entry_json(std::int64_t id, const char* name) {
    UiEntry u;
    u.id = id;
    u.parent_id = 1;
    u.name = name;
    u.content_type = "text/plain";
    u.media_type = media::MediaType::Text;
    return codec::write(u);
}

// The same text goes into two neighbouring string members, so two tags built with different names
// differ in both.
std::string tag_json(std::int64_t id, const char* name) {
    return codec::write(db::Tag{id, 1, std::nullopt, name, name, "t"});
}

// Reads an event and writes it again. A refused read comes back as "error: " plus its message, so
// one string comparison serves the round trips and the refusals alike.
std::string read_back(std::string_view text) {
    auto r = codec::read_text<DbEvent>(text);
    return r.ok() ? codec::write(*r) : "error: " + r.error().text;
}

// Each text must come back unchanged, which fixes the variant names, the field names and the order
// in which fields are written.
TEST(DbEventWire, EveryVariantRoundTrips) {
    // The two entries share an id and differ in name, so an update that swapped its new and old
    // sides would change the text.
    const std::string e1 = entry_json(10001, "a"), e2 = entry_json(10001, "b");
    const std::string f1 = codec::write(db::Folder{10001, 1, 0, 0, 5, std::nullopt, std::nullopt, std::nullopt});
    const std::string g1 = codec::write(db::TagGroup{9, 1, "g", "g", "#fff", 1});
    const std::string t1 = tag_json(5, "x"), t2 = tag_json(5, "y");
    // The checks after the loop refer to these texts by position (2, 7 and 11), so a new one
    // belongs at the end.
    const std::string texts[] = {
        R"({"EntryCreated":{"entry":)" + e1 + "}}",
        R"({"EntryDeleted":{"entry":)" + e1 + "}}",
        R"({"EntryUpdated":{"entry":)" + e2 + R"(,"old":)" + e1 + "}}",
        R"({"FolderCreated":{"folder":)" + f1 + "}}",
        R"({"FolderDeleted":{"folder":)" + f1 + "}}",
        R"({"FolderUpdated":{"new":)" + f1 + R"(,"old":)" + f1 + "}}",
        R"({"TagGroupCreated":{"new":)" + g1 + "}}",
        R"({"TagGroupUpdated":{"old":)" + g1 + R"(,"new":)" + g1 + "}}",
        R"({"TagGroupDeleted":{"old":)" + g1 + "}}",
        R"({"TagCreated":{"new":)" + t1 + "}}",
        R"({"TagDeleted":{"old":)" + t1 + "}}",
        R"({"TagUpdated":{"new":)" + t2 + R"(,"old":)" + t1 + "}}",
        R"({"LogFlag":{"name":"app-skip-events","value":-1}})",
    };
    // Field order is not uniform across updates: `EntryUpdated` writes the new side first, while
    // `TagGroupUpdated` writes "old" before "new".
    for (const auto& t : texts) EXPECT_EQ(read_back(t), t);

    // Key order of the input does not matter; the array form takes declaration order.
    EXPECT_EQ(read_back(R"({"EntryUpdated":{"old":)" + e1 + R"(,"entry":)" + e2 + "}}"), texts[2]);
    // Both elements are the same group, so this covers only the array form being accepted; the tag
    // case that follows has distinct elements and covers their order.
    EXPECT_EQ(read_back(R"({"TagGroupUpdated":[)" + g1 + "," + g1 + "]}"), texts[7]);
    // `TagUpdated` declares the new tag first, so element 0 (named "y") must land under "new" and
    // element 1 (named "x") under "old".
    EXPECT_EQ(read_back(R"({"TagUpdated":[)" + t2 + "," + t1 + "]}"), texts[11]);
    // An unknown key is skipped along with its nested value and does not appear when the event is
    // written back.
    EXPECT_EQ(read_back(R"({"EntryUpdated":{"entry":)" + e2 + R"(,"x":[1],"old":)" + e1 + "}}"), texts[2]);
}

// Pins the exact refusal messages, including which error is reported when an input is wrong in
// more than one way.
TEST(DbEventRead, Refusals) {
    const std::string e1 = entry_json(10001, "a");
    struct Bad {
        std::string text;
        const char* error;
    };
    // With several fields missing, the first in declaration order is named: "entry" for
    // `EntryUpdated`, "old" for `TagGroupUpdated`. The integer 9223372036854775808 is one above
    // the largest signed 64-bit value. In `[5,1,2]` the wrong type at element 0 is reported before
    // the surplus third element.
    const Bad cases[] = {
        {R"({"EntryCreated":{"entry":)" + e1 + R"(,"entry":)" + e1 + "}}", "duplicate field `entry`"},
        {R"({"EntryUpdated":{"entry":)" + e1 + "}}", "missing field `old`"},
        {R"({"EntryUpdated":{}})", "missing field `entry`"},
        {R"({"TagGroupUpdated":{}})", "missing field `old`"},
        {R"({"entryCreated":{}})",
         "unknown variant `entryCreated`, expected one of `EntryCreated`, `EntryDeleted`, `EntryUpdated`, "
         "`FolderCreated`, `FolderDeleted`, `FolderUpdated`, `TagGroupCreated`, `TagGroupUpdated`, "
         "`TagGroupDeleted`, `TagCreated`, `TagDeleted`, `TagUpdated`, `LogFlag`"},
        {R"("EntryCreated")", "invalid type: unit variant, expected struct variant DbEvent::EntryCreated"},
        {R"({"EntryCreated":null})", "invalid type: null, expected struct variant DbEvent::EntryCreated"},
        {R"({"EntryCreated":[]})", "invalid type: unit value, expected struct variant DbEvent::EntryCreated"},
        {R"({"EntryCreated":{"entry":)" + e1 + R"(},"x":1})", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"({"LogFlag":{"name":"n","value":1.0}})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"LogFlag":{"name":"n","value":"1"}})", "invalid type: string \"1\", expected i64"},
        {R"({"LogFlag":{"name":"n","value":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"LogFlag":["n"]})", "invalid length 1, expected struct variant DbEvent::LogFlag with 2 elements"},
        {R"({"LogFlag":["n",1,2]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"LogFlag":[5,1,2]})", "invalid type: integer `5`, expected a string"},
        {R"({"TagCreated":{"new":{"id":"5","revision":1,"name":"x","pinyin":"x","category":"x"}}})",
         "missing field `group_id`"},
    };
    // The input text is printed on failure, since the cases share this one assertion.
    for (const auto& c : cases) EXPECT_EQ(read_back(c.text), std::string("error: ") + c.error) << c.text;
}

// Follows committed rows through `to_wire`, checking that the new and old sides stay in their
// places and that entries are rebuilt in the interface form.
TEST(DbEventWire, MadeFromCommittedRows) {
    db::Entry before;
    before.id = 10005;
    before.kind = db::EntryKind::File;
    before.name = "old.txt";
    before.content_type = "text/plain";
    before.tags = "3|4";
    db::Entry after = before;
    after.name = "new.txt";
    // The row event takes the new row first, then the old one. The differing file names reveal a
    // swap.
    auto w = to_wire(db::event::EntryUpdated{after, before});
    ASSERT_TRUE(w);
    EXPECT_EQ(kind_name(*w), "EntryUpdated");
    const auto& up = std::get<db_event::EntryUpdated>(*w);
    EXPECT_EQ(up.entry->name, "new.txt");
    EXPECT_EQ(up.old->name, "old.txt");
    // The column text "3|4" has become a list of ids, so the old row went through the entry
    // conversion too.
    EXPECT_EQ(up.old->tag_ids, (std::vector<std::int64_t>{3, 4}));
    const std::string text = codec::write(*w);
    // The nested entry carries all 32 keys, with null for absent values, not just those set on the
    // row.
    EXPECT_EQ(keys_of(codec::to_text(*json(text).find("EntryUpdated")->find("entry"))).size(), 32u);

    // Here the old group comes first, the reverse of the entry update above.
    auto tg = to_wire(db::event::TagGroupUpdated{db::TagGroup{9, 1, "a", "a", std::nullopt, 1},
                                                 db::TagGroup{9, 2, "b", "b", std::nullopt, 1}});
    ASSERT_TRUE(tg);
    EXPECT_EQ(std::get<db_event::TagGroupUpdated>(*tg).old->name, "a");
    EXPECT_EQ(std::get<db_event::TagGroupUpdated>(*tg).new_->name, "b");
    EXPECT_EQ(codec::write(*to_wire(db::event::LogFlag{"app-skip-events", 1})),
              R"({"LogFlag":{"name":"app-skip-events","value":1}})");
    // An internal event gives an empty optional, so a caller must test the result before using it.
    EXPECT_FALSE(to_wire(db::event::RemoteEventAdded{}));
}

}  // namespace
}  // namespace vellora::core::records
