// Choosing the server's port: the first port, from a start, that nothing holds
// on the loopback (a listener on every interface holds it too). The probes
// bind the loopback only and hold their sockets only while they run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vellora::server {

// The `port` option as a decimal 16-bit number (an optional "+" allowed);
// anything else counts as 0, which lets the system choose.
std::uint16_t parse_port_option(std::string_view text);

enum class Probe { Bound, Taken, Unsupported };
enum class Family { V6, V4 };

// Binds a listener on the family's loopback address at `port` and lets it go.
Probe probe_port(Family family, std::uint16_t port);

using ProbeFn = std::function<Probe(Family, std::uint16_t)>;

// True when a listener can be bound at `port` on [::1] and on 127.0.0.1. A
// system without IPv6 skips the first probe rather than failing it.
bool port_is_free(std::uint16_t port, const ProbeFn& probe = probe_port);

// Tries `start`, `start + 1`, ... (after 65535 comes 0), at most one full
// round; none when every port is held.
std::optional<std::uint16_t> find_port(std::uint16_t start, const ProbeFn& probe = probe_port);

}  // namespace vellora::server
