// Uploads through the program's upload route, as the desktop application
// sends them, one connection each.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace vellora::e2e {

// One upload through the upload route on its own connection: the reply's
// body, or none when no complete reply came (the program died first). Once
// `killed` is set the port may be another program's, so a connection made
// after that is not one of ours and counts for nothing.
inline std::optional<std::string> upload(std::uint16_t port, const std::string& name, const std::string& data,
                                  const std::atomic<bool>* killed = nullptr, const std::string& parent_id = "1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (killed && killed->load())) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string b = "vl-e2e-boundary";
    std::string body;
    auto part = [&](const std::string& n, const std::string& v) {
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
    };
    part("parent_id", parent_id);
    part("file_name", name);
    part("file_size", std::to_string(data.size()));
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    std::string req = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: multipart/form-data; boundary=" + b +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::string head = in.substr(0, head_end);
    std::string reply = in.substr(head_end + 4);
    auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) cl = head.find("content-length: ");
    if (cl == std::string::npos || std::stoul(head.substr(cl + 16)) != reply.size()) return std::nullopt;
    return reply;
}

inline bool confirmed(const std::optional<std::string>& reply) {
    // A confirmed upload answers with the entry it created.
    return reply && reply->find("\"id\":\"") != std::string::npos;
}

}  // namespace vellora::e2e
