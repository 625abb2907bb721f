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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "base/thread_guard.h"
#include "base/thread_name.h"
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
// A message up to this size goes out as one frame (the stream's own writes
// split longer ones into frames of this size).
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
using Stream = beast::basic_stream<tcp, Strand>;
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
    explicit ConnectionSlot(std::shared_ptr<ServerState> st) : st_(std::move(st)) { st_->open.fetch_add(1); }
    ConnectionSlot(ConnectionSlot&& o) noexcept : st_(std::move(o.st_)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (st_) st_->open.fetch_sub(1);
    }

private:
    std::shared_ptr<ServerState> st_;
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

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    // The socket itself, without the HTTP stream's deadline layer: the
    // WebSocket keeps its own time-outs, and each read and write is one layer
    // of operations less.
    WsSession(Socket socket, std::shared_ptr<ServerState> st, ConnectionSlot slot)
        : ws_(std::move(socket)), idle_timer_(ws_.get_executor()), st_(std::move(st)), slot_(std::move(slot)) {}

    void start(bhttp::request<bhttp::string_body> req) {
        ws_.set_option(stream_timeouts_);
        // A longer message is refused from its frame header, before its bytes
        // are read (close code 1009).
        ws_.read_message_max(st_->limits.ws_message_limit);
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
    // socket when the stream does nothing else meanwhile (its reading waits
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
        // FIN and text; a server's frame is not masked.
        unsigned char head[4] = {0x81, 0, 0, 0};
        std::size_t head_size = 2;
        if (text.size() < 126) {
            head[1] = static_cast<unsigned char>(text.size());
        } else {
            head[1] = 126;
            head[2] = static_cast<unsigned char>(text.size() >> 8);
            head[3] = static_cast<unsigned char>(text.size() & 0xff);
            head_size = 4;
        }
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
        out_.push_back(Out{std::move(text), raw});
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
        ws_.next_layer().close(ignored);
    }

    Strand executor() { return ws_.get_executor(); }

