/*
 * These tests pin the JSON contract of an entry source: which keys may be missing, which forms a
 * value may take, and what the writer puts out. Most go through the small read helper, which keeps
 * the codec's result so that failures can be checked as well as values. The last test covers the
 * chained changes to a creation request without any JSON.
 */
#include "vellora_core/api/entry_source.h"

#include <gtest/gtest.h>

#include "libs/codec/codec.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {
namespace {

Result<EntrySource, codec::Error> read(std::string_view text) { return codec::read_text<EntrySource>(text); }

TEST(EntrySourceJson, ObjectFormRequiredAndOptionalKeys) {
    auto s = read(R"({"parent_id":null,"url":"file:///a.png","conflict_action":"rename"})");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(s.value().parent_id);
    EXPECT_FALSE(s.value().is_move);
    EXPECT_EQ(s.value().conflict_action, NameConflictAction::Rename);

    // An id may arrive as text or as a number, and both must give equal sources.
    auto a = read(R"({"parent_id":"12345","url":"u","conflict_action":"abort"})");
    auto b = read(R"({"parent_id":12345,"url":"u","conflict_action":"abort"})");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().parent_id, std::optional<std::int64_t>(12345));
    EXPECT_EQ(a.value(), b.value());

    // Each row holds one fault and a part of the message it must cause. Only a part is compared,
    // so the rest of the wording may change. The "Replace" row shows that action names are matched
    // with their case.
    struct Bad {
        const char* text;
        const char* part;
    } bad[] = {
        {R"({"url":"u","conflict_action":"abort"})", "missing field `parent_id`"},
        {R"({"parent_id":null,"url":"u"})", "missing field `conflict_action`"},
        {R"({"parent_id":null,"url":"u","url":"v","conflict_action":"abort"})", "duplicate field `url`"},
        {R"({"parent_id":null,"url":"u","conflict_action":"Replace"})", "unknown variant `Replace`"},
        {R"({"parent_id":null,"url":"u","conflict_action":"abort","rating":2.5})", "invalid type"},
        {R"({"parent_id":null,"url":"u","conflict_action":"abort","is_move":0})", "invalid type"},
        {R"({"parent_id":null,"url":"u","conflict_action":"abort","creation":5})", "unexpect datetime value"},
    };
    for (const auto& c : bad) {
        auto r = read(c.text);
        // The assertion must stop the test here, because the next line reads the error, which a
        // successful result doesn't have.
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.error().message().find(c.part), std::string::npos) << r.error().message();
    }
}

TEST(EntrySourceJson, ArrayFormNineOrTenElements) {
    // Elements go by position: the 9 is the seventh, the rating, and "replace" is the ninth, the
    // conflict action. With no tenth element, is_move stays false.
    auto nine = read(R"([null,"u",null,null,null,null,9,null,"replace"])");
    ASSERT_TRUE(nine.ok()) << nine.error().message();
    EXPECT_EQ(nine.value().rating, std::optional<std::int32_t>(9));
    EXPECT_FALSE(nine.value().is_move);
    EXPECT_EQ(nine.value().conflict_action, NameConflictAction::Replace);
    auto ten = read(R"([null,"u",null,null,null,null,null,null,"abort",true])");
    ASSERT_TRUE(ten.ok());
    EXPECT_TRUE(ten.value().is_move);
    // Eight elements are too few and, in the next check, eleven are too many, so neither is filled
    // up or cut off.
    EXPECT_FALSE(read(R"([null,"u",null,null,null,null,null,"abort"])").ok());
    EXPECT_FALSE(read(R"([null,"u",null,null,null,null,null,null,"abort",true,1])").ok());
}

TEST(EntrySourceJson, TagsAsOneTextOrAList) {
    auto one = read(R"({"parent_id":null,"url":"u","conflict_action":"abort","tags":"11|12"})");
    auto list = read(R"({"parent_id":null,"url":"u","conflict_action":"abort","tags":["11","12"]})");
    ASSERT_TRUE(one.ok() && list.ok());
    EXPECT_EQ(one.value().tags, std::optional<std::string>("11|12"));
    EXPECT_EQ(list.value().tags, one.value().tags);
    EXPECT_FALSE(read(R"({"parent_id":null,"url":"u","conflict_action":"abort","tags":5})").ok());
}

TEST(EntrySourceJson, CreationAndWriterRoundTrip) {
    // The offset of eight hours is taken off on reading: 16:15:30.123 at +08:00 is 08:15:30.123 in
    // UTC, the form the writer uses.
    auto s = read(R"({"parent_id":"7","url":"u","conflict_action":"abort","creation":"2024-03-01T16:15:30.123+08:00"})");
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(s.value().creation);
    EXPECT_EQ(util::time::to_rfc3339_millis(*s.value().creation), "2024-03-01T08:15:30.123Z");
    std::string text = codec::write(s.value());
    // The writer puts out every key, with null for absent values, and the id as text. Key order
    // matters too, since whole texts are compared.
    EXPECT_EQ(text,
              R"({"parent_id":"7","url":"u","link":null,"name":null,"description":null,"tags":null,"rating":null,)"
              R"("creation":"2024-03-01T08:15:30.123Z","conflict_action":"abort","is_move":false})");
    auto back = read(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), s.value());
}

TEST(CreateEntryArgs, ResolveAndOverride) {
    CreateEntryArgs a;
    a.parent = ParentPending{7};
    a.pending_key = 9;
    // The pending parent 7 is replaced by the real folder id 10001, while the request's own key 9
    // must survive both calls.
    auto b = std::move(a).resolve_parent(10001).with_conflict_action(NameConflictAction::Replace);
    EXPECT_EQ(b.parent, ParentRef(ParentId{10001}));
    EXPECT_EQ(b.conflict_action, NameConflictAction::Replace);
    EXPECT_EQ(b.get_pending_key(), std::optional<std::uint64_t>(9));
}

}  // namespace
}  // namespace vellora::core::api
