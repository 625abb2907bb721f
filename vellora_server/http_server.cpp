// The network side of the local server: the runtime's workers, the listener on
// 127.0.0.1, HTTP/1.1 connections, WebSocket sessions, and the start and
// shutdown of the whole. Everything that includes Asio or Beast is here.
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/descriptor_budget.h"
#include "base/log.h"
#include "base/peer_user.h"
#include "base/thread_guard.h"
#include "base/thread_name.h"
#include "base/utf8.h"
#include "libs/settings/settings.h"
#include "vellora_server/context.h"
#include "vellora_server/handlers.h"
#include "vellora_server/port_search.h"
#include "vellora_server/routes.h"
#include "vellora_server/server.h"

namespace vellora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kHttpTarget = "vellora_server::http";
constexpr std::string_view kWsHandlersTarget = "vellora_server::handlers";
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// Body bytes an HTTP connection reads in one turn on its thread.
constexpr std::size_t kBodyPerTurn = 256 * 1024;
// A message up to this size goes out as one frame (longer ones as frames of
// this size, as the stream has always written them).
constexpr std::size_t kOneFrame = 4096;
// Engine messages waiting behind the one the relay hands out: past this
// many, its responses go to the workers' strands again, so that the relay's
// own writes do not hold back the responses behind them.
constexpr std::size_t kBacklog = 16;
// Set by the relay for the messages it hands out; 0 on every other thread.
thread_local std::size_t t_relay_backlog = 0;
// Each connection's strand, by its own type: posts and the stream's own
// operations go to it without a type-erased executor in between.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
}  // namespace

// ---------------------------------------------------------------- runtime

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> workers;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) {
        if (t.joinable()) t.join();
    }
}

std::unique_ptr<Runtime> Runtime::create(std::size_t workers) {
    auto impl = std::make_unique<Impl>();
    auto* io = &impl->io;
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
        impl->workers.push_back(thread::spawn("async-runtime-worker", [io] {
            // A task that throws is logged and the worker goes on with the next.
            while (!io->stopped()) {
                thread::run_guarded([io] { io->run(); });
            }
        }));
    }
    return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

std::unique_ptr<Runtime> create_runtime(std::size_t workers) {
    try {
        return Runtime::create(workers);
    } catch (const std::exception& e) {
        log::error(kHttpTarget, std::string("Failed building the Runtime: ") + e.what());
        log::flush();
        std::exit(1);
    }
}

namespace shutdown {
std::pair<Sender, Receiver> channel() {
    auto [tx, rx] = vellora::Channel<bool>::bounded(1);
    return {Sender(std::move(tx)), Receiver(std::move(rx))};
}
}  // namespace shutdown

std::string StartError::message() const {
    switch (kind) {
        case ServerErrorKind::NoFreePort: return "no free port: " + detail;
        case ServerErrorKind::Bind: return "bind failed: " + detail;
        case ServerErrorKind::Thread: return "thread failed: " + detail;
    }
    return detail;
}

// ---------------------------------------------------------------- connections

namespace {

struct ServerState {
    ServerState(ServerContext c, std::uint16_t port, std::vector<std::string> allowed, ServerLimits l)
        : ctx(std::move(c)), peers(port, std::move(allowed)), limits(l) {}
    ServerContext ctx;
    PeerCheck peers;
    ServerLimits limits;
    std::atomic<std::size_t> open{0};  // connections, HTTP and WebSocket
};

// One open connection counted against the cap; moves with the socket from
// the HTTP session into the WebSocket session.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ServerState> st, descriptor_budget::Hold hold)
        : st_(std::move(st)), hold_(std::move(hold)) {
        st_->open.fetch_add(1);
    }
    ConnectionSlot(ConnectionSlot&& o) noexcept : st_(std::move(o.st_)), hold_(std::move(o.hold_)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (st_) st_->open.fetch_sub(1);
    }

private:
    std::shared_ptr<ServerState> st_;
    descriptor_budget::Hold hold_;
};

HttpHead head_of(const bhttp::request<bhttp::string_body>& req) {
    HttpHead h;
    h.method = std::string(req.method_string());
    h.target = std::string(req.target());
    for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        h.headers.emplace(std::move(name), std::string(f.value()));  // the first value of a name counts
    }
    return h;
}

class WsSession;

// A client's outgoing queue: pushes go to the session's strand; the writer
// drains them in order. What waits for one client is bounded: past the limit
// the client is taken for one that stopped reading and its session ends.
class WsQueue : public ClientQueue {
public:
    WsQueue(std::weak_ptr<WsSession> s, std::size_t limit) : session_(std::move(s)), limit_(limit) {}
    bool push(std::string text) override {
        std::function<void()> none;
        return push_then(std::move(text), none);
    }
    bool push_then(std::string text, std::function<void()>& after) override;
    void close() override;

private:
    std::weak_ptr<WsSession> session_;
    std::size_t limit_;
    std::atomic<bool> closed_{false};
};

// What a client's text must be: the one UTF-8 rule of base/utf8, checked as
// its bytes come. A character cut at the end of one write is held for the
// next, until a finish, as the frames of a message come.
class Utf8Check {
public:
    bool write(const unsigned char* p, std::size_t n) {
        std::string_view s(reinterpret_cast<const char*>(p), n);
        char32_t c;
        // The held character first, a byte at a time: it fails at the byte that breaks it.
        while (held_n_ > 0 && !s.empty()) {
            held_[held_n_++] = s.front();
            s.remove_prefix(1);
            const std::string_view h(held_, held_n_);
            if (utf8::decode_strict(h, c) != 0) held_n_ = 0;
            else if (utf8::malformed_at(h) != held_n_) return false;
        }
        // The last character's lead byte lies at most three bytes back.
        std::size_t lead = s.size();
        for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            if ((static_cast<unsigned char>(s[s.size() - back]) & 0xC0) != 0x80) {
                lead = s.size() - back;
                break;
            }
        }
        const std::string_view tail = s.substr(lead);
        if (!tail.empty() && utf8::decode_strict(tail, c) == 0 && utf8::malformed_at(tail) == tail.size()) {
            std::memcpy(held_, tail.data(), tail.size());
            held_n_ = tail.size();
            s = s.substr(0, lead);
        }
        return utf8::is_valid(s);
    }
    bool finish() {
        const bool whole = held_n_ == 0;
        held_n_ = 0;
        return whole;
    }

private:
    char held_[4];
    std::size_t held_n_ = 0;
};

// A client's payload bytes, `offset` bytes into their frame.
void unmask(unsigned char* d, std::size_t n, const unsigned char key[4], std::uint64_t offset) {
    unsigned char k[8];
    for (int i = 0; i < 8; ++i) k[i] = key[(offset + static_cast<std::uint64_t>(i)) % 4];
    std::uint64_t kw;
    std::memcpy(&kw, k, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, d + i, 8);
        w ^= kw;
        std::memcpy(d + i, &w, 8);
    }
    for (; i < n; ++i) d[i] ^= k[i % 8];
}

