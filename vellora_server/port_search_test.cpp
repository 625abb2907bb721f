#include "vellora_server/port_search.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fakes/held_port.h"

namespace vellora::server {
namespace {

using fakes::HeldPort;

TEST(PortSearch, PortOptionText) {
    const std::vector<std::pair<std::string, std::uint16_t>> cases = {
        {"30000", 30000}, {"+30000", 30000}, {"0", 0},  {"abc", 0},    {"", 0},
        {"65535", 65535}, {"65536", 0},      {"-1", 0}, {" 80", 0},    {"80 ", 0},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(parse_port_option(text), port) << text;
}

TEST(PortSearch, APortHeldOnLoopbackIsSkipped) {
    HeldPort held;
    ASSERT_NE(held.port, 0);
    EXPECT_FALSE(port_is_free(held.port));
    auto found = find_port(held.port);
    ASSERT_TRUE(found.has_value());
    EXPECT_NE(*found, held.port);
    EXPECT_TRUE(port_is_free(0));
    EXPECT_EQ(find_port(0), 0);
}

TEST(PortSearch, APortHeldOnlyOnIpv6IsSkipped) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 here";
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        GTEST_SKIP() << "IPv6 loopback not available";
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin6_port);
    EXPECT_FALSE(port_is_free(port));  // free on 0.0.0.0, held on [::]
    ::close(fd);
}

// Whether a plain listener can take 127.0.0.1 at `port` right now.
bool loopback_port_open(std::uint16_t port) { return HeldPort(port).port == port; }

TEST(PortSearch, TheProbesBindTheLoopbackOnly) {
    // A listener on another address of the machine: a probe on 0.0.0.0 would
    // collide with it, one on the loopback does not. 127.0.0.2 stands for
    // the network's side without needing a network. The system may hand out
    // a port that another program holds on 127.0.0.1 at the time; such a
    // port says nothing, and another is taken.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000002);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            GTEST_SKIP() << "127.0.0.2 not available";
        }
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        const std::uint16_t port = ntohs(a.sin_port);
        if (!loopback_port_open(port)) {
            ::close(fd);
            continue;
        }
        const Probe v4 = probe_port(Family::V4, port);
        const Probe v6 = probe_port(Family::V6, port);
        const bool free = port_is_free(port);
        const bool still_open = loopback_port_open(port);
        ::close(fd);
        if (!still_open) continue;  // taken on 127.0.0.1 meanwhile
        EXPECT_EQ(v4, Probe::Bound);
        EXPECT_NE(v6, Probe::Taken);
        EXPECT_TRUE(free);
        return;
    }
    FAIL() << "every port the system handed out was held on 127.0.0.1";
}

TEST(PortSearch, WithoutIpv6TheSearchStillFindsAPortAndItIsBounded) {
    // IPv6 turned off: the [::] probe can never bind.
    auto no_v6 = [](Family f, std::uint16_t p) {
        if (f == Family::V6) return Probe::Unsupported;
        return p == 22510 ? Probe::Taken : Probe::Bound;
    };
    EXPECT_EQ(find_port(22510, no_v6), 22511);
    // After 65535 comes 0.
    auto high_taken = [](Family, std::uint16_t p) { return p >= 65534 ? Probe::Taken : Probe::Bound; };
    EXPECT_EQ(find_port(65534, high_taken), 0);
    // Every port held: one full round, then no port instead of searching for ever.
    std::uint32_t probes = 0;
    auto all_taken = [&](Family, std::uint16_t) {
        ++probes;
        return Probe::Taken;
    };
    EXPECT_EQ(find_port(22510, all_taken), std::nullopt);
    EXPECT_EQ(probes, 65536u);
    // Held on [::] only: skipped.
    auto v6_taken = [](Family f, std::uint16_t p) { return f == Family::V6 && p == 5 ? Probe::Taken : Probe::Bound; };
    EXPECT_EQ(find_port(5, v6_taken), 6);
}

}  // namespace
}  // namespace vellora::server
