#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/descriptor_budget.h"
#include "base/log.h"
#include "base/peer_user.h"
#include "base/thread_guard.h"
#include "vellora_core/file_server/file_server.h"
#include "vellora_core/file_server/random_text.h"
#include "vellora_core/file_server/routes.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/util/loopback_peer.h"

namespace vellora::core::file_server {

namespace {

constexpr std::string_view kServerTarget = "vellora_core::file_server";
constexpr std::size_t kStopTokenLength = 32;

Error socket_error(int e) { return Error::from_io(std::error_code(e, std::system_category())); }

void set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);  // a failure is ignored
}

// A request head as it arrives: complete at the empty line that ends it or
// at the end of the stream, refused once it grows past the limit.
struct HeadReader {
    enum class State { More, Complete, TooLong };
    std::string buf;
    HeadScanner scanner;

    State add(const char* bytes, std::size_t n, std::size_t limit) {
        buf.append(bytes, n);
        if (auto end = scanner.scan(buf)) {
            if (*end > limit) return State::TooLong;
            buf.resize(*end);  // a body that came along is dropped
            return State::Complete;
        }
        return buf.size() > limit ? State::TooLong : State::More;
    }
    State end_of_stream(std::size_t limit) const { return buf.size() > limit ? State::TooLong : State::Complete; }
};

// A connection whose head is still coming in.
struct Pending {
    std::chrono::steady_clock::time_point deadline;
    HeadReader reader;
    std::optional<descriptor_budget::Hold> hold;  // taken when it first waits
};

constexpr std::size_t kMinWorkers = 2;
constexpr std::size_t kMaxWorkers = 10;
constexpr std::chrono::seconds kWorkerKeepAlive{30};
// All workers busy and none finished an answer for this long: one more.
constexpr std::chrono::milliseconds kStalled{10};
// Heads still coming in, at most; lowered at the start to what the descriptor limit leaves.
constexpr std::size_t kMaxPending = 4096;
// After a failed accept (out of descriptors) no worker tries again for this long.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// What the workers and the housekeeping thread of one server share. Each
// worker waits on an epoll set of its own holding the listener (exclusive,
// so that a connection wakes one waiting worker), the shared set of the
// connections whose head is still coming in, and the stop signal. A worker
// that accepts a connection reads its head at once and answers it itself:
// no hand-off to another thread, and no epoll call on the way.
struct ServerCore {
    explicit ServerCore(const Context& c) : ctx(c) {}
    ~ServerCore() {
        for (const auto& [fd, _] : pending) ::close(fd);
        if (slow_heads >= 0) ::close(slow_heads);
        if (wake >= 0) ::close(wake);
        if (listener >= 0) ::close(listener);
    }
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    Context ctx;
    std::string stop_token;
    int listener = -1;
    int slow_heads = -1;  // epoll set of the heads still coming in, each one-shot
    int wake = -1;  // an eventfd, readable from the stop on: wakes every worker
    RouteEnv env;

    std::mutex mu;  // what follows up to `pending_mu`
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> workers{0};  // changed under mu, read anywhere
    std::size_t next_worker_number = 0;
    bool poked = false;  // the housekeeping thread has something new to look at
    std::condition_variable house_cv;
    std::atomic<int> idle{0};  // workers waiting for the next event
    std::size_t eager_workers = kMinWorkers;
    std::atomic<std::uint64_t> answered{0};  // requests whose answer ended
    std::atomic<bool> stall_check{false};    // the housekeeping thread is asked to look

    // The heads still coming in; a worker takes one out while it reads it.
    std::mutex pending_mu;
    std::unordered_map<int, Pending> pending;
    std::size_t pending_cap = kMaxPending;
    bool refusing = false;  // under pending_mu: logged once per burst over the cap

    // No accept before this (steady clock ticks), after one that failed.
    std::atomic<std::chrono::steady_clock::rep> accept_after{0};
    std::atomic<bool> accept_failing{false};  // logged once until an accept succeeds again
};

void poke_housekeeping(ServerCore& core) {
    {
        std::lock_guard l(core.mu);
        core.poked = true;
    }
    core.house_cv.notify_all();
}

constexpr std::string_view kHeadTooLargePage =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "<html><body>431 - Request Header Fields Too Large</body></html>\r\n";

