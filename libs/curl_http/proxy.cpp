#include "libs/curl_http/proxy.h"

#include <curl/curl.h>

#include <atomic>

namespace vellora::curl_http {

namespace {
std::atomic<ProxyFinder*> g_finder{nullptr};

// The address as a log line may name it: a password in its user info
// ("user:secret@host:port", with or without a scheme) becomes "***".
std::string without_password(const std::string& address) {
    const std::string_view secret = password_in(address);
    if (secret.empty()) return address;
    const auto from = static_cast<std::size_t>(secret.data() - address.data());
    return address.substr(0, from) + "***" + address.substr(from + secret.size());
}
}  // namespace

std::string_view password_in(std::string_view address) {
    const auto scheme = address.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto end = address.find_first_of("/?#", start);
    const auto at = address.rfind('@', end);
    if (at == std::string_view::npos || at < start) return {};
    const auto colon = address.find(':', start);
    if (colon == std::string_view::npos || colon > at) return {};
    return address.substr(colon + 1, at - colon - 1);
}

std::string Proxy::display() const {
    switch (kind) {
        case Kind::Direct: return "DIRECT";
        case Kind::Http: return "HTTP " + without_password(address);
        case Kind::Socks5: return "SOCKS5 " + without_password(address);
        case Kind::Socks4: return "SOCKS4 " + without_password(address);
    }
    return "DIRECT";
}

long Proxy::curl_type() const {
    switch (kind) {
        case Kind::Socks5: return CURLPROXY_SOCKS5;
        case Kind::Socks4: return CURLPROXY_SOCKS4;
        default: return CURLPROXY_HTTP;
    }
}

void set_proxy_finder(ProxyFinder* finder) { g_finder.store(finder); }

Proxy find_proxy(const std::string& url) {
    ProxyFinder* f = g_finder.load();
    return f ? f->find_proxy(url) : Proxy{};
}

void mark_proxy_dead(const Proxy& proxy) {
    if (proxy.is_direct()) return;
    if (ProxyFinder* f = g_finder.load()) f->mark_proxy_dead(proxy);
}

}  // namespace vellora::curl_http
