// The real vellora-tray, logged in against the fake cloud, repairs its library
// through the hash tree: a tag the cloud holds without any event reaches the
// library once the cloud says its tree changed, and the two trees end equal;
// a tag made here whose push was lost reaches the cloud the same way.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "tests/e2e/cloud_fixture.h"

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

TEST_F(CloudTray, TagsTheEventsMissedTravelThroughTheHashTree) {
    fakes::FakeCloud& cloud = fake_cloud();
    const CloudPeer peer = start_peer();
    ASSERT_TRUE(peer.port);
    const fs::path& lib = peer.lib;
    const std::string url = peer.url("request");
    const std::string login = log_in(peer);
    ASSERT_NE(login.find(R"("success?":true)"), std::string::npos) << login;

    // The library is set up as the desktop application does; its
    // initialisation rebuilds the hash tree.
    ASSERT_TRUE(import_until_ready(peer)) << tree_lines(data() / "logs");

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