// The close codes a peer may send (RFC 6455 7.4).
bool valid_close_code(unsigned v) {
    if (v < 1000 || (v >= 1016 && v <= 2999)) return false;
    return v != 1004 && v != 1005 && v != 1006 && v != 1014 && v != 1015;
}

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    // The socket itself, without the HTTP stream's deadline layer. The stream
    // is kept for the handshake alone: after it the session reads and writes
    // the frames on the socket itself, one layer of operations less per
    // message each way.
    WsSession(Socket socket, std::shared_ptr<ServerState> st, ConnectionSlot slot)
        : ws_(std::move(socket)), idle_timer_(ws_.get_executor()), st_(std::move(st)), slot_(std::move(slot)) {}

    // `early`: what the client sent behind its upgrade request, read with it.
    void start(bhttp::request<bhttp::string_body> req, std::string_view early) {
        ws_.set_option(stream_timeouts_);
        if (!early.empty()) {
            room_for(early.size());
            std::memcpy(in_.get(), early.data(), early.size());
            tail_ = early.size();
        }
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;  // the handshake failed; there is no client yet
            self->on_open();
        });
    }

    // Any thread: reserves room for `n` more queued bytes, or fails when the
    // client already has its limit waiting.
    bool reserve(std::size_t n, std::size_t limit) {
        const std::size_t before = queued_.fetch_add(n);
        if (before + n <= limit) return true;
        queued_.fetch_sub(n);
        return false;
    }

    // Any thread: hands a write to the strand, counted until it is done, so
    // that no write from another thread comes between.
    template <class Fn>
    void post_write(Fn fn) {
        {
            std::lock_guard l(wire_mu_);
            ++strand_writes_;
        }
        asio::post(executor(), std::move(fn));
    }

    // Any thread, the text reserved: writes it as one frame straight to the
    // socket when the session does nothing else meanwhile (its reading waits
    // for this response, so it writes no pong or close either, and no write
    // is queued or under way on the strand) and the socket has room for it.
    // False when it was not written. What the socket does not take at once
    // anyway is finished on the strand, before the reading goes on.
    bool write_now(const std::string& text) {
        if (text.size() > kOneFrame || t_relay_backlog > kBacklog) return false;
        std::unique_lock l(wire_mu_);
        if (!reading_held_ || strand_writes_ != 0 || aborted_) return false;
        // Room by a wide margin (the buffer counts its own overhead too): a
        // client that does not read gets its answers queued, as ever.
        int unsent = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 ||
            2 * (static_cast<std::size_t>(unsent) + text.size()) + 4096 > send_buffer_)
            return false;
        unsigned char head[4];
        const std::size_t head_size = frame_head(head, text.size(), true, true);
        iovec iov[2] = {{head, head_size}, {const_cast<char*>(text.data()), text.size()}};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        const std::size_t total = head_size + text.size();
        ssize_t k;
        do {
            k = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (k < 0 && errno == EINTR);
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The connection is gone: the reading finds out and ends the session.
            log::error(kWsHandlersTarget,
                       "websocket send error: " + beast::error_code(errno, boost::system::system_category()).message());
            queued_.fetch_sub(text.size());
            return true;
        }
        const std::size_t sent = k < 0 ? 0 : static_cast<std::size_t>(k);
        if (sent == total) {
            queued_.fetch_sub(text.size());
            return true;
        }
        // The rest goes first on the strand, before any later write.
        std::string rest(reinterpret_cast<const char*>(head), head_size);
        rest += text;
        rest.erase(0, sent);
        queued_.fetch_add(rest.size());
        queued_.fetch_sub(text.size());
        ++strand_writes_;
        // Posted under the lock: a write another thread hands over next is
        // queued behind the rest of this frame, never inside it.
        asio::post(executor(), [self = shared_from_this(), rest = std::move(rest)]() mutable {
            self->enqueue(std::move(rest), true);
        });
        return true;
    }

    // On the strand.
    void enqueue(std::string text, bool raw = false) {
        if (queue_closed_ || aborted_) {
            queued_.fetch_sub(text.size());
            write_done();
            return;
        }
        out_.push_back(Out{std::move(text), raw ? Out::Raw : Out::Text});
        if (!writing_) write_next();
    }
    void close_queue() { queue_closed_ = true; }

    // On the strand: ends the connection of a client that stopped reading.
    void abort_slow() {
        std::lock_guard l(wire_mu_);
        if (aborted_) return;
        aborted_ = true;
        log::warn(kWsHandlersTarget, "websocket client " + std::to_string(id_) +
                                       " does not read what is sent to it: closing the connection");
        beast::error_code ignored;
        sock().close(ignored);
    }

    Strand executor() { return ws_.get_executor(); }

