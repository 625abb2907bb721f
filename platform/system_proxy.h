// The machine's proxy settings on Linux: the *_proxy variables of the
// environment, read as the common tools read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform {

// The proxy for a request to `scheme`://`host` as "host:port": https_proxy
// (or HTTPS_PROXY) for https, http_proxy for http (lower case only, as
// HTTP_PROXY can come from a web server's request headers), all_proxy (or
// ALL_PROXY) otherwise; none when no_proxy (or NO_PROXY) names the host
// ("*", the host itself, or a domain it lies in) or the value is not an http
// proxy address.
std::optional<std::string> env_proxy_for(std::string_view scheme, std::string_view host);

}  // namespace vellora::platform
