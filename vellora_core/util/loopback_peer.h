// The peer rule of the servers on 127.0.0.1: the Host a request must name,
// and the web origins that may reach a server. The local server and the file
// server apply the same two predicates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::core::loopback_peer {

// "127.0.0.1:<port>" or "localhost:<port>" (letter case and surrounding
// blanks aside); with port 80 the port may be left out.
bool host_allowed(std::string_view host, std::uint16_t port);

// The origin is one of our own ("http://127.0.0.1:<p>" or
// "http://localhost:<p>" for any of `own_ports`) or listed in `allowed`
// (a trailing slash on either side aside).
bool own_or_listed(std::string_view origin, const std::vector<std::uint16_t>& own_ports,
                   const std::vector<std::string>& allowed);

// An http or https origin, which a web page sends.
bool is_web_origin(std::string_view origin);

// `allowed` without trailing slashes, as own_or_listed compares them.
std::vector<std::string> normalise_origins(std::vector<std::string> allowed);

}  // namespace vellora::core::loopback_peer
