// The real vellora-tray, logged in against the fake cloud, keeps its
// notification link: it reaches `connected` and comes back after the cloud
// went away and returned on the same ports.
#include "tests/e2e/cloud_fixture.h"

namespace vellora {
namespace {

using namespace e2e;

std::size_t ws_logins_seen(const fakes::FakeCloud& cloud) {
    std::size_t n = 0;
    for (const auto& f : cloud.ws_journal())
        if (!f.from_client && f.text.find(R"("type":"logged_in")") != std::string::npos) ++n;
    return n;
}

TEST_F(CloudTray, TheCloudConnectionComesBackAfterTheCloudReturns) {
    std::unique_ptr<fakes::FakeCloud>& cloud = cloud_;
    const CloudPeer peer = start_peer();
    ASSERT_TRUE(peer.port);
    const std::string login = log_in(peer);
    ASSERT_NE(login.find(R"("success?":true)"), std::string::npos) << login;
    const fs::path logs = data() / "logs";
    ASSERT_TRUE(eventually([&] { return ws_logins_seen(*cloud) == 1 && count_in_logs(logs, "WS connected") == 1; }))
        << read_file(root / "tray.err");

    // The cloud goes away and comes back on the same ports, knowing the same logins.
    const auto ports = cloud->ports();
    auto accounts = cloud->accounts();
    cloud.reset();
    ASSERT_TRUE(eventually([&] { return count_in_logs(logs, "WS reconnect 0 times") == 1; }));
    // Another process may hold one of the ports for a moment meanwhile (an
    // outgoing connection takes its number from the same range).
    ASSERT_TRUE(eventually([&] {
        cloud.reset();  // a cloud half up lets go of the ports it took
        cloud = std::make_unique<fakes::FakeCloud>(root / "pem", kBasic, ports);
        return cloud->ok();
    }, std::chrono::seconds(20)));
    cloud->restore(std::move(accounts));
    EXPECT_TRUE(eventually([&] { return ws_logins_seen(*cloud) == 1 && count_in_logs(logs, "WS connected") == 2; }))
        << read_file(root / "tray.err");
    const std::string err = read_file(root / "tray.err");
    EXPECT_EQ(err.find("pw-s3cret"), std::string::npos);
    EXPECT_EQ(err.find("tok-"), std::string::npos);
    EXPECT_EQ(count_in_logs(logs, "tok-at-"), 0u);
}

// The cloud refused the login's refresh and the login was dropped; the
// notification link still ran with it. The user's next login must log the
// link in again with the new tokens.
TEST_F(CloudTray, ALoginTheCloudDroppedIsReplacedOnTheLinkByTheNextLogin) {
    fakes::FakeCloud& cloud = fake_cloud();
    const CloudPeer peer = start_peer();
    ASSERT_TRUE(peer.port);
    ASSERT_NE(log_in(peer).find(R"("success?":true)"), std::string::npos);
    ASSERT_TRUE(import_until_ready(peer));
    ASSERT_TRUE(eventually([&] { return ws_logins_seen(cloud) == 1; })) << peer.logs();

    cloud.expire_access_tokens();
    cloud.revoke_refresh_tokens();
    std::ofstream(peer.lib / "new.txt") << "a change the cloud must hear of";
    ASSERT_TRUE(eventually([&] {
        return peer.request(R"({"type":"dump_state"})").find(R"("auth":null)") != std::string::npos;
    }, std::chrono::seconds(30))) << peer.logs();

    ASSERT_NE(log_in(peer).find(R"("success?":true)"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return ws_logins_seen(cloud) == 2; })) << peer.logs();
}

}  // namespace
}  // namespace vellora
