// The operation reader against its exact results and messages: both key
// orders, the array forms, absent and null fields, repeated keys.
#include <gtest/gtest.h>

#include "vellora_core/syncer/records/operation.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote {
namespace {

// A row names just the stable part of a message, such as "trailing", since the text is searched
// for anywhere in it and the reader may add a position after it.
struct ReaderCase {
    std::string text;
    std::string error;  // empty: reads; else a part of the message
};

// The two branches stop differently. A row that should read but fails is recorded and the loop
// goes on, while a row that should fail but reads ends the helper, leaving later rows unchecked.
// The calling test still carries on after that.
void check_reader_cases(const std::vector<ReaderCase>& cases) {
    for (const auto& c : cases) {
        auto r = Operation::from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error().message());
        } else {
            // Must be an ASSERT: the next line takes r.error(), which a successful result does not
            // have.
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " -> " << r.error().message();
        }
    }
}

TEST(OperationReader, EnvelopeForms) {
    // Here `data` arrives before the reader knows which kind's fields it holds, so the result has
    // to match the one read in the usual order.
    auto a = Operation::from_json(R"({"data":{"id":"7"},"type":"delete_entry"})");
    auto b = Operation::from_json(R"({"type":"delete_entry","data":{"id":"7"}})");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->serialize(), b->serialize());
    // Unknown keys are skipped at both levels: `seq` and `extra` in the envelope, `note` inside
    // the data. The id is a bare 7 here and quoted elsewhere, and both forms read.
    auto skipped = Operation::from_json(R"({"seq":1,"type":"delete_tag","extra":[1,2],"data":{"id":7,"note":"x"}})");
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(std::get<op::DeleteTag>(*skipped).id, 7);
    auto arr = Operation::from_json(R"(["delete_tag",{"id":"7"}])");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(std::get<op::DeleteTag>(*arr).id, 7);
    // Wire names are case-sensitive, and an empty object is reported as lacking `type`, not
    // `data`. The data itself must be an object: an array, null or a string holding JSON is
    // refused. Spaces around the document are fine, further text is not.
    check_reader_cases({
        {"[]", "invalid length 0"},
        {R"(["delete_tag"])", "invalid length 1"},
        {R"({"type":"Delete_Tag","data":{}})", "unknown variant `Delete_Tag`"},
        {R"({"type":17,"data":{}})", "variant identifier"},
        {R"({"type":"delete_tag"})", "missing field `data`"},
        {R"({"data":{}})", "missing field `type`"},
        {R"({})", "missing field `type`"},
        {R"({"type":"delete_tag","type":"delete_tag","data":{"id":"7"}})", "duplicate field `type`"},
        {R"({"type":"delete_tag","data":[7]})", "invalid type: sequence, expected struct variant Operation::DeleteTag"},
        {R"({"type":"delete_entry","data":null})", "invalid type: null, expected struct variant Operation::DeleteEntry"},
        {R"({"type":"delete_entry","data":"{\"id\":1}"})", "expected struct variant Operation::DeleteEntry"},
        {R"(  {"type":"delete_tag","data":{"id":"7"}}  )", ""},
        {R"({"type":"delete_tag","data":{"id":"7"}} x)", "trailing"},
    });
}

