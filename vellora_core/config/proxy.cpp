// Config::resolve_proxy: which proxy one HTTP request of this library uses.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

#include "vellora_core/config/config.h"

namespace vellora::core::config {

namespace {

struct UrlHost {
    std::optional<std::string> scheme;
    std::string host;  // lower-cased; an IPv6 address keeps its brackets
};

bool is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<UrlHost> url_host(std::string_view url) {
    UrlHost out;
    std::string_view rest = url;
    if (auto p = url.find("://"); p != std::string_view::npos && is_scheme(url.substr(0, p))) {
        out.scheme = lower(url.substr(0, p));
        rest = url.substr(p + 3);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty() || host == "[]") return std::nullopt;
    out.host = lower(host);
    return out;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    if (host.front() == '[') {
        in6_addr a6{};
        std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    // inet_aton takes the short and hex/octal forms (127.1, 0x7f.0.0.1) that
    // resolvers and URL parsers also read as IPv4.
    in_addr a4{};
    if (inet_aton(host.c_str(), &a4) == 0) return false;
    return reinterpret_cast<const unsigned char*>(&a4.s_addr)[0] == 127;
}

}  // namespace

std::optional<std::string> Config::resolve_proxy(std::string_view url, const SystemProxy& system) const {
    auto target = url_host(url);
    if (!target) return std::nullopt;
    if (is_loopback(target->host)) return std::nullopt;
    if (auto user = http_proxy()) return "PROXY " + *user;
    auto named = system.proxy_for(target->scheme.value_or("http") + "://" + target->host);
    if (!named) return std::nullopt;
    return "PROXY " + *named;
}

}  // namespace vellora::core::config
