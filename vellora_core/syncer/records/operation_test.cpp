/*
 * Pins the exact JSON text of the operation kinds and what the reader takes and refuses. The table
 * from cases() pairs hand-built operations with their text; the first test writes each one,
 * compares, reads the text back and writes it again. The second test feeds other accepted
 * spellings and expects the same canonical text or values. The third gives texts that must fail
 * and checks how each message begins. Operations are compared through serialize(), so a change to
 * the written form shows up in both the first and second tests.
 */
#include "vellora_core/syncer/records/operation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote {
namespace {

// Dereferences the parse result unchecked, so the text has to be a valid time. The same holds for
// meta() below and its JSON.
db::DateTime at(std::string_view text) { return *util::time::parse_datetime(text); }
db::Metadata meta(std::string_view json) { return *db::fe::metadata::from_json(json); }

// Leaves description, link and source_path unset, so the expected text shows them as null and not
// missing. The quotes in the name exercise escaping, and the negative ranking is expected as the
// quoted "-5".
RemoteEntry sample_entry() {
    RemoteEntry e;
    e.id = 10001;
    e.revision = 3;
    e.parent_id = 1;
    e.name = "a \"b\".png";
    e.kind = db::EntryKind::File;
    e.tag_ids = std::vector<std::int64_t>{12, 13};
    e.rating = 4;
    e.size = 2048;
    e.content_type = "image/png";
    e.content_hash = "ab";
    e.metadata = meta(R"({"width":2,"height":1})");
    e.ranking = -5;
    // 17:05:07 at +08:00 is written as 09:05:07.000Z. The next time has no zone and is taken as
    // UTC, with its .25 padded to .250.
    e.created_at = at("2024-01-31T17:05:07+08:00");
    e.updated_at = at("2024-01-31 09:05:07.25");
    return e;
}

// Sets part of the fields to pin the defaults as well: nb_chapters is expected as 0, width, height
// and extra as null, and streams as an empty list. bit_rate is written as a bare number, unlike an
// entry's quoted size.
media::MediaMetadata sample_media() {
    media::MediaMetadata m;
    m.duration = 1.5;
    m.bit_rate = 128000;
    m.nb_streams = 0;
    m.format = "mp3";
    return m;
}

// The written form of `t` in cases(), so the two must change together. The second test also uses
// it as input.
constexpr const char* kT = "2023-09-04T10:15:39.123Z";

// `json` serves both as the expected output and as the input to read back, so it must be the
// writer's exact text, including key order and nulls.
struct Case {
    Operation op;
    std::string json;
};

// One case per kind, in the kinds' order; the text is exactly what is queued.
std::vector<Case> cases() {
    // Carries more digits than the wire keeps. The expected text ends in .123, so the rest is cut
    // off; rounding would give .124.
    const auto t = at("2023-09-04T10:15:39.123999Z");
    // A std::string because the rows join it to literals with +, which two plain character
    // pointers do not allow.
    const std::string T = kT;
    // Ids, sizes and rankings are quoted, while `revision`, `rating` and `kind` are bare numbers.
    // Free-form metadata comes out with sorted keys at each depth: {"z":1,"a":{"y":true,"b":null}}
    // becomes {"a":{"b":null,"y":true},"z":1}. An empty tag list is written as [], not null. The
    // smallest 64-bit ranking is spelled as a subtraction because 9223372036854775808 does not fit
    // a long long before the minus sign applies.
    return {
        {op::CreateEntry{sample_entry()},
         R"({"type":"create_entry","data":{"entry":{"id":"10001","revision":3,"parent_id":"1","name":"a \"b\".png","kind":1,)"
         R"("description":null,"link":null,"tag_ids":["12","13"],"rating":4,"size":"2048","content_type":"image/png",)"
         R"("content_hash":"ab","metadata":{"height":1,"width":2},"ranking":"-5","created_at":"2024-01-31T09:05:07.000Z",)"
         R"("updated_at":"2024-01-31T09:05:07.250Z","source_path":null}}})"},
        {op::DeleteEntry{42}, R"({"type":"delete_entry","data":{"id":"42"}})"},
        {op::MoveEntry{42, 10002, std::nullopt, std::nullopt, t},
         R"({"type":"move_entry","data":{"id":"42","to_parent_id":"10002","name":null,"ranking":null,"updated_at":")" + T + R"("}})"},
        {op::MoveEntry{42, 1, "b-(1).png", -9223372036854775807LL - 1, t},
         R"({"type":"move_entry","data":{"id":"42","to_parent_id":"1","name":"b-(1).png","ranking":"-9223372036854775808","updated_at":")" + T + R"("}})"},
        {op::UpdateEntryName{42, "中文\n", t},
         R"({"type":"update_entry_name","data":{"id":"42","name":"中文\n","updated_at":")" + T + R"("}})"},
        {op::UpdateEntryDescription{42, "d", t},
         R"({"type":"update_entry_description","data":{"id":"42","description":"d","updated_at":")" + T + R"("}})"},
        {op::UpdateEntryLink{42, "https://x", t},
         R"({"type":"update_entry_link","data":{"id":"42","link":"https://x","updated_at":")" + T + R"("}})"},
        {op::UpdateEntryRating{42, std::nullopt, t},
         R"({"type":"update_entry_rating","data":{"id":"42","rating":null,"updated_at":")" + T + R"("}})"},
        {op::UpdateEntryRating{42, 5, t},
         R"({"type":"update_entry_rating","data":{"id":"42","rating":5,"updated_at":")" + T + R"("}})"},
        {op::AddEntryTags{42, {7, 3}, t},
         R"({"type":"add_entry_tags","data":{"id":"42","tag_ids":["7","3"],"updated_at":")" + T + R"("}})"},
        {op::RemoveEntryTags{42, {}, t},
         R"({"type":"remove_entry_tags","data":{"id":"42","tag_ids":[],"updated_at":")" + T + R"("}})"},
        {op::UpdateEntryTags{42, {1}, t},
         R"({"type":"update_entry_tags","data":{"id":"42","tag_ids":["1"],"updated_at":")" + T + R"("}})"},
        {op::AddEntryMetadata{42, meta(R"({"z":1,"a":{"y":true,"b":null}})")},
         R"({"type":"add_entry_metadata","data":{"id":"42","metadata":{"a":{"b":null,"y":true},"z":1}}})"},
        {op::UpdateEntryContent{42, 123456789012, "image/jpeg", "ff00", meta("null"), t},
         R"({"type":"update_entry_content","data":{"id":"42","size":"123456789012","content_type":"image/jpeg",)"
         R"("content_hash":"ff00","metadata":null,"updated_at":")" + T + R"("}})"},
        {op::UpdateMediaMetadata{42, sample_media()},
         R"({"type":"update_media_metadata","data":{"id":"42","metadata":{"duration":1.5,"bit_rate":128000,)"
         R"("nb_streams":0,"nb_chapters":0,"format":"mp3","width":null,"height":null,"extra":null,"streams":[]}}})"},
        {op::MoveEntryToTrash{42, 2, "a-(1).jpg", "photos/2023", t},
         R"({"type":"move_entry_to_trash","data":{"id":"42","to_parent_id":"2","to_name":"a-(1).jpg",)"
         R"("source_path":"photos/2023","updated_at":")" + T + R"("}})"},
        {op::MoveEntryToTrash{42, 2, std::nullopt, std::nullopt, std::nullopt},
         R"({"type":"move_entry_to_trash","data":{"id":"42","to_parent_id":"2","to_name":null,"source_path":null,"updated_at":null}})"},
        {op::RestoreTrashEntry{42, 10003, t},
         R"({"type":"restore_trash_entry","data":{"id":"42","to_parent_id":"10003","updated_at":")" + T + R"("}})"},
        {op::UpdateEntryMetadata{42, "image/png", meta(R"({"width":3})")},
         R"({"type":"update_entry_metadata","data":{"id":"42","content_type":"image/png","metadata":{"width":3}}})"},
        {op::CreateTag{7, 1, std::nullopt, "红"},
         R"({"type":"create_tag","data":{"id":"7","revision":1,"group_id":null,"name":"红"}})"},
        {op::CreateTag{7, 2, 9, "t"}, R"({"type":"create_tag","data":{"id":"7","revision":2,"group_id":"9","name":"t"}})"},
        {op::DeleteTag{42}, R"({"type":"delete_tag","data":{"id":"42"}})"},
        {op::UpdateTagName{7, "n"}, R"({"type":"update_tag_name","data":{"id":"7","name":"n"}})"},
        {op::MoveTagsToGroup{{{7, 2, "a", 9}, {8, 1, "b", std::nullopt}}, 9},
         R"({"type":"move_tags_to_group","data":{"tags":[{"id":"7","revision":2,"name":"a","group_id":"9"},)"
         R"({"id":"8","revision":1,"name":"b","group_id":null}],"group_id":"9"}})"},
        {op::MoveTagsToGroup{{}, std::nullopt}, R"({"type":"move_tags_to_group","data":{"tags":[],"group_id":null}})"},
        {op::CreateTagGroup{9, 1, "g", "#ff0000", 3},
         R"({"type":"create_tag_group","data":{"id":"9","revision":1,"name":"g","color":"#ff0000","ranking":"3"}})"},
        {op::CreateTagGroup{9, 1, "g", std::nullopt, 0},
         R"({"type":"create_tag_group","data":{"id":"9","revision":1,"name":"g","color":null,"ranking":"0"}})"},
        {op::DeleteTagGroup{9}, R"({"type":"delete_tag_group","data":{"id":"9"}})"},
        {op::UpdateTagGroupName{9, "h"}, R"({"type":"update_tag_group_name","data":{"id":"9","name":"h"}})"},
        {op::UpdateTagGroupColor{9, std::nullopt}, R"({"type":"update_tag_group_color","data":{"id":"9","color":null}})"},
        {op::UpdateTagGroupRanking{9, 4}, R"({"type":"update_tag_group_ranking","data":{"id":"9","ranking":"4"}})"},
        {op::UpdateFolderRanking{10001, 65536}, R"({"type":"update_folder_ranking","data":{"id":"10001","ranking":"65536"}})"},
        {op::UpdateFolderLayout{10001, "grid"}, R"({"type":"update_folder_layout","data":{"id":"10001","layout":"grid"}})"},
    };
}

TEST(Operation, WritesEveryKindExactlyAndReadsItBack) {
    // Sized from the variant itself, so a kind added there without a row in cases() fails in the
    // loop at the end.
    std::vector<bool> seen(std::variant_size_v<OperationVariant>, false);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.json);
        seen[c.op.index()] = true;
        EXPECT_EQ(c.op.serialize(), c.json);
        // rfind from position 0 tests for a prefix. The closing quote matters: without it a
        // wire_name of "move_entry" would also match a text starting with "move_entry_to_trash".
        EXPECT_EQ(c.json.rfind(std::string(R"({"type":")") + std::string(c.op.wire_name()) + "\"", 0), 0u);
        auto back = Operation::from_json(c.json);
        // Stops the test here because `back` is dereferenced next. The check for kinds without a
        // case is then not reached.
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(back->index(), c.op.index());
        // Writing again compares the fields in one step, as the operation structs declare no
        // equality of their own. The index check before it names a wrong kind directly.
        EXPECT_EQ(back->serialize(), c.json);
    }
    // The number in the message is the kind's position in OperationVariant, counted from 0.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " has no case";
}

