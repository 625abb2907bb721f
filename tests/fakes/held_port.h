// A listener on 127.0.0.1 that keeps a port taken for the length of a test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vellora::fakes {

// Listens on 127.0.0.1 at `at` (0: a port the system picks); `port` stays 0
// when the port could not be taken.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;
    explicit HeldPort(std::uint16_t at = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;  // a closed connection of an earlier test may linger on the port
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(at);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    ~HeldPort() { ::close(fd); }
};

}  // namespace vellora::fakes
