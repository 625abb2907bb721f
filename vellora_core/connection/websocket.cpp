// Everything of the client that includes Asio, Beast or OpenSSL is here.
#include "vellora_core/connection/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.h"
#include "vellora_core/config/hosts.h"
#include "vellora_core/connection/protocol.h"

namespace vellora::core::connection {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using records::ConnectionState;
using namespace std::chrono_literals;

constexpr std::string_view kWsTarget = "vellora_core::connection::websocket";
// Counted in waiting messages and applied to pings alone: a login or a close is queued even beyond
// it.
constexpr std::size_t kOutgoingCapacity = 1024;

// The host is kept bare because the resolver and the certificate check want it so; bracketed
// remembers to put the brackets back into the Host header. The target starts with "/" and holds no
// fragment.
struct WsUrl {
    bool secure = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;
    bool ip_literal = false;
    bool bracketed = false;
};

std::optional<WsUrl> ws_parse_url(const std::string& url) {
    WsUrl u;
    std::string_view rest(url);
    if (rest.starts_with("wss://")) {
        u.secure = true;
        rest.remove_prefix(6);
    } else if (rest.starts_with("ws://")) {
        rest.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    u.target = target;
    // User information in front of the host is not supported, so such an address is refused rather
    // than having the "@" end up in the host name.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        u.host = std::string(authority.substr(1, close - 1));
        u.bracketed = true;
        std::string_view after = authority.substr(close + 1);
        // After the closing bracket only a port or nothing may follow: "[::1]x" is refused.
        if (after.starts_with(":")) {
            port = after.substr(1);
        } else if (!after.empty()) {
            return std::nullopt;
        }
    } else {
        const auto colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) return std::nullopt;
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    // An empty port, whether the colon is missing or nothing follows it, takes the default of the
    // scheme.
    u.port = port.empty() ? (u.secure ? "443" : "80") : std::string(port);
    boost::system::error_code ec;
    (void)asio::ip::make_address(u.host, ec);
    // A parse error here is no failure of the address: it only says that the host is a name to be
    // looked up.
    u.ip_literal = !ec;
    return u;
}

ConnectionEvent ws_event_of(ConnectionState s) {
    switch (s) {
        case ConnectionState::Connected: return ConnectionEvent::WsConnected;
        case ConnectionState::Disconnected: return ConnectionEvent::WsDisconnected;
        case ConnectionState::Failed: return ConnectionEvent::WsFailed;
        default: return ConnectionEvent::WsConnecting;
    }
}

std::string ws_close_text(const bws::close_reason& r) {
    if (r.code == bws::close_code::none && r.reason.empty()) return "None";
    return "Some(CloseFrame { code: " + std::to_string(r.code) + ", reason: \"" + std::string(r.reason.c_str()) + "\" })";
}

// Errors that merely mean the stream is over, including the operation_aborted that a local close
// of the socket causes. on_read logs these at debug level and lets reader_ended do the closing.
bool ws_stream_ended(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::not_connected ||
           ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

}  // namespace

// Held by the WebSocket and by each Conn, so handlers that outlive the WebSocket object still find
// valid state. The mutexes are needed because start, stop and state run on the callers' threads
// while a connection works on its strand.
struct WebSocket::Shared {
    EventSender events;
    std::shared_ptr<Authenticator> auth;
    config::Config config;
    WebSocketOptions opt;
    mutable std::shared_mutex state_mu;
    ConnectionState state = ConnectionState::Init;
    std::mutex outgoing_mu;
    // Weak on purpose: pending handlers keep a connection alive, and this pointer must not prolong
    // its life.
    std::weak_ptr<Conn> outgoing;  // the connection whose outgoing queue is open
    std::mutex refused_mu;
    std::set<std::string> refused;  // plain ws:// bases already reported

    Shared(EventSender e, std::shared_ptr<Authenticator> a, config::Config c, WebSocketOptions o)
        : events(std::move(e)), auth(std::move(a)), config(std::move(c)), opt(std::move(o)) {}

