#include "vellora_server/port_search.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellora::server {

Probe probe_port(Family f, std::uint16_t port) {
    const int family = f == Family::V6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT ? Probe::Unsupported : Probe::Taken;
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    // The loopback only: a probe that listened on the unspecified address
    // would take connections from the network for as long as it ran. A
    // listener on [::] or 0.0.0.0 holds the loopback's port too, so it is
    // still seen.
    if (family == AF_INET6) {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    Probe result = Probe::Bound;
    if (rc != 0) {
        // IPv6 present in the kernel but turned off answers the bind this way.
        result = family == AF_INET6 && errno == EADDRNOTAVAIL ? Probe::Unsupported : Probe::Taken;
    } else if (::listen(fd, 1) != 0) {
        result = Probe::Taken;
    } else {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) result = Probe::Taken;
    }
    ::close(fd);
    return result;
}

std::uint16_t parse_port_option(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint16_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return 0;
    return v;
}

bool port_is_free(std::uint16_t port, const ProbeFn& probe) {
    if (probe(Family::V6, port) == Probe::Taken) return false;
    return probe(Family::V4, port) == Probe::Bound;
}

std::optional<std::uint16_t> find_port(std::uint16_t start, const ProbeFn& probe) {
    std::uint16_t p = start;
    for (std::uint32_t tries = 0; tries < 65536; ++tries, ++p) {
        if (port_is_free(p, probe)) return p;
    }
    return std::nullopt;
}

}  // namespace vellora::server
