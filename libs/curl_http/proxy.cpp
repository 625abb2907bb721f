#include "libs/curl_http/proxy.h"

#include <curl/curl.h>

#include <atomic>

namespace vellora::curl_http {

namespace {
std::atomic<ProxyFinder*> g_finder{nullptr};
}

std::string Proxy::display() const {
    switch (kind) {
        case Kind::Direct: return "DIRECT";
        case Kind::Http: return "HTTP " + address;
        case Kind::Socks5: return "SOCKS5 " + address;
        case Kind::Socks4: return "SOCKS4 " + address;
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
