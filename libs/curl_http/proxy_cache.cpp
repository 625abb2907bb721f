#include "libs/curl_http/proxy_cache.h"

#include <cctype>

#include "base/log.h"
#include "base/url_host.h"

namespace vellora::curl_http {

namespace {

constexpr const char* kProxyTarget = "curl_http::proxy";
constexpr std::chrono::seconds kCacheFor{60};
constexpr std::chrono::seconds kDeadFor{300};

std::string_view proxy_trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

ProxyCache::ProxyCache(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ProxyCache::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::string> ProxyCache::cache_key(const std::string& uri) {
    auto target = url_host(uri);
    if (!target) return std::nullopt;
    return target->scheme.value_or("http") + "://" + target->host;
}

Proxy ProxyCache::choose(const std::optional<std::string>& answer) const {
    if (!answer || *answer == "DIRECT") return Proxy{};
    std::string_view list = *answer;
    while (true) {
        auto semi = list.find(';');
        std::string_view part = proxy_trim(list.substr(0, semi));
        auto space = part.find(' ');
        // Exactly two pieces: one single space, none in either piece.
        if (space != std::string_view::npos && space > 0 && space + 1 < part.size() &&
            part.find(' ', space + 1) == std::string_view::npos) {
            std::string_view kind = part.substr(0, space);
            Proxy p;
            p.address = std::string(part.substr(space + 1));
            bool known = true;
            if (kind == "PROXY") {
                p.kind = Proxy::Kind::Http;
            } else if (kind == "SOCKS5") {
                p.kind = Proxy::Kind::Socks5;
            } else if (kind == "SOCKS4") {
                p.kind = Proxy::Kind::Socks4;
            } else {
                known = false;
            }
            if (known && !is_proxy_dead(p)) return p;
        }
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
    }
    return Proxy{};
}

void ProxyCache::set_resolver(ProxyResolver resolver) {
    std::lock_guard lock(resolver_mu_);
    resolver_ = std::move(resolver);
}

Proxy ProxyCache::find_proxy(const std::string& uri) {
    auto key = cache_key(uri);
    if (!key) return Proxy{};
    {
        std::shared_lock lock(cache_mu_);
        if (auto it = cache_.find(*key); it != cache_.end()) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - it->second.first);
            if (age < kCacheFor) return it->second.second;
        }
    }
    std::optional<std::string> answer;
    {
        std::lock_guard lock(resolver_mu_);
        if (resolver_) answer = resolver_(uri);
    }
    Proxy chosen = choose(answer);
    std::unique_lock lock(cache_mu_);
    cache_[*key] = {now(), chosen};
    return chosen;
}

bool ProxyCache::is_proxy_dead(const Proxy& proxy) const {
    if (proxy.is_direct()) return false;
    std::shared_lock lock(dead_mu_);
    for (const auto& [p, at] : dead_) {
        if (p == proxy) return std::chrono::duration_cast<std::chrono::seconds>(now() - at) < kDeadFor;
    }
    return false;
}

void ProxyCache::mark_proxy_dead(const Proxy& proxy) {
    if (proxy.is_direct()) return;
    log::info(kProxyTarget, "Mark proxy: " + proxy.display() + " as dead!");
    {
        std::unique_lock lock(dead_mu_);
        bool found = false;
        for (auto& [p, at] : dead_) {
            if (p == proxy) {
                at = now();
                found = true;
            }
        }
        if (!found) dead_.emplace_back(proxy, now());
    }
    std::unique_lock lock(cache_mu_);
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->second.second == proxy) {
            it = cache_.erase(it);
        } else {
            ++it;
        }
    }
}

void set_proxy_resolver(ProxyResolver resolver) {
    static ProxyCache* process = new ProxyCache();  // lives to the end of the process, as the finder does
    process->set_resolver(std::move(resolver));
    // Every time: a finder cleared since (a library closed) would leave the
    // new resolver unasked and every request direct.
    set_proxy_finder(process);
}

}  // namespace vellora::curl_http
