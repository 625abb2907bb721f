// Config::resolve_proxy: which proxy one HTTP request of this library uses.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

#include "base/url_host.h"
#include "vellora_core/config/config.h"

namespace vellora::core::config {

namespace {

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

// The user's proxy as one entry of a proxy list: blanks around it go, and the
// ';' and blanks the list would split it at go percent-encoded, so the address
// reaches the client whole (libcurl decodes them in a login, and refuses them
// where an address cannot have them, instead of the request going direct).
std::string one_list_entry(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ';' || c <= 0x20 || c == 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> Config::resolve_proxy(std::string_view url, const SystemProxy& system) const {
    auto target = url_host(url);
    if (!target) return std::nullopt;
    if (is_loopback(target->host)) return std::nullopt;
    if (auto user = http_proxy()) return "PROXY " + one_list_entry(*user);
    auto named = system.proxy_for(target->scheme.value_or("http") + "://" + target->host);
    if (!named) return std::nullopt;
    return "PROXY " + *named;
}

}  // namespace vellora::core::config