private:
    void on_open() {
        fd_ = ws_.next_layer().native_handle();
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
        const auto now = std::chrono::steady_clock::now();
        const auto limit = st_->limits.ws_idle_timeout;
        if (!read_pending_) return arm_idle(now + limit);
        if (buf_.size() != read_seen_) {  // part of a message came meanwhile
            read_seen_ = buf_.size();
            read_started_ = now;
        }
        if (now - read_started_ < limit) return arm_idle(read_started_ + limit);
        std::lock_guard l(wire_mu_);
        timed_out_ = true;
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
    }

    void read_next() {
        if (aborted_) return finish();
        {
            std::lock_guard l(wire_mu_);
            // The rest of a frame goes out before the stream may write a pong.
            if (raw_writing_) {
                read_after_raw_ = true;
                return;
            }
            reading_held_ = false;
        }
        read_pending_ = true;
        read_started_ = std::chrono::steady_clock::now();
        read_seen_ = 0;
        ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        read_pending_ = false;
        if (ec) {
            if (timed_out_) ec = beast::error::timeout;  // the session's idle time-out closed the socket
            if (!aborted_ && ec != websocket::error::closed && ec != asio::error::eof &&
                ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
                log::error(kWsHandlersTarget,
                           "websocket error(client_id=" + std::to_string(id_) + "): " + ec.message());
            }
            return finish();
        }
        if (!ws_.got_text()) {  // binary messages are ignored
            buf_.consume(buf_.size());
            return read_next();
        }
        // Read in place: the buffer is not touched again before this handler
        // returns, as the next read is posted to this strand.
        const auto data = buf_.data();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        auto self = shared_from_this();
        // A request holds the connection's reading until it is answered. Done
        // within this handler, the next read starts once the buffer is free;
        // done later on the strand (in the hand-off that queues the response),
        // it starts there at once; from another thread, it is posted.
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
            asio::post(self->executor(), [self] { self->read_next(); });
        });
        handling_ = false;
        buf_.consume(buf_.size());
        // A large message does not keep its buffer for the connection's life;
        // a small one keeps it for the next message.
        if (buf_.capacity() > kKeptReadBuffer) buf_.shrink_to_fit();
        if (std::exchange(resume_, false)) read_next();
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        idle_timer_.cancel();  // its wait holds the session
        st_->ctx.remove_client(id_);
    }

    // On the strand: one write handed to it is finished.
    void write_done() {
        std::lock_guard l(wire_mu_);
        --strand_writes_;
    }

    void write_next() {
        writing_ = true;
        auto on_written = [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec && !self->aborted_) log::error(kWsHandlersTarget, "websocket send error: " + ec.message());
            const bool raw = self->out_.front().raw;
            self->queued_.fetch_sub(self->out_.front().bytes.size());
            self->out_.pop_front();
            self->write_done();
            if (self->aborted_) {
                // The connection is gone: what is left is dropped, not written and logged one by one.
                for (const auto& t : self->out_) {
                    self->queued_.fetch_sub(t.bytes.size());
                    self->write_done();
                }
                self->out_.clear();
            }
            if (raw) {
                bool resume = false;
                {
                    std::lock_guard l(self->wire_mu_);
                    self->raw_writing_ = false;
                    resume = std::exchange(self->read_after_raw_, false);
                }
                if (resume) self->read_next();
            }
            if (self->out_.empty()) {
                self->writing_ = false;
            } else {
                self->write_next();
            }
        };
        auto& next = out_.front();
        if (next.raw) {
            {
                std::lock_guard l(wire_mu_);
                raw_writing_ = true;
            }
            asio::async_write(ws_.next_layer(), asio::buffer(next.bytes), std::move(on_written));
            return;
        }
        ws_.text(true);
        ws_.async_write(asio::buffer(next.bytes), std::move(on_written));
    }

    struct Out {
        std::string bytes;
        bool raw = false;  // the rest of a frame begun from another thread, written as it is
    };

    websocket::stream<Socket> ws_;
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>
        idle_timer_;
    std::shared_ptr<ServerState> st_;
    ConnectionSlot slot_;
    beast::flat_buffer buf_;
    ClientId id_ = 0;
    std::deque<Out> out_;
    std::atomic<std::size_t> queued_{0};
    int fd_ = -1;
    std::size_t send_buffer_ = 0;  // of the socket, when the session opened
    // The stream's handshake and close time-outs; its idle one is the session's.
    websocket::stream_base::timeout stream_timeouts_ = [] {
        auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
        t.idle_timeout = websocket::stream_base::none();
        return t;
    }();
    std::chrono::steady_clock::time_point read_started_;
    std::size_t read_seen_ = 0;  // bytes of the message read when the timer last looked
    bool read_pending_ = false;
    bool timed_out_ = false;
    // Who may write to the socket: under this lock.
    std::mutex wire_mu_;
    bool reading_held_ = false;    // no read is under way: a request waits for its answer
    int strand_writes_ = 0;        // writes handed to the strand and not yet done
    bool raw_writing_ = false;     // the rest of a frame is being written
    bool read_after_raw_ = false;  // and the reading goes on once it is
    bool writing_ = false;
    bool queue_closed_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    bool handling_ = false;  // on_read is handing a message to the context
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

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Socket socket, std::shared_ptr<ServerState> st)
        : stream_(std::move(socket)), st_(st), slot_(std::move(st)) {}

    // Where the connection is accepted: no operation of its own is under way
    // yet, and every one it starts completes on its strand.
    void run() {
        // What the socket already holds is read, and a reply written, at once
        // on this thread; only what has to wait for the client goes through
        // the runtime's queue.
        beast::error_code ec;
        stream_.socket().non_blocking(true, ec);
        if (ec) return close();
        read_head();
    }