TEST(OperationReader, FieldRules) {
    // Absent and null are separate cases. `ranking` and the trash move's `updated_at` may be null
    // but not left out, while `rating` may be left out. Ids read from text or numbers, but
    // `rating` and `revision` refuse quoted numbers. Limits are checked: 18446744073709551615
    // exceeds 64 signed bits, and 4294967296 exceeds i32.
    check_reader_cases({
        {R"({"type":"delete_entry","data":{}})", "missing field `id`"},
        {R"({"type":"delete_entry","data":{"id":1,"id":2}})", "duplicate field `id`"},
        {R"({"type":"delete_entry","data":{"id":"18446744073709551615"}})", "number too large"},
        {R"({"type":"delete_entry","data":{"id":"4x"}})", "invalid digit"},
        {R"({"type":"move_entry","data":{"id":1,"to_parent_id":1,"updated_at":"2023-09-04 10:15:39"}})", "missing field `ranking`"},
        {R"({"type":"move_entry","data":{"id":1,"to_parent_id":1,"ranking":null,"updated_at":"2023-09-04 10:15:39"}})", ""},
        {R"({"type":"move_entry_to_trash","data":{"id":1,"to_parent_id":2}})", "missing field `updated_at`"},
        {R"({"type":"move_entry_to_trash","data":{"id":1,"to_parent_id":2,"updated_at":null}})", ""},
        {R"({"type":"move_entry_to_trash","data":{"id":1,"to_parent_id":2,"updated_at":5}})", "unexpect datetime value"},
        {R"({"type":"restore_trash_entry","data":{"id":1,"to_parent_id":2}})", "missing field `updated_at`"},
        {R"({"type":"update_entry_name","data":{"id":1,"name":"n","updated_at":null}})",
         "invalid type: null, expected a formatted date and time string"},
        {R"({"type":"update_entry_rating","data":{"id":1,"updated_at":"2023-09-04 10:15:39"}})", ""},
        {R"({"type":"update_entry_rating","data":{"id":1,"rating":4294967296,"updated_at":"2023-09-04 10:15:39"}})",
         "invalid value: integer `4294967296`, expected i32"},
        {R"({"type":"update_entry_rating","data":{"id":1,"rating":"3","updated_at":"2023-09-04 10:15:39"}})", "expected i32"},
        {R"({"type":"create_tag","data":{"id":1,"revision":"1","group_id":null,"name":"x"}})", "expected i32"},
        {R"({"type":"create_tag","data":{"id":1,"revision":1,"name":"x"}})", "missing field `group_id`"},
        {R"({"type":"update_entry_content","data":{"id":1,"size":1,"content_hash":"h","updated_at":"2023-09-04 10:15:39"}})",
         "missing field `content_type`"},
        {R"({"type":"update_entry_tags","data":{"id":1,"tag_ids":"1","updated_at":"2023-09-04 10:15:39"}})", "Need an array"},
        {R"({"type":"move_tags_to_group","data":{"tags":[[1,1,"a"]],"group_id":null}})",
         "invalid length 3, expected struct RemoteTag with 4 elements"},
        {R"({"type":"move_tags_to_group","data":{"tags":{},"group_id":null}})", "expected a sequence"},
        {R"({"type":"move_tags_to_group","data":{"tags":[[1,1,"a",null]],"group_id":"3"}})", ""},
        {R"({"type":"update_tag_name","data":{"id":1,"name":5}})", "expected a string"},
    });
    // A bad element costs just itself: "x" is dropped and 1 and 2 stay in order. The time loses
    // its offset, 18:15:39 minus 8 hours giving 10:15:39 UTC.
    auto ids = Operation::from_json(R"({"type":"update_entry_tags","data":{"id":1,"tag_ids":["1","x",2],"updated_at":"2023-09-04T18:15:39+08:00"}})");
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(std::get<op::UpdateEntryTags>(*ids).tag_ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(util::time::to_rfc3339_millis(std::get<op::UpdateEntryTags>(*ids).updated_at), "2023-09-04T10:15:39.000Z");
    // A fractional number is neither refused nor cut to 1: it reads as 0. Text that is no number,
    // such as "4x" above, is an error instead.
    auto zero = Operation::from_json(R"({"type":"delete_entry","data":{"id":1.5}})");
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(std::get<op::DeleteEntry>(*zero).id, 0);
    auto neg = Operation::from_json(R"({"type":"delete_entry","data":{"id":"-5"}})");
    EXPECT_EQ(std::get<op::DeleteEntry>(*neg).id, -5);
    // From text the reader says where.
    auto at = Operation::from_json("{\"type\":\"delete_entry\",\n\"data\":{}}");
    ASSERT_FALSE(at.ok());
    EXPECT_NE(at.error().message().find(" at line 2 column"), std::string::npos) << at.error().message();
}

}  // namespace
}  // namespace vellora::core::syncer::remote
