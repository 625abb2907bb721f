// The real vellora-tray against the in-process fake cloud: one cloud that
// knows the user "ann", and programs started on it, each with per-user
// folders and a library of its own, so that two libraries can share the one
// cloud. A library is logged in and imported as the desktop application does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/cloud_credential.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vellora::e2e {

inline constexpr std::int64_t kAnnId = 42;
inline constexpr const char* kAnnLogin =
    R"({"type":"login","grant":{"type":"password","username":"ann","password":"pw-s3cret"}})";

// One program started on the cloud.
struct CloudPeer {
    fs::path folders, lib;
    pid_t pid = 0;
    std::uint16_t port = 0;

    std::string url(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + route; }
    // The reply to a request as text; empty when none came.
    std::string request(const std::string& json) const {
        auto r = curl_http::post_json(url("request"), codec::parse(json).value());
        return r ? codec::to_text(*r) : std::string();
    }
    // The same, asked again while the library is still opening.
    std::string ask(const std::string& json) const {
        std::string out;
        eventually([&] {
            out = request(json);
            return !out.empty() && out.find("No library") == std::string::npos;
        });
        return out;
    }
    // The last lines of its logs, for a failure message.
    std::string logs() const {
        std::string out;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(folders / "data" / "Vellora" / "logs", ec)) out += read_file(f.path());
        return out.size() > 5000 ? out.substr(out.size() - 5000) : out;
    }
};

class CloudTray : public Tray {
protected:
    // Reset and made again by a test that takes the cloud away; Tray's
    // TearDown ends the programs before the cloud goes.
    std::unique_ptr<fakes::FakeCloud> cloud_;

    void SetUp() override {
        Tray::SetUp();
        fs::create_directories(root / "pem");
        cloud_ = std::make_unique<fakes::FakeCloud>(root / "pem", kBasic);
        ASSERT_TRUE(cloud_->ok());
        cloud_->add_user({"ann", "pw-s3cret", kAnnId, "555-0100", "Ann"});
    }

    fakes::FakeCloud& fake_cloud() { return *cloud_; }

    // What points a program at the cloud; without `notifications` its link
    // goes to an address nothing listens on.
    std::vector<std::string> cloud_env(bool notifications = true) const {
        const std::string ws = cloud_->ws_base();
        return {"VL_ENDPOINT=" + cloud_->base(),
                "VL_WS_ENDPOINT=" + (notifications ? ws.substr(0, ws.size() - 3) : std::string("wss://127.0.0.1:1")),
                std::string("VL_CLIENT_ID=") + kClientId, std::string("VL_APP_KEY=") + kAppKey,
                "VL_CA_FILE=" + cloud_->ca_file().string()};
    }

    // Starts a program on the library `folders`/library, its per-user folders
    // under `folders` (`root` when empty) and its stderr in tray.err there;
    // not in local mode unless asked. No port when it never listened.
    CloudPeer start_peer(const fs::path& folders = {}, bool local_mode = false) {
        CloudPeer p;
        p.folders = folders.empty() ? root : folders;
        p.lib = p.folders / "library";
        fs::create_directories(p.lib);
        p.pid = start({"--agent-mode", "--port", "0", "--local-mode", local_mode ? "true" : "false", "--path", p.lib.string()},
                      p.folders / "tray.err", cloud_env(!local_mode), "/dev/null", p.folders);
        if (auto port = running_port(p.folders)) p.port = *port;
        return p;
    }

    // Ann's login; the reply as text.
    std::string log_in(const CloudPeer& p) const { return p.ask(kAnnLogin); }

    // The library set up as the desktop application does after a login: the
    // import (the remote import, then the folder's files), until it is ready.
    bool import_until_ready(const CloudPeer& p) const {
        if (!curl_http::post_json(p.url("command"), codec::parse(R"({"type":"import"})").value())) return false;
        return eventually([&] { return p.request(R"({"type":"get_library_status"})").find(R"("status":"ready")") != std::string::npos; });
    }
};

}  // namespace vellora::e2e