    void set_state(ConnectionState s) {
        {
            std::unique_lock l(state_mu);
            state = s;
        }
        // Posted after the lock is released, so state_mu is not held while the event is handed
        // over.
        post(events, ws_event_of(s));
    }
    // Reached when the server's logged_in has been accepted and saved, not at the upgrade; until
    // then the state stays Connecting.
    void on_connected() {
        log::info(kWsTarget, "WS connected");
        set_state(ConnectionState::Connected);
    }
    // Checked and set under one hold, so a connection reports its end once.
    void on_disconnected(bool failed) {
        const ConnectionState next = failed ? ConnectionState::Failed : ConnectionState::Disconnected;
        {
            std::unique_lock l(state_mu);
            if (state == ConnectionState::Disconnected || state == ConnectionState::Failed) return;
            state = next;
        }
        log::info(kWsTarget, "WS disconnected");
        post(events, ws_event_of(next));
    }
};

// One connection from lookup to closed socket. The resolver, the timers and the stream are built
// on the strand, so their handlers do not overlap and the plain flags need no lock; only fd, which
// stop() uses from its own thread, has a mutex. Each handler captures a shared_ptr, which keeps
// the object alive while work is pending. Reading and writing are two halves that end separately,
// and the socket is closed once both are done.
struct WebSocket::Conn : std::enable_shared_from_this<WebSocket::Conn> {
    using Stream = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

    Conn(std::shared_ptr<Shared> shared, asio::io_context& io, std::string address)
        : s(std::move(shared)),
          strand(asio::make_strand(io)),
          tls(ssl::context::tls_client),
          resolver(strand),
          connect_timer(strand),
          login_timer(strand),
          ping_timer(strand),
          linger_timer(strand),
          url(std::move(address)) {}
    ~Conn() {
        std::lock_guard l(fd_mu);
        fd = -1;
    }

    std::shared_ptr<Shared> s;
    asio::strand<asio::io_context::executor_type> strand;
    ssl::context tls;
    tcp::resolver resolver;
    // Empty until the TLS context is configured, and left empty if run() refuses the address, so
    // close_socket has to test it.
    std::optional<Stream> ws;
    asio::steady_timer connect_timer, login_timer, ping_timer, linger_timer;
    std::string url;
    WsUrl parts;
    beast::flat_buffer buffer;
    std::deque<protocol::Message> outq;
    // One write operation is in flight at most; the next message leaves the queue when on_written
    // clears this.
    bool writing = false;
    bool out_open = false;   // the outgoing queue takes messages
    bool receiving = true;   // notices are still handled
    // Set by whichever comes first, success, failure or timeout. Connect handlers that arrive
    // later see it and return.
    bool connect_done = false;
    bool logged_in = false;
    bool reader_done = false;
    bool writer_done = false;
    bool ended = false;
    // Noted by the control callback because the read may end with a plain socket error instead of
    // the closed error.
    bool close_received = false;
    // Raised to retire a chain of ping ticks: a tick carrying an older number does nothing.
    std::uint64_t ping_gen = 0;
    // Time of the last frame of any kind, pongs included; ping_tick measures the silence from
    // here.
    std::chrono::steady_clock::time_point last_arrival;
    std::mutex fd_mu;
    int fd = -1;
    std::atomic<bool> close_sent{false};

    // ---- connecting
    void run() {
        log::info(kWsTarget, "WS connecting " + url + " ...");
        auto parsed = ws_parse_url(url);
        if (!parsed) return connect_failed("invalid WebSocket address", true);
        if (!parsed->secure) {
            // The login carries the access token: never over a plain socket.
            bool first = false;
            {
                std::lock_guard l(s->refused_mu);
                // The set lives in Shared, so repeated attempts with the same address log the
                // refusal once. The attempt still fails each time and the state still changes.
                first = s->refused.insert(url).second;
            }
            return connect_failed("a ws:// address is refused: the login goes only over wss", first);
        }
        parts = *parsed;
        boost::system::error_code ec;
        tls.set_verify_mode(ssl::verify_peer, ec);
        if (!ec) {
            // A configured CA file replaces the system's trust anchors; it is not added to them.
            if (s->opt.ca_file && !s->opt.ca_file->empty()) {
                tls.load_verify_file(*s->opt.ca_file, ec);
            } else {
                tls.set_default_verify_paths(ec);
            }
        }
        if (ec) return connect_failed("TLS trust anchors: " + ec.message(), true);
        // Created only now because the TLS object takes over the verify mode from the context at
        // its construction.
        ws.emplace(strand, tls);
        SSL* native = ws->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        // Peer verification alone checks the chain, not whom the certificate was issued to, so the
        // expected IP address or name is set here. The server name extension is sent only for
        // names, since it does not allow literal addresses.
        if (parts.ip_literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, parts.host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, parts.host.c_str(), 0);
            SSL_set_tlsext_host_name(native, parts.host.c_str());
        }
        auto self = shared_from_this();
        // A single deadline covers lookup, TCP connect, TLS and upgrade together.
        connect_timer.expires_after(s->opt.connect_timeout);
        connect_timer.async_wait([self](boost::system::error_code e) {
            // The flag is tested as well as the error: the timer may have expired, with this
            // handler already queued, before cancel() was called.
            if (e || self->connect_done) return;
            self->resolver.cancel();
            self->close_socket();
            self->connect_failed("connect, TLS and upgrade did not finish in time", true);
        });
        resolver.async_resolve(parts.host, parts.port,
                               [self](boost::system::error_code e, tcp::resolver::results_type results) {
                                   if (self->connect_done) return;
                                   if (e) return self->connect_failed(e.message(), true);
                                   beast::get_lowest_layer(*self->ws).async_connect(
                                       results, [self](boost::system::error_code e2, const tcp::endpoint&) {
                                           self->on_tcp(e2);
                                       });
                               });
    }

