// The real vellora-tray logs in to the fake cloud over TLS and out again,
// asked through the local protocol as the desktop application asks.
#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/cloud_credential.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"

#include <future>
#include <thread>

namespace vellora {
namespace {

using namespace e2e;

TEST_F(Tray, LoginAndLogoutThroughTheLocalProtocolAgainstTheFakeCloud) {
    fs::create_directories(root / "pem");
    fakes::FakeCloud cloud(root / "pem", kBasic);
    ASSERT_TRUE(cloud.ok());
    cloud.add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
    auto lib = root / "library";
    fs::create_directories(lib);
    start({"--agent-mode", "--local-mode", "true", "--path", lib.string()}, root / "tray.err",
          {"VL_ENDPOINT=" + cloud.base(), "VL_WS_ENDPOINT=wss://127.0.0.1:1", std::string("VL_CLIENT_ID=") + kClientId,
           std::string("VL_APP_KEY=") + kAppKey, "VL_CA_FILE=" + cloud.ca_file().string()});
    auto port = running_port();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/request";
    auto ask = [&](const char* body) -> codec::Value {
        // The library may still be opening: a reply without a library is asked again.
        codec::Value out;
        eventually([&] {
            auto r = curl_http::post_json(url, codec::parse(body).value());
            if (!r) return false;
            out = *r;
            return codec::to_text(out).find("No library") == std::string::npos;
        });
        return out;
    };
    codec::Value login = ask(R"({"type":"login","grant":{"type":"password","username":"ann","password":"pw-s3cret"}})");
    const std::string text = codec::to_text(login);
    EXPECT_NE(text.find(R"("success?":true)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"Ann")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("status":"finish_login")"), std::string::npos) << text;
    // A library of the user's own choosing: no other place is suggested.
    EXPECT_NE(text.find(R"("temporary?":false,"suggested_path":null)"), std::string::npos) << text;
    EXPECT_EQ(cloud.count("/oauth/token"), 1u);
    EXPECT_EQ(cloud.count("/api/v1/users/get-current-account"), 1u);

    codec::Value logout = ask(R"({"type":"logout"})");
    EXPECT_EQ(codec::to_text(logout).find("rror"), std::string::npos) << codec::to_text(logout);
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
TEST_F(Tray, ALoginInTheDefaultLibrarySuggestsAPlaceForTheLibrary) {
    fs::create_directories(root / "pem");
    fakes::FakeCloud cloud(root / "pem", kBasic);
    ASSERT_TRUE(cloud.ok());
    cloud.add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
    start({"--agent-mode", "--local-mode", "true"}, root / "tray.err",
          {"VL_ENDPOINT=" + cloud.base(), "VL_WS_ENDPOINT=wss://127.0.0.1:1", std::string("VL_CLIENT_ID=") + kClientId,
           std::string("VL_APP_KEY=") + kAppKey, "VL_CA_FILE=" + cloud.ca_file().string()});
    auto port = running_port();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/request";
    codec::Value login;
    eventually([&] {
        auto r = curl_http::post_json(
            url, codec::parse(R"({"type":"login","grant":{"type":"password","username":"ann","password":"pw-s3cret"}})").value());
        if (!r) return false;
        login = *r;
        return codec::to_text(login).find("No library") == std::string::npos;
    });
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
TEST_F(Tray, ALoginDuringALibrarySwitchIsAnswered) {
    fs::create_directories(root / "pem");
    fakes::FakeCloud cloud(root / "pem", kBasic);
    ASSERT_TRUE(cloud.ok());
    cloud.add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
    const auto first = root / "first", second = root / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    const pid_t program = start({"--agent-mode", "--local-mode", "true", "--path", first.string()}, root / "tray.err",
          {"VL_ENDPOINT=" + cloud.base(), "VL_WS_ENDPOINT=wss://127.0.0.1:1", std::string("VL_CLIENT_ID=") + kClientId,
           std::string("VL_APP_KEY=") + kAppKey, "VL_CA_FILE=" + cloud.ca_file().string()});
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
        auto r = curl_http::post_json(
            url, codec::parse(R"({"type":"login","grant":{"type":"password","username":"ann","password":"pw-s3cret"}})").value());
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
