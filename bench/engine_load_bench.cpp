// A bounded load on the engine, alone and behind the real local server, in
// the same run and round after round. Alone: one thread keeps 50 pings in
// flight straight on the engine's channels. Served: 50 WebSocket sessions send
// ping requests one after another while a few threads post HTTP `request`s.
// Both kinds of client are as lean as a browser's (one blocking socket each),
// so that the figure is the server's. Every request must get its reply;
// prints requests per second and latency percentiles of each side, and what
// the server path costs over the engine, and the CPU the server's own threads
// spend per request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>

#include "libs/settings/app_dirs.h"
#include "tests/fakes/fake_known_folders.h"
#include "tests/support/temp_dir.h"
#include "vellora_server/server.h"
#include "vellora_uix/engine/engine.h"

using namespace vellora;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 50;
constexpr int kHttpThreads = 4;
// Request numbers of the engine-alone runs, apart from the server's.
constexpr std::uint64_t kAloneBase = 1ull << 60;

struct Figures {
    double rate = 0;  // requests per second
    double p50 = 0, p99 = 0;
};

Figures figures(std::vector<std::vector<double>>& lat, double secs) {
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
    return Figures{secs > 0 ? all.size() / secs : 0, pct(0.5), pct(0.99)};
}

// VL_CLIENT_CPUS=a-b puts the clients of the server and floor phases on
// those cores, away from the server's: the figures then show what the server
// path costs without its clients' CPU on the same cores.
void pin_client() {
    const char* e = std::getenv("VL_CLIENT_CPUS");
    if (!e) return;
    int a = 0, b = 0;
    if (std::sscanf(e, "%d-%d", &a, &b) != 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double micros_since(SteadyClock::time_point t) {
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - t).count();
}

// The engine's own handling: one thread keeps 50 pings in flight straight on
// the engine's channels, sending the next as each response comes back.
Figures engine_alone(uix::EngineHandle& engine, int per_slot, int& lost) {
    const std::uint64_t total = std::uint64_t(kSessions) * per_slot;
    std::vector<SteadyClock::time_point> sent(total);
    std::vector<std::vector<double>> lat(1);
    lat[0].reserve(total);
    std::uint64_t next = 0;
    auto send_next = [&] {
        sent[next] = SteadyClock::now();
        engine.input.send_request(kAloneBase + next, protocol::Request(protocol::request::Ping{}));
        ++next;
    };
    const auto t0 = SteadyClock::now();
    while (next < std::min<std::uint64_t>(kSessions, total)) send_next();
    std::uint64_t answered = 0;
    while (answered < next) {
        auto m = engine.output.recv_timeout(std::chrono::seconds(10));
        if (!m.ok()) break;
        const auto* r = std::get_if<protocol::message::Response>(&*m);
        if (!r || r->seq < kAloneBase || r->seq >= kAloneBase + next) continue;
        lat[0].push_back(micros_since(sent[r->seq - kAloneBase]));
        ++answered;
        if (next < total) send_next();
    }
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    lost += static_cast<int>(next - answered);
    return figures(lat, secs);
}

// A WebSocket client as lean as a browser's: one blocking socket on the
// caller's thread, so that the figure is the server's and not a client's own
// thread hand-offs.
class LeanWs {
public:
    explicit LeanWs(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        const std::string host = "127.0.0.1:" + std::to_string(port);
        write_all("GET /ws HTTP/1.1\r\nHost: " + host +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
        if (in_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused");
        in_.erase(0, end + 4);
    }
    ~LeanWs() {
        if (fd_ >= 0) ::close(fd_);
    }
    LeanWs(const LeanWs&) = delete;
    LeanWs& operator=(const LeanWs&) = delete;

    // One masked text frame (the mask key is zero, so the payload goes as is).
    void send(const std::string& text) {
        std::string f;
        f.push_back(char(0x81));
        if (text.size() < 126) {
            f.push_back(char(0x80 | text.size()));
        } else {
            f.push_back(char(0x80 | 126));
            f.push_back(char(text.size() >> 8));
            f.push_back(char(text.size() & 0xff));
        }
        f.append(4, '\0');
        f += text;
        write_all(f);
    }

    // The next whole message (the server's frames are unmasked and unfragmented).
    std::string next() {
        for (;;) {
            if (in_.size() >= 2) {
                std::uint64_t len = std::uint8_t(in_[1]) & 0x7f;
                std::size_t off = 2;
                if (len == 126 && in_.size() >= 4) {
                    len = (std::uint64_t(std::uint8_t(in_[2])) << 8) | std::uint8_t(in_[3]);
                    off = 4;
                } else if (len == 127 && in_.size() >= 10) {
                    len = 0;
                    for (int i = 2; i < 10; ++i) len = (len << 8) | std::uint8_t(in_[i]);
                    off = 10;
                }
                if (len < 126 || off > 2) {
                    if (in_.size() >= off + len) {
                        std::string m = in_.substr(off, len);
                        in_.erase(0, off + len);
                        return m;
                    }
                }
            }
            fill();
        }
    }

private:
    void write_all(const std::string& s) {
        for (std::size_t done = 0; done < s.size();) {
            const auto n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            done += std::size_t(n);
        }
    }
    void fill() {
        char b[16384];
        const auto n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        in_.append(b, std::size_t(n));
    }

    int fd_ = -1;
    std::string in_;
};

// One HTTP post as a lean client makes it: a blocking socket, the request in
// one write, the answer read to the close (one request per connection, as the
// desktop client's posts). True when the answer is a 200 holding `want`.
bool lean_post(std::uint16_t port, const std::string& target, const std::string& body, std::string_view want) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t done = 0; ok && done < req.size();) {
        const auto n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
        if (n <= 0) ok = false;
        else done += std::size_t(n);
    }
    std::string in;
    char b[4096];
    while (ok) {
        const auto n = ::recv(fd, b, sizeof b, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
        in.append(b, std::size_t(n));
    }
    ::close(fd);
    const auto head_end = in.find("\r\n\r\n");
    return ok && in.rfind("HTTP/1.1 200", 0) == 0 && head_end != std::string::npos &&
           in.find(want, head_end) != std::string::npos;
}

struct ThreadUse {
    double ns = 0;         // CPU time
    double runs = 0;       // times it was put on a CPU: its wakes
    double preempted = 0;  // of which, after it was taken off while it could still run
};

// CPU time and runs of the process's threads so far, summed by thread name.
std::map<std::string, ThreadUse> cpu_by_thread() {
    std::map<std::string, ThreadUse> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm"), sched(dir + "/schedstat"), status(dir + "/status");
        std::string name;
        double ns = 0, wait = 0, runs = 0;
        if (std::getline(comm, name) && (sched >> ns >> wait >> runs)) {
            out[name].ns += ns;
            out[name].runs += runs;
            // The switches the thread did not ask for: another thread took its CPU.
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    out[name].preempted += std::atof(line.c_str() + line.find(':') + 1);
            }
        }
    }
    ::closedir(d);
    return out;
}

