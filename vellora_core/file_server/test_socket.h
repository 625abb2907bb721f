// Raw client sockets on 127.0.0.1 for the file server's tests: connect,
// send bytes as they stand, read everything until the server closes, and
// take the answer apart.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::core::file_server::testing {

class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{30, 0};  // a hung server fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the server closes (or the 30-second guard).
    std::string read_all() {
        std::string out;
        char buf[65536];
        while (true) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    std::string read_some(std::size_t n) {
        std::string out(n, '\0');
        const ssize_t got = ::recv(fd_, out.data(), n, MSG_WAITALL);
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One request and its whole answer.
inline std::string round_trip(std::uint16_t port, std::string_view request) {
    Client c(port);
    if (!c.connected() || !c.send(request)) return "(no connection)";
    return c.read_all();
}

inline bool refuses_connections(std::uint16_t port) {
    Client c(port);
    return !c.connected();
}

// "GET <target> HTTP/1.1" with the Host of the port and the extra lines.
inline std::string request_text(std::uint16_t port, std::string_view target, std::string_view extra = {},
                       std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + std::string(extra) + "\r\n";
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string body_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}
inline std::string head_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? answer : answer.substr(0, at + 4);
}

// The lines of a head up to its empty line, each without its CRLF.
inline std::vector<std::string> head_lines(const std::string& head) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < head.size();) {
        const auto end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        out.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    return out;
}
// A header field line as a strict reader takes it: a token, ": ", then
// printable ASCII only.
inline bool is_field_line(const std::string& line) {
    static const std::regex field("[!#$%&'*+.^_`|~0-9A-Za-z-]+: [ -~]*");
    return std::regex_match(line, field);
}

}  // namespace vellora::core::file_server::testing
