// The library's proxy resolver handed to the HTTP client, with the machine's
// proxy settings (the *_proxy variables on Linux) as its system reader.
#pragma once

#include <optional>
#include <string>

#include "vellora_core/config/system_proxy.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::http {

class EnvSystemProxy final : public config::SystemProxy {
public:
    std::optional<std::string> proxy_for(const std::string& url) const override;
};

// Installs `resolver` (with EnvSystemProxy) as the HTTP client's resolver.
void install_proxy_resolver(library::ProxyResolver resolver);

}  // namespace vellora::core::http