    void on_tcp(boost::system::error_code ec) {
        if (connect_done) return;
        if (ec) return connect_failed(ec.message(), true);
        {
            std::lock_guard l(fd_mu);
            fd = beast::get_lowest_layer(*ws).socket().native_handle();
        }
        auto self = shared_from_this();
        ws->next_layer().async_handshake(ssl::stream_base::client,
                                         [self](boost::system::error_code e) { self->on_tls(e); });
    }

    void on_tls(boost::system::error_code ec) {
        if (connect_done) return;
        if (ec) return connect_failed("TLS: " + ec.message(), true);
        ws->read_message_max(s->opt.max_message);
        // The callback captures plain this because the stream is a member of this object; a
        // shared_ptr here would form a cycle and the connection would never be freed. Beast calls
        // it while a read is running, so control frames are noticed only as long as reads
        // continue.
        ws->control_callback([this](bws::frame_type kind, beast::string_view payload) {
            last_arrival = std::chrono::steady_clock::now();
            if (kind == bws::frame_type::ping) {
                // The stream answers with a pong carrying the same payload.
                log::debug(kWsTarget, "WS receive Ping: " + std::string(payload));
            } else if (kind == bws::frame_type::pong) {
                log::debug(kWsTarget, "WS receive Pong: " + std::string(payload));
            } else {
                close_received = true;
            }
        });
        // Only wss gets this far, so 443 is the one port left out. Host "::1" with port 8443 gives
        // "[::1]:8443".
        std::string host = parts.bracketed ? "[" + parts.host + "]" : parts.host;
        if (parts.port != "443") host += ":" + parts.port;
        auto self = shared_from_this();
        ws->async_handshake(host, parts.target, [self](boost::system::error_code e) { self->on_upgrade(e); });
    }

    void on_upgrade(boost::system::error_code ec) {
        if (connect_done) return;
        if (ec) return connect_failed("upgrade: " + ec.message(), true);
        connect_done = true;
        connect_timer.cancel();
        log::info(kWsTarget, "WS handshake has been successfully completed");
        // Has to be set before anything below sends: send_message drops messages while it is
        // false, and that would include the Close sent when there is no login.
        out_open = true;
        {
            std::lock_guard l(s->outgoing_mu);
            // From here on stop() can find this connection.
            s->outgoing = shared_from_this();
        }
        last_arrival = std::chrono::steady_clock::now();
        do_read();
        // The Connected notice.
        std::optional<records::Auth> login = s->auth ? s->auth->get_auth() : std::nullopt;
        // Without credentials the connection ends as Disconnected, not Failed.
        if (!login) return close(false);
        send_message(protocol::message::Login{login->device.id, login->token.access_token, config::client_version()});
        auto self = shared_from_this();
        login_timer.expires_after(s->opt.login_timeout);
        login_timer.async_wait([self](boost::system::error_code e) {
            // Nothing to do if the login was answered or the connection is already closing.
            if (e || self->logged_in || !self->receiving) return;
            log::error(kWsTarget, "WS got no logged_in in time, close connection and retry");
            self->close(true);
        });
    }

