// The real vellora-tray, logged in against the fake cloud, syncs its library:
// a folder of the library folder reaches the cloud as a pushed change,
// and a folder another device created arrives on disk through the pull.
#include <sstream>

#include "tests/e2e/cloud_fixture.h"

namespace vellora {
namespace {

using namespace e2e;

bool pushed(const fakes::FakeCloud& cloud, std::string_view what) {
    for (const auto& d : cloud.event_data(kAnnId))
        if (d.find(what) != std::string::npos) return true;
    return false;
}

// The sync's lines of the program's logs, for a failure message.
std::string sync_lines(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        std::istringstream in(read_file(f.path()));
        for (std::string line; std::getline(in, line);) {
            if (line.find("hashtree") != std::string::npos) continue;
            if (line.find("ush") != std::string::npos || line.find("ull") != std::string::npos || line.find("mport") != std::string::npos || line.find("RE ") != std::string::npos || line.find("FS") != std::string::npos ||
                line.find("WARN") != std::string::npos || line.find("conn") != std::string::npos)
                out += line + "\n";
        }
    }
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

TEST_F(CloudTray, FoldersTravelBothWaysThroughTheCloud) {
    fakes::FakeCloud& cloud = fake_cloud();
    const CloudPeer peer = start_peer();
    ASSERT_TRUE(peer.port);
    const fs::path& lib = peer.lib;
    const std::string login = log_in(peer);
    ASSERT_NE(login.find(R"("success?":true)"), std::string::npos) << login;

    // The new library is set up as the desktop application does: the
    // import (the remote import against the cloud, then the folder's files,
    // which hold one folder made before).
    fs::create_directories(lib / "made-here");
    ASSERT_TRUE(import_until_ready(peer)) << sync_lines(data() / "logs");

    // Up: the imported folder's creation is pushed.
    EXPECT_TRUE(eventually([&] { return pushed(cloud, "\"name\":\"made-here\""); }, std::chrono::seconds(40)))
        << sync_lines(data() / "logs");

    // Down: another device's folder arrives once the cloud announces it.
    const std::string created =
        R"({"type":"create_entry","data":{"entry":{"id":"9000000001","revision":1,"parent_id":"1","name":"from-cloud",)"
        R"("kind":0,"description":null,"link":null,"tag_ids":null,"rating":null,"size":"0","content_type":"folder",)"
        R"("content_hash":null,"metadata":{},"ranking":"1","created_at":"2024-03-01T08:30:00.000Z",)"
        R"("updated_at":"2024-03-01T08:30:00.000Z","source_path":null}}})";
    cloud.inject_event(kAnnId, 1, 1, created);
    // A hostile one changes nothing outside the library folder.
    cloud.inject_event(kAnnId, 1, 1,
                       R"({"type":"create_entry","data":{"entry":{"id":"9000000002","revision":1,"parent_id":"1","name":"../escaped",)"
                       R"("kind":0,"description":null,"link":null,"tag_ids":null,"rating":null,"size":"0","content_type":"folder",)"
                       R"("content_hash":null,"metadata":{},"ranking":"2","created_at":"2024-03-01T08:30:00.000Z",)"
                       R"("updated_at":"2024-03-01T08:30:00.000Z","source_path":null}}})");
    cloud.notify_user(kAnnId, "new_event");
    EXPECT_TRUE(eventually([&] { return fs::is_directory(lib / "from-cloud"); }, std::chrono::seconds(40)))
        << sync_lines(data() / "logs");
    EXPECT_FALSE(fs::exists(root / "escaped"));
    EXPECT_FALSE(fs::exists(lib / "escaped"));
}

}  // namespace
}  // namespace vellora
