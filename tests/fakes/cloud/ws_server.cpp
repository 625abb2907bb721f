/*
 * Runs a WebSocket server on a loopback port, with one thread driving all its sockets. An accepted
 * connection becomes a session that takes a copy of the current fault, upgrades, reads messages
 * and answers a login that the check accepts. Calls that send to or close sessions are posted to
 * that thread, so session state needs no lock of its own. The journal, the counters and the fault
 * setting are shared with callers under one mutex.
 */
#include "tests/fakes/cloud/ws_server.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "libs/codec/json_text.h"

namespace vellora::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;

}  // namespace

struct WsServer::Impl {
    struct Session;

    LoginCheck check;
    asio::io_context io;
    // Keeps io.run() from returning when no operation is pending, for example once accepting has
    // ended.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;  // the journal and the fault
    std::vector<WsFrame> frames;
    std::size_t accepted = 0;
    std::map<std::int64_t, std::size_t> logins;
    // Counts Session objects, not sockets: accept() raises it and the Session destructor lowers
    // it.
    std::size_t open = 0;
    WsFault fault = WsFault::None;
    std::size_t fault_frames = 0;

    // Weak, so that this list does not keep a finished session alive; each() drops the expired
    // entries.
    std::vector<std::weak_ptr<Session>> sessions;  // io thread only
    std::vector<std::shared_ptr<Session>> held;    // sessions that read nothing more

    void record(std::int64_t device, bool from_client, std::string kind, std::string text) {
        std::lock_guard l(mu);
        frames.push_back(WsFrame{device, from_client, std::move(kind), std::move(text)});
    }

    // Kept alive by the shared pointers its pending handlers capture. Once no handler or held
    // entry refers to it, it is destroyed and its socket closes.
    struct Session : std::enable_shared_from_this<Session> {
        Impl& srv;
        bws::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
        std::deque<std::string> outq;
        bool writing = false;
        bool closing = false;
        // Stays 0 until a login succeeds.
        std::int64_t device = 0;
        std::int64_t user = 0;
        WsFault fault = WsFault::None;
        std::size_t fault_frames = 0;
        std::size_t sent = 0;
        std::array<char, 4096> raw{};

        Session(Impl& s, tcp::socket sock) : srv(s), ws(std::move(sock)) {}
        // Takes the server mutex, which is not recursive, so the last reference to a session must
        // not be released while that mutex is held.
        ~Session() {
            std::lock_guard l(srv.mu);
            --srv.open;
        }

