#include "vellora_tray/instance.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "libs/codec/value.h"
#include "libs/curl_http/client.h"
#include "libs/settings/port_file.h"
#include "vellora_server/setup/server_args.h"
#include "vellora_tray/ui/app.h"
#include "vellora_tray/ui/fatal.h"

namespace vellora::tray {

void send_open_main_window(std::uint16_t port) {
    codec::Value body = codec::Value::object();
    body.push("type", codec::Value("open_main_window"));
    auto r = curl_http::post_json("http://127.0.0.1:" + std::to_string(port) + "/command", body);
    if (!r) {
        log::error("vellora_tray::server", "Failed to send dispatch command to server.",
                   {{"error", r.error().message()}});
    }
}

int run_main(const std::vector<std::string>& args, Backend& backend, platform::Desktop& desktop) {
    // The command line is read before looking for a running instance, so that
    // a request for the usage or a wrong option is answered either way.
    {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        (void)vellora::server::command_line().parse_or_exit(static_cast<int>(argv.size()), argv.data());
    }
    auto pf = settings::open_port_file();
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
            auto app = TrayApp::create(std::move(o));
            code = app->run();
        }
        (void)code;
        return 0;
    }
    if (auto port = probe.read_port()) {
        std::fprintf(stderr, "Already started, listening port: %u\n", static_cast<unsigned>(*port));
        std::fflush(stderr);
        send_open_main_window(*port);
        return 0;
    }
    std::fputs("Cannot get port\n", stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace vellora::tray
