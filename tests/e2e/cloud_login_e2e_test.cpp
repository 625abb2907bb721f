// The real vellora-tray logs in to the fake cloud over TLS and out again,
// asked through the local protocol as the desktop application asks.
#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/cloud_credential.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"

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

}  // namespace
}  // namespace vellora
