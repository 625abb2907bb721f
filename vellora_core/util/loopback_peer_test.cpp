/*
 * Checks the loopback peer rules through tables of input and expected result, plus single checks
 * for the cases outside them. Each table check prints its input on failure and lets the remaining
 * rows run.
 */
#include "vellora_core/util/loopback_peer.h"

#include <gtest/gtest.h>

namespace vellora::core::loopback_peer {
namespace {

TEST(LoopbackPeer, HostNamesTheLoopbackWithTheBoundPort) {
    // The refused rows cover another port, a missing port, a foreign name, the IPv6 loopback, an
    // empty host and a valid host with extra text behind it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1:30001", true}, {"localhost:30001", true},     {" LocalHost:30001 ", true},
        {"127.0.0.1:30002", false}, {"127.0.0.1", false},         {"evil.example:30001", false},
        {"[::1]:30001", false},     {"", false},                  {"127.0.0.1:30001.evil", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(host_allowed(host, 30001), ok) << host;
    EXPECT_TRUE(host_allowed("localhost", 80));
}

TEST(LoopbackPeer, OwnOriginsForEveryOwnPortAndListedOnes) {
    // The slash on the first entry is removed here, so both spellings of that origin match below.
    const std::vector<std::string> listed = normalise_origins({"https://app.example/", "app://listed"});
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:1", true},     {"http://localhost:2", true},   {"HTTP://LOCALHOST:2", true},
        {"http://127.0.0.1:3", false},    {"https://127.0.0.1:1", false}, {"https://app.example", true},
        {"https://app.example/", true},   {"app://listed", true},         {"https://evil.example", false},
        {"null", false},
    };
    // The 0 among the own ports must be skipped without disturbing the matches for 1 and 2.
    for (const auto& [origin, ok] : cases) EXPECT_EQ(own_or_listed(origin, {1, 2, 0}, listed), ok) << origin;
    EXPECT_TRUE(is_web_origin("https://x"));
    EXPECT_TRUE(is_web_origin("HTTP://x"));
    EXPECT_FALSE(is_web_origin("null"));
    EXPECT_FALSE(is_web_origin("chrome-extension://x"));
    EXPECT_FALSE(is_web_origin("file://"));
}

}  // namespace
}  // namespace vellora::core::loopback_peer