// The answer to a head past the limit, then the close. What the client has
// sent already is read first, so that the close does not reset the
// connection before the answer is read. Never blocks: a fresh socket's send
// buffer holds the page.
void refuse_long_head(int fd) {
    (void)::send(fd, kHeadTooLargePage.data(), kHeadTooLargePage.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)::shutdown(fd, SHUT_WR);
    char chunk[kCopyBuffer];
    for (std::size_t drained = 0; drained < (1u << 20);) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Reads the rest of a request head, waiting for it; only used when the
// epoll set cannot take the connection.
std::optional<std::string> read_request_head(int fd, const ServerSettings& s,
                                             std::chrono::steady_clock::time_point deadline, bool& too_long,
                                             HeadReader reader) {
    char chunk[kCopyBuffer];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) return std::nullopt;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        const auto state = n == 0 ? reader.end_of_stream(s.head_limit)
                                  : reader.add(chunk, static_cast<std::size_t>(n), s.head_limit);
        if (state == HeadReader::State::TooLong) {
            too_long = true;
            return std::nullopt;
        }
        if (state == HeadReader::State::Complete) return std::move(reader.buf);
    }
}

bool is_stop_command(std::string_view head, const std::string& token) {
    const std::string line = "STOP " + token + "\r\n";
    return head.substr(0, line.size()) == line;
}

void stop_listener(ServerCore& core) {
    {
        std::lock_guard l(core.mu);
        if (core.stopping) return;
        core.stopping = true;
        core.poked = true;
        // New connections are refused from here on.
        (void)::shutdown(core.listener, SHUT_RDWR);
        // Never read, so it wakes every waiting worker in turn.
        (void)::eventfd_write(core.wake, 1);
    }
    core.house_cv.notify_all();
}

void worker_loop(const std::shared_ptr<ServerCore>& core);

// Another worker while none is left waiting for connections, up to the maximum.
void add_worker(const std::shared_ptr<ServerCore>& core) {
    std::lock_guard l(core->mu);
    if (core->stopping || core->workers >= kMaxWorkers) return;
    try {
        thread::spawn("file-server-handler-" + std::to_string(core->next_worker_number), [core] {
            worker_loop(core);
        }).detach();
        ++core->workers;
        ++core->next_worker_number;
    } catch (const std::exception& e) {
        log::error(kServerTarget, "Failed to spawn pool worker",
                   {{"pool", "file-server-handler"}, {"error", e.what()}});
    }
}

// Answers one connection whose head is here, on the calling worker.
void handle_connection(const std::shared_ptr<ServerCore>& core, std::unique_ptr<Connection> conn,
                       std::optional<std::string> head, std::chrono::steady_clock::time_point deadline,
                       HeadReader started) {
    if (core->idle.load(std::memory_order_relaxed) == 0) {
        if (core->workers.load() < core->eager_workers) {
            add_worker(core);
        } else if (!core->stall_check.exchange(true)) {
            poke_housekeeping(*core);
        }
    }
    struct Answered {
        ServerCore& core;
        ~Answered() { core.answered.fetch_add(1, std::memory_order_relaxed); }
    } answered{*core};
    // The time-outs and the cork come with the connection from the listener.
    if (!head) {
        bool too_long = false;
        head = read_request_head(conn->fd(), core->env.settings, deadline, too_long, std::move(started));
        if (too_long) {
            (void)conn->write_text(kHeadTooLargePage);
            return;
        }
    }
    if (!head) {
        log::debug(kServerTarget, "file-server: dropped a request whose head was too slow or unreadable");
        return;
    }
    if (is_stop_command(*head, core->stop_token)) {
        log::info(kServerTarget, "file-server: received stop command");
        stop_listener(*core);
        // Read-only, it could not copy the WAL into main.db were it the last to close.
        core->env.entries.release();
        (void)conn->write_text("OK\r\n\r\n");
        return;
    }
    Context ctx = core->ctx;
    auto r = route_request(core->env, ctx, *head, std::move(conn));
    if (!r) log::error(kServerTarget, "error handling request", {{"error", r.error().log_debug()}});
}

void serve_guarded(const std::shared_ptr<ServerCore>& core, int fd, std::optional<std::string> head,
                   std::chrono::steady_clock::time_point deadline, HeadReader started = {}) {
    auto conn = std::make_unique<Connection>(fd);
    try {
        handle_connection(core, std::move(conn), std::move(head), deadline, std::move(started));
    } catch (const std::exception& e) {
        log::error(kServerTarget, "error handling request", {{"error", e.what()}});
    }
}

bool arm(ServerCore& core, int op, int fd) {
    epoll_event cev{};
    cev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    cev.data.fd = fd;
    return ::epoll_ctl(core.slow_heads, op, fd, &cev) == 0;
}

