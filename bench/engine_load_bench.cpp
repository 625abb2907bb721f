// A bounded load on the engine behind the real local server: 50 WebSocket
// sessions each send ping requests one after another while a few threads post
// HTTP `request`s. Every request must get its reply; prints requests per
// second and latency percentiles.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

int main(int argc, char** argv) {
    const int sessions = 50;
    const int pings_per_session = argc > 1 ? std::atoi(argv[1]) : 200;
    const int http_threads = 4;
    const int posts_per_thread = argc > 2 ? std::atoi(argv[2]) : 250;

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

    std::vector<std::vector<double>> lat(sessions + http_threads);
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < sessions; ++i) {
        threads.emplace_back([&, i] {
            fakes::WsClient c(port);
            for (int k = 0; k < pings_per_session; ++k) {
                const auto seq = std::to_string(1000000ull * (i + 1) + k);
                const auto start = SteadyClock::now();
                c.send("[63," + seq + ",{\"type\":\"ping\"}]");
                const std::string want = "[126," + seq + ",";
                bool got = false;
                while (auto f = c.next(std::chrono::seconds(10))) {
                    if (f->rfind(want, 0) == 0) {
                        got = true;
                        break;
                    }
                }
                if (!got) {
                    ++lost;
                    continue;
                }
                lat[i].push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
            }
        });
    }
    for (int t = 0; t < http_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < posts_per_thread; ++k) {
                const auto start = SteadyClock::now();
                auto a = fakes::http_post(port, "/request", R"({"type":"ping"})");
                if (!a.ok || a.body.find("pong") == std::string::npos) {
                    ++lost;
                    continue;
                }
                lat[sessions + t].push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
            }
        });
    }
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();

    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
    std::printf("requests: %zu (%d WebSocket sessions x %d pings, %d HTTP threads x %d posts), lost: %d\n",
                all.size(), sessions, pings_per_session, http_threads, posts_per_thread, lost.load());
    std::printf("throughput: %.0f requests/s over %.2f s\n", all.size() / secs, secs);
    std::printf("latency us: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", pct(0.5), pct(0.9), pct(0.99),
                all.empty() ? 0.0 : all.back());
    srv->shutdown();
    return lost.load() == 0 ? 0 : 2;
}
