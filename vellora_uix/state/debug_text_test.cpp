/*
 * Checks the log text of a unit variant, of record variants and of the two variants that carry
 * credentials. For those two it looks both for the expected start and for the absence of the
 * secret itself.
 */
#include "vellora_uix/state/debug_text.h"

#include <gtest/gtest.h>

namespace vellora::uix::state {
namespace {

TEST(DebugTextTest, RequestsAndEvents) {
    namespace rq = protocol::request;
    EXPECT_EQ(debug_text(protocol::Request(rq::Ping{})), "Ping");
    EXPECT_EQ(debug_text(protocol::Request(rq::GetEntryPath{42})), R"(GetEntryPath { id: "42" })");
    rq::UploadFile up;
    // A thousand items must shrink to their count, while the unset thumb_data must print None and
    // not "0 bytes".
    up.file_data = std::vector<std::uint8_t>(1000, 7);
    up.parent_id = 1;
    up.file_name = "a.png";
    const std::string text = debug_text(protocol::Request(up));
    EXPECT_NE(text.find("UploadFile { file_data: 1000 bytes, thumb_data: None"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(file_name: "a.png")"), std::string::npos) << text;

    rq::Login login;
    login.grant = protocol::grant::Password{"ann", "secret-pw"};
    const std::string l = debug_text(protocol::Request(login));
    // rfind with position 0 can match only at the start, so this is a starts-with test; the
    // grant's own wording stays open.
    EXPECT_EQ(l.rfind("Login { grant: ", 0), 0u);
    EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;

    protocol::app_event::StateChanged sc;
    sc.path = "/lib";
    sc.file_server_endpoint = "http://127.0.0.1:9";
    core::records::Auth auth;
    auth.token.access_token = "tok-123";
    sc.auth = auth;
    const std::string e = debug_text(protocol::AppEvent(sc));
    EXPECT_EQ(e.rfind(R"(StateChanged { path: "/lib", status: init, file_server_endpoint: "http://127.0.0.1:9", auth: )", 0), 0u) << e;
    EXPECT_EQ(e.find("tok-123"), std::string::npos) << e;
}

}  // namespace
}  // namespace vellora::uix::state