TEST(Operation, ReadsTheOtherFormsOfTheSameOperation) {
    const std::string expected = R"({"type":"delete_entry","data":{"id":"7"}})";
    // Four spellings of one operation: keys swapped, unknown keys with a bare id, the two-element
    // array, and blanks around the document. None of these differences survives in the operation,
    // so the output is the same canonical text.
    for (const char* text : {
             R"({"data":{"id":"7"},"type":"delete_entry"})",
             R"({"seq":1,"type":"delete_entry","extra":[1,2],"data":{"id":7,"note":"x"}})",
             R"(["delete_entry",{"id":"7"}])",
             " \n{\"type\":\"delete_entry\",\"data\":{\"id\":\"7\"}}\t ",
         }) {
        SCOPED_TRACE(text);
        auto op = Operation::from_json(text);
        ASSERT_TRUE(op.ok()) << op.error().message();
        EXPECT_EQ(op->serialize(), expected);
    }
    // Times in either accepted form come back in UTC with milliseconds.
    for (const char* text : {
             R"({"type":"update_entry_name","data":{"id":"1","name":"n","updated_at":"2023-09-04 10:15:39"}})",
             R"({"type":"update_entry_name","data":{"id":"1","name":"n","updated_at":"2023-09-04T18:15:39+08:00"}})",
         }) {
        auto op = Operation::from_json(text);
        ASSERT_TRUE(op.ok()) << op.error().message();
        // The first text has no zone and stays at 10:15:39; the second moves back 8 hours from
        // 18:15:39. Both gain .000, as the writer puts out milliseconds even when they are zero.
        EXPECT_EQ(op->serialize(),
                  R"({"type":"update_entry_name","data":{"id":"1","name":"n","updated_at":"2023-09-04T10:15:39.000Z"}})");
    }
    // A move without a name reads with none; tag ids that do not read are left out.
    auto move = Operation::from_json(R"({"type":"move_entry","data":{"id":"1","to_parent_id":"2","ranking":null,"updated_at":")" +
                                     std::string(kT) + "\"}}");
    // `ranking` has to be given as null for this text to read, while `name` may be absent; the
    // next test shows the same move refused without `ranking`.
    ASSERT_TRUE(move.ok()) << move.error().message();
    EXPECT_FALSE(std::get<op::MoveEntry>(*move).name);
    auto tags = Operation::from_json(R"({"type":"add_entry_tags","data":{"id":"1","tag_ids":["1","x",2],"updated_at":")" +
                                     std::string(kT) + "\"}}");
    ASSERT_TRUE(tags.ok()) << tags.error().message();
    // Quoted and bare ids mix freely in one list and keep their order. The leniency covers
    // elements alone: a `tag_ids` that is not an array is refused.
    EXPECT_EQ(std::get<op::AddEntryTags>(*tags).tag_ids, (std::vector<std::int64_t>{1, 2}));
}