// Takes what has arrived of a head and answers the request once the head is
// whole. A head that is not whole yet waits in the epoll set (`op` adds or
// re-arms it) and is read on by whichever worker its next bytes wake.
void read_on(const std::shared_ptr<ServerCore>& core, int fd, Pending p, int op) {
    const std::size_t limit = core->env.settings.head_limit;
    char chunk[kCopyBuffer];
    while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            bool parked = false, first = false, over_cap = false, log_refusal = false;
            {
                // Under the lock, so that the deadline sweep cannot close the
                // descriptor between the two steps.
                std::lock_guard l(core->pending_mu);
                if (core->stopping) {
                    ::close(fd);
                    return;
                }
                // Past the cap a new head that is not whole is not waited for,
                // so that idle connections cannot take the library's descriptors
                // (the local server's connections count too).
                if (op == EPOLL_CTL_ADD) {
                    if (core->pending.size() < core->pending_cap) p.hold = descriptor_budget::Hold::take();
                    over_cap = !p.hold;
                }
                if (over_cap) {
                    ::close(fd);
                    log_refusal = !std::exchange(core->refusing, true);
                } else {
                    if (op == EPOLL_CTL_ADD) core->refusing = false;
                    first = core->pending.empty();
                    auto it = core->pending.emplace(fd, std::move(p)).first;
                    parked = arm(*core, op, fd);
                    if (!parked) {
                        p = std::move(it->second);
                        core->pending.erase(it);
                    }
                }
            }
            if (over_cap) {
                if (log_refusal)
                    log::warn(kServerTarget, "file-server: Too many open connections (" +
                                                 std::to_string(core->pending_cap) +
                                                 "): connections without a whole request head are closed at once");
                return;
            }
            // The sweep may be asleep without a time limit.
            if (parked && first) poke_housekeeping(*core);
            // The epoll set refused it: this worker waits for the rest.
            if (!parked) serve_guarded(core, fd, std::nullopt, p.deadline, std::move(p.reader));
            return;
        }
        if (n < 0) {
            ::close(fd);
            return;
        }
        const auto state =
            n == 0 ? p.reader.end_of_stream(limit) : p.reader.add(chunk, static_cast<std::size_t>(n), limit);
        if (state == HeadReader::State::More) continue;
        if (state == HeadReader::State::TooLong) {
            log::debug(kServerTarget, "file-server: refused a request whose head was too long");
            refuse_long_head(fd);
            return;
        }
        serve_guarded(core, fd, std::move(p.reader.buf), p.deadline);
        return;
    }
}