// CPU time (ns) of the whole process so far, ended threads included.
double process_cpu_ns() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ns = [](const timeval& t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

struct Served {
    Figures all, ws, http;
    double server_us = 0, relay_us = 0;  // CPU per request: the runtime's workers, the relay thread
    std::string threads;                 // CPU and wakes per request of every thread that ran
};

Served through_server(std::uint16_t port, int round, int pings_per_session, int posts_per_thread, int& lost) {
    std::vector<std::vector<double>> lat(kSessions + kHttpThreads);
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    std::vector<double> ends(kSessions + kHttpThreads);
    const auto cpu0 = cpu_by_thread();
    const double process0 = process_cpu_ns();
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < kSessions; ++i) {
        threads.emplace_back([&, i] {
            pin_client();
            try {
                LeanWs c(port);
                for (int k = 0; k < pings_per_session; ++k) {
                    const auto seq = std::to_string(1000000ull * (i + 1) + 1000ull * round + k);
                    const auto start = SteadyClock::now();
                    c.send("[63," + seq + ",{\"type\":\"ping\"}]");
                    const std::string want = "[126," + seq + ",";
                    while (c.next().rfind(want, 0) != 0) {
                    }
                    lat[i].push_back(micros_since(start));
                }
            } catch (const std::exception&) {
                missing += pings_per_session - int(lat[i].size());
            }
            ends[i] = micros_since(t0);
        });
    }
    for (int t = 0; t < kHttpThreads; ++t) {
        threads.emplace_back([&, t] {
            pin_client();
            for (int k = 0; k < posts_per_thread; ++k) {
                const auto start = SteadyClock::now();
                if (!lean_post(port, "/request", R"({"type":"ping"})", "pong")) {
                    ++missing;
                    continue;
                }
                lat[kSessions + t].push_back(micros_since(start));
            }
            ends[kSessions + t] = micros_since(t0);
        });
    }
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    auto cpu1 = cpu_by_thread();
    const double process_ns = process_cpu_ns() - process0;
    lost += missing.load();
    // Each kind over the time its own clients ran.
    std::vector<std::vector<double>> ws(lat.begin(), lat.begin() + kSessions);
    std::vector<std::vector<double>> http(lat.begin() + kSessions, lat.end());
    const double ws_secs = *std::max_element(ends.begin(), ends.begin() + kSessions) / 1e6;
    const double http_secs = *std::max_element(ends.begin() + kSessions, ends.end()) / 1e6;
    const double n = std::max<double>(1, kSessions * pings_per_session + kHttpThreads * posts_per_thread);
    const auto spent = [&](const std::string& name) {
        const auto before = cpu0.count(name) ? cpu0.at(name).ns : 0.0;
        return (cpu1[name].ns - before) / 1e3 / n;
    };
    char total[96];
    std::snprintf(total, sizeof total, "all threads %.1f us (%.1f CPUs busy); ", process_ns / 1e3 / n,
                  process_ns / 1e9 / secs);
    std::string by_thread = total;
    for (const auto& [name, use] : cpu1) {
        const ThreadUse before = cpu0.count(name) ? cpu0.at(name) : ThreadUse{};
        if (use.ns - before.ns < n * 100) continue;  // under 0.1 us per request
        char line[192];
        std::snprintf(line, sizeof line, "%s%s %.1f us %.2f wakes (%.2f preempted)", by_thread.back() == ' ' ? "" : "; ",
                      name.c_str(), (use.ns - before.ns) / 1e3 / n, (use.runs - before.runs) / n,
                      (use.preempted - before.preempted) / n);
        by_thread += line;
    }
    return Served{figures(lat, secs), figures(ws, ws_secs), figures(http, http_secs), spent("async-runtime-w"),
                  spent("core-recv"), by_thread};
}

