// The real vellora-tray logs in to the fake cloud over TLS and out again,
// asked through the local protocol as the desktop application asks.
#include "tests/e2e/cloud_fixture.h"

#include <future>
#include <thread>

namespace vellora {
namespace {

using namespace e2e;

TEST_F(CloudTray, LoginAndLogoutThroughTheLocalProtocolAgainstTheFakeCloud) {
    fakes::FakeCloud& cloud = fake_cloud();
    const CloudPeer peer = start_peer({}, true);
    ASSERT_TRUE(peer.port);
    const std::string text = log_in(peer);
    EXPECT_NE(text.find(R"("success?":true)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"Ann")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("status":"finish_login")"), std::string::npos) << text;
    // A library of the user's own choosing: no other place is suggested.
    EXPECT_NE(text.find(R"("temporary?":false,"suggested_path":null)"), std::string::npos) << text;
    EXPECT_EQ(cloud.count("/oauth/token"), 1u);
    EXPECT_EQ(cloud.count("/api/v1/users/get-current-account"), 1u);

    const std::string logout = peer.ask(R"({"type":"logout"})");
    EXPECT_EQ(logout.find("rror"), std::string::npos) << logout;
    // No secret in the program's log or console.
    for (const fs::path& p : {root / "tray.err"}) {
        const std::string log = read_file(p);
        EXPECT_EQ(log.find("pw-s3cret"), std::string::npos);
        EXPECT_EQ(log.find(kAppKey), std::string::npos);
        EXPECT_EQ(log.find("tok-"), std::string::npos);
    }
}

// Started without a library folder, the program opens the default one: the
// login calls it temporary and suggests where the user's library may go.
TEST_F(CloudTray, ALoginInTheDefaultLibrarySuggestsAPlaceForTheLibrary) {
    start({"--agent-mode", "--port", "0", "--local-mode", "true"}, root / "tray.err", cloud_env(false));
    CloudPeer peer;
    peer.folders = root;
    auto port = running_port();
    ASSERT_TRUE(port);
    peer.port = *port;
    codec::Value login;
    if (auto v = codec::parse(log_in(peer)); v.ok()) login = *v;
    ASSERT_TRUE(login.is_object()) << codec::to_text(login);
    ASSERT_TRUE(login.find("success?") && login.find("success?")->as_bool()) << codec::to_text(login);
    EXPECT_TRUE(login.find("temporary?")->as_bool()) << codec::to_text(login);
    const auto* suggested = login.find("suggested_path");
    ASSERT_TRUE(suggested && suggested->is_string()) << codec::to_text(login);
    // Nothing is there yet, inside the test's own per-user folders.
    const fs::path place(suggested->as_string());
    EXPECT_FALSE(fs::exists(place)) << place;
    EXPECT_EQ(place.string().rfind(root.string(), 0), 0u) << place;
    EXPECT_NE(place.lexically_normal(), fs::path(login.find("path")->as_string()).lexically_normal());
}

// A library switched while a login waits for the cloud: the login is still
// answered, and its answer names no library, since the open one is not the
// one it logged in to.
TEST_F(CloudTray, ALoginDuringALibrarySwitchIsAnswered) {
    fakes::FakeCloud& cloud = fake_cloud();
    const auto first = root / "first", second = root / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    const pid_t program =
        start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", first.string()}, root / "tray.err", cloud_env(false));
    auto port = running_port();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/request";
    // Wait until the library is open (a ping of the library's own answers).
    ASSERT_TRUE(eventually([&] {
        auto r = curl_http::post_json(url, codec::parse(R"({"type":"get_all_folders"})").value());
        return r && codec::to_text(*r).find("No library") == std::string::npos;
    }));
    cloud.hold_reply("/oauth/token", 1);
    std::promise<std::string> answered;
    auto reply = answered.get_future();
    std::thread asking([&] {
        auto r = curl_http::post_json(url, codec::parse(kAnnLogin).value());
        answered.set_value(r ? codec::to_text(*r) : std::string("no reply: ") + r.error().message());
    });
    ASSERT_TRUE(eventually([&] { return cloud.reply_held(); }));
    auto switched = curl_http::post_json(
        url, codec::parse(R"({"type":"switch_library","path":")" + second.string() + R"(","move_data":false})").value());
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(codec::to_text(*switched).find("rror"), std::string::npos) << codec::to_text(*switched);
    cloud.release_reply();
    // A deadline only so that a missing answer fails instead of hanging.
    const bool came = reply.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    if (!came) ::kill(program, SIGKILL);  // ends the waiting request
    asking.join();
    ASSERT_TRUE(came) << "the login was never answered";
    const std::string text = reply.get();
    auto v = codec::parse(text);
    ASSERT_TRUE(v.ok() && v->is_object()) << text;
    ASSERT_TRUE(v->find("success?")) << text;
    if (v->find("success?")->as_bool()) {
        EXPECT_TRUE(v->find("path")->is_null()) << text;
        EXPECT_FALSE(v->find("temporary?")->as_bool()) << text;
        EXPECT_TRUE(v->find("suggested_path")->is_null()) << text;
    } else {
        EXPECT_TRUE(v->find("error")) << text;
    }
}

}  // namespace
}  // namespace vellora
