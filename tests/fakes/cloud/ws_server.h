// The fake cloud's notification WebSocket, plain behind the fake's TLS relay:
// it answers `login` (device and access token checked by the cloud) with
// `logged_in`, pushes notices to one device or to every device of an
// account, answers pings, closes with 4003 on an expired token, and plays
// the faults a test switches on. Every frame both ways is journalled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellora::fakes {

enum class WsFault {
    None,
    SilentUpgrade,     // reads the upgrade request and never answers
    SilentAfterLogin,  // answers logged_in, then reads nothing (so no pongs either)
    DropAtOnce,        // closes the TCP connection right after accepting it
    DropAfterFrames,   // closes the TCP connection after sending n frames
    HugeFrame,         // sends a text frame above 1 MiB after logged_in
    NotAMessage,       // sends a text frame that is not a notice after logged_in, then goes on
};

struct WsFrame {
    std::int64_t device = 0;  // 0 before the login
    bool from_client = false;
    std::string kind;  // "text", "ping", "pong", "close"
    std::string text;
};

struct WsLogin {
    std::int64_t user_id = 0;
    std::string account_json;
};

class WsServer {
public:
    // `check`: the account of a device id and access token the cloud knows.
    using LoginCheck = std::function<std::optional<WsLogin>(std::int64_t device_id, const std::string& access_token)>;
    explicit WsServer(LoginCheck check);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    std::uint16_t port() const;
    void fault(WsFault f, std::size_t frames = 0);
    // Sends a notice text to the logged-in sessions of a device, or of every device of a user.
    void send_to_device(std::int64_t device_id, const std::string& text);
    void send_to_user(std::int64_t user_id, const std::string& text);
    // Closes the device's sessions with a close code.
    void close_device(std::int64_t device_id, std::uint16_t code);

    std::vector<WsFrame> journal() const;
    std::size_t accepted() const;                       // TCP connections that reached the server
    std::size_t logins(std::int64_t device_id) const;   // accepted logins of the device
    std::size_t open_sessions() const;                  // connections still open

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellora::fakes