private:
    struct Out {
        enum Kind { Text, Raw, Pong, Close };
        std::string bytes;
        Kind kind = Text;  // Raw: the rest of a frame begun from another thread, written as it is
    };

    static constexpr unsigned char kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
    // What one read may take at the most.
    static constexpr std::size_t kReadSize = 32 * 1024;

    // A server's frame head (never masked); returns its size.
    static std::size_t frame_head(unsigned char* h, std::size_t n, bool first, bool fin) {
        h[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | (first ? kText : kCont));
        if (n < 126) {
            h[1] = static_cast<unsigned char>(n);
            return 2;
        }
        h[1] = 126;
        h[2] = static_cast<unsigned char>(n >> 8);
        h[3] = static_cast<unsigned char>(n & 0xff);
        return 4;
    }

    Socket& sock() { return ws_.next_layer(); }

    void on_open() {
        fd_ = sock().native_handle();
        beast::error_code ignored;
        sock().non_blocking(true, ignored);
        // The buffer only grows from here.
        int size = 0;
        socklen_t len = sizeof size;
        if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size > 0)
            send_buffer_ = static_cast<std::size_t>(size);
        id_ = next_client_id();
        st_->ctx.add_client(id_, std::make_shared<WsQueue>(weak_from_this(), st_->limits.ws_queue_limit));
        read_next();
        if (!finished_) arm_idle(std::chrono::steady_clock::now() + st_->limits.ws_idle_timeout);
    }

    // The idle time-out: one timer for the session's life, looked at when it
    // expires, instead of a timer re-armed for every message read. Idle is a
    // read under way with no byte of a message come for the whole limit; a
    // client waiting for its answer is not idle.
    void arm_idle(std::chrono::steady_clock::time_point at) {
        idle_timer_.expires_at(at);
        idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->on_idle_timer();
        });
    }

    void on_idle_timer() {
        if (finished_ || aborted_) return;
        if (!catch_up()) return;
        const auto now = std::chrono::steady_clock::now();
        const auto limit = st_->limits.ws_idle_timeout;
        if (!read_pending_) return arm_idle(now + limit);
        if (msg_bytes_ != read_seen_) {  // part of a message came meanwhile
            read_seen_ = msg_bytes_;
            read_started_ = now;
        }
        if (now - read_started_ < limit) return arm_idle(read_started_ + limit);
        std::lock_guard l(wire_mu_);
        timed_out_ = true;
        beast::error_code ignored;
        sock().close(ignored);
    }

    // ---- reading

    // Room for `n` more bytes behind the buffer's unread ones.
    void room_for(std::size_t n) {
        if (head_ == tail_) {
            head_ = tail_ = 0;
        } else if (head_ > 0) {
            std::memmove(in_.get(), in_.get() + head_, tail_ - head_);
            tail_ -= head_;
            head_ = 0;
        }
        if (in_ && in_size_ - tail_ >= n) return;
        const std::size_t size = std::max(kReadSize, tail_ + n);
        auto bigger = std::make_unique_for_overwrite<char[]>(size);
        if (tail_ > 0) std::memcpy(bigger.get(), in_.get(), tail_);
        in_ = std::move(bigger);
        in_size_ = size;
    }

    // A read begins: false when the session is over instead.
    bool begin_read() {
        if (aborted_) {
            finish();
            return false;
        }
        {
            std::lock_guard l(wire_mu_);
            reading_held_ = false;
        }
        read_pending_ = true;
        read_started_ = std::chrono::steady_clock::now();
        read_seen_ = 0;
        msg_bytes_ = 0;
        return true;
    }

    void read_next() {
        if (!begin_read()) return;
        bool was_parked = false;
        beast::error_code parked;
        {
            std::lock_guard l(wire_mu_);
            if (armed_) return;  // the read under way goes on with what comes
            was_parked = std::exchange(parked_, false);
            parked = parked_ec_;
        }
        if (was_parked) return take_bytes(parked);
        pump();
    }

    // On the strand: a read the relay let go on (below) begins here.
    bool catch_up() {
        std::chrono::steady_clock::time_point at;
        {
            std::lock_guard l(wire_mu_);
            if (!resumed_) return true;
            resumed_ = false;
            at = resumed_at_;
        }
        if (!begin_read()) return false;
        read_started_ = at;
        return true;
    }

    // Another thread answered the request: while the socket's read waits
    // already, it goes on by itself when the client's next bytes come, with
    // no hand-off to the strand.
    void resume_from(const std::shared_ptr<WsSession>& self) {
        {
            std::lock_guard l(wire_mu_);
            if (armed_) {
                reading_held_ = false;
                resumed_ = true;
                resumed_at_ = std::chrono::steady_clock::now();
                return;
            }
        }
        asio::post(executor(), [self] { self->read_next(); });
    }

    enum class Step {
        Again,  // a frame was taken; the next may follow
        More,   // the buffer holds too little
        Next,   // a message was handled and the reading goes on at once
        Stop,   // the reading waits: for an answer, a pong's write or the close
    };

    // On the strand, a read under way: takes what the buffer holds frame by
    // frame, and reads from the socket only when it needs more.
    void pump() {
        for (;;) {
            switch (step()) {
                case Step::Again: continue;
                case Step::More: return read_more();
                case Step::Next:
                    if (!begin_read()) return;
                    continue;
                case Step::Stop: return;
            }
        }
    }

    // The socket's read. While a request waits for its answer, what comes
    // meanwhile is kept, not looked at, until the reading goes on.
    void read_more() {
        {
            std::lock_guard l(wire_mu_);
            if (armed_) return;
            armed_ = true;
        }
        room_for(kReadSize / 2);
        sock().async_read_some(asio::buffer(in_.get() + tail_, in_size_ - tail_),
                               [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                   self->on_bytes(ec, n);
                               });
    }

    void on_bytes(beast::error_code ec, std::size_t n) {
        {
            std::lock_guard l(wire_mu_);
            armed_ = false;
            tail_ += n;
            if (reading_held_) {
                parked_ = true;
                parked_ec_ = ec;
                return;
            }
        }
        if (!catch_up()) return;
        take_bytes(ec);
    }

    void take_bytes(beast::error_code ec) {
        // After a failed write the stream's reading ends as well.
        if (wire_down_) ec = asio::error::operation_aborted;
        if (ec) return read_failed(ec);
        pump();
    }

    Step step() {
        if (!in_payload_) {
            const std::size_t avail = tail_ - head_;
            if (avail < 2) return Step::More;
            const auto* p = reinterpret_cast<const unsigned char*>(in_.get() + head_);
            std::uint64_t len = p[1] & 0x7f;
            const bool masked = (p[1] & 0x80) != 0;
            std::size_t need = len == 126 ? 2 : len == 127 ? 8 : 0;
            if (masked) need += 4;
            if (avail - 2 < need) return Step::More;
            const unsigned char op = p[0] & 0x0f;
            const bool fin = (p[0] & 0x80) != 0;
            const bool rsv = (p[0] & 0x70) != 0;
            const bool control = op >= kClose;
            // Refused in the order the stream has always refused them.
            if (op == kText || op == kBinary) {
                if (rd_cont_) return fail(websocket::error::bad_data_frame);
                if (rsv) return fail(websocket::error::bad_reserved_bits);
            } else if (op == kCont) {
                if (!rd_cont_) return fail(websocket::error::bad_continuation);
                if (rsv) return fail(websocket::error::bad_reserved_bits);
            } else {
                if (op < kClose || op > kPong) return fail(websocket::error::bad_opcode);
                if (!fin) return fail(websocket::error::bad_control_fragment);
                if (len > 125) return fail(websocket::error::bad_control_size);
                if (rsv) return fail(websocket::error::bad_reserved_bits);
            }
            if (!masked) return fail(websocket::error::bad_unmasked_frame);
            if (control && avail - 2 < need + len) return Step::More;  // control frames are taken whole
            std::size_t at = 2;
            if (len == 126) {
                len = (std::uint64_t{p[2]} << 8) | p[3];
                at = 4;
                if (len < 126) return fail(websocket::error::bad_size);
            } else if (len == 127) {
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
                at = 10;
                if (len < 65536) return fail(websocket::error::bad_size);
            }
            std::memcpy(key_, p + at, 4);
            at += 4;
            if (!control) {
                if (op != kCont) {
                    rd_size_ = 0;
                    rd_op_ = op;
                } else if (rd_size_ > std::numeric_limits<std::uint64_t>::max() - len) {
                    return fail(websocket::error::message_too_big);
                }
                // A longer message is refused from its frame head, before its
                // bytes are read.
                const std::uint64_t max = st_->limits.ws_message_limit;
                if (max != 0 && (len > max || rd_size_ > max - len)) return fail(websocket::error::message_too_big);
                rd_cont_ = !fin;
            }
            head_ += at;
            if (control) return control_frame(op, static_cast<std::size_t>(len));
            fin_ = fin;
            frame_len_ = len;
            frame_done_ = 0;
            if (len == 0) {
                if (!fin) return Step::Again;  // an empty frame within a message
                return message_end();
            }
            in_payload_ = true;
            // One frame, whole in the buffer: handed on where it lies.
            if (fin && op != kCont && tail_ - head_ >= len) {
                auto* d = reinterpret_cast<unsigned char*>(in_.get() + head_);
                const auto n = static_cast<std::size_t>(len);
                unmask(d, n, key_, 0);
                in_payload_ = false;
                msg_bytes_ += n;
                rd_size_ += n;
                if (rd_op_ != kText) {
                    head_ += n;
                    return message_end();
                }
                if (!utf8_.write(d, n) || !utf8_.finish()) return fail(websocket::error::bad_frame_payload);
                return deliver(std::string_view(in_.get() + head_, n), n);
            }
        }
        return payload();
    }

    // The payload of a data frame as its bytes come, gathered into the message.
    Step payload() {
        const std::uint64_t left = frame_len_ - frame_done_;
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(tail_ - head_, left));
        if (k == 0) return Step::More;
        auto* d = reinterpret_cast<unsigned char*>(in_.get() + head_);
        unmask(d, k, key_, frame_done_);
        frame_done_ += k;
        msg_bytes_ += k;
        head_ += k;
        if (rd_op_ == kText) {
            if (!utf8_.write(d, k) || (k == left && fin_ && !utf8_.finish()))
                return fail(websocket::error::bad_frame_payload);
            msg_.append(reinterpret_cast<const char*>(d), k);
        }
        if (frame_done_ < frame_len_) return Step::More;
        in_payload_ = false;
        rd_size_ += frame_len_;
        if (!fin_) return Step::Again;
        return message_end();
    }

    // The last frame of a message is in; an empty last frame ends it without
    // a look at the text's end (as the stream has always done).
    Step message_end() {
        if (rd_op_ != kText) {  // binary messages are ignored
            msg_.clear();
            return Step::Next;
        }
        return deliver(msg_, 0);
    }

    // `in_place`: the message's bytes where they lie in the buffer, 0 when it
    // was gathered.
    Step deliver(std::string_view text, std::size_t in_place) {
        read_pending_ = false;
        auto self = shared_from_this();
        // A request holds the connection's reading until it is answered. Done
        // within this call, the reading goes on at once; done later on the
        // strand (in the hand-off that queues the response), it goes on
        // there; from another thread, it goes on by itself or is posted.
        {
            std::lock_guard l(wire_mu_);
            reading_held_ = true;
        }
        handling_ = true;
        st_->ctx.handle_text(id_, text, [self] {
            if (self->executor().running_in_this_thread()) {
                if (self->handling_) {
                    self->resume_ = true;
                } else {
                    self->read_next();
                }
                return;
            }
            self->resume_from(self);
        });
        handling_ = false;
        // The text is not touched again before the context returns.
        head_ += in_place;
        msg_.clear();
        // A large message does not keep its buffer for the connection's life.
        if (msg_.capacity() > kKeptReadBuffer) std::string().swap(msg_);
        if (std::exchange(resume_, false)) return Step::Next;
        // The answer is awaited with the socket's read under way, unless what
        // the buffer holds already is to be looked at first.
        if (head_ == tail_) read_more();
        return Step::Stop;
    }

    Step control_frame(unsigned char op, std::size_t len) {
        auto* d = reinterpret_cast<unsigned char*>(in_.get() + head_);
        unmask(d, len, key_, 0);
        std::string payload(reinterpret_cast<const char*>(d), len);
        head_ += len;
        if (op == kPong) return Step::Again;
        if (op == kPing) {
            // The same payload back; the reading goes on once it is written.
            std::string pong{'\x8a', static_cast<char>(len)};
            pong += payload;
            queue_control(Out{std::move(pong), Out::Pong});
            return Step::Stop;
        }
        // Close: its code back, then the connection ends.
        unsigned code = 0;
        if (len == 1) return fail(websocket::error::bad_close_size);
        if (len >= 2) {
            code = (unsigned{d[0]} << 8) | d[1];
            if (!valid_close_code(code)) return fail(websocket::error::bad_close_code);
            const std::string_view reason(reinterpret_cast<const char*>(d) + 2, len - 2);
            if (!utf8::is_valid(reason)) return fail(websocket::error::bad_close_payload);
        }
        return close_with(code == 0 ? 1000 : code, websocket::error::closed);
    }

    // The connection fails: a close frame with the code the fault calls for.
    Step fail(websocket::error e) {
        const beast::error_code ec = e;
        const unsigned code = e == websocket::error::message_too_big     ? 1009
                              : e == websocket::error::bad_frame_payload ? 1007
                                                                         : 1002;
        return close_with(code, ec);
    }

    Step close_with(unsigned code, beast::error_code result) {
        close_result_ = result;
        queue_control(Out{std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xff)},
                          Out::Close});
        return Step::Stop;
    }

    // A pong or the close goes out behind the write under way, before what
    // is queued behind it.
    void queue_control(Out o) {
        {
            std::lock_guard l(wire_mu_);
            ++strand_writes_;
        }
        if (writing_) {
            out_.insert(out_.begin() + 1, std::move(o));
            return;
        }
        out_.push_front(std::move(o));
        write_next();
    }

    // After the close frame: the sending side is shut, and the socket closed
    // once the client's end (or any byte) comes.
    void teardown() {
        beast::error_code ec;
        sock().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return torn_down(ec);
        teardown_read();
    }

    void teardown_read() {
        char b[2048];
        beast::error_code ec;
        sock().read_some(asio::buffer(b), ec);
        if (ec == asio::error::would_block) {
            sock().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](beast::error_code) { self->teardown_read(); });
            return;
        }
        if (ec && ec != asio::error::eof) return torn_down(ec);
        ec.clear();
        sock().close(ec);
        torn_down(ec);
    }

    void torn_down(beast::error_code ec) {
        if (!ec) ec = close_result_;
        out_.pop_front();  // the close frame
        write_done();
        wire_down_ = true;
        read_failed(ec);
        write_next();
    }

    void read_failed(beast::error_code ec) {
        read_pending_ = false;
        wire_down_ = true;
        if (timed_out_) ec = beast::error::timeout;  // the session's idle time-out closed the socket
        if (!aborted_ && ec != websocket::error::closed && ec != asio::error::eof &&
            ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
            log::error(kWsHandlersTarget, "websocket error(client_id=" + std::to_string(id_) + "): " + ec.message());
        }
        finish();
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        idle_timer_.cancel();  // its wait holds the session
        st_->ctx.remove_client(id_);
    }

    // ---- writing

    // On the strand: one write handed to it is finished.
    void write_done() {
        std::lock_guard l(wire_mu_);
        --strand_writes_;
    }

    // The wire form of the next write: a text as frames of kOneFrame bytes,
    // as the stream has always framed them.
    std::size_t frame_next() {
        const Out& o = out_.front();
        bufs_.clear();
        if (o.kind != Out::Text) {
            bufs_.emplace_back(o.bytes.data(), o.bytes.size());
            return o.bytes.size();
        }
        const std::size_t n = o.bytes.size();
        const std::size_t frames = n == 0 ? 1 : (n + kOneFrame - 1) / kOneFrame;
        heads_.resize(frames * 4);
        std::size_t total = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t off = i * kOneFrame;
            const std::size_t len = std::min(kOneFrame, n - off);
            auto* h = reinterpret_cast<unsigned char*>(heads_.data() + i * 4);
            const std::size_t hs = frame_head(h, len, i == 0, i + 1 == frames);
            bufs_.emplace_back(h, hs);
            if (len > 0) bufs_.emplace_back(o.bytes.data() + off, len);
            total += hs + len;
        }
        return total;
    }

    // Writes what is queued, each at once while the socket takes it, the
    // rest of one that it does not take by an asynchronous write.
    void write_next() {
        writing_ = true;
        while (!out_.empty()) {
            beast::error_code ec;
            // A stream that failed or closed writes no more.
            if (wire_down_ && out_.front().kind == Out::Text) {
                ec = asio::error::operation_aborted;
            } else {
                const std::size_t total = frame_next();
                std::size_t n = sock().send(bufs_, 0, ec);
                if (ec == asio::error::would_block) {
                    ec.clear();
                    n = 0;
                }
                if (!ec && n < total) {
                    std::size_t i = 0;
                    while (n >= bufs_[i].size()) n -= bufs_[i++].size();
                    bufs_[i] += n;
                    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<std::ptrdiff_t>(i));
                    asio::async_write(sock(), bufs_, [self = shared_from_this()](beast::error_code e, std::size_t) {
                        if (self->written(e)) self->write_next();
                    });
                    return;
                }
            }
            if (!written(ec)) return;
        }
        writing_ = false;
    }

    // The front write is done; false while the close's teardown goes on.
    bool written(beast::error_code ec) {
        Out& o = out_.front();
        if (o.kind == Out::Close && !ec) {
            asio::post(executor(), [self = shared_from_this()] { self->teardown(); });
            return false;
        }
        const auto kind = o.kind;
        if (kind == Out::Text || kind == Out::Raw) {
            if (ec && !aborted_) log::error(kWsHandlersTarget, "websocket send error: " + ec.message());
            if (ec && kind == Out::Text) wire_down_ = true;
            queued_.fetch_sub(o.bytes.size());
        }
        out_.pop_front();
        write_done();
        if (kind == Out::Pong || kind == Out::Close) {
            if (ec) {
                read_failed(ec);
            } else {
                asio::post(executor(), [self = shared_from_this()] { self->pump(); });
            }
        }
        if (aborted_) {
            // The connection is gone: what is left is dropped, not written and logged one by one.
            bool reading_waits = false;
            for (const auto& t : out_) {
                if (t.kind == Out::Text || t.kind == Out::Raw) queued_.fetch_sub(t.bytes.size());
                else reading_waits = true;
                write_done();
            }
            out_.clear();
            if (reading_waits) read_failed(asio::error::operation_aborted);
        }
        return true;
    }

    websocket::stream<Socket> ws_;
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>
        idle_timer_;
    std::shared_ptr<ServerState> st_;
    ConnectionSlot slot_;
    ClientId id_ = 0;
    int fd_ = -1;
    std::size_t send_buffer_ = 0;  // of the socket, when the session opened
    // The stream's handshake time-out; the idle one is the session's.
    websocket::stream_base::timeout stream_timeouts_ = [] {
        auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
        t.idle_timeout = websocket::stream_base::none();
        return t;
    }();
    // Reading, on the strand.
    std::unique_ptr<char[]> in_;
    std::size_t in_size_ = 0;
    std::size_t head_ = 0;  // the first byte not taken yet
    std::size_t tail_ = 0;  // the end of what was read
    bool in_payload_ = false;  // a data frame's head is taken, not all its payload
    bool fin_ = false;
    std::uint64_t frame_len_ = 0;
    std::uint64_t frame_done_ = 0;
    unsigned char key_[4] = {};
    bool rd_cont_ = false;          // the next data frame continues a message
    unsigned char rd_op_ = kText;   // of the message under way
    std::uint64_t rd_size_ = 0;     // its payload in the frames taken
    std::string msg_;               // a message gathered from its frames
    Utf8Check utf8_;
    beast::error_code close_result_;  // what the reading ends with once the close is done
    std::chrono::steady_clock::time_point read_started_;
    std::uint64_t msg_bytes_ = 0;  // payload of the message the read has taken so far
    std::uint64_t read_seen_ = 0;  // of which, when the timer last looked
    bool read_pending_ = false;
    bool timed_out_ = false;
    // Writing, on the strand.
    std::deque<Out> out_;
    std::vector<asio::const_buffer> bufs_;
    std::string heads_;
    std::atomic<std::size_t> queued_{0};
    bool wire_down_ = false;  // the stream failed or closed: no more writes, nor reads
    // Who may write to the socket: under this lock.
    std::mutex wire_mu_;
    bool reading_held_ = false;  // no read is under way: a request waits for its answer
    bool armed_ = false;         // the socket's read is under way
    bool parked_ = false;        // it ended while the reading was held: with parked_ec_
    beast::error_code parked_ec_;
    bool resumed_ = false;  // the relay let the reading go on, at resumed_at_
    std::chrono::steady_clock::time_point resumed_at_;
    int strand_writes_ = 0;      // writes handed to the strand and not yet done
    bool writing_ = false;
    bool queue_closed_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    bool handling_ = false;  // a message is being handed to the context
    bool resume_ = false;    // and the next read was asked for meanwhile
};

