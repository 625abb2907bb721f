/*
 * Runs one-shot HTTP exchanges on blocking sockets, and a WebSocket client whose reads fill a
 * channel. The client's constructor connects and upgrades on the caller's thread, queues the first
 * read and only then starts a thread on io. From there on the stream is touched only by handlers
 * on that thread, so send and close post their work to it. The read handler renews itself until
 * the connection ends, which drops the channel's sender and lets the thread run out of work.
 */
#include "tests/fakes/desktop_client.h"

#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/channel.h"

namespace vellora::fakes {

HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    HttpAnswer a;
    if (ec) return a;
    // The read below overwrites this error, so a response sent before the server took the whole
    // request still counts.
    asio::write(s, asio::buffer(request), ec);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit, at which a large response would fail and leave ok false.
    parser.body_limit(boost::none);
    http::read(s, buf, parser, ec);
    if (ec) return a;
    const auto& res = parser.get();
    a.ok = true;
    a.status = res.result_int();
    a.body = res.body();
    for (const auto& f : res) {
        std::string n(f.name_string());
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header keeps its last value.
        a.headers[n] = std::string(f.value());
    }
    return a;
}

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

HttpAnswer http_post(std::uint16_t port, const std::string& target, const std::string& body,
                     const std::string& extra) {
    return http_exchange(port, "POST " + target + " HTTP/1.1\r\nHost: " + host_of(port) + "\r\n" + extra +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body);
}

std::string multipart_body(const std::vector<std::pair<std::string, std::string>>& parts,
                           const std::string& boundary) {
    std::string b;
    for (const auto& [name, value] : parts) {
        // Values go in unescaped, so none may contain the delimiter: with boundary "xx", a line
        // starting with "--xx" would end the part early.
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    return b + "--" + boundary + "--\r\n";
}

struct WsClient::Impl {
    Impl() : ws(io) {}

    void read() {
        ws.async_read(buf, [this](boost::beast::error_code ec, std::size_t) {
            if (ec) {
                tx.reset();
                return;
            }
            (void)tx.send(boost::beast::buffers_to_string(buf.data()));
            // async_read appends to buf: without this, "a" followed by "b" would arrive as "a" and
            // "ab".
            buf.consume(buf.size());
            read();
        });
    }

    // Declared before ws, which is built on it and must be destroyed first.
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
    boost::beast::flat_buffer buf;
    Sender<std::string> tx;
    Receiver<std::string> incoming;
    std::thread thread;
};

WsClient::WsClient(std::uint16_t port, std::string origin, std::string target) : impl_(std::make_unique<Impl>()) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    auto& ws = impl_->ws;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
    }));
    ws.handshake(host_of(port), target);
    auto [tx, rx] = Channel<std::string>::unbounded();
    impl_->incoming = std::move(rx);
    impl_->tx = std::move(tx);
    // Queued before the thread starts, because run() returns at once when io has no work.
    impl_->read();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsClient::~WsClient() { close(); }

void WsClient::send(const std::string& text, bool binary) {
    std::promise<void> done;
    boost::asio::post(impl_->io, [&] {
        impl_->ws.binary(binary);
        // The handlers hold references to this call's arguments and to `done`, so send returns
        // only when the write has finished, failed or can no longer run.
        impl_->ws.async_write(boost::asio::buffer(text),
                              [&](boost::beast::error_code, std::size_t) { done.set_value(); });
    });
    auto finished = done.get_future();
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // The connection ended, and its thread with it: the write never runs,
        // and the test learns of it from the answer that does not come.
        if (impl_->io.stopped()) return;
    }
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
    auto r = impl_->incoming.recv_timeout(timeout);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

// Takes a message off the queue if one is there, drops it and returns false, so expected messages
// are read with next first. A timeout is false too.
bool WsClient::ended(std::chrono::milliseconds timeout) {
    auto r = impl_->incoming.recv_timeout(timeout);
    return !r.ok() && r.error().kind == RecvErrorKind::disconnected;
}

void WsClient::close() {
    if (!impl_->thread.joinable()) return;
    boost::asio::post(impl_->io, [this] {
        impl_->ws.async_close(boost::beast::websocket::close_code::normal, [](boost::beast::error_code) {});
    });
    // The closing handshake makes the pending read fail, which ends run(). If the connection had
    // already ended, the posted close never runs and the join returns directly.
    impl_->thread.join();
}

}  // namespace vellora::fakes
