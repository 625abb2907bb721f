// The scheme and host of a URL as proxy choices compare them: lower-cased,
// user info and port dropped, an IPv6 address kept in its brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora {

struct UrlHost {
    std::optional<std::string> scheme;  // absent when the text names none
    std::string host;
};

// Nothing when the text has no host (or an unclosed IPv6 bracket).
std::optional<UrlHost> url_host(std::string_view url);

}  // namespace vellora
