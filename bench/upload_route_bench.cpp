// Confirmed writes per second through the upload route: 1, 4 and 16 clients
// each upload small files one after another to the real local server in front
// of the engine and a real library. A reply is counted only when it says the
// entry was created (which now means its row has committed).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "libs/settings/app_dirs.h"
#include "tests/fakes/desktop_client.h"
#include "tests/fakes/fake_known_folders.h"
#include "tests/support/temp_dir.h"
#include "vellora_server/server.h"
#include "vellora_uix/engine/engine.h"

using namespace vellora;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Uploads `per_client` files from each of `clients` threads; confirmed uploads per second.
double run(std::uint16_t port, int clients, int per_client, int round, int& failed) {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    const auto t0 = SteadyClock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int k = 0; k < per_client; ++k) {
                const std::string name =
                    "r" + std::to_string(round) + "-n" + std::to_string(clients) + "-c" + std::to_string(c) + "-" + std::to_string(k) + ".bin";
                const std::string data = "bytes of " + name;
                const std::string boundary = "vl-bench-boundary";
                auto body = fakes::multipart_body(
                    {{"parent_id", "1"}, {"file_name", name}, {"file_size", std::to_string(data.size())}, {"file", data}},
                    boundary);
                auto a = fakes::http_post(port, "/api/upload", body,
                                          "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
                // A confirmed upload answers with the entry it created.
                if (!a.ok || a.status != 200 || a.body.find("\"id\":\"") == std::string::npos) ++bad;
            }
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    failed += bad.load();
    return (clients * per_client - bad.load()) / secs;
}

}  // namespace

// Usage: vl_upload_route_bench [rounds] [uploads per round and client count]
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int uploads = argc > 2 ? std::max(16, std::atoi(argv[2])) : 1600;

    test_support::TempDir tmp;
    fakes::FakeKnownFolders folders(tmp.root());
    std::filesystem::create_directories(tmp / "lib");
    std::filesystem::create_directories(settings::settings_file().parent_path());
    settings::Settings s;
    s.library_path = tmp / "lib";
    auto engine = uix::start(std::move(s));
    if (!engine.ok()) return 1;
    auto runtime = server::Runtime::create(2);
    auto [routed_tx, routed_rx] = Channel<server::RoutedCommand>::unbounded();
    server::ServerArgs args;
    args.port = "0";
    auto srv = server::start_server(*runtime, args, engine->input, std::move(engine->output), std::move(routed_rx));
    if (!srv.ok()) return 1;
    const auto port = srv->port();
    // The library opens in the background: wait until an upload goes through.
    int warm_failed = 0;
    for (int i = 0; i < 600 && run(port, 1, 1, -1 - i, warm_failed) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const int counts[] = {1, 4, 16};
    std::vector<std::vector<double>> rates(3);
    int failed = 0;
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < 3; ++i) rates[i].push_back(run(port, counts[i], uploads / counts[i], r, failed));
    std::printf("confirmed uploads per second through /api/upload (%d uploads per figure, %d rounds)\n", uploads, rounds);
    for (int i = 0; i < 3; ++i) {
        auto v = rates[i];
        std::sort(v.begin(), v.end());
        std::printf("  %2d clients: best %8.0f/s  median %8.0f/s\n", counts[i], v.back(), v[v.size() / 2]);
    }
    std::printf("failed uploads: %d\n", failed);
    srv->shutdown();
    return failed == 0 ? 0 : 2;
}
