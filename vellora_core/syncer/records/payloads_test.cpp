// The readers of the cloud's payload records: value forms, absent and
// repeated keys, the array form and the exact error texts.
#include <gtest/gtest.h>

#include "libs/codec/codec.h"
#include "vellora_core/syncer/records/payloads.h"

namespace vellora::core::syncer::remote {
namespace {

// One input and the outcome expected of it; the error is matched as a part of the message, so a
// case may give just its telling piece.
struct PayloadCase {
    const char* text;
    const char* error;  // nullptr: reads
};

// Runs one reader over a table of texts. The fatal assertion returns from this helper alone: it
// guards error() on a result that read after all, the later cases are then skipped, and the
// calling test goes on with its next statement.
template <class F>
void run_payload_cases(F read, const std::vector<PayloadCase>& cases) {
    for (const auto& c : cases) {
        auto r = read(c.text);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " -> " << r.error().message();
        } else {
            EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error().message());
        }
    }
}

TEST(PayloadsTest, FolderRecord) {
    // Both texts give the same record: a has its id and ranking as strings, b has them as numbers,
    // in another key order and with an unknown key whose nested value must be skipped whole.
    auto a = remote_folder_from_json(R"({"id":"77","revision":2,"ranking":"5"})");
    auto b = remote_folder_from_json(R"({"ranking":5,"revision":2,"id":77,"extra":[1,{"x":2}]})");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->id, 77);
    EXPECT_FALSE(a->sort_by.has_value());
    auto sorted = remote_folder_from_json(R"({"id":1,"revision":1,"ranking":1,"layout":"grid","sort_by":"name","sort_order":"desc"})");
    ASSERT_TRUE(sorted.ok());
    EXPECT_EQ(sorted->sort_by, db::SortBy::Name);
    EXPECT_EQ(sorted->sort_order, db::SortOrder::Desc);
    EXPECT_EQ(sorted->layout, "grid");
    // Ids are lenient, so null, true and 1.5 all read, but a string must hold digits: "12a" and ""
    // fail. The revision is a plain 32-bit integer, so 1.5 has the wrong type and 4294967296 (2 to
    // the 32nd) does not fit. An array must hold all six elements, with null for the optional
    // ones, while an object may leave those out.
    run_payload_cases(remote_folder_from_json,
              {
                  {R"({"id":null,"revision":1,"ranking":1})", nullptr},
                  {R"({"id":true,"revision":1,"ranking":1})", nullptr},
                  {R"({"id":1.5,"revision":1,"ranking":1})", nullptr},
                  {R"({"id":"12a","revision":1,"ranking":1})", "invalid digit found in string"},
                  {R"({"id":"","revision":1,"ranking":1})", "cannot parse integer from empty string"},
                  {R"({"id":1,"revision":1,"ranking":1,"sort_by":null})", nullptr},
                  {R"({"id":1,"revision":1,"ranking":1,"sort_by":"width"})", "Failed to parse SortBy: width"},
                  {R"({"id":1,"revision":1,"ranking":1,"sort_order":"up"})", "Failed to parse SortOrder: up"},
                  {R"({"id":1,"revision":1})", "missing field `ranking`"},
                  {R"({"id":1,"revision":1.5,"ranking":1})", "invalid type"},
                  {R"({"id":1,"revision":4294967296,"ranking":1})", "invalid value"},
                  {R"([1,2,3])", "invalid length 3, expected struct RemoteFolder with 6 elements"},
                  {R"([1,2,3,null,null,null])", nullptr},
                  {R"(null)", "invalid type: null, expected struct RemoteFolder"},
                  {R"({"id":1,"id":2,"revision":1,"ranking":1})", "duplicate field `id`"},
              });
    // The table shows only that a null id is accepted; this shows what it becomes, 0.
    auto nulled = remote_folder_from_json(R"({"id":null,"revision":1,"ranking":1})");
    EXPECT_EQ(nulled->id, 0);
}

TEST(PayloadsTest, TagGroupAndEvent) {
    run_payload_cases(remote_tag_group_from_json, {
                                              {R"({"id":"3","revision":1,"name":"g","ranking":"4"})", nullptr},
                                              {R"({"id":"3","revision":1,"name":"g"})", "missing field `ranking`"},
                                              {R"({"id":"3","revision":1,"ranking":1})", "missing field `name`"},
                                          });
    auto g = remote_tag_group_from_json(R"({"id":"3","revision":1,"name":"g","ranking":"4"})");
    EXPECT_FALSE(g->color.has_value());
    // Both time forms read. The data must be a JSON string, so an operation given as a nested
    // object is refused and not turned into text.
    run_payload_cases(remote_event_from_json,
              {
                  {R"({"id":"7","revision":2,"data":"{}","created_at":"2024-03-01T08:30:00.000Z"})", nullptr},
                  {R"({"id":"7","revision":2,"data":"{}","created_at":"2024-03-01 08:30:00"})", nullptr},
                  {R"({"id":"7","revision":2,"data":{"type":"x"},"created_at":"2024-03-01 08:30:00"})", "invalid type"},
                  {R"([1,2,"d"])", "invalid length 3, expected struct RemoteEvent with 4 elements"},
              });
    // A null cursor reads as none, yet the key itself must be there: the table at the end of this
    // test refuses a reply without it.
    auto resp = remote_events_response_from_json(R"({"cursor":null,"events":[]})");
    ASSERT_TRUE(resp.ok());
    EXPECT_FALSE(resp->cursor.has_value());
    EXPECT_TRUE(resp->events.empty());
    // The cursor takes a string like the ids do, and may come after the events.
    auto moved = remote_events_response_from_json(
        R"({"events":[{"id":9,"revision":1,"data":"x","created_at":"2024-03-01T10:30:00+02:00"}],"cursor":"9"})");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->cursor, 9);
    EXPECT_EQ(moved->events.at(0).id, 9);
    run_payload_cases(remote_events_response_from_json, {{R"({"events":[]})", "missing field `cursor`"},
                                                 {R"({"cursor":1})", "missing field `events`"}});
}

TEST(PayloadsTest, ListReplies) {
    auto v = codec::parse(R"({"folders":[{"id":"1","revision":1,"ranking":"2"}],"x":1})");
    ASSERT_TRUE(v.ok());
    auto f = read_folders_response(*v);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->size(), 1u);
    auto missing = read_tag_groups_response(*codec::parse(R"({"folders":[]})"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "missing field `groups`");
    auto not_list = read_media_metadata_response(*codec::parse(R"({"metadata":{}})"));
    ASSERT_FALSE(not_list.ok());
    EXPECT_NE(not_list.error().message().find("invalid type"), std::string::npos);
    // One bad element fails the whole reply: the first folder is complete, but the second has no
    // ranking, so no partial list comes back.
    auto bad_elem = read_folders_response(*codec::parse(R"({"folders":[{"id":"1","revision":1,"ranking":"2"},{"id":1}]})"));
    EXPECT_FALSE(bad_elem.ok());
}

}  // namespace
}  // namespace vellora::core::syncer::remote
