// The proxy finder of the process: asks the resolver the library installed,
// keeps its choice per scheme and host for 60 seconds, and skips proxies that
// refused a connection in the last 300 seconds. Ages count in whole seconds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/curl_http/proxy.h"

namespace vellora::curl_http {

// The request URI in, a proxy list text out ("DIRECT", "PROXY host:port;
// SOCKS5 host:port" and so on); none goes direct.
using ProxyResolver = std::function<std::optional<std::string>(const std::string& uri)>;

class ProxyCache final : public ProxyFinder {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProxyCache(Clock clock = {});

    void set_resolver(ProxyResolver resolver);
    Proxy find_proxy(const std::string& uri) override;
    void mark_proxy_dead(const Proxy& proxy) override;
    bool is_proxy_dead(const Proxy& proxy) const;

    // scheme "://" host, or none for a URI without a host.
    static std::optional<std::string> cache_key(const std::string& uri);
    // The first live proxy of a list text; Direct when none.
    Proxy choose(const std::optional<std::string>& answer) const;

private:
    std::chrono::steady_clock::time_point now() const;

    Clock clock_;
    std::mutex resolver_mu_;
    ProxyResolver resolver_;
    mutable std::shared_mutex cache_mu_;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Proxy>> cache_;
    mutable std::shared_mutex dead_mu_;
    std::vector<std::pair<Proxy, std::chrono::steady_clock::time_point>> dead_;
};

// Replaces the process's resolver and installs the process's ProxyCache as
// the client's finder.
void set_proxy_resolver(ProxyResolver resolver);

}  // namespace vellora::curl_http