// One accept per wake-up: while this worker answers, the next connection
// wakes another one.
void accept_one(const std::shared_ptr<ServerCore>& core) {
    using Clock = std::chrono::steady_clock;
    // The connection that failed stays queued and keeps the listener
    // readable: the workers it wakes wait out the back-off instead of retrying.
    const Clock::time_point after{Clock::duration(core->accept_after.load(std::memory_order_relaxed))};
    if (Clock::now() < after) {
        std::this_thread::sleep_until(after);
        return;
    }
    const int conn = ::accept4(core->listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int e = errno;
    if (conn < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED && !core->stopping) {
        core->accept_after.store((Clock::now() + kAcceptBackoff).time_since_epoch().count(), std::memory_order_relaxed);
        if (!core->accept_failing.exchange(true)) {
            log::error(kServerTarget, std::string(descriptor_budget::out_of_descriptors(e) ? "Out of file descriptors: " : "") +
                                          "accept error; retrying",
                       {{"error", socket_error(e).log_debug()}});
        }
        return;
    }
    if (conn < 0) return;
    if (core->accept_failing.load(std::memory_order_relaxed) && core->accept_failing.exchange(false))
        log::info(kServerTarget, "file-server: accepting connections again");
    if (core->stopping || peer_user::from_another_user(conn, kServerTarget)) {
        ::close(conn);
        return;
    }
    // The head has mostly arrived with the connection: read it before
    // watching the socket.
    read_on(core, conn, Pending{std::chrono::steady_clock::now() + core->env.settings.head_deadline, {}},
            EPOLL_CTL_ADD);
}

// A connection whose head waited in the epoll set has news.
void resume(const std::shared_ptr<ServerCore>& core, int fd) {
    Pending p;
    {
        std::lock_guard l(core->pending_mu);
        auto it = core->pending.find(fd);
        // Gone: closed by the deadline sweep (an event taken just before).
        if (it == core->pending.end()) return;
        p = std::move(it->second);
        core->pending.erase(it);
    }
    read_on(core, fd, std::move(p), EPOLL_CTL_MOD);
}

// The worker's own epoll set: the listener, the slow heads' set, the stop signal.
int worker_set(const ServerCore& core) {
    const int own = ::epoll_create1(EPOLL_CLOEXEC);
    if (own < 0) return -1;
    auto add = [&](int fd, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        return ::epoll_ctl(own, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    if (!add(core.listener, EPOLLIN | EPOLLEXCLUSIVE) || !add(core.slow_heads, EPOLLIN) || !add(core.wake, EPOLLIN)) {
        ::close(own);
        return -1;
    }
    return own;
}

void worker_loop(const std::shared_ptr<ServerCore>& core) {
    const int keep_alive_ms = static_cast<int>(std::chrono::milliseconds(kWorkerKeepAlive).count());
    hold_sigpipe_for_good();
    const int own = worker_set(*core);
    if (own < 0) log::error(kServerTarget, "accept error", {{"error", socket_error(errno).log_debug()}});
    while (own >= 0 && !core->stopping) {
        epoll_event ev{};
        core->idle.fetch_add(1, std::memory_order_relaxed);
        const int n = ::epoll_wait(own, &ev, 1, keep_alive_ms);
        core->idle.fetch_sub(1, std::memory_order_relaxed);
        if (core->stopping) break;
        if (n == 0) {
            // Idle for the keep-alive: above the minimum, this worker ends.
            std::lock_guard l(core->mu);
            if (core->workers > kMinWorkers) {
                --core->workers;
                ::close(own);
                return;
            }
            continue;
        }
        if (n < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (ev.data.fd == core->wake) break;
        if (ev.data.fd == core->listener) {
            accept_one(core);
        } else if (::epoll_wait(core->slow_heads, &ev, 1, 0) == 1) {
            // Every idle worker hears of a slow head's news; one takes it.
            resume(core, ev.data.fd);
        }
    }
    if (own >= 0) ::close(own);
    std::lock_guard l(core->mu);
    --core->workers;
}

// The thread "file-server": closes what waited too long (heads past their
// deadline, open files and thumbnail bodies unused for a moment), and on
// the stop closes the heads still coming in and ends.
void housekeeping(std::shared_ptr<ServerCore> core) {
    using Clock = std::chrono::steady_clock;
    // The count of ended answers at the first look of a stall check, and when.
    std::optional<std::pair<std::uint64_t, Clock::time_point>> seen;
    std::unique_lock l(core->mu);
    while (!core->stopping) {
        core->poked = false;
        const bool at_most = core->workers >= kMaxWorkers;
        l.unlock();
        const auto now = Clock::now();
        std::optional<Clock::time_point> wake = core->env.open_files.sweep(now);
        if (core->stall_check) {
            // Busy workers that finish answers only take turns: no more threads then.
            const std::uint64_t answered = core->answered.load();
            if (core->idle.load() > 0 || at_most) {
                core->stall_check = false;
                seen.reset();
            } else if (!seen || seen->first != answered) {
                seen.emplace(answered, now);
            } else if (now - seen->second >= kStalled) {
                add_worker(core);
                seen.emplace(answered, now);
            }
            if (seen) wake = wake ? std::min(*wake, seen->second + kStalled) : seen->second + kStalled;
        } else {
            seen.reset();
        }
        if (auto next = core->env.thumb_bodies.sweep(now); next && (!wake || *next < *wake)) wake = next;
        {
            std::lock_guard pl(core->pending_mu);
            for (auto it = core->pending.begin(); it != core->pending.end();) {
                if (it->second.deadline > now) {
                    if (!wake || it->second.deadline < *wake) wake = it->second.deadline;
                    ++it;
                    continue;
                }
                log::debug(kServerTarget, "file-server: dropped a connection that sent no whole request head in time");
                ::close(it->first);
                it = core->pending.erase(it);
            }
        }
        l.lock();
        auto woken = [&] { return core->stopping || core->poked; };
        if (wake) {
            core->house_cv.wait_until(l, *wake + std::chrono::milliseconds(1), woken);
        } else {
            core->house_cv.wait(l, woken);
        }
    }
    l.unlock();
    std::lock_guard pl(core->pending_mu);
    for (const auto& [fd, _] : core->pending) ::close(fd);
    core->pending.clear();
}

class RunningServer final : public FileServer {
public:
    RunningServer(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)), address_(port) {}

    std::uint16_t port() const override { return port_; }

    void stop() override {
        {
            std::shared_lock read(mu_);
            if (address_) talk_stop(*address_);
        }
        std::unique_lock write(mu_);
        address_.reset();
    }

private:
    void talk_stop(std::uint16_t port) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return;
        }
        set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(5));
        Connection c(fd);
        if (auto sent = c.write_text("STOP " + token_ + "\r\n\r\n"); !sent) {
            log::error(kServerTarget, "stop file-server timeout", {{"error", sent.error().log_debug()}});
            return;
        }
        char answer[4];
        std::size_t got = 0;
        while (got < sizeof answer) {
            const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const Error e = n == 0 ? Error::from_io("failed to fill whole buffer", "UnexpectedEof")
                                       : socket_error(errno == EAGAIN ? ETIMEDOUT : errno);
                log::error(kServerTarget, "stop file-server timeout", {{"error", e.log_debug()}});
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        log::info(kServerTarget, "file-server stopped: " + std::string(answer, sizeof answer));
    }

    std::uint16_t port_;
    std::string token_;
    mutable std::shared_mutex mu_;
    std::optional<std::uint16_t> address_;  // cleared by the stop
};

}  // namespace

