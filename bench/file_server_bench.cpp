// The file server against nginx on another loopback port, side by side in
// one run: a stored 100 KiB thumbnail (nginx: a static file of the same
// bytes), a whole 64 MiB video and its first 64 KiB by Range. nginx runs
// its usual setup (sendfile on, default buffers, 4 workers, no access log)
// answering one request per connection as ours does; a keep-alive nginx is
// measured beside it for reference. Rounds interleave the servers row by
// row; figures from wrk -t2 -c32 -d10s --timeout 30s.
#include <unistd.h>

#include <algorithm>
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
#include "libs/system_api/services.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/file_server/file_server.h"
#include "vellora_core/file_server/nginx_peer.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/thumbs/store.h"

namespace fsv = vellora::core::file_server;
using vellora::core::library::Library;

namespace {

// Zero means no figure was read; main tests for it before dividing.
struct Figures {
    double rps = 0, mbps = 0, p99_ms = 0;
};

// Turns a wrk latency into milliseconds, so 1.25 with unit s becomes 1250. A value already in ms
// falls through unchanged.
double to_ms(double v, const std::string& unit) {
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    if (unit == "m") return v * 60000;
    return v;
}

// Reads wrk's units as powers of 1024 but returns millions of bytes, so 1.5 GB comes out as about
// 1610.6.
double to_mb(double v, const std::string& unit) {
    if (unit == "B") return v / 1e6;
    if (unit == "KB") return v * 1024 / 1e6;
    if (unit == "MB") return v * 1024 * 1024 / 1e6;
    if (unit == "GB") return v * 1024.0 * 1024 * 1024 / 1e6;
    return v;
}

// Blocks for the length of one wrk run and picks the figures out of its text. The exit status is
// not looked at: if wrk cannot start or prints no request rate, rps stays 0 and the output goes to
// stderr.
Figures run_wrk(const std::string& url, const std::string& header, int seconds) {
    // --latency makes wrk print the percentile table that the 99% pattern below reads.
    std::string cmd = "wrk -t2 -c32 -d" + std::to_string(seconds) + "s --timeout 30s --latency ";
    // The single quotes keep a header with spaces, such as Range: bytes=0-65535, as one shell
    // argument.
    if (!header.empty()) cmd += "-H '" + header + "' ";
    // Stderr is merged in so that wrk's own error text shows up in the message below.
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
    // The order of the units matters: with m ahead of ms, 12ms would be read as 12 minutes, or
    // 720000 ms.
    if (std::regex_search(out, m, std::regex("99%\\s+([0-9.]+)(us|ms|s|m)"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
    if (f.rps == 0) std::cerr << "wrk gave no figures for " << url << ":\n" << out << "\n";
    return f;
}

// The first three fields are the 1, 5 and 15 minute averages, printed before and after the runs to
// show how busy the machine was.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

// Takes seconds per wrk run and number of rounds, 10 and 3 by default. With three rows and three
// servers the defaults give 27 runs, about 270 seconds of load.
int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (std::system("command -v wrk >/dev/null 2>&1") != 0 || !fsv::testing::have_nginx()) {
        std::cerr << "wrk and nginx are needed (scripts/install-deps)\n";
        return 1;
    }
    vellora::log::set_sinks({});
    // Declared ahead of the library and the nginx peers, so it is destroyed after them and their
    // files outlast them.
    vellora::test_support::TempDir tmp;

    vellora::core::library::Providers providers;
    vellora::core::thumbs::install(providers);
    providers.sources.system = vellora::system_api::linux_services(providers.file_system);
    fsv::install(providers, fsv::ServerSettings{});
    // rx is not read here, but the name keeps the receiving end alive until main returns.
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

    // A fixed seed gives the same bytes on every run, and random bytes leave nothing for
    // compression to gain.
    std::mt19937 gen(42);
    std::vector<std::uint8_t> thumb(100 * 1024), video(64u << 20);
    for (auto& b : thumb) b = static_cast<std::uint8_t>(gen());
    for (auto& b : video) b = static_cast<std::uint8_t>(gen());
    auto& ctx = context_of(*lib);
    // The key has to match the /thumbs/bench address in the rows below. The bytes are noise, so
    // the type and dimensions are only labels.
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
    // The temporary stream closes at the end of the statement, so the file is complete before
    // nginx starts.
    std::ofstream(www / "thumb.webp", std::ios::binary).write(reinterpret_cast<const char*>(thumb.data()), thumb.size());
    std::ofstream(www / "video.mp4", std::ios::binary).write(reinterpret_cast<const char*>(video.data()), video.size());
    // clear() alone keeps the capacity; shrink_to_fit() asks for the 64 MiB to be given back
    // before measuring. Both copies have been written by now.
    video.clear();
    video.shrink_to_fit();

    // hardware_concurrency() may return 0 when the count is unknown.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Text that is not a number reads as 0 and is raised to 1, so the ratio lists below are never
    // empty.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // ours is a full address, while path is joined to each nginx base address. An empty header
    // sends none.
    struct Row {
        std::string name, ours, path, header;
    };
    const std::string master = url + "/masters/" + std::to_string(entry->id);
    const std::vector<Row> rows = {
        {"thumbnail 100 KiB", url + "/thumbs/bench", "/thumb.webp", ""},
        {"video 64 MiB whole", master, "/video.mp4", ""},
        {"video Range 0-65535", master, "/video.mp4", "Range: bytes=0-65535"},
    };
    // The two peers have their own working directories and share www; their settings differ only
    // in the second value, keep-alive.
    fsv::testing::NginxPeer nginx(tmp.root() / "nginx", www, {4, false, true});
    fsv::testing::NginxPeer nginx_ka(tmp.root() / "nginx-keepalive", www, {4, true, true});
    if (!nginx.running() || !nginx_ka.running()) {
        std::cerr << "nginx did not start\n";
        return 1;
    }
    const std::string peer = "http://127.0.0.1:" + std::to_string(nginx.port());
    const std::string peer_ka = "http://127.0.0.1:" + std::to_string(nginx_ka.port());
    std::printf("file server vs nginx (sendfile on, default buffers, 4 workers, access_log off): wrk -t2 -c32 -d%ds "
                "--timeout 30s, %d rounds, %d cores, load before: %s\n",
                seconds, rounds, cores, load_average().c_str());
    std::printf("%-5s %-22s %-15s %12s %10s %10s %8s %8s\n", "round", "row", "server", "req/s", "MB/s", "p99 ms",
                "ratio", "p99 x");
    // Per row: ours ÷ nginx one request per connection, and ours ÷ keep-alive nginx, per round.
    std::vector<std::vector<double>> ratio(rows.size()), ratio_ka(rows.size()), p99x(rows.size());
    for (int round = 1; round <= rounds; ++round) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            // The three runs follow one another, so the servers do not compete for the processor,
            // and a slow drift in machine load touches all three alike.
            const Figures ours = run_wrk(r.ours, r.header, seconds);
            const Figures theirs = run_wrk(peer + r.path, r.header, seconds);
            const Figures ka = run_wrk(peer_ka + r.path, r.header, seconds);
            // Above 1 means ours answers more requests: 18000 against 20000 gives 0.90. A peer
            // without figures yields 0.0, which keeps one value per round.
            ratio[i].push_back(theirs.rps > 0 ? ours.rps / theirs.rps : 0.0);
            ratio_ka[i].push_back(ka.rps > 0 ? ours.rps / ka.rps : 0.0);
            // Here the sense is reversed: above 1 means our slowest requests take longer than
            // nginx's.
            p99x[i].push_back(theirs.p99_ms > 0 ? ours.p99_ms / theirs.p99_ms : 0.0);
            std::printf("%-5d %-22s %-15s %12.0f %10.1f %10.2f\n", round, r.name.c_str(), "ours", ours.rps, ours.mbps,
                        ours.p99_ms);
            std::printf("%-5s %-22s %-15s %12.0f %10.1f %10.2f %8.2f %8.2f\n", "", "", "nginx", theirs.rps,
                        theirs.mbps, theirs.p99_ms, ratio[i].back(), p99x[i].back());
            std::printf("%-5s %-22s %-15s %12.0f %10.1f %10.2f %8.2f\n", "", "", "nginx keep-alive", ka.rps, ka.mbps,
                        ka.p99_ms, ratio_ka[i].back());
            // Output to a pipe or file is buffered in blocks, so without the flush the rows would
            // not appear as they finish.
            std::fflush(stdout);
        }
    }
    // Sorts its own copy, so the lists stay in round order. The middle is element size / 2: the
    // second of three, or the upper of the two middle values when the count is even.
    auto best_median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::pair<double, double>{v.back(), v[v.size() / 2]};
    };
    std::printf("req/s ratios, ours ÷ peer (best / median of %d rounds); p99 ours ÷ nginx (best / median):\n", rounds);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto [b, m] = best_median(ratio[i]);
        const auto [bk, mk] = best_median(ratio_ka[i]);
        // For latency the lowest ratio is the best, so this takes the front of the sorted copy
        // instead of using best_median.
        auto p = p99x[i];
        std::sort(p.begin(), p.end());
        std::printf("%-22s nginx %5.2f / %5.2f   keep-alive %5.2f / %5.2f   p99 %5.2f / %5.2f\n", rows[i].name.c_str(),
                    b, m, bk, mk, p.front(), p[p.size() / 2]);
    }
    std::printf("load after: %s\n", load_average().c_str());
    // Shut down while the temporary folder still exists; the nginx peers go when main returns.
    lib->shutdown();
    return 0;
}