bool WsQueue::push_then(std::string text, std::function<void()>& after) {
    if (closed_) return false;
    auto s = session_.lock();
    if (!s) return false;
    if (!s->reserve(text.size(), limit_)) {
        closed_ = true;  // the context drops the client at its next purge
        asio::post(s->executor(), [s] { s->abort_slow(); });
        return false;
    }
    // A response whose writer has nothing else to do goes out from this
    // thread; `after` is then left to the caller.
    if (after && s->write_now(text)) return true;
    // One hand-off to the strand for the text and what follows it.
    s->post_write([s, text = std::move(text), after = std::exchange(after, nullptr)]() mutable {
        s->enqueue(std::move(text));
        if (after) after();
    });
    return true;
}

void WsQueue::close() {
    if (closed_.exchange(true)) return;
    if (auto s = session_.lock()) asio::post(s->executor(), [s] { s->close_queue(); });
}

// A request the parser refused gets a status line before the close; a
// client that went away or stalled gets nothing (no one would read it).
std::optional<HttpReply> malformed_reply(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit)
        return HttpReply{431, "text/plain; charset=utf-8", "Request Header Fields Too Large"};
    if (ec.category() != beast::error_code(bhttp::error::bad_target).category()) return std::nullopt;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more ||
        ec == bhttp::error::need_buffer)
        return std::nullopt;
    return HttpReply{400, "text/plain; charset=utf-8", "Bad Request"};
}

