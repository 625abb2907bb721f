// The real vellora-tray, logged in against the fake cloud, syncs its library:
// a folder of the library folder reaches the cloud as a pushed change,
// and a folder another device created arrives on disk through the pull.
#include <sstream>

#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/cloud_credential.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vellora {
namespace {

using namespace e2e;

bool pushed(const fakes::FakeCloud& cloud, std::string_view what) {
    for (const auto& d : cloud.event_data(42))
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

TEST_F(Tray, FoldersTravelBothWaysThroughTheCloud) {
    fs::create_directories(root / "pem");
    fakes::FakeCloud cloud(root / "pem", kBasic);
    ASSERT_TRUE(cloud.ok());
    cloud.add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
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

    // The new library is set up as the desktop application does: the
    // import (the remote import against the cloud, then the folder's files,
    // which hold one folder made before).
    fs::create_directories(lib / "made-here");
    const std::string command = "http://127.0.0.1:" + std::to_string(*port) + "/command";
    ASSERT_TRUE(curl_http::post_json(command, codec::parse(R"({"type":"import"})").value()));
    ASSERT_TRUE(eventually([&] {
        auto r = curl_http::post_json(url, codec::parse(R"({"type":"get_library_status"})").value());
        return r && codec::to_text(*r).find(R"("status":"ready")") != std::string::npos;
    })) << sync_lines(data() / "logs");

    // Up: the imported folder's creation is pushed.
    EXPECT_TRUE(eventually([&] { return pushed(cloud, "\"name\":\"made-here\""); }, std::chrono::seconds(40)))
        << sync_lines(data() / "logs");

    // Down: another device's folder arrives once the cloud announces it.
    const std::string created =
        R"({"type":"create_entry","data":{"entry":{"id":"9000000001","revision":1,"parent_id":"1","name":"from-cloud",)"
        R"("kind":0,"description":null,"link":null,"tag_ids":null,"rating":null,"size":"0","content_type":"folder",)"
        R"("content_hash":null,"metadata":{},"ranking":"1","created_at":"2024-03-01T08:30:00.000Z",)"
        R"("updated_at":"2024-03-01T08:30:00.000Z","source_path":null}}})";
    cloud.inject_event(42, 1, 1, created);
    // A hostile one changes nothing outside the library folder.
    cloud.inject_event(42, 1, 1,
                       R"({"type":"create_entry","data":{"entry":{"id":"9000000002","revision":1,"parent_id":"1","name":"../escaped",)"
                       R"("kind":0,"description":null,"link":null,"tag_ids":null,"rating":null,"size":"0","content_type":"folder",)"
                       R"("content_hash":null,"metadata":{},"ranking":"2","created_at":"2024-03-01T08:30:00.000Z",)"
                       R"("updated_at":"2024-03-01T08:30:00.000Z","source_path":null}}})");
    cloud.notify_user(42, "new_event");
    EXPECT_TRUE(eventually([&] { return fs::is_directory(lib / "from-cloud"); }, std::chrono::seconds(40)))
        << sync_lines(data() / "logs");
    EXPECT_FALSE(fs::exists(root / "escaped"));
    EXPECT_FALSE(fs::exists(lib / "escaped"));
}

}  // namespace
}  // namespace vellora
