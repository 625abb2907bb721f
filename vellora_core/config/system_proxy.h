// What the library asks of the machine's proxy settings. The HTTP client owns
// the implementation (on Linux the *_proxy variables); the library only asks.
#pragma once

#include <optional>
#include <string>

namespace vellora::core::config {

class SystemProxy {
public:
    virtual ~SystemProxy() = default;
    // `url` is scheme "://" host. The proxy the system names for it as
    // "host:port", or none for a direct connection (its bypass rules are its own).
    virtual std::optional<std::string> proxy_for(const std::string& url) const = 0;
};

}  // namespace vellora::core::config