// The accepted descriptor as a stream for the reads and writes that complete
// at once (it is non-blocking from its accept): a connection whose request has
// come and whose reply the socket takes never joins the runtime's poller, so
// no other worker is woken for it. Writes carry the given send flags.
struct FdStream {
    int fd;
    int send_flags = 0;

    template <class Buffers>
    std::size_t read_some(const Buffers& b, beast::error_code& ec) {
        return io(b, ec, true);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        return or_throw(b, true);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, beast::error_code& ec) {
        return io(b, ec, false);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        return or_throw(b, false);
    }

private:
    // The forms a stream must also have, that throw what the others return.
    template <class Buffers>
    std::size_t or_throw(const Buffers& b, bool in) {
        beast::error_code ec;
        const std::size_t n = io(b, ec, in);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t io(const Buffers& b, beast::error_code& ec, bool in) {
        ec.clear();
        iovec iov[16];
        int count = 0;
        for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && count < 16; ++it) {
            const asio::const_buffer c(*it);
            if (c.size() == 0) continue;
            iov[count].iov_base = const_cast<void*>(c.data());
            iov[count].iov_len = c.size();
            ++count;
        }
        if (count == 0) return 0;  // as the socket's own reads and writes: no call for nothing
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(count);
        for (;;) {
            const ssize_t n = in ? ::recvmsg(fd, &m, 0) : ::sendmsg(fd, &m, MSG_NOSIGNAL | send_flags);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0 && in) {
                ec = asio::error::eof;
                return 0;
            }
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
    }
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // `fd`: the accepted connection, non-blocking, owned by the session.
    HttpSession(int fd, Strand strand, std::shared_ptr<ServerState> st, descriptor_budget::Hold hold)
        : fd_(fd), strand_(std::move(strand)), timer_(strand_), st_(st), slot_(std::move(st), std::move(hold)) {}
    ~HttpSession() {
        if (!socket_ && fd_ >= 0) ::close(fd_);
    }