// What loopback TCP alone costs on these cores: the same WebSocket sessions
// against a bare responder (two epoll threads, as many as the runtime's
// workers, answering each ping frame on the thread that read it; no engine,
// no hand-off between threads).
Figures loopback_floor(int pings_per_session, int& lost) {
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 128) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0)
        throw std::runtime_error("floor listener");
    const std::uint16_t port = ntohs(a.sin_port);
    std::atomic<bool> stop{false};
    const int polls[2] = {::epoll_create1(0), ::epoll_create1(0)};
    std::vector<int> conns;
    std::thread acceptor([&] {
        for (int n = 0; n < kSessions; ++n) {
            const int c = ::accept(ls, nullptr, nullptr);
            if (c < 0) return;
            conns.push_back(c);
            std::string in;
            char b[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const auto k = ::recv(c, b, sizeof b, 0);
                if (k <= 0) break;
                in.append(b, std::size_t(k));
            }
            const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
            (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
            ::fcntl(c, F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLET;
            ev.data.fd = c;
            ::epoll_ctl(polls[n % 2], EPOLL_CTL_ADD, c, &ev);
        }
    });
    std::vector<std::thread> responders;
    for (const int ep : polls) {
        responders.emplace_back([&, ep] {
            epoll_event evs[64];
            char b[16384];
            while (!stop) {
                const int n = ::epoll_wait(ep, evs, 64, 50);
                for (int i = 0; i < n; ++i) {
                    for (;;) {
                        // One masked frame with a zero key per read: the client waits for each answer.
                        const auto k = ::recv(evs[i].data.fd, b, sizeof b, 0);
                        if (k <= 6) break;
                        const std::string_view text(b + 6, std::size_t(k) - 6);
                        const auto c1 = text.find(','), c2 = text.find(',', c1 + 1);
                        const std::string answer =
                            "[126," + std::string(text.substr(c1 + 1, c2 - c1 - 1)) + R"(,{"type":"pong"}])";
                        std::string f{char(0x81), char(answer.size())};
                        f += answer;
                        (void)::send(evs[i].data.fd, f.data(), f.size(), MSG_NOSIGNAL);
                    }
                }
            }
        });
    }
    std::vector<std::vector<double>> lat(kSessions);
    std::atomic<int> missing{0};
    std::vector<std::thread> clients;
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < kSessions; ++i) {
        clients.emplace_back([&, i] {
            pin_client();
            try {
                LeanWs c(port);
                for (int k = 0; k < pings_per_session; ++k) {
                    const auto seq = std::to_string(1000000ull * (i + 1) + k);
                    const auto start = SteadyClock::now();
                    c.send("[63," + seq + ",{\"type\":\"ping\"}]");
                    const std::string want = "[126," + seq + ",";
                    while (c.next().rfind(want, 0) != 0) {
                    }
                    lat[i].push_back(micros_since(start));
                }
            } catch (const std::exception&) {
                missing += pings_per_session - int(lat[i].size());
            }
        });
    }
    for (auto& t : clients) t.join();
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    stop = true;
    for (auto& t : responders) t.join();
    ::shutdown(ls, SHUT_RDWR);
    ::close(ls);
    acceptor.join();
    for (const int c : conns) ::close(c);
    for (const int ep : polls) ::close(ep);
    lost += missing.load();
    return figures(lat, secs);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Usage: vl_engine_load_bench [pings per session] [posts per HTTP thread] [rounds] [pings per engine thread]
// (0 engine pings: the server alone, for a profile); VL_CLIENT_CPUS=a-b: the clients on those cores
int main(int argc, char** argv) {
    const int pings_per_session = argc > 1 ? std::atoi(argv[1]) : 200;
    const int posts_per_thread = argc > 2 ? std::atoi(argv[2]) : 250;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int alone_per_thread = argc > 4 ? std::max(0, std::atoi(argv[4])) : pings_per_session * 4;

    test_support::TempDir tmp;
    fakes::FakeKnownFolders folders(tmp.root());
    std::filesystem::create_directories(settings::settings_file().parent_path());
    auto runtime = server::Runtime::create(2);
    int lost = 0;
    std::vector<double> alone_rate, alone_p99, all_rate, all_p99, ws_p99, http_p99, ratio, ws_ratio, http_ratio,
        worker_us, relay_us, floor_rate, floor_ratio;
    std::printf("nproc %u; %d rounds, each: the engine alone (%d in flight, %d pings each), then the server (%d WebSocket "
                "sessions x %d pings, %d HTTP threads x %d posts)\n",
                std::thread::hardware_concurrency(), rounds, kSessions, alone_per_thread, kSessions,
                pings_per_session, kHttpThreads, posts_per_thread);
    for (int r = 0; r < rounds; ++r) {
        // A fresh engine each round: the alone phase reads its output, then the server takes it.
        std::filesystem::create_directories(tmp / ("lib" + std::to_string(r)));
        settings::Settings s;
        s.library_path = tmp / ("lib" + std::to_string(r));
        auto engine = uix::start(std::move(s));
        if (!engine.ok()) return 1;
        // The library opens in the background: the first second of pings is not counted.
        for (const auto warm = SteadyClock::now(); SteadyClock::now() - warm < std::chrono::seconds(1);)
            (void)engine_alone(*engine, 20, lost);
        const Figures alone = alone_per_thread > 0 ? engine_alone(*engine, alone_per_thread, lost) : Figures{1, 0, 0};

        auto [routed_tx, routed_rx] = Channel<server::RoutedCommand>::unbounded();
        server::ServerArgs args;
        args.port = "0";
        auto srv = server::start_server(*runtime, args, engine->input, std::move(engine->output), std::move(routed_rx));
        if (!srv.ok()) return 1;
        const Served served = through_server(srv->port(), r, pings_per_session, posts_per_thread, lost);
        srv->shutdown();
        const Figures floor = loopback_floor(pings_per_session, lost);

        std::printf("round %d  engine alone: %8.0f req/s p50 %5.0f us p99 %5.0f us | server: %7.0f req/s p99 %5.0f us "
                    "(WebSocket %7.0f req/s p50 %5.0f p99 %5.0f; HTTP %6.0f req/s p50 %5.0f p99 %5.0f) | cost %.1fx | "
                    "CPU per request: workers %.1f us, relay %.1f us\n",
                    r, alone.rate, alone.p50, alone.p99, served.all.rate, served.all.p99, served.ws.rate, served.ws.p50,
                    served.ws.p99, served.http.rate, served.http.p50, served.http.p99, alone.rate / served.all.rate,
                    served.server_us, served.relay_us);
        std::printf("         per request, by thread: %s\n", served.threads.c_str());
        std::printf("         loopback floor (same sessions, bare responder): %7.0f req/s p50 %5.0f p99 %5.0f us\n",
                    floor.rate, floor.p50, floor.p99);
        alone_rate.push_back(alone.rate);
        alone_p99.push_back(alone.p99);
        all_rate.push_back(served.all.rate);
        all_p99.push_back(served.all.p99);
        ws_p99.push_back(served.ws.p99);
        http_p99.push_back(served.http.p99);
        ratio.push_back(alone.rate / served.all.rate);
        worker_us.push_back(served.server_us);
        relay_us.push_back(served.relay_us);
        floor_rate.push_back(floor.rate);
        floor_ratio.push_back(alone.rate / floor.rate);
        // Per request of each kind: its latency over the engine's own at the same depth.
        ws_ratio.push_back(served.ws.p50 / alone.p50);
        http_ratio.push_back(served.http.p50 / alone.p50);
    }
    auto best_low = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    auto best_high = [](std::vector<double> v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("engine alone:  best %8.0f req/s  median %8.0f req/s  p99 median %5.0f us\n", best_high(alone_rate),
                median(alone_rate), median(alone_p99));
    std::printf("server path:   best %8.0f req/s  median %8.0f req/s  p99 median %5.0f us (WebSocket %5.0f, HTTP %5.0f)\n",
                best_high(all_rate), median(all_rate), median(all_p99), median(ws_p99), median(http_p99));
    std::printf("cost (engine rate / server rate): best %.1fx  median %.1fx\n", best_low(ratio), median(ratio));
    std::printf("p50 over the engine's p50: WebSocket best %.1fx median %.1fx; HTTP best %.1fx median %.1fx\n",
                best_low(ws_ratio), median(ws_ratio), best_low(http_ratio), median(http_ratio));
    std::printf("loopback floor: best %8.0f req/s  median %8.0f req/s (%.1fx the server path's median rate)\n",
                best_high(floor_rate), median(floor_rate), median(floor_rate) / median(all_rate));
    // Loopback alone against the engine: what the server path's cost can come down to at most.
    std::printf("cost of the loopback floor (engine rate / floor rate): best %.1fx  median %.1fx\n",
                best_low(floor_ratio), median(floor_ratio));
    std::printf("server CPU per request (median): runtime workers %.1f us, relay thread %.1f us\n", median(worker_us),
                median(relay_us));
    std::printf("lost: %d\n", lost);
    return lost == 0 ? 0 : 2;
}
