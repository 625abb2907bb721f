#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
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

// What the accept thread and every connection job of one server share.
struct ServerCore {
    explicit ServerCore(const Context& c) : ctx(c) {}
    Context ctx;
    std::string stop_token;
    int listener = -1;
    std::mutex listener_mu;  // the listener is shut down and closed under it
    bool stopping = false;
    RouteEnv env;
};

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

// Reads one request head on a worker; only used when the accept thread
// cannot wait for heads itself.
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
    std::lock_guard l(core.listener_mu);
    if (core.stopping) return;
    core.stopping = true;
    // Wakes the accept thread; new connections are refused from here on.
    (void)::shutdown(core.listener, SHUT_RDWR);
}

// `head` is none when the accept thread left the head to the worker.
// `started` holds what the accept thread read of a head it left to the worker.
void handle_connection(const std::shared_ptr<ServerCore>& core, std::unique_ptr<Connection> conn,
                       std::optional<std::string> head, std::chrono::steady_clock::time_point deadline,
                       HeadReader started) {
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
        (void)conn->write_text("OK\r\n\r\n");
        return;
    }
    Context ctx = core->ctx;
    auto r = route_request(core->env, ctx, *head, std::move(conn));
    if (!r) log::error(kServerTarget, "error handling request", {{"error", r.error().log_debug()}});
}

void hand_over(const std::shared_ptr<ServerCore>& core, task::DynamicThreadPool& pool, int fd,
               std::optional<std::string> head, std::chrono::steady_clock::time_point deadline,
               HeadReader started = {}) {
    auto conn = std::make_shared<std::unique_ptr<Connection>>(std::make_unique<Connection>(fd));
    try {
        pool.execute([core, conn, head = std::move(head), deadline, started = std::move(started)]() mutable {
            try {
                handle_connection(core, std::move(*conn), std::move(head), deadline, std::move(started));
            } catch (const std::exception& e) {
                log::error(kServerTarget, "error handling request", {{"error", e.what()}});
            }
        });
    } catch (const std::exception& e) {
        log::error(kServerTarget, "accept error", {{"error", e.what()}});
    }
}

// A connection whose head is still coming in.
struct Pending {
    std::chrono::steady_clock::time_point deadline;
    HeadReader reader;
    bool watched = false;  // registered with the epoll set
};