    // Common end of each failed connect step. With report false only the log lines are left out.
    // No queue is open yet, so close() sends nothing, and its kick_writer ends the writing half at
    // once; as reader_done is already set, the socket is closed without the linger timer.
    void connect_failed(const std::string& text, bool report) {
        if (connect_done) return;
        connect_done = true;
        connect_timer.cancel();
        reader_done = true;  // no read was started
        if (report) {
            log::error(kWsTarget, "WS connect error", {{"error", text}});
            log::error(kWsTarget, "WS connect error", {{"error", Error::wrap(ErrorKind::WebSocket, text, text).log_debug()}});
        }
        close(true);
    }

    // ---- reading
    void do_read() {
        auto self = shared_from_this();
        ws->async_read(buffer, [self](boost::system::error_code e, std::size_t) { self->on_read(e); });
    }

    void on_read(boost::system::error_code ec) {
        if (!ec) {
            last_arrival = std::chrono::steady_clock::now();
            // Our side has begun to close: the message is dropped unread and the reading half
            // ends.
            if (!receiving) {
                reader_ended();
                return;
            }
            if (ws->got_text()) {
                handle_text(beast::buffers_to_string(buffer.data()));
            } else {
                log::warn(kWsTarget, "WS receive unsupported binary message: " + std::to_string(buffer.size()) + " bytes");
            }
            // Without this the next read would append to the old message and the two would be
            // parsed as one text.
            buffer.consume(buffer.size());
            do_read();
            return;
        }
        if (receiving) {
            // A peer that drops the socket right after its close frame still closed it.
            if (ec == bws::error::closed || close_received) {
                const bws::close_reason reason = ws->reason();
                log::info(kWsTarget, "WS receive Close: " + ws_close_text(reason));
                // Code 4003 ends in Disconnected, any other close by the peer in Failed.
                if (reason.code == 4003) {
                    log::info(kWsTarget, "WS receive 4003, access token expired, close connection");
                    close(false);
                } else {
                    close(true);
                }
            } else if (!ws_stream_ended(ec)) {
                log::error(kWsTarget, "WS receive client message error", {{"error", ec.message()}});
                close(true);
            } else {
                log::debug(kWsTarget, "WS stream ended", {{"error", ec.message()}});
            }
        }
        // For a stream that simply ended, no close has been called above; it happens here, through
        // connection_ended, and counts as a failure.
        reader_ended();
    }

    // An unreadable message is logged and skipped, and the connection goes on.
    void handle_text(const std::string& text) {
        auto m = protocol::parse(text);
        if (!m.ok()) {
            // The text may hold anything: only its length goes to the log.
            log::warn(kWsTarget, "WS receive invalid text message: " + std::to_string(text.size()) + " bytes",
                      {{"error", "Json"}});
            return;
        }
        log::debug(kWsTarget, "WS receive message: " + protocol::debug(*m));
        handle_message(*m);
    }

    void handle_message(const protocol::Message& m) {
        namespace msg = protocol::message;
        if (const auto* in = std::get_if<msg::LoggedIn>(&m)) {
            // The user may have logged out while the answer was on its way; the account is then
            // not stored.
            if (!s->auth || !s->auth->is_logged_in()) return close(false);
            // Saved before on_connected, so whoever reacts to the Connected event finds the
            // account already stored.
            if (auto saved = s->auth->set_account(in->data); !saved.ok()) {
                log::error(kWsTarget, "WS failed to save new account, close connection and retry",
                           {{"error", saved.error().log_debug()}});
                return close(true);
            }
            logged_in = true;
            login_timer.cancel();
            s->on_connected();
            if (out_open) start_ping();
        } else if (const auto* h = std::get_if<msg::HashtreeChanged>(&m)) {
            post(s->events, h->changed ? ConnectionEvent::HashtreeChanged : ConnectionEvent::HashtreeUnchanged);
        } else if (std::holds_alternative<msg::NewEvent>(m)) {
            post(s->events, ConnectionEvent::NewEvent);
        } else if (std::holds_alternative<msg::AccountChanged>(m)) {
            post(s->events, ConnectionEvent::AccountChanged);
        } else {
            // Messages with no meaning from the server end up here, such as a login or a "close"
            // sent as text. They are only logged: a text "close" does not end the connection.
            log::warn(kWsTarget, "WS receive unexpected message " + protocol::debug(m));
        }
    }

    // ---- pinging
    void start_ping() {
        // A second logged_in starts a new chain, and the new number stops the earlier one from
        // pinging alongside it.
        const std::uint64_t gen = ++ping_gen;
        // The first ping goes out at once, the following ones a ping_period apart.
        ping_timer.expires_after(0ms);
        auto self = shared_from_this();
        ping_timer.async_wait([self, gen](boost::system::error_code e) {
            if (!e) self->ping_tick(gen);
        });
    }