        void begin() {
            // The TCP connection is closed before any upgrade, and as no operation is started the
            // session ends with it.
            if (fault == WsFault::DropAtOnce) {
                beast::error_code ec;
                ws.next_layer().close(ec);
                return;
            }
            // The client's upgrade request is read as raw bytes and never answered, so its
            // handshake stays pending while the connection is open.
            if (fault == WsFault::SilentUpgrade) return swallow();
            ws.read_message_max(std::size_t{64} << 20);
            // Captures this rather than a shared pointer: the stream stores the callback, so a
            // shared pointer would make the session own itself and never be freed.
            ws.control_callback([this](bws::frame_type kind, beast::string_view payload) {
                srv.record(device, true, kind == bws::frame_type::ping ? "ping" : kind == bws::frame_type::pong ? "pong" : "close",
                           std::string(payload));
            });
            auto self = shared_from_this();
            ws.async_accept([self](beast::error_code ec) {
                if (!ec) self->read();
            });
        }
        // Reads and drops what comes, answering nothing.
        void swallow() {
            auto self = shared_from_this();
            ws.next_layer().async_read_some(asio::buffer(raw), [self](beast::error_code ec, std::size_t) {
                if (!ec) self->swallow();
            });
        }
        void read() {
            auto self = shared_from_this();
            ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
                if (ec) return;
                std::string text = beast::buffers_to_string(self->buffer.data());
                // The buffer must be emptied after each message, since the next read appends to it
                // and would otherwise deliver both texts as one.
                self->buffer.consume(self->buffer.size());
                self->srv.record(self->device, true, "text", text);
                const bool go_on = self->handle(text);
                if (go_on) {
                    self->read();
                } else {
                    // With no read pending, the session could lose its last owner here and close
                    // the socket; the held list prevents that.
                    self->srv.held.push_back(self);  // silent, but the socket stays open
                }
            });
        }
        // False: reading stops (the silent fault).
        bool handle(const std::string& text) {
            auto v = codec::parse(text);
            // Text that is not a JSON object, or not a login, is ignored and reading goes on.
            if (!v.ok() || !v->is_object()) return true;
            const codec::Value* type = v->find("type");
            if (!type || !type->is_string() || type->as_string() != "login") return true;
            const codec::Value* d = v->find("device_id");
            const codec::Value* t = v->find("access_token");
            std::optional<WsLogin> who;
            // The check runs on the io thread, so a slow one holds up all the sessions.
            if (d && d->is_integer() && t && t->is_string())
                who = srv.check(d->is_uint() ? static_cast<std::int64_t>(d->as_uint()) : d->as_int(), t->as_string());
            if (!who) {
                close(4003);
                return true;
            }
            device = d->is_uint() ? static_cast<std::int64_t>(d->as_uint()) : d->as_int();
            user = who->user_id;
            {
                // Counted before the reply is queued, so a client that has seen logged_in will
                // find its login in the count.
                std::lock_guard l(srv.mu);
                ++srv.logins[device];
            }
            // The account text is inserted as it is, so it must itself be valid JSON for the reply
            // to parse.
            send(R"({"type":"logged_in","data":)" + who->account_json + "}");
            if (fault == WsFault::HugeFrame) {
                // The padding is 1048576 + 16 = 1048592 characters, which takes the frame just
                // over 1 MiB.
                send(R"({"type":"new_event","pad":")" + std::string((std::size_t{1} << 20) + 16, 'x') + "\"}");
            } else if (fault == WsFault::NotAMessage) {
                send("this is not a notice");
            }
            // The login reply still goes out under the silent fault, because writing does not
            // depend on the read loop.
            return fault != WsFault::SilentAfterLogin;
        }
        void send(std::string text) {
            if (closing) return;
            outq.push_back(std::move(text));
            write();
        }
        // Beast allows one message write at a time, so a second send waits in the queue until the
        // handler of the first calls write() again. Must run on the io thread.
        void write() {
            if (writing || outq.empty()) return;
            writing = true;
            // The text moves into shared storage because the buffer has to outlive this call; the
            // handler's copy of the pointer keeps it until the write ends.
            auto text = std::make_shared<std::string>(std::move(outq.front()));
            outq.pop_front();
            // Journaled when the write starts, whether or not it succeeds. A text over 4096 bytes
            // is cut to its first 64 plus three dots, which keeps huge frames out of the journal.
            srv.record(device, false, "text", text->size() > 4096 ? text->substr(0, 64) + "..." : *text);
            ws.text(true);
            auto self = shared_from_this();
            ws.async_write(asio::buffer(*text), [self, text](beast::error_code ec, std::size_t) {
                self->writing = false;
                if (ec) return;
                ++self->sent;
                // The login reply counts as well: with a limit of 1 the connection drops right
                // after logged_in, without a close frame, and queued texts are not sent.
                if (self->fault == WsFault::DropAfterFrames && self->sent >= self->fault_frames) {
                    beast::error_code ig;
                    self->ws.next_layer().close(ig);
                    return;
                }
                self->write();
            });
        }
        // Only the first close counts; from then on send() discards new texts.
        void close(std::uint16_t code) {
            if (closing) return;
            closing = true;
            srv.record(device, false, "close", std::to_string(code));
            auto self = shared_from_this();
            ws.async_close(bws::close_reason(code), [self](beast::error_code) {});
        }
        // Closes the socket without a closing handshake. Pending operations then fail, and their
        // handlers let go of the session.
        void drop() {
            beast::error_code ig;
            ws.next_layer().close(ig);
        }
    };

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
            // An error, such as the acceptor being closed, ends the accept loop, since only the
            // success path calls accept() again.
            if (ec) return;
            auto s = std::make_shared<Session>(*this, std::move(sock));
            {
                std::lock_guard l(mu);
                ++accepted;
                ++open;
                // The fault is copied per connection, so a later call to fault() affects new
                // connections and leaves existing ones as they are.
                s->fault = fault;
                s->fault_frames = fault_frames;
            }
            sessions.push_back(s);
            s->begin();
            accept();
        });
    }

    template <class F>
    void each(F&& f) {
        std::vector<std::weak_ptr<Session>> alive;
        for (auto& w : sessions) {
            // The locked pointer keeps the session alive while f runs, even if f closes it.
            if (auto s = w.lock()) {
                f(*s);
                alive.push_back(w);
            }
        }
        sessions.swap(alive);
    }
};

