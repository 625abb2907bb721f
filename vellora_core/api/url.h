// The little of URL parsing that entry creation needs: scheme, host, port,
// path segments and the origin, after the rules browsers use for the special
// schemes. Anything else parses as an opaque URL with the origin "null".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellora::core::api::url {

struct Url {
    std::string scheme;  // lower case
    bool special = false;  // http, https, ws, wss, ftp, file
    std::string host;    // lower case; brackets kept for IPv6
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;    // raw, as written ("/a/b%20c")

    bool host_is_ip() const;
    // "scheme://host[:port]", or "null" for an opaque origin.
    std::string origin() const;
    // The path split at "/", raw; empty for an opaque URL or a path of "/" alone.
    std::vector<std::string> path_segments() const;
};

// The error text says what was wrong ("relative URL without a base", ...).
Result<Url, std::string> parse(std::string_view text);

// %XX decoded; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);

}  // namespace vellora::core::api::url