    // Where the connection is accepted: no operation of its own is under way
    // yet, and every one it starts completes on its strand.
    void run() {
        // What the socket already holds is read, and a reply written, at once
        // on this thread; only what has to wait for the client goes through
        // the runtime's queue.
        read_head();
    }

private:
    // The connection as the runtime's socket, made when an operation first
    // has to wait for the client.
    Socket& socket() {
        if (!socket_) {
            socket_.emplace(strand_);
            beast::error_code ec;
            socket_->assign(tcp::v4(), fd_, ec);
            if (ec) {
                // Its operations then fail at once and the session ends.
                ::close(fd_);
                fd_ = -1;
            }
        }
        return *socket_;
    }
    FdStream fd_stream(int flags = 0) const { return FdStream{fd_, flags}; }

    void read_head() {
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        // The routes judge the declared length themselves (413); the parser
        // would otherwise fail on it before the head is seen.
        parser_->body_limit(boost::none);
        beast::error_code ec;
        auto now = fd_stream();
        bhttp::read_header(now, buf_, *parser_, ec);
        if (ec != asio::error::would_block) return on_head(ec);
        // The whole head within one deadline, however slowly it trickles in.
        deadline(st_->limits.head_deadline);
        bhttp::async_read_header(socket(), buf_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->on_head(ec);
                                 });
    }

    void on_head(beast::error_code ec) {
        if (ec) {
            if (auto r = malformed_reply(ec)) {
                no_deadline();
                return refuse(std::move(*r));
            }
            return close();
        }
        no_deadline();
        const auto& req = parser_->get();
        keep_alive_ = req.keep_alive();
        HttpHead head = head_of(req);
        if (auto refusal = st_->peers.check(head)) return refuse(std::move(*refusal));
        RouteDecision d = decide_route(head);
        if (!d.route) return refuse(std::move(d.refusal));
        route_ = *d.route;
        boundary_ = std::move(d.boundary);
        if (route_ == Route::Ws) {
            timer_.cancel();  // its wait holds the session
            Socket taken = std::move(socket());
            socket_.reset();
            fd_ = -1;
            auto ws = std::make_shared<WsSession>(std::move(taken), st_, std::move(slot_));
            // What the client sent behind its request is its first frames.
            const auto early = buf_.data();
            ws->start(parser_->release(), std::string_view(static_cast<const char*>(early.data()), early.size()));
            return;
        }
        // A chunked body has no declared length: the parser stops it at the limit.
        parser_->body_limit(route_ == Route::Upload ? kUploadLimit : kJsonBodyLimit);
        const std::string* expect = head.header("expect");
        if (expect && beast::iequals(*expect, "100-continue")) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
            deadline(st_->limits.body_deadline);
            return bhttp::async_write(socket(), *cont,
                                      [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
                                          if (e) return self->close();
                                          self->read_body();
                                      });
        }
        read_body();
    }

    // Piece by piece, so that the deadline measures progress: a body that
    // keeps coming may take as long as it needs, one that stalls is dropped.
    void read_body() {
        // What has come already is taken at once, a bounded amount per turn,
        // so that a large upload does not hold this thread from the others.
        for (std::size_t taken = 0; !parser_->is_done() && taken < kBodyPerTurn;) {
            beast::error_code ec;
            auto now = fd_stream();
            const std::size_t n = bhttp::read_some(now, buf_, *parser_, ec);
            if (ec == asio::error::would_block) break;
            if (ec) return on_body_error(ec);
            if (n == 0) break;
            taken += n;
        }
        if (parser_->is_done()) return on_body();
        deadline(st_->limits.body_deadline);
        bhttp::async_read_some(socket(), buf_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   if (ec) return self->on_body_error(ec);
                                   self->read_body();
                               });
    }

    void on_body_error(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) {
            no_deadline();
            return refuse(HttpReply{413, "text/plain; charset=utf-8", "The request payload is too large"});
        }
        if (auto r = malformed_reply(ec)) {
            no_deadline();
            return refuse(std::move(*r));
        }
        close();
    }

    void on_body() {
        no_deadline();  // a forwarded request waits for the engine as long as it takes
        std::string body = std::move(parser_->get().body());
        auto self = shared_from_this();
        // Handlers may answer from another thread (a forwarded request's
        // response comes from the run loop): the write goes back to the strand.
        ReplyFn reply = [self](HttpReply r) {
            asio::post(self->strand_, [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
        };
        if (route_ == Route::Upload) {
            upload_handler(body, boundary_, st_->ctx, std::move(reply));
        } else {
            handle_json_route(route_, body, st_->ctx, std::move(reply));
        }
    }

    // A refusal is answered from the head alone; the connection then closes,
    // so an unread body never counts as the next request.
    void refuse(HttpReply r) {
        keep_alive_ = false;
        write(std::move(r));
    }

    // A reply and the serializer that writes it, alive until it is written.
    struct Outgoing {
        explicit Outgoing(bhttp::response<bhttp::string_body> r) : res(std::move(r)), sr(res) {}
        bhttp::response<bhttp::string_body> res;
        bhttp::response_serializer<bhttp::string_body> sr;
    };

    void write(HttpReply r) {
        bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(r.status), 11);
        if (!r.body.empty() || r.status == 200) res.set(bhttp::field::content_type, r.content_type);
        res.body() = std::move(r.body);
        res.keep_alive(keep_alive_);
        res.prepare_payload();
        auto out = std::make_shared<Outgoing>(std::move(res));
        // Written at once when the socket takes it all, as a small reply does.
        // The last reply of a connection is held back for the shutdown that
        // follows it, so that the reply and the connection's end go out together.
        beast::error_code ec;
        auto now = fd_stream(keep_alive_ ? 0 : MSG_MORE);
        bhttp::write(now, out->sr, ec);
        if (ec != asio::error::would_block) return on_written(ec);
        // A client that does not take its reply does not hold the connection.
        deadline(std::max(st_->limits.body_deadline, st_->limits.head_deadline));
        bhttp::async_write(socket(), out->sr,
                           [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                               self->on_written(ec);
                           });
    }

    void on_written(beast::error_code ec) {
        if (ec || !keep_alive_) return close();
        read_head();
    }

    // The deadline of what the client is waited on: one timer for the
    // session's life, looked at when it expires, instead of a timer armed and
    // cancelled for every read and write. Past it the socket is closed, and
    // the operation under way ends with an error.
    void deadline(std::chrono::milliseconds d) {
        due_ = std::chrono::steady_clock::now() + d;
        timed_ = true;
        if (!timer_armed_ || due_ < timer_.expiry()) arm_timer();
    }
    void no_deadline() { timed_ = false; }

    void arm_timer() {
        timer_armed_ = true;
        timer_.expires_at(due_);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_timer(ec); });
    }

    void on_timer(beast::error_code ec) {
        if (ec == asio::error::operation_aborted) return;  // armed again, or closed
        timer_armed_ = false;
        // Nothing waited on: the next deadline arms the timer again.
        if (ec || closed_ || !timed_) return;
        if (std::chrono::steady_clock::now() < due_) return arm_timer();
        timed_ = false;
        drop();
    }

    void close() {
        closed_ = true;
        timer_.cancel();  // its wait holds the session
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
        drop();
    }

    // Closes the connection; an operation under way ends with an error.
    void drop() {
        if (socket_) {
            beast::error_code ignored;
            socket_->close(ignored);
        } else if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

    int fd_;
    std::optional<Socket> socket_;
    Strand strand_;
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>
        timer_;
    std::chrono::steady_clock::time_point due_;
    std::shared_ptr<ServerState> st_;
    ConnectionSlot slot_;
    beast::flat_buffer buf_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Route route_ = Route::Request;
    std::string boundary_;
    bool keep_alive_ = true;
    bool timed_ = false;        // the client is waited on, until due_
    bool timer_armed_ = false;  // the timer's wait is under way
    bool closed_ = false;
};