// Accepts, and reads each request head here, without blocking, so that no
// worker waits for a client to speak however slowly heads trickle in: a
// connection reaches the pool with its whole head. The head's deadline
// counts from the accept; a connection without a whole head by then is
// closed here without an answer, one whose head grows past the limit gets
// the 431 page.
void accept_loop(std::shared_ptr<ServerCore> core, task::DynamicThreadPool pool) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.fd = core->listener;
    const int flags = ::fcntl(core->listener, F_GETFL);
    const bool gated = ep >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, core->listener, &lev) == 0 && flags >= 0 &&
                       ::fcntl(core->listener, F_SETFL, flags | O_NONBLOCK) == 0;
    std::map<int, Pending> waiting;
    const std::size_t limit = core->env.settings.head_limit;
    auto finish = [&] {
        for (const auto& [fd, _] : waiting) ::close(fd);
        if (ep >= 0) ::close(ep);
        ::close(core->listener);
        core->listener = -1;
    };
    // A watched socket is left in the epoll set: its one-shot event has fired
    // or it is about to be closed, and the close takes it out of the set.
    auto forget = [&](std::map<int, Pending>::iterator it) { return waiting.erase(it); };
    auto rearm = [&](int fd) {
        epoll_event cev{};
        cev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        cev.data.fd = fd;
        return ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev) == 0;
    };
    // Takes what has arrived; the connection leaves `waiting` once its head
    // is decided. True while it still waits.
    auto read_some = [&](std::map<int, Pending>::iterator it) -> bool {
        const int fd = it->first;
        char chunk[kCopyBuffer];
        while (true) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Armed again for the rest of the head.
                if (it->second.watched && !rearm(fd)) {
                    HeadReader started = std::move(it->second.reader);
                    const auto deadline = it->second.deadline;
                    forget(it);
                    hand_over(core, pool, fd, std::nullopt, deadline, std::move(started));
                    return false;
                }
                return true;
            }
            if (n < 0) {
                forget(it);
                ::close(fd);
                return false;
            }
            auto& reader = it->second.reader;
            const auto state =
                n == 0 ? reader.end_of_stream(limit) : reader.add(chunk, static_cast<std::size_t>(n), limit);
            if (state == HeadReader::State::More) continue;
            const auto deadline = it->second.deadline;
            std::string head = std::move(reader.buf);
            forget(it);
            if (state == HeadReader::State::TooLong) {
                log::debug(kServerTarget, "file-server: refused a request whose head was too long");
                refuse_long_head(fd);
            } else {
                hand_over(core, pool, fd, std::move(head), deadline);
            }
            return false;
        }
    };
    epoll_event events[64];
    while (true) {
        int n = 1;
        events[0].data.fd = core->listener;
        if (gated) {
            int wait_ms = -1;
            // Open files unused for a moment are closed here, between accepts.
            std::optional<std::chrono::steady_clock::time_point> wake =
                core->env.open_files.sweep(std::chrono::steady_clock::now());
            if (!waiting.empty()) {
                auto first = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
                    return a.second.deadline < b.second.deadline;
                });
                if (!wake || first->second.deadline < *wake) wake = first->second.deadline;
            }
            if (wake) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*wake - std::chrono::steady_clock::now());
                wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 1 << 30));
            }
            n = ::epoll_wait(ep, events, 64, wait_ms);
            if (n < 0) n = 0;
        }
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd != core->listener) {
                auto it = waiting.find(fd);
                if (it != waiting.end()) read_some(it);
                continue;
            }
            // A non-blocking listener is drained at each wake-up.
            for (int accepted = 0; accepted < 64; ++accepted) {
                const int conn = ::accept4(core->listener, nullptr, nullptr, SOCK_CLOEXEC);
                {
                    std::lock_guard l(core->listener_mu);
                    if (core->stopping) {
                        if (conn >= 0) ::close(conn);
                        finish();
                        return;
                    }
                }
                if (conn < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    log::error(kServerTarget, "accept error", {{"error", socket_error(errno).log_debug()}});
                    // Out of descriptors and the like: do not spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    break;
                }
                const auto deadline = now + core->env.settings.head_deadline;
                if (!gated) {
                    hand_over(core, pool, conn, std::nullopt, deadline);
                    break;  // a blocking listener: one accept per turn
                }
                // The head has mostly arrived with the connection: read it
                // before watching the socket.
                auto it = waiting.emplace(conn, Pending{deadline, {}}).first;
                if (!read_some(it)) continue;
                epoll_event cev{};
                cev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
                cev.data.fd = conn;
                if (::epoll_ctl(ep, EPOLL_CTL_ADD, conn, &cev) == 0) {
                    it->second.watched = true;
                } else {
                    // The worker reads the rest of the head.
                    HeadReader started = std::move(it->second.reader);
                    waiting.erase(it);
                    hand_over(core, pool, conn, std::nullopt, deadline, std::move(started));
                }
            }
        }
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            log::debug(kServerTarget, "file-server: dropped a connection that sent no whole request head in time");
            const int fd = it->first;
            it = forget(it);
            ::close(fd);
        }
    }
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

    auto core = std::make_shared<ServerCore>(ctx);
    core->stop_token = settings.stop_token.empty() ? random_hex(kStopTokenLength) : settings.stop_token;
    settings.stop_token.clear();
    core->listener = fd;
    core->env.port = port;
    settings.allowed_origins = loopback_peer::normalise_origins(std::move(settings.allowed_origins));
    core->env.waiters = std::make_shared<MasterWaiters>(settings.max_waiting_masters);
    core->env.settings = std::move(settings);
    auto server = std::make_shared<RunningServer>(port, core->stop_token);
    try {
        auto pool = task::dynamic_thread_pool::Builder()
                        .name("file-server-handler")
                        .max_threads(10)
                        .min_threads(2)
                        .keep_alive(std::chrono::seconds(30))
                        .build();
        thread::spawn("file-server", [core, pool = std::move(pool)]() mutable {
            accept_loop(std::move(core), std::move(pool));
        }).detach();
    } catch (const std::exception& e) {
        ::close(fd);
        return err(Error::with_text(ErrorKind::System, std::string("the file server could not start: ") + e.what()));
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
