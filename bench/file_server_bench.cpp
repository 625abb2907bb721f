// The file server against nginx on another loopback port, side by side in
// one run: a stored 100 KiB thumbnail (nginx: a static file of the same
// bytes), a whole 64 MiB video and its first 64 KiB by Range. Both answer
// one request per connection; nginx copies through one 8 KiB buffer as our
// responders do. Figures from wrk -t2 -c32 -d10s --timeout 30s.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/file_server/file_server.h"
#include "vellora_core/file_server/nginx_peer.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/thumbs/store.h"

namespace fsv = vellora::core::file_server;
using vellora::core::library::Library;

namespace {

struct Figures {
    double rps = 0, mbps = 0, p99_ms = 0;
};

double to_ms(double v, const std::string& unit) {
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    if (unit == "m") return v * 60000;
    return v;
}

double to_mb(double v, const std::string& unit) {
    if (unit == "B") return v / 1e6;
    if (unit == "KB") return v * 1024 / 1e6;
    if (unit == "MB") return v * 1024 * 1024 / 1e6;
    if (unit == "GB") return v * 1024.0 * 1024 * 1024 / 1e6;
    return v;
}

Figures run_wrk(const std::string& url, const std::string& header, int seconds) {
    std::string cmd = "wrk -t2 -c32 -d" + std::to_string(seconds) + "s --timeout 30s --latency ";
    if (!header.empty()) cmd += "-H '" + header + "' ";
    cmd += url + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (p && std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    if (p) ::pclose(p);
    Figures f;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) f.rps = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex("Transfer/sec:\\s+([0-9.]+)([KMG]?B)"))) f.mbps = to_mb(std::stod(m[1]), m[2]);
    if (std::regex_search(out, m, std::regex("99%\\s+([0-9.]+)(us|ms|s|m)"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
    if (f.rps == 0) std::cerr << "wrk gave no figures for " << url << ":\n" << out << "\n";
    return f;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (std::system("command -v wrk >/dev/null 2>&1") != 0 || !fsv::testing::have_nginx()) {
        std::cerr << "wrk and nginx are needed (scripts/install-deps)\n";
        return 1;
    }
    vellora::log::set_sinks({});
    vellora::test_support::TempDir tmp;

    vellora::core::library::Providers providers;
    vellora::core::thumbs::install(providers);
    fsv::install(providers, fsv::ServerSettings{});
    auto [tx, rx] = vellora::Channel<vellora::core::records::LibraryEvent>::unbounded();
    vellora::core::library::LibraryOptions o;
    o.event_sender = tx;
    o.library_path = tmp.root() / "lib";
    o.local_mode = true;
    auto lib = Library::open(o, providers);
    if (!lib) {
        std::cerr << "library: " << lib.error().message() << "\n";
        return 1;
    }
    const std::string url = lib->file_server_url();

    std::mt19937 gen(42);
    std::vector<std::uint8_t> thumb(100 * 1024), video(64u << 20);
    for (auto& b : thumb) b = static_cast<std::uint8_t>(gen());
    for (auto& b : video) b = static_cast<std::uint8_t>(gen());
    auto& ctx = lib->context();
    if (!ctx.thumbs->put_thumb("bench", "image/webp", 480, 360, thumb).ok()) return 1;
    auto entry = vellora::core::api::create_entry::create_from_data(ctx, vellora::core::db::ROOT_ID, "video.mp4",
                                                                    std::nullopt, std::nullopt, std::nullopt, video,
                                                                    std::nullopt);
    if (!entry) {
        std::cerr << "entry: " << entry.error().message() << "\n";
        return 1;
    }
    const auto www = tmp.root() / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "thumb.webp", std::ios::binary).write(reinterpret_cast<const char*>(thumb.data()), thumb.size());
    std::ofstream(www / "video.mp4", std::ios::binary).write(reinterpret_cast<const char*>(video.data()), video.size());
    video.clear();
    video.shrink_to_fit();

    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    struct Row {
        std::string name, ours, path, header;
    };
    const std::string master = url + "/masters/" + std::to_string(entry->id);
    const std::vector<Row> rows = {
        {"thumbnail 100 KiB", url + "/thumbs/bench", "/thumb.webp", ""},
        {"video 64 MiB whole", master, "/video.mp4", ""},
        {"video Range 0-65535", master, "/video.mp4", "Range: bytes=0-65535"},
    };
    std::printf("file server vs nginx: wrk -t2 -c32 -d%ds --timeout 30s, %d cores, load before: %s\n", seconds, cores,
                load_average().c_str());
    std::printf("%-22s %-7s %12s %10s %10s %8s\n", "row", "server", "req/s", "MB/s", "p99 ms", "ratio");
    {
        fsv::testing::NginxPeer nginx(tmp.root() / "nginx", www, {cores, false, false});
        if (!nginx.running()) {
            std::cerr << "nginx did not start\n";
            return 1;
        }
        const std::string peer = "http://127.0.0.1:" + std::to_string(nginx.port());
        for (const auto& r : rows) {
            const Figures ours = run_wrk(r.ours, r.header, seconds);
            const Figures theirs = run_wrk(peer + r.path, r.header, seconds);
            std::printf("%-22s %-7s %12.0f %10.1f %10.2f %8.2f\n", r.name.c_str(), "ours", ours.rps, ours.mbps,
                        ours.p99_ms, theirs.rps > 0 ? ours.rps / theirs.rps : 0.0);
            std::printf("%-22s %-7s %12.0f %10.1f %10.2f\n", "", "nginx", theirs.rps, theirs.mbps, theirs.p99_ms);
            std::fflush(stdout);
        }
    }
    std::printf("for information only:\n");
    for (const auto& [label, opts] : {std::pair<std::string, fsv::testing::NginxOptions>{"nginx keep-alive", {cores, true, false}},
                                      std::pair<std::string, fsv::testing::NginxOptions>{"nginx sendfile on", {cores, false, true}}}) {
        fsv::testing::NginxPeer nginx(tmp.root() / ("nginx-" + std::to_string(opts.keepalive)), www, opts);
        if (!nginx.running()) continue;
        const std::string peer = "http://127.0.0.1:" + std::to_string(nginx.port());
        for (const auto& r : rows) {
            const Figures f = run_wrk(peer + r.path, r.header, seconds);
            std::printf("%-22s %-18s %12.0f %10.1f %10.2f\n", r.name.c_str(), label.c_str(), f.rps, f.mbps, f.p99_ms);
        }
    }
    std::printf("load after: %s\n", load_average().c_str());
    lib->shutdown();
    return 0;
}