    void ping_tick(std::uint64_t gen) {
        if (gen != ping_gen || !receiving) return;
        // The pong to each ping renews last_arrival on a healthy link. With a period of 10 s, a
        // silence of exactly 20 s still passes and 21 s closes the connection.
        if (std::chrono::steady_clock::now() - last_arrival > 2 * s->opt.ping_period) {
            // A dead link sends nothing back: it must not look connected forever.
            log::error(kWsTarget, "WS received nothing for two ping periods, close connection and retry");
            return close(true);
        }
        if (!out_open) {
            log::error(kWsTarget, "WS failed to send Ping, close connection and retry",
                       {{"error", "sending on a closed channel"}});
            return close(true);
        }
        queue(protocol::message::Ping{});
        ping_timer.expires_after(s->opt.ping_period);
        auto self = shared_from_this();
        ping_timer.async_wait([self, gen](boost::system::error_code e) {
            if (!e) self->ping_tick(gen);
        });
    }

    // ---- writing
    void send_message(protocol::Message m) {
        if (!out_open) return;
        log::debug(kWsTarget, "WS sending message: " + protocol::debug(m));
        queue(std::move(m));
    }

    void queue(protocol::Message m) {
        // Only pings could pile up behind a stalled writer, and one waiting is enough.
        if (outq.size() >= kOutgoingCapacity && std::holds_alternative<protocol::message::Ping>(m)) return;
        outq.push_back(std::move(m));
        kick_writer();
    }

    // Starts the next write if none is running, and is called after queueing, after each completed
    // write and on closing. An empty queue that takes no more messages means that the writing half
    // has ended.
    void kick_writer() {
        if (writing || writer_done) return;
        if (outq.empty()) {
            if (!out_open) writer_ended();
            return;
        }
        protocol::Message m = std::move(outq.front());
        outq.pop_front();
        writing = true;
        auto self = shared_from_this();
        // The byte count has a default because ping, pong and close report only an error.
        auto done = [self](boost::system::error_code e, std::size_t = 0) { self->on_written(e); };
        namespace msg = protocol::message;
        if (auto* p = std::get_if<msg::Ping>(&m)) {
            // The payload is copied into ping_data, so the local message may go out of scope
            // during the write.
            ws->async_ping(bws::ping_data(reinterpret_cast<const char*>(p->payload.data()), p->payload.size()),
                           [done](boost::system::error_code e) { done(e); });
        } else if (auto* q = std::get_if<msg::Pong>(&m)) {
            ws->async_pong(bws::ping_data(reinterpret_cast<const char*>(q->payload.data()), q->payload.size()),
                           [done](boost::system::error_code e) { done(e); });
        } else if (std::holds_alternative<msg::Close>(m)) {
            close_sent = true;
            // Beast completes this only after the peer's close frame has come or an error has
            // occurred, so the writing half waits for the whole handshake.
            ws->async_close(bws::close_reason(), [done](boost::system::error_code e) { done(e); });
        } else {
            // async_write does not copy the text; the handler holds the shared_ptr so that the
            // buffer lives until the write is done.
            auto text = std::make_shared<std::string>(protocol::to_text(m));
            ws->text(true);
            ws->async_write(asio::buffer(*text), [done, text](boost::system::error_code e, std::size_t n) { done(e, n); });
        }
    }

    void on_written(boost::system::error_code ec) {
        writing = false;
        if (ec) return writer_ended();
        kick_writer();
    }

    // ---- ending
    void writer_ended() {
        if (writer_done) return;
        writer_done = true;
        // What was still waiting is discarded, since no further write will be started.
        outq.clear();
        connection_ended();
    }
    void reader_ended() {
        if (reader_done) return;
        reader_done = true;
        connection_ended();
    }
    // The first half to end ends the connection; with both gone the socket closes.
    void connection_ended() {
        if (!ended) {
            ended = true;
            // A half that ends while notices are still handled was not closed from here, so it is
            // reported as Failed.
            if (receiving) close(true);
        }
        if (reader_done && writer_done) close_socket();
    }

