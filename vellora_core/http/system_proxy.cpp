/*
 * Looks up the proxy for a URL by its scheme in the environment and hands this lookup to the HTTP
 * client's resolver.
 */
#include "vellora_core/http/system_proxy.h"

#include "libs/curl_http/proxy_cache.h"
#include "platform/system_proxy.h"

namespace vellora::core::http {

std::optional<std::string> EnvSystemProxy::proxy_for(const std::string& url) const {
    auto p = url.find("://");
    // Without "://" the whole string is looked up as an http address.
    if (p == std::string::npos) return platform::env_proxy_for("http", url);
    return platform::env_proxy_for(std::string_view(url).substr(0, p), std::string_view(url).substr(p + 3));
}

void install_proxy_resolver(library::ProxyResolver resolver) {
    curl_http::set_proxy_resolver([resolver = std::move(resolver)](const std::string& uri) -> std::optional<std::string> {
        static const EnvSystemProxy system;
        // An empty resolver yields no proxy.
        return resolver ? resolver(uri, system) : std::nullopt;
    });
}

}  // namespace vellora::core::http
