#include "vellora_tray/instance.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "libs/codec/value.h"
#include "libs/curl_http/client.h"
#include "libs/settings/app_dirs.h"
#include "libs/settings/port_file.h"
#include "vellora_server/setup/server_args.h"
#include "vellora_tray/app.h"
#include "vellora_tray/ui/fatal.h"

namespace vellora::tray {

namespace {
// A running instance that is stopped or stuck must not hold the second start:
// it answers at once when it answers at all.
curl_http::RequestOptions instance_request() {
    curl_http::RequestOptions o;
    o.timeout_ = std::chrono::seconds(5);
    return o;
}
}  // namespace

void send_open_main_window(std::uint16_t port) {
    codec::Value body = codec::Value::object();
    body.push("type", codec::Value("open_main_window"));
    auto r = curl_http::post_json("http://127.0.0.1:" + std::to_string(port) + "/command", body, instance_request());
    if (!r) {
        log::error("vellora_tray::server", "Failed to send dispatch command to server.",
                   {{"error", r.error().message()}});
    }
}

namespace {

// The library folder the instance at `port` serves, when it says.
std::optional<std::string> served_library(std::uint16_t port) {
    codec::Value body = codec::Value::object();
    body.push("type", codec::Value("get_settings"));
    auto r = curl_http::post_json("http://127.0.0.1:" + std::to_string(port) + "/request", body, instance_request());
    if (!r) return std::nullopt;
    const codec::Value* library = r->find("library");
    const codec::Value* path = library ? library->find("path") : nullptr;
    if (!path || !path->is_string()) return std::nullopt;
    return path->as_string();
}

// The path with the links of its longest existing head resolved, the rest
// as written (normalised).
std::filesystem::path weakly_resolved(platform::FileSystem& files, const std::filesystem::path& p) {
    std::filesystem::path head = p.lexically_normal(), tail;
    for (;;) {
        // A relative path's head runs out at the working folder.
        if (auto real = files.real_path(head.empty() ? "." : head); real.ok())
            return tail.empty() ? *real : (*real / tail).lexically_normal();
        if (head.empty() || head == head.parent_path()) break;
        tail = tail.empty() ? head.filename() : head.filename() / tail;
        head = head.parent_path();
    }
    return p.lexically_normal();
}

bool same_folder(platform::FileSystem& files, const std::string& a, const std::string& b) {
    return weakly_resolved(files, a) == weakly_resolved(files, b);
}

}  // namespace

int run_main(const std::vector<std::string>& args, Backend& backend, platform::Desktop& desktop,
             std::shared_ptr<platform::FileSystem> files) {
    // The command line is read before looking for a running instance, so that
    // a request for the usage or a wrong option is answered either way.
    std::optional<std::string> asked_path;
    {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        auto matches = vellora::server::command_line().parse_or_exit(static_cast<int>(argv.size()), argv.data());
        asked_path = vellora::server::ServerArgs::from_matches(matches).path;
    }
    // The settings folder is refused as the data folder is by the port file:
    // with a file in its place every save of the settings would be lost.
    const auto config_dir = settings::settings_file().parent_path();
    if (auto made = platform::create_directories(*files, config_dir); !made.ok()) {
        // Something other than a folder in the way is said as such.
        const auto cause = made.error() == std::errc::file_exists ? std::make_error_code(std::errc::not_a_directory)
                                                                   : made.error();
        fatal("Failed to create the settings folder: " + config_dir.string() + ": " + cause.message());
    }
    auto pf = settings::open_port_file(files);
    if (!pf) fatal("Failed to open port file: " + pf.error().display());
    settings::PortFile probe = std::move(pf).value();
    if (probe.try_lock()) {
        if (auto u = probe.unlock(); !u) fatal("Failed to release port file lock: " + u.error().display());
        int code;
        {
            TrayOptions o;
            o.desktop = &desktop;
            o.backend = &backend;
            o.args = args;
            o.files = files;
            auto app = TrayApp::create(std::move(o));
            code = app->run();
        }
        (void)code;
        return 0;
    }
    if (auto port = probe.read_port()) {
        std::fprintf(stderr, "Already started, listening port: %u\n", static_cast<unsigned>(*port));
        // A start for another library would otherwise seem to have opened it.
        if (asked_path) {
            if (auto served = served_library(*port); served && !same_folder(*files, *served, *asked_path)) {
                std::fprintf(stderr, "The running instance serves another library: %s (not %s)\n", served->c_str(),
                             asked_path->c_str());
            }
        }
        std::fflush(stderr);
        send_open_main_window(*port);
        return 0;
    }
    std::fputs("Cannot get port\n", stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace vellora::tray