TEST(Operation, RefusesWhatIsNotAnOperation) {
    // message_start is compared with the beginning of the message, so the cause has to come first,
    // while a position after it may vary.
    struct Bad {
        const char* text;
        const char* message_start;
    };
    // The unknown-variant row also pins that the list of accepted names opens with `create_entry`,
    // the first alternative of the variant. The `4x` row shows that a bad single id fails the
    // whole operation, unlike a bad id within a tag list.
    for (const auto& b : std::vector<Bad>{
             {R"({"type":"delete_tag"})", "missing field `data`"},
             {R"({"data":{}})", "missing field `type`"},
             {R"({"type":"delete_tag","data":{}})", "missing field `id`"},
             {R"({"type":"delete_tag","data":[7]})", "invalid type: sequence, expected struct variant Operation::DeleteTag"},
             {R"({"type":"Delete_Tag","data":{"id":"7"}})", "unknown variant `Delete_Tag`, expected one of `create_entry`, "},
             {R"({"type":"move_entry","data":{"id":"1","to_parent_id":"2","updated_at":"2023-09-04 10:15:39"}})",
              "missing field `ranking`"},
             {R"({"type":"add_entry_tags","data":{"id":"1","tag_ids":"1","updated_at":"2023-09-04 10:15:39"}})",
              "Need an array"},
             {R"({"type":"delete_tag","data":{"id":"4x"}})", "invalid digit found in string"},
         }) {
        SCOPED_TRACE(b.text);
        auto op = Operation::from_json(b.text);
        // Needed before error() is taken below; a text that wrongly reads ends the test at this
        // row, with its text in the trace.
        ASSERT_FALSE(op.ok());
        EXPECT_EQ(op.error().message().rfind(b.message_start, 0), 0u) << op.error().message();
    }
}

}  // namespace
}  // namespace vellora::core::syncer::remote
