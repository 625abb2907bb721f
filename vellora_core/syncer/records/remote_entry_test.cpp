/*
 * Checks the conversions and the JSON form of the cloud's entry and tag records, by exact text
 * where the written form matters. Entry tests start from local_file, literal JSON or a RemoteEntry
 * filled by hand, and go through from_entry, the reader or entry_from_remote to a result checked
 * by field. No state is shared between tests, so each can change its own entry freely.
 */
#include "vellora_core/syncer/records/remote_entry.h"

#include <gtest/gtest.h>

#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote {
namespace {

// Dereferences the parse result unchecked, so json must be valid metadata.
db::Metadata remote_entry_meta(std::string_view json) { return *db::fe::metadata::from_json(json); }

// A file entry with no tags, description or link, for tests to fill in. Status, pinyin, inode and
// mtime are set although no cloud record holds them, so a round trip can show that they are not
// carried over.
db::Entry local_file() {
    db::Entry e;
    e.id = 10001;
    e.revision = 2;
    e.parent_id = 10000 + 5;
    e.name = "a.png";
    e.kind = db::EntryKind::File;
    e.size = 10;
    e.content_type = "image/png";
    e.content_hash = "h";
    e.metadata = remote_entry_meta(R"({"width":1})");
    e.ranking = 7;
    // The written form keeps milliseconds and cuts the rest: .250999 becomes .250, not .251.
    e.created_at = *util::time::parse_datetime("2024-01-31T09:05:07.250999Z");
    e.updated_at = *util::time::parse_datetime("2024-01-31T09:05:08Z");
    e.name_pinyin = "x";
    e.status.insert(db::EntryFlags::LOCAL_BLOB);
    e.inode = 5;
    e.mtime = 6;
    return e;
}

TEST(RemoteEntry, TagIdsFromTheTagsText) {
    struct Case {
        std::optional<std::string> tags;
        const char* written;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "null"},
             {"", "null"},
             {"|x||", "null"},
             {" 12|x||13 ", R"(["12","13"])"},
             {"7|3|7", R"(["7","3","7"])"},
         }) {
        auto e = local_file();
        e.tags = c.tags;
        auto json = to_json(RemoteEntry::from_entry(e));
        EXPECT_NE(json.find(std::string("\"tag_ids\":") + c.written + ","), std::string::npos) << json;
    }
}

