/*
 * Picks the proxy for one request from the environment: the bypass list is consulted first, then
 * the scheme's own variable, then the general one, and the value found is cut down to its address.
 * Schemes and hosts are compared in lower case. An empty variable counts as unset, so the next
 * name in line is tried.
 */
#include "platform/system_proxy.h"

#include <algorithm>
#include <cctype>

#include "platform/environment.h"

namespace vellora::platform {

namespace {

std::string sysproxy_lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the cast.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::string> sysproxy_first(const char* a, const char* b) {
    for (const char* n : {a, b}) {
        if (!n) continue;
        if (auto v = env_text(n); v && !v->empty()) return v;
    }
    return std::nullopt;
}

bool sysproxy_bypassed(std::string_view host) {
    auto list = sysproxy_first("no_proxy", "NO_PROXY");
    if (!list) return false;
    std::string h = sysproxy_lower(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::string_view rest = *list;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // Without the npos case, npos + 1 would wrap to 0 and the last item would be read forever.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
        if (item == "*") return true;
        if (!item.empty() && item.front() == '.') item.remove_prefix(1);
        if (item.empty()) continue;
        std::string e = sysproxy_lower(item);
        // "[::1]:80" becomes "::1", matching the host stripped above. Exactly one colon means host
        // and port; a bare IPv6 address has more and stays whole.
        if (e.front() == '[') {
            e = e.substr(1, e.find(']') == std::string::npos ? std::string::npos : e.find(']') - 1);
        } else if (std::count(e.begin(), e.end(), ':') == 1) {
            e = e.substr(0, e.find(':'));  // an entry's port does not narrow it
        }
        if (h == e) return true;
        // Entry "corp.test" matches "x.corp.test" but not "notcorp.test", where the character
        // before the tail is "t".
        if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> env_proxy_for(std::string_view scheme, std::string_view host) {
    if (host.empty() || sysproxy_bypassed(host)) return std::nullopt;
    std::string s = sysproxy_lower(scheme);
    std::optional<std::string> value;
    if (s == "https") value = sysproxy_first("https_proxy", "HTTPS_PROXY");
    if (s == "http") value = sysproxy_first("http_proxy", nullptr);
    if (!value) value = sysproxy_first("all_proxy", "ALL_PROXY");
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (auto p = v.find("://"); p != std::string_view::npos) {
        std::string kind = sysproxy_lower(v.substr(0, p));
        // The resolver speaks of HTTP proxies only; a SOCKS address is not one.
        if (kind != "http" && kind != "https") return std::nullopt;
        v.remove_prefix(p + 3);
    }
    // "user:pw@web:3128/" ends as "web:3128"; the path goes first, so an "@" in it is not taken
    // for the end of the credentials.
    v = v.substr(0, v.find('/'));
    if (auto at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

}  // namespace vellora::platform