Result<std::shared_ptr<FileServer>, Error> spawn(const Context& ctx, ServerSettings settings) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(socket_error(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const int e = errno;
        ::close(fd);
        return err(socket_error(e));
    }
    const std::uint16_t port = ntohs(a.sin_port);
    // Every accepted connection inherits these, which saves three calls per
    // request: the read and write time-outs, and the cork (every answer ends
    // with the close, which sends what is held, so the head and the body go
    // out in full segments).
    set_timeout(fd, SO_RCVTIMEO, settings.read_timeout);
    set_timeout(fd, SO_SNDTIMEO, settings.write_timeout);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    // A connection is accepted once its first bytes are in, so that its head
    // is read at the accept instead of after another wake-up; one that stays
    // silent is accepted a second later all the same and meets the head's
    // deadline as before.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);

    auto core = std::make_shared<ServerCore>(ctx);
    core->stop_token = settings.stop_token.empty() ? random_hex(kStopTokenLength) : settings.stop_token;
    settings.stop_token.clear();
    core->listener = fd;
    core->pending_cap = descriptor_budget::connection_cap(kMaxPending);
    core->env.port = port;
    settings.allowed_origins = loopback_peer::normalise_origins(std::move(settings.allowed_origins));
    core->env.waiters = std::make_shared<MasterWaiters>(settings.max_waiting_masters);
    const std::optional<std::size_t> settings_eager = settings.eager_workers;
    core->env.settings = std::move(settings);
    core->slow_heads = ::epoll_create1(EPOLL_CLOEXEC);
    core->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Workers that race for one connection must not block in accept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (core->slow_heads < 0 || core->wake < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return err(socket_error(errno));  // the core closes what was opened
    if (settings_eager) {
        core->eager_workers = *settings_eager;
    } else {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
            core->eager_workers = static_cast<std::size_t>(CPU_COUNT(&cpus));
    }
    core->eager_workers = std::clamp(core->eager_workers, kMinWorkers, kMaxWorkers);
    ServerCore* raw = core.get();
    core->env.open_files.on_first_kept([raw] { poke_housekeeping(*raw); });
    core->env.thumb_bodies.on_first_kept([raw] { poke_housekeeping(*raw); });
    auto server = std::make_shared<RunningServer>(port, core->stop_token);
    try {
        thread::spawn("file-server", [core] { housekeeping(core); }).detach();
    } catch (const std::exception& e) {
        return err(Error::with_text(ErrorKind::System, std::string("the file server could not start: ") + e.what()));
    }
    for (std::size_t i = 0; i < kMinWorkers; ++i) add_worker(core);
    bool none = false;
    {
        std::lock_guard l(core->mu);
        none = core->workers == 0;
    }
    if (none) {
        stop_listener(*core);
        return err(Error::with_text(ErrorKind::System, "the file server could not start a worker"));
    }
    return std::shared_ptr<FileServer>(std::move(server));
}

void install(library::Providers& providers, ServerSettings settings) {
    providers.spawn_file_server = [settings = std::move(settings)](const Context& ctx) -> std::shared_ptr<FileServer> {
        auto s = spawn(ctx, settings);
        if (!s) {
            log::error(kServerTarget, "Failed to start the file server", {{"error", s.error().log_debug()}});
            return nullptr;
        }
        return std::move(*s);
    };
}

}  // namespace vellora::core::file_server