private:
    void read_head() {
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        // The routes judge the declared length themselves (413); the parser
        // would otherwise fail on it before the head is seen.
        parser_->body_limit(boost::none);
        beast::error_code ec;
        bhttp::read_header(stream_.socket(), buf_, *parser_, ec);
        if (ec != asio::error::would_block) return on_head(ec);
        // The whole head within one deadline, however slowly it trickles in.
        stream_.expires_after(st_->limits.head_deadline);
        bhttp::async_read_header(stream_, buf_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->on_head(ec);
                                 });
    }

    void on_head(beast::error_code ec) {
        if (ec) {
            if (auto r = malformed_reply(ec)) {
                stream_.expires_never();
                return refuse(std::move(*r));
            }
            return close();
        }
        stream_.expires_never();
        const auto& req = parser_->get();
        keep_alive_ = req.keep_alive();
        HttpHead head = head_of(req);
        if (auto refusal = st_->peers.check(head)) return refuse(std::move(*refusal));
        RouteDecision d = decide_route(head);
        if (!d.route) return refuse(std::move(d.refusal));
        route_ = *d.route;
        boundary_ = std::move(d.boundary);
        if (route_ == Route::Ws) {
            auto ws = std::make_shared<WsSession>(stream_.release_socket(), st_, std::move(slot_));
            ws->start(parser_->release());
            return;
        }
        // A chunked body has no declared length: the parser stops it at the limit.
        parser_->body_limit(route_ == Route::Upload ? kUploadLimit : kJsonBodyLimit);
        const std::string* expect = head.header("expect");
        if (expect && beast::iequals(*expect, "100-continue")) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
            stream_.expires_after(st_->limits.body_deadline);
            return bhttp::async_write(stream_, *cont,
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
            const std::size_t n = bhttp::read_some(stream_.socket(), buf_, *parser_, ec);
            if (ec == asio::error::would_block) break;
            if (ec) return on_body_error(ec);
            if (n == 0) break;
            taken += n;
        }
        if (parser_->is_done()) return on_body();
        stream_.expires_after(st_->limits.body_deadline);
        bhttp::async_read_some(stream_, buf_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   if (ec) return self->on_body_error(ec);
                                   self->read_body();
                               });
    }

    void on_body_error(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) {
            stream_.expires_never();
            return refuse(HttpReply{413, "text/plain; charset=utf-8", "The request payload is too large"});
        }
        if (auto r = malformed_reply(ec)) {
            stream_.expires_never();
            return refuse(std::move(*r));
        }
        close();
    }

    void on_body() {
        stream_.expires_never();  // a forwarded request waits for the engine as long as it takes
        std::string body = std::move(parser_->get().body());
        auto self = shared_from_this();
        // Handlers may answer from another thread (a forwarded request's
        // response comes from the run loop): the write goes back to the strand.
        ReplyFn reply = [self](HttpReply r) {
            asio::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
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
        beast::error_code ec;
        bhttp::write(stream_.socket(), out->sr, ec);
        if (ec != asio::error::would_block) return on_written(ec);
        // A client that does not take its reply does not hold the connection.
        stream_.expires_after(std::max(st_->limits.body_deadline, st_->limits.head_deadline));
        bhttp::async_write(stream_, out->sr, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
            self->on_written(ec);
        });
    }

    void on_written(beast::error_code ec) {
        if (ec || !keep_alive_) return close();
        read_head();
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    Stream stream_;
    std::shared_ptr<ServerState> st_;
    ConnectionSlot slot_;
    beast::flat_buffer buf_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Route route_ = Route::Request;
    std::string boundary_;
    bool keep_alive_ = true;
};

bool out_of_descriptors(const beast::error_code& ec) {
    return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Accepts on its own strand: the accept handler, its re-arming, the back-off
// timer and the close at shutdown never run at the same time.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<ServerState> st, std::size_t cap)
        : io_(io), acceptor_(std::move(acceptor)), timer_(acceptor_.get_executor()), st_(std::move(st)), cap_(cap) {}

    // On the strand.
    void accept() {
        if (closed_) return;
        acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec,
                                                                                    Socket socket) {
            self->on_accept(ec, std::move(socket));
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
    void on_accept(beast::error_code ec, Socket socket) {
        if (closed_ || ec == asio::error::operation_aborted) return;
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
        if (st_->open.load() >= cap_) {
            if (!refusing_) {
                refusing_ = true;
                log::warn(kHttpTarget, "Too many open connections (" + std::to_string(cap_) +
                                           "): new connections are closed at once");
            }
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            refusing_ = false;
            std::make_shared<HttpSession>(std::move(socket), st_)->run();
        }
        accept();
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

// The cap on open connections, lowered so that the connections alone cannot
// use up the process's file descriptors (the library and its files need some).
std::size_t connection_cap(std::size_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
    const auto soft = static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t reserve = std::max<std::size_t>(64, soft / 8);
    return std::min(wanted, soft > reserve + 16 ? soft - reserve : 16);
}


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
                                                  connection_cap(options.limits.max_connections));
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