bool out_of_descriptors(const beast::error_code& ec) {
    return ec.category() == boost::system::system_category() && descriptor_budget::out_of_descriptors(ec.value());
}

// Accepts on its own strand: the accept handler, its re-arming, the back-off
// timer and the close at shutdown never run at the same time.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<ServerState> st, std::size_t cap)
        : io_(io), acceptor_(std::move(acceptor)), timer_(acceptor_.get_executor()), st_(std::move(st)), cap_(cap) {
        // Its accepts are tried at once and never wait on the thread.
        beast::error_code ignored;
        acceptor_.non_blocking(true, ignored);
    }

    // On the strand.
    void accept() {
        if (closed_) return;
        acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->on_ready(ec);
        });
    }

    // On the strand.
    void close() {
        closed_ = true;
        beast::error_code ignored;
        timer_.cancel();
        acceptor_.close(ignored);
    }

    asio::any_io_executor executor() { return acceptor_.get_executor(); }

private:
    // Connections taken in one turn, before the others queued on the workers.
    static constexpr int kAcceptsPerTurn = 16;

    // Every connection pending is taken in the same wake, each non-blocking
    // from its accept.
    void on_ready(beast::error_code ec) {
        if (closed_ || ec == asio::error::operation_aborted) return;
        for (int taken = 0; !ec && taken < kAcceptsPerTurn;) {
            const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                ++taken;
                on_accept({}, fd);
                continue;
            }
            const int e = errno;
            // A connection reset while it waited is skipped, as the runtime's own accept does.
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) return accept();
            ec.assign(e, boost::system::system_category());
        }
        if (ec) return on_accept(ec, -1);
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->on_ready({}); });
    }

    void on_accept(beast::error_code ec, int fd) {
        if (closed_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (ec) {
            // The pending connection stays queued; waiting a little, instead of
            // retrying at once, keeps the loop from spinning on it.
            if (!accept_failing_) {
                accept_failing_ = true;
                log::warn(kHttpTarget, std::string(out_of_descriptors(ec) ? "Out of file descriptors: " : "") +
                                           "accepting a connection failed: " + ec.message() + "; retrying");
            }
            timer_.expires_after(st_->limits.accept_backoff);
            timer_.async_wait([self = shared_from_this()](beast::error_code e) {
                if (!e) self->accept();
            });
            return;
        }
        accept_failing_ = false;
        if (peer_user::from_another_user(fd, kHttpTarget)) {
            ::close(fd);
            return;
        }
        // The file server's connections count too: the descriptor limit's
        // reserve is kept for the library whichever server holds them.
        std::optional<descriptor_budget::Hold> hold;
        if (st_->open.load() < cap_) hold = descriptor_budget::Hold::take();
        if (!hold) {
            if (!refusing_) {
                refusing_ = true;
                log::warn(kHttpTarget, "Too many open connections (" + std::to_string(cap_) +
                                           "): new connections are closed at once");
            }
            ::close(fd);
        } else {
            refusing_ = false;
            std::make_shared<HttpSession>(fd, asio::make_strand(io_), st_, std::move(*hold))->run();
        }
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    asio::steady_timer timer_;
    std::shared_ptr<ServerState> st_;
    std::size_t cap_;
    bool closed_ = false;
    bool accept_failing_ = false;  // logged once until an accept succeeds again
    bool refusing_ = false;        // logged once per burst of connections over the cap
};


// ---------------------------------------------------------------- relay and run loop

using Stop = vellora::Receiver<bool>;

bool stop_fired(Stop& stop) {
    auto r = stop.try_recv();
    return r.ok() || r.error().kind != RecvErrorKind::empty;
}

// The engine's messages are handed to the clients on this thread as they
// arrive: a response reaches its waiter without a further thread in between.
void relay_loop(protocol::EngineOutput output, ServerContext ctx, Stop stop) {
    using namespace std::chrono_literals;
    while (!stop_fired(stop)) {
        auto m = output.recv_timeout(1s);
        if (m.ok()) {
            t_relay_backlog = output.pending();
            ctx.dispatch_engine_message(std::move(m).value());
            continue;
        }
        if (m.error() == protocol::EngineRecvError::Disconnected) {
            // The engine has gone: no response can come any more. Wait for the
            // stop instead of spinning on a channel that stays empty.
            ctx.close_pending();
            (void)stop.recv();
            break;
        }
    }
    log::info(kHttpTarget, "core-recv thread exit!!!");
}

// Commands routed to the clients or the engine, until the stop.
void run_loop(ServerContext ctx, vellora::Receiver<RoutedCommand> routed, Stop stop) {
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
        // A closed input is not waited on; the stop signal always is.
        std::vector<const Waitable*> inputs;
        std::vector<int> which;
        if (!routed.is_closed()) {
            inputs.push_back(&routed);
            which.push_back(1);
        }
        inputs.push_back(&stop);
        which.push_back(2);
        // Both ready: start the search at a random one.
        const std::size_t shift = rng() % inputs.size();
        std::rotate(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(shift), inputs.end());
        std::rotate(which.begin(), which.begin() + static_cast<std::ptrdiff_t>(shift), which.end());
        // A far deadline rather than none: the clocks' arithmetic must not overflow.
        auto ready = wait_any(std::span<const Waitable* const>(inputs.data(), inputs.size()),
                              std::chrono::steady_clock::now() + std::chrono::hours(24));
        if (!ready.ok()) continue;
        switch (which[*ready]) {
            case 1:
                if (auto c = routed.try_recv(); c.ok()) ctx.dispatch_command(std::move(c).value());
                break;
            default: return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- the running server

class RunningServer {
public:
    std::shared_ptr<ServerState> state;
    std::shared_ptr<Listener> listener;
    protocol::EngineInput shutdown_input;
    vellora::Sender<bool> relay_stop;
    vellora::Sender<bool> run_stop;
    std::thread run_thread;
    std::thread relay_thread;
    std::once_flag once;

    ~RunningServer() {
        relay_stop.reset();
        if (relay_thread.joinable()) relay_thread.join();
    }

    void shutdown() {
        std::call_once(once, [this] {
            std::promise<void> done;
            auto finished = done.get_future();
            asio::post(listener->executor(), [this, &done] {
                log::info(kHttpTarget, "Shutting down core ...");
                shutdown_input.send_command(protocol::Command(protocol::command::Shutdown{}));
                relay_stop.reset();
                run_stop.reset();
                shutdown_input = protocol::EngineInput();
                listener->close();  // no new connections; open ones go on until the runtime ends
                done.set_value();
            });
            finished.wait();
            if (run_thread.joinable()) run_thread.join();
            // Within about a second (its receive time-out); joined so that it never
            // outlives what it uses when the process ends.
            if (relay_thread.joinable()) relay_thread.join();
            state->ctx.close_pending();
        });
    }
};

StartedServer::StartedServer(std::uint16_t port, std::shared_ptr<RunningServer> server)
    : port_(port), server_(std::move(server)) {}
StartedServer::StartedServer(StartedServer&&) noexcept = default;
StartedServer& StartedServer::operator=(StartedServer&& o) noexcept {
    if (this != &o) {
        shutdown();
        port_ = o.port_;
        server_ = std::move(o.server_);
    }
    return *this;
}
StartedServer::~StartedServer() { shutdown(); }

std::size_t StartedServer::open_connections() const { return server_ ? server_->state->open.load() : 0; }

void StartedServer::shutdown() {
    if (server_) server_->shutdown();
}

Result<StartedServer, StartError> start_server(Runtime& runtime, const ServerArgs& args, protocol::EngineInput input,
                                               protocol::EngineOutput output,
                                               vellora::Receiver<RoutedCommand> routed_commands,
                                               const ServerOptions& options) {
    const std::uint16_t start = args.port ? parse_port_option(*args.port) : options.default_port;

    auto [relay_tx, relay_rx] = vellora::Channel<bool>::bounded(1);
    auto [run_tx, run_rx] = vellora::Channel<bool>::bounded(1);

    auto server = std::make_shared<RunningServer>();
    server->relay_stop = std::move(relay_tx);
    server->shutdown_input = input;
    server->run_stop = std::move(run_tx);
    ServerContext ctx(std::move(input));
    try {
        server->relay_thread = thread::spawn("core-recv", [output = std::move(output), ctx,
                                                           relay_rx = std::move(relay_rx)]() mutable {
            relay_loop(std::move(output), std::move(ctx), std::move(relay_rx));
        });
    } catch (const std::exception& e) {
        return err(StartError{ServerErrorKind::Thread, e.what()});
    }

    auto& io = runtime.impl().io;
    tcp::acceptor acceptor(asio::make_strand(io));
    beast::error_code ec;
    std::uint16_t from = start;
    // Another program starting at the same moment may take the port found
    // free before we bind it: look on from the next one.
    for (int attempt = 0;; ++attempt) {
        auto port = find_port(from);
        if (!port) return err(StartError{ServerErrorKind::NoFreePort, "every port is held"});
        const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), *port);
        ec.clear();
        acceptor.open(at.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) break;
        beast::error_code ignored;
        acceptor.close(ignored);
        if (ec != asio::error::address_in_use || *port == 0 || *port == 65535 || attempt == 64)
            return err(StartError{ServerErrorKind::Bind, ec.message()});
        from = static_cast<std::uint16_t>(*port + 1);
    }
    const std::uint16_t bound = acceptor.local_endpoint().port();
    if (options.bound_port) options.bound_port->store(bound);

    server->state = std::make_shared<ServerState>(ctx, bound, options.allowed_origins, options.limits);
    server->listener = std::make_shared<Listener>(io, std::move(acceptor), server->state,
                                                  descriptor_budget::connection_cap(options.limits.max_connections));
    log::info(kHttpTarget, "HTTP Server listening on port: " + std::to_string(bound));
    asio::post(server->listener->executor(), [l = server->listener] { l->accept(); });
    try {
        server->run_thread = thread::spawn("server-run-loop", [ctx, routed = std::move(routed_commands),
                                                               run_rx = std::move(run_rx)]() mutable {
            run_loop(ctx, std::move(routed), std::move(run_rx));
        });
    } catch (const std::exception& e) {
        asio::post(server->listener->executor(), [l = server->listener] { l->close(); });
        return err(StartError{ServerErrorKind::Thread, e.what()});
    }
    return StartedServer(bound, std::move(server));
}

Result<void, StartError> run_server(Runtime& runtime, const ServerArgs& args, const settings::Settings& settings,
                                    protocol::EngineInput input, protocol::EngineOutput output,
                                    vellora::Receiver<RoutedCommand> routed_commands, shutdown::Receiver stop,
                                    vellora::Sender<std::uint16_t> port_out, ServerOptions options) {
    options.allowed_origins.insert(options.allowed_origins.end(), settings.allowed_origins.begin(),
                                   settings.allowed_origins.end());
    auto started = start_server(runtime, args, std::move(input), std::move(output), std::move(routed_commands),
                                options);
    if (!started.ok()) return err(std::move(started).error());
    (void)port_out.send(started->port());  // the tray may have stopped listening
    port_out.reset();
    stop.wait();
    started->shutdown();
    return {};
}

}  // namespace vellora::server
