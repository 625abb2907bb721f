// Plays the desktop application in tests: raw HTTP/1.1 exchanges and a
// WebSocket client over real sockets on 127.0.0.1. The Beast code behind it is
// compiled once, into the library vl_test_fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellora::fakes {

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    bool ok = false;                             // a response was read at all
};

// Writes `request` as it is and reads one response.
HttpAnswer http_exchange(std::uint16_t port, const std::string& request);

std::string host_of(std::uint16_t port);

// A POST with a body and the usual headers; `extra` lines end in "\r\n".
HttpAnswer http_post(std::uint16_t port, const std::string& target, const std::string& body,
                     const std::string& extra = "Content-Type: application/json\r\n");

std::string multipart_body(const std::vector<std::pair<std::string, std::string>>& parts,
                           const std::string& boundary);

// One WebSocket connection; received text messages queue up for `next`.
class WsClient {
public:
    // Opens the connection; `origin` empty sends none. Throws when the upgrade is refused.
    explicit WsClient(std::uint16_t port, std::string origin = "", std::string target = "/ws");
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send(const std::string& text, bool binary = false);

    // The next text message, or none after `timeout` or once the connection ended.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellora::fakes
