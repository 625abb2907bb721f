// The real vellora-tray, logged in against the fake cloud, repairs its library
// through the hash tree: a tag the cloud holds without any event reaches the
// library once the cloud says its tree changed, and the two trees end equal;
// a tag made here whose push was lost reaches the cloud the same way.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/cloud_credential.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vellora {
namespace {

using namespace e2e;

std::string lower_hex(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The hash-tree lines of the program's logs, for a failure message.
std::string tree_lines(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        std::istringstream in(read_file(f.path()));
        for (std::string line; std::getline(in, line);)
            if (line.find("HT") != std::string::npos || line.find("ashtree") != std::string::npos ||
                line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos)
                out += line + "\n";
    }
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

TEST_F(Tray, TagsTheEventsMissedTravelThroughTheHashTree) {
    constexpr std::int64_t kAnnId = 42;
    fs::create_directories(root / "pem");
    fakes::FakeCloud cloud(root / "pem", kBasic);
    ASSERT_TRUE(cloud.ok());
    cloud.add_user({"ann", "pw-s3cret", kAnnId, "555-0100", "Ann"});
    auto lib = root / "library";
    fs::create_directories(lib);
    const std::string ws = cloud.ws_base();
    // The program ends before the cloud it talks to.
    struct EndFirst {
        pid_t pid = 0;
        ~EndFirst() {
            if (pid > 0 && ::kill(pid, 0) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } tray;
    tray.pid = start({"--agent-mode", "--local-mode", "false", "--path", lib.string()}, root / "tray.err",
                     {"VL_ENDPOINT=" + cloud.base(), "VL_WS_ENDPOINT=" + ws.substr(0, ws.size() - 3),
                      std::string("VL_CLIENT_ID=") + kClientId, std::string("VL_APP_KEY=") + kAppKey,
                      "VL_CA_FILE=" + cloud.ca_file().string()});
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

    // The library is set up as the desktop application does; its
    // initialisation rebuilds the hash tree.
    const std::string command = "http://127.0.0.1:" + std::to_string(*port) + "/command";
    ASSERT_TRUE(curl_http::post_json(command, codec::parse(R"({"type":"import"})").value()));
    ASSERT_TRUE(eventually([&] {
        auto r = curl_http::post_json(url, codec::parse(R"({"type":"get_library_status"})").value());
        return r && codec::to_text(*r).find(R"("status":"ready")") != std::string::npos;
    })) << tree_lines(data() / "logs");

    // The cloud holds a tag no event ever announced.
    cloud.seed(kAnnId, fakes::FakeCloud::RecordKind::Tag, R"({"id":"30001","revision":1,"name":"from-tree","group_id":null})");
    cloud.update_hash_tree(kAnnId);
    const auto main_db = lib / ".vellora" / "database" / "main.db";
    const auto tree_db = lib / ".vellora" / "database" / "hashtree.db";
    // A notice that comes before the program's tree is ready changes nothing,
    // so the cloud says it again (about once a second) until the tag is there.
    int polls = 0;
    EXPECT_TRUE(eventually(
        [&] {
            if (polls++ % 50 == 0) cloud.notify_user(kAnnId, "hashtree_changed");
            return column_rows(main_db, "SELECT name FROM tags WHERE id = 30001") == std::vector<std::string>{"from-tree"};
        },
        std::chrono::seconds(40)))
        << tree_lines(data() / "logs");

    // The trees end equal: the program's root (level 0, bucket 0, node 0)
    // against the one the fake computes from its own records.
    std::string local, remote;
    EXPECT_TRUE(eventually(
        [&] {
            cloud.update_hash_tree(kAnnId);
            remote = lower_hex(cloud.hash_tree_root(kAnnId));
            auto rows = column_rows(tree_db, "SELECT hex(hash) FROM hashtree_nodes WHERE level = 0 AND bucket = 0 AND node_id = 0");
            local = rows.size() == 1 ? lower_hex(rows[0]) : "";
            if (local.size() == 40 && local == remote) return true;
            if (polls++ % 50 == 0) cloud.notify_user(kAnnId, "hashtree_changed");
            return false;
        },
        std::chrono::seconds(40)))
        << local << " vs " << remote << "\n"
        << tree_lines(data() / "logs");
    // The tag came through the tree's comparison, not through an event.
    EXPECT_GE(cloud.count("/api/v1/hashtree/segment"), 1u);
    const auto events = cloud.event_data(kAnnId);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const std::string& d) { return d.find("from-tree") != std::string::npos; }));

    // Up: a tag made here whose push the cloud answers and discards reaches
    // the cloud through the tree.
    cloud.fault("/api/v1/events/push", fakes::ScriptedReply{200, {{"Content-Type", "application/json"}}, "{}"});
    const auto pushes = cloud.count("/api/v1/events/push");
    auto made = curl_http::post_json(url, codec::parse(R"({"type":"create_tag","name":"made-here","group_id":null})").value());
    ASSERT_TRUE(made);
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] {
        ids = column_rows(main_db, "SELECT id FROM tags WHERE name = 'made-here'");
        return ids.size() == 1 && cloud.count("/api/v1/events/push") > pushes;
    })) << codec::to_text(*made) << "\n" << tree_lines(data() / "logs");
    const std::int64_t made_id = std::stoll(ids[0]);
    // (A sync asked for before may already have sent it; the push itself was discarded.)
    cloud.clear_fault("/api/v1/events/push");
    EXPECT_TRUE(eventually(
        [&] {
            if (cloud.record(kAnnId, fakes::FakeCloud::RecordKind::Tag, made_id)) return true;
            if (polls++ % 50 == 0) cloud.notify_user(kAnnId, "hashtree_changed");
            return false;
        },
        std::chrono::seconds(40)))
        << tree_lines(data() / "logs");
    EXPECT_GE(cloud.count("/api/v1/tags/create-tag"), 1u);
    EXPECT_NE(cloud.record(kAnnId, fakes::FakeCloud::RecordKind::Tag, made_id).value_or("").find("made-here"), std::string::npos);
}

}  // namespace
}  // namespace vellora