TEST(RemoteEntry, WrittenFormAndRoundTripThroughTheLocalEntry) {
    auto e = local_file();
    e.tags = "3|1|3";
    e.description = "d";
    auto remote = RemoteEntry::from_entry(e);
    const std::string json = to_json(remote);
    EXPECT_EQ(json,
              R"({"id":"10001","revision":2,"parent_id":"10005","name":"a.png","kind":1,"description":"d","link":null,)"
              R"("tag_ids":["3","1","3"],"rating":null,"size":"10","content_type":"image/png","content_hash":"h",)"
              R"("metadata":{"width":1},"ranking":"7","created_at":"2024-01-31T09:05:07.250Z",)"
              R"("updated_at":"2024-01-31T09:05:08.000Z","source_path":null})");
    auto back = remote_entry_from_json(json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(to_json(*back), json);
    auto local = entry_from_remote(*back);
    // The repeated 3 survives in the cloud record and goes only when the ids become column text.
    EXPECT_EQ(local.tags, std::optional<std::string>("3|1"));
    EXPECT_EQ(local.name, "a.png");
    EXPECT_EQ(local.size, 10);
    EXPECT_FALSE(local.inode);
    EXPECT_FALSE(local.mtime);
    EXPECT_EQ(local.created_at, *util::time::parse_datetime("2024-01-31T09:05:07.250Z"));
    EXPECT_TRUE(same_as_remote(local, *back));
    local.ranking = 8;
    EXPECT_FALSE(same_as_remote(local, *back));
    local.ranking = 7;
    local.status = db::EntryFlags{};  // status, pinyin, inode and mtime take no part
    local.name_pinyin.reset();
    local.inode = 1;
    EXPECT_TRUE(same_as_remote(local, *back));
    local.tags = "3|1|3";  // tags compare in column form
    EXPECT_FALSE(same_as_remote(local, *back));
}

TEST(RemoteEntry, StatusOfTheLocalEntry) {
    struct Case {
        db::EntryKind kind;
        const char* metadata;
        std::int64_t status;
    };
    // 64 is REMOTE, as the folder row shows. A file adds 256 for REMOTE_BLOB, making 320, and the
    // thumb and palette bits together add 1040, making 1360. The string "yes" and the number 3 add
    // neither bit.
    for (const auto& c : std::vector<Case>{
             {db::EntryKind::File, R"({"has_thumb":true,"color_palette":"[]"})", 1360},
             {db::EntryKind::File, R"({"has_thumb":"yes"})", 320},
             {db::EntryKind::File, R"({"color_palette":3})", 320},
             {db::EntryKind::Folder, R"({"has_thumb":true,"color_palette":"[]"})", 64},
         }) {
        RemoteEntry r;
        r.kind = c.kind;
        r.metadata = remote_entry_meta(c.metadata);
        EXPECT_EQ(entry_from_remote(r).status.bits, c.status) << c.metadata;
    }
}

TEST(RemoteEntry, ReaderForms) {
    // The sixteen elements after the id, in mixed forms: ids as numbers and as strings, metadata
    // as a string of JSON, a time without a zone read as UTC, and one at +08:00, where 17:05:07 is
    // 09:05:07 UTC. The "x" among the tag ids is dropped rather than refused.
    const std::string row =
        R"(1,"2","n",1,null,null,["7",3,"7","x"],null,"0","t",null,"{\"a\":1}","0","2024-01-31 09:05:07.25","2024-01-31T17:05:07+08:00",null)";
    auto full = remote_entry_from_json(R"(["5",)" + row + "]");
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_EQ(full->tag_ids, (std::vector<std::int64_t>{7, 3, 7}));
    EXPECT_EQ(db::fe::metadata::to_json(full->metadata), R"({"a":1})");
    EXPECT_EQ(entry_from_remote(*full).tags, std::optional<std::string>("7|3"));
    EXPECT_EQ(util::time::to_rfc3339_millis(full->created_at), "2024-01-31T09:05:07.250Z");
    EXPECT_EQ(util::time::to_rfc3339_millis(full->updated_at), "2024-01-31T09:05:07.000Z");

    struct Bad {
        std::string text;
        const char* message_start;
    };
    // The third text lacks many fields, yet the bad kind is what gets reported: a value is refused
    // as it is read, before missing keys are looked for. The last also leaves out description,
    // link and other optional keys, and the error still names tag_ids.
    for (const auto& b : std::vector<Bad>{
             {"[\"5\"]", "invalid length 1, expected struct RemoteEntry with 17 elements"},
             {"7", "invalid type: integer `7`, expected struct RemoteEntry"},
             {R"({"id":"1","revision":1,"parent_id":"1","name":"n","kind":2})", "unknown EntryKind value: 2"},
             {R"({"id":"1","revision":1,"parent_id":"1","name":"n","kind":0,"size":"0","content_type":"t","metadata":null,"ranking":"0","created_at":"2024-01-31 09:05:07","updated_at":"2024-01-31 09:05:07"})",
              "missing field `tag_ids`"},
         }) {
        auto r = remote_entry_from_json(b.text);
        ASSERT_FALSE(r.ok()) << b.text;
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(r.error().message().rfind(b.message_start, 0), 0u) << r.error().message();
    }
}

TEST(RemoteTag, FromTagAndItsForm) {
    db::Tag t;
    t.id = 7;
    t.revision = 3;
    t.name = "n";
    t.group_id = 9;
    t.pinyin = "n";
    EXPECT_EQ(to_json(RemoteTag::from_tag(t)), R"({"id":"7","revision":3,"name":"n","group_id":"9"})");
    auto back = remote_tag_from_json(R"([7,3,"n",null])");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, (RemoteTag{7, 3, "n", std::nullopt}));
    auto missing = remote_tag_from_json(R"({"id":"7","revision":3,"name":"n"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "missing field `group_id`");
}

TEST(RemoteTag, ToTagKeepsTheFieldsAndFilesTheName) {
    // Pinyin and category come from the name alone: "中" gives "Zhong", filed under its first
    // letter, while "1st" stays as it is and goes under "#".
    const db::Tag t = RemoteTag{12, 4, "中", 30}.to_tag();
    EXPECT_EQ(t.id, 12);
    EXPECT_EQ(t.revision, 4);
    EXPECT_EQ(t.group_id, std::optional<std::int64_t>(30));
    EXPECT_EQ(t.name, "中");
    EXPECT_EQ(t.pinyin, "Zhong");
    EXPECT_EQ(t.category, "Z");
    const db::Tag plain = RemoteTag{13, 1, "1st", std::nullopt}.to_tag();
    EXPECT_EQ(plain.pinyin, "1st");
    EXPECT_EQ(plain.category, "#");
    EXPECT_FALSE(plain.group_id);
}

}  // namespace
}  // namespace vellora::core::syncer::remote
