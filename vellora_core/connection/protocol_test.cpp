// The notification messages' text form and reader, the heartbeat reply reader
// and the back-off table.
#include "vellora_core/connection/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vellora_core/connection/manager.h"
#include "vellora_core/connection/heartbeat.h"

namespace vellora::core::connection {
namespace {

namespace msg = protocol::message;

// A message arrives either as an object tagged by "type" or as an array whose first element is the
// tag and whose remaining elements are the fields. Unknown keys of an object are skipped, but a
// missing, repeated or wrongly typed field is an error. 256 fails because it does not fit a
// payload byte, and 9223372036854775808 is one above the largest device_id. A user_id is taken
// from the string "7", while a device_id given as "42" is refused.
TEST(NotificationMessage, ReadsByTheRulesOfTheWire) {
    struct Case {
        const char* text;
        std::optional<protocol::Message> want;  // none: a read error
    };
    const Case cases[] = {
        {R"({"type":"new_event"})", msg::NewEvent{}},
        {R"({"type":"new_event","extra":1})", msg::NewEvent{}},
        {R"({"type":"account_changed"})", msg::AccountChanged{}},
        {R"({"type":"hashtree_changed"})", std::nullopt},
        {R"({"type":"hashtree_changed","changed":false})", msg::HashtreeChanged{false}},
        {R"({"type":"hashtree_changed","changed":true,"changed":true})", std::nullopt},
        {R"({"type":"hashtree_changed","changed":1})", std::nullopt},
        {R"({"type":"ping"})", std::nullopt},
        {R"(["ping",1,2])", msg::Ping{{1, 2}}},
        {R"(["pong",256])", std::nullopt},
        {R"(["hashtree_changed",true])", msg::HashtreeChanged{true}},
        {R"({"type":"nope"})", std::nullopt},
        {R"({"changed":true})", std::nullopt},
        {R"({"type":"close"})", msg::Close{}},
        {R"({"type":"synced"})", msg::Synced{}},
        {R"({"type":"new_event"}x)", std::nullopt},
        {"{\"type\":\"new_event\"} \n", msg::NewEvent{}},
        {R"({"type":"login","device_id":42,"access_token":"t","client_version":"1"})", msg::Login{42, "t", "1"}},
        {R"({"type":"login","device_id":"42","access_token":"t","client_version":"1"})", std::nullopt},
        {R"({"type":"login","device_id":9223372036854775808,"access_token":"t","client_version":"1"})", std::nullopt},
        {R"({"type":"logged_in","data":{"user_id":"7","phone":"p","name":"n","avatar":null}})",
         msg::LoggedIn{records::Account{7, "p", "n", std::nullopt}}},
        {R"({"type":"logged_in"})", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {"17", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = protocol::parse(c.text);
        if (!c.want) {
            EXPECT_FALSE(r.ok()) << c.text;
            // The expectation above does not stop the test, so the error is read only when there
            // is one.
            if (!r.ok()) {
                EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.text;
            }
        } else {
            // A failed read must leave the test here, because the next line dereferences the
            // result.
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.want) << c.text;
        }
    }
}

TEST(NotificationMessage, WritesTypeFirstAndMasksTheTokenInLogs) {
    // The whole text is compared, which pins the field order and the absence of spaces, and shows
    // that the token is masked only by debug, not in what is sent.
    EXPECT_EQ(protocol::to_text(msg::Login{42, "secret-token", "0.5.2"}),
              R"({"type":"login","device_id":42,"access_token":"secret-token","client_version":"0.5.2"})");
    EXPECT_EQ(protocol::to_text(msg::HashtreeChanged{true}), R"({"type":"hashtree_changed","changed":true})");
    EXPECT_EQ(protocol::to_text(msg::NewEvent{}), R"({"type":"new_event"})");
    EXPECT_EQ(protocol::to_text(msg::Close{}), R"({"type":"close"})");
    const std::string logged = protocol::debug(msg::Login{42, "secret-token", "0.5.2"});
    EXPECT_EQ(logged.find("secret-token"), std::string::npos) << logged;
    // The mask must cover the token alone: the device id stays readable in the log.
    EXPECT_NE(logged.find("device_id: 42"), std::string::npos) << logged;
    // What is written reads back.
    for (const protocol::Message& m : {protocol::Message(msg::Login{-3, "x\"y", "v"}),
                                       protocol::Message(msg::LoggedIn{records::Account{9, "1", "Ann", "a.png"}}),
                                       protocol::Message(msg::HashtreeChanged{false}), protocol::Message(msg::Synced{})}) {
        // The samples cover a negative id, a quote inside the token that has to be escaped and
        // unescaped, an account with an avatar, and a message without fields.
        auto back = protocol::parse(protocol::to_text(m));
        ASSERT_TRUE(back.ok()) << protocol::to_text(m);
        EXPECT_EQ(*back, m);
    }
}

// All three flags must be present once and be real booleans, so 1 is refused. The array form needs
// exactly three elements, whereas an object may carry extra keys such as "x".
TEST(HeartbeatReply, ReadsThreeRequiredFlags) {
    struct Case {
        const char* text;
        std::optional<HeartbeatResponse> want;
    };
    const Case cases[] = {
        {R"({"new_event":true,"account_changed":false,"hashtree_changed":true})", HeartbeatResponse{true, false, true}},
        {R"({"new_event":false,"account_changed":false,"hashtree_changed":false,"x":1})", HeartbeatResponse{}},
        {R"({"new_event":true})", std::nullopt},
        {R"({"new_event":true,"new_event":true,"account_changed":false,"hashtree_changed":true})", std::nullopt},
        {R"({"new_event":1,"account_changed":false,"hashtree_changed":true})", std::nullopt},
        {"[true,false,true]", HeartbeatResponse{true, false, true}},
        {"[true,false]", std::nullopt},
        {"[true,false,true,true]", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    // Both sides are optionals, so a refused text has to compare equal to nullopt.
    for (const auto& c : cases) EXPECT_EQ(read_heartbeat_text(c.text), c.want) << c.text;
}

TEST(ConnectionManagerRules, BackOffAndTheWebSocketSwitch) {
    // Up to n = 9 the delay is 2^n + 1, for example 8 + 1 = 9 at n = 3 and 512 + 1 = 513 at n = 9;
    // n = 10 and n = 11 both give 300.
    const std::uint64_t want[] = {2, 3, 5, 9, 17, 33, 65, 129, 257, 513, 300, 300};
    for (std::uint64_t n = 0; n < std::size(want); ++n) EXPECT_EQ(reconnect_delay(n).count(), static_cast<long>(want[n])) << n;
    struct Case {
        const char* value;
        bool disabled;
    };
    // Only the exact values "1" and "true" switch the WebSocket off; the comparison is
    // case-sensitive, and an empty value counts as not set.
    for (const Case& c : {Case{"1", true}, Case{"true", true}, Case{"TRUE", false}, Case{"yes", false},
                          Case{"0", false}, Case{"", false}}) {
        ::setenv("VL_DISABLE_WEBSOCKET", c.value, 1);
        EXPECT_EQ(websocket_disabled_by_env(), c.disabled) << c.value;
    }
    ::unsetenv("VL_DISABLE_WEBSOCKET");
    // With the variable gone the WebSocket stays enabled. Removing it also keeps the last value of
    // the loop from reaching other tests in the same process.
    EXPECT_FALSE(websocket_disabled_by_env());
}

}  // namespace
}  // namespace vellora::core::connection
