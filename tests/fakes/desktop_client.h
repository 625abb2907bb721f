// Plays the desktop application in tests: raw HTTP/1.1 exchanges and a
// WebSocket client over real sockets on 127.0.0.1. Header-only and Beast-heavy:
// include it from one test file.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/channel.h"

namespace vellora::fakes {

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    bool ok = false;                             // a response was read at all
};

// Writes `request` as it is and reads one response.
inline HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    HttpAnswer a;
    if (ec) return a;
    asio::write(s, asio::buffer(request), ec);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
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
        a.headers[n] = std::string(f.value());
    }
    return a;
}

inline std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A POST with a body and the usual headers; `extra` lines end in "\r\n".
inline HttpAnswer http_post(std::uint16_t port, const std::string& target, const std::string& body,
                            const std::string& extra = "Content-Type: application/json\r\n") {
    return http_exchange(port, "POST " + target + " HTTP/1.1\r\nHost: " + host_of(port) + "\r\n" + extra +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body);
}

inline std::string multipart_body(const std::vector<std::pair<std::string, std::string>>& parts,
                                  const std::string& boundary) {
    std::string b;
    for (const auto& [name, value] : parts) {
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    return b + "--" + boundary + "--\r\n";
}

// One WebSocket connection; received text messages queue up for `next`.
class WsClient {
public:
    // Opens the connection; `origin` empty sends none. Throws when the upgrade is refused.
    explicit WsClient(std::uint16_t port, std::string origin = "", std::string target = "/ws")
        : ws_(io_) {
        namespace asio = boost::asio;
        namespace websocket = boost::beast::websocket;
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
        ws_.handshake(host_of(port), target);
        auto [tx, rx] = Channel<std::string>::unbounded();
        incoming_ = std::move(rx);
        tx_ = std::move(tx);
        read();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WsClient() { close(); }

    void send(const std::string& text, bool binary = false) {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            ws_.binary(binary);
            ws_.async_write(boost::asio::buffer(text),
                            [&](boost::beast::error_code, std::size_t) { done.set_value(); });
        });
        done.get_future().wait();
    }

    // The next text message, or none after `timeout` or once the connection ended.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto r = incoming_.recv_timeout(timeout);
        if (!r.ok()) return std::nullopt;
        return std::move(r).value();
    }
    bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto r = incoming_.recv_timeout(timeout);
        return !r.ok() && r.error().kind == RecvErrorKind::disconnected;
    }

    void close() {
        if (!thread_.joinable()) return;
        boost::asio::post(io_, [this] {
            ws_.async_close(boost::beast::websocket::close_code::normal, [](boost::beast::error_code) {});
        });
        thread_.join();
    }

private:
    void read() {
        ws_.async_read(buf_, [this](boost::beast::error_code ec, std::size_t) {
            if (ec) {
                tx_.reset();
                return;
            }
            (void)tx_.send(boost::beast::buffers_to_string(buf_.data()));
            buf_.consume(buf_.size());
            read();
        });
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buf_;
    Sender<std::string> tx_;
    Receiver<std::string> incoming_;
    std::thread thread_;
};

}  // namespace vellora::fakes