    // Starts the orderly end, and later calls do nothing. The argument chooses between Failed and
    // Disconnected, which is reported at once, not after the close handshake. The Close must be
    // queued before out_open is cleared, or send_message would drop it.
    void close(bool failed) {
        if (!receiving) return;
        send_message(protocol::message::Close{});
        out_open = false;
        {
            std::lock_guard l(s->outgoing_mu);
            // The state already allows a new start() while this connection lingers, so the pointer
            // is cleared only if it still refers to this one.
            if (s->outgoing.lock().get() == this) s->outgoing.reset();
        }
        ++ping_gen;
        ping_timer.cancel();
        login_timer.cancel();
        s->on_disconnected(failed);
        // Must precede kick_writer, which can reach connection_ended; that would otherwise call
        // close again.
        receiving = false;
        log::info(kWsTarget, "WS recv_loop is stopped, connection is closed.");
        kick_writer();
        // A peer that never answers the close must not keep the socket.
        if (!(reader_done && writer_done)) {
            auto self = shared_from_this();
            linger_timer.expires_after(s->opt.connect_timeout);
            linger_timer.async_wait([self](boost::system::error_code e) {
                if (!e) self->close_socket();
            });
        }
    }

    void close_socket() {
        linger_timer.cancel();
        {
            std::lock_guard l(fd_mu);
            // Cleared before the descriptor is closed: the system may reuse the number, and
            // shutdown_socket must not hit a foreign socket.
            fd = -1;
        }
        if (ws) beast::get_lowest_layer(*ws).close();
    }

    bool socket_closed() {
        std::lock_guard l(fd_mu);
        return fd < 0;
    }
    // From another thread, when the runtime no longer runs handlers.
    void shutdown_socket() {
        std::lock_guard l(fd_mu);
        // The lock is held during the call so that the strand cannot close the descriptor
        // meanwhile. Only the traffic is ended; closing stays with the stream.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
};

WebSocket::WebSocket(EventSender events, std::shared_ptr<Authenticator> authenticator, config::Config config,
                     library::RuntimeHandle runtime, WebSocketOptions options)
    : s_(std::make_shared<Shared>(std::move(events), std::move(authenticator), std::move(config), std::move(options))),
      runtime_(std::move(runtime)) {}

// Sends no Close: a connection still at work is held by its own handlers, and stop() is the way to
// end it.
WebSocket::~WebSocket() = default;

// Returns before anything is connected; the outcome arrives as events and through state(). The
// state is checked and set under one lock, so two simultaneous calls make only one connection.
void WebSocket::start() {
    {
        std::unique_lock l(s_->state_mu);
        if (s_->state == ConnectionState::Connected || s_->state == ConnectionState::Connecting) return;
        s_->state = ConnectionState::Connecting;
    }
    post(s_->events, ConnectionEvent::WsConnecting);
    // Read afresh: a changed address takes effect with the next connection.
    std::string url = s_->config.hosts().ws;
    // A stopped runtime would never run the posted handler and the state would stay Connecting, so
    // the attempt is failed right here.
    if (!runtime_ || runtime_.get()->stopped()) {
        log::info(kWsTarget, "WS connecting " + url + " ...");
        log::error(kWsTarget, "WS connect error", {{"error", "the library runtime does not run"}});
        s_->on_disconnected(true);
        return;
    }
    auto c = std::make_shared<Conn>(s_, *runtime_.get(), std::move(url));
    asio::post(c->strand, [c] { c->run(); });
}

// Returns false if no connection has an open queue, which includes one still connecting. True
// means that a Close was requested, not that the peer answered. The call blocks for up to about a
// second; on the runtime's only thread it would hold up the very handlers it waits for.
Result<bool, Error> WebSocket::stop() {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard l(s_->outgoing_mu);
        c = s_->outgoing.lock();
        if (!c) return false;
        log::debug(kWsTarget, "WS blocking sending message: " + protocol::debug(protocol::message::Close{}));
        // The queue and its flags belong to the strand, so the Close is handed over instead of
        // being pushed from this thread.
        asio::post(c->strand, [c] {
            if (!c->out_open) return;
            c->outq.push_back(protocol::message::Close{});
            c->kick_writer();
        });
    }
    // The close handshake runs on the runtime; a runtime already stopped never
    // runs it, so the socket is then shut down here and the peer sees the end.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!c->socket_closed() && !runtime_.get()->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Does nothing if the socket was closed in time, because fd is then -1.
    c->shutdown_socket();
    return true;
}

// A snapshot: the state may change as soon as the lock is released.
records::ConnectionState WebSocket::state() const {
    std::shared_lock l(s_->state_mu);
    return s_->state;
}

}  // namespace vellora::core::connection
