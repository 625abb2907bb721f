// The real vellora-tray, logged in against the fake cloud, keeps its
// notification link: it reaches `connected` and comes back after the cloud
// went away and returned on the same ports.
#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/cloud_credential.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vellora {
namespace {

using namespace e2e;

std::size_t count_in_logs(const fs::path& dir, std::string_view what) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        const std::string text = read_file(f.path());
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    }
    return n;
}

std::size_t ws_logins_seen(const fakes::FakeCloud& cloud) {
    std::size_t n = 0;
    for (const auto& f : cloud.ws_journal())
        if (!f.from_client && f.text.find(R"("type":"logged_in")") != std::string::npos) ++n;
    return n;
}

TEST_F(Tray, TheCloudConnectionComesBackAfterTheCloudReturns) {
    fs::create_directories(root / "pem");
    auto cloud = std::make_unique<fakes::FakeCloud>(root / "pem", kBasic);
    ASSERT_TRUE(cloud->ok());
    cloud->add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
    auto lib = root / "library";
    fs::create_directories(lib);
    const std::string ws = cloud->ws_base();
    start({"--agent-mode", "--local-mode", "false", "--path", lib.string()}, root / "tray.err",
          {"VL_ENDPOINT=" + cloud->base(), "VL_WS_ENDPOINT=" + ws.substr(0, ws.size() - 3),
           std::string("VL_CLIENT_ID=") + kClientId, std::string("VL_APP_KEY=") + kAppKey,
           "VL_CA_FILE=" + cloud->ca_file().string()});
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
    ASSERT_NE(codec::to_text(login).find(R"("success?":true)"), std::string::npos) << codec::to_text(login);
    const fs::path logs = data() / "logs";
    ASSERT_TRUE(eventually([&] { return ws_logins_seen(*cloud) == 1 && count_in_logs(logs, "WS connected") == 1; }))
        << read_file(root / "tray.err");

    // The cloud goes away and comes back on the same ports, knowing the same logins.
    const auto ports = cloud->ports();
    auto accounts = cloud->accounts();
    cloud.reset();
    ASSERT_TRUE(eventually([&] { return count_in_logs(logs, "WS reconnect 0 times") == 1; }));
    cloud = std::make_unique<fakes::FakeCloud>(root / "pem", kBasic, ports);
    ASSERT_TRUE(cloud->ok());
    cloud->restore(std::move(accounts));
    EXPECT_TRUE(eventually([&] { return ws_logins_seen(*cloud) == 1 && count_in_logs(logs, "WS connected") == 2; }))
        << read_file(root / "tray.err");
    const std::string err = read_file(root / "tray.err");
    EXPECT_EQ(err.find("pw-s3cret"), std::string::npos);
    EXPECT_EQ(err.find("tok-"), std::string::npos);
    EXPECT_EQ(count_in_logs(logs, "tok-at-"), 0u);
}

}  // namespace
}  // namespace vellora