WsServer::WsServer(LoginCheck check) : impl_(std::make_unique<Impl>()) {
    impl_->check = std::move(check);
    beast::error_code ec;
    // Port 0 lets the system pick a free port, which is read back after listen().
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol(), ec);
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl_->acceptor.bind(at, ec);
    impl_->acceptor.listen(16, ec);
    if (!ec) impl_->port = impl_->acceptor.local_endpoint(ec).port();
    impl_->accept();
    // Started last, so the port and the first accept are in place before another thread touches
    // them, and port() can read without a lock.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsServer::~WsServer() {
    asio::post(impl_->io, [this] {
        beast::error_code ig;
        impl_->acceptor.close(ig);
        impl_->each([](Impl::Session& s) { s.drop(); });
        impl_->held.clear();
    });
    impl_->work.reset();
    impl_->io.stop();
    // The thread runs on the io context inside impl_, so it must end before impl_ is freed.
    impl_->thread.join();
}

std::uint16_t WsServer::port() const { return impl_->port; }

void WsServer::fault(WsFault f, std::size_t frames) {
    std::lock_guard l(impl_->mu);
    impl_->fault = f;
    impl_->fault_frames = frames;
}

void WsServer::send_to_device(std::int64_t device_id, const std::string& text) {
    // The text is captured by value, as the caller's string may be gone when the handler runs. The
    // call returns before anything is sent.
    asio::post(impl_->io, [this, device_id, text] {
        impl_->each([&](Impl::Session& s) {
            if (s.device == device_id) s.send(text);
        });
    });
}

void WsServer::send_to_user(std::int64_t user_id, const std::string& text) {
    asio::post(impl_->io, [this, user_id, text] {
        impl_->each([&](Impl::Session& s) {
            // Sessions that have not logged in still have user 0, so the device test keeps a send
            // to user 0 from reaching them.
            if (s.device != 0 && s.user == user_id) s.send(text);
        });
    });
}

void WsServer::close_device(std::int64_t device_id, std::uint16_t code) {
    asio::post(impl_->io, [this, device_id, code] {
        impl_->each([&](Impl::Session& s) {
            if (s.device == device_id) s.close(code);
        });
    });
}

std::vector<WsFrame> WsServer::journal() const {
    std::lock_guard l(impl_->mu);
    return impl_->frames;
}

std::size_t WsServer::accepted() const {
    std::lock_guard l(impl_->mu);
    return impl_->accepted;
}

std::size_t WsServer::logins(std::int64_t device_id) const {
    std::lock_guard l(impl_->mu);
    // Uses find, as indexing the map would add an entry for a device that never logged in.
    auto it = impl_->logins.find(device_id);
    return it == impl_->logins.end() ? 0 : it->second;
}

// A dropped connection counts until its last handler has finished, so a test may have to wait for
// the number to fall; held sessions still count.
std::size_t WsServer::open_sessions() const {
    std::lock_guard l(impl_->mu);
    return impl_->open;
}

}  // namespace vellora::fakes
