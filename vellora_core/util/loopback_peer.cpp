/*
 * Decides whether a request's Host and Origin are acceptable by comparing whole normalised
 * strings, without parsing URLs. The allowed list should go through normalise_origins before
 * own_or_listed sees it, because that check strips trailing slashes from the incoming origin but
 * not from the entries.
 */
#include "vellora_core/util/loopback_peer.h"

#include <algorithm>
#include <cctype>

namespace vellora::core::loopback_peer {

namespace {

std::string lower_text(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for negative char values other than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) {
    const std::string h = lower_text(trim_blanks(host));
    const std::string p = std::to_string(port);
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
        if (h == std::string(name) + ":" + p) return true;
        if (port == 80 && h == name) return true;  // the default port may be left out
    }
    return false;
}

bool own_or_listed(std::string_view origin, const std::vector<std::uint16_t>& own_ports,
                   const std::vector<std::string>& allowed) {
    const std::string_view bare = without_trailing_slashes(trim_blanks(origin));
    const std::string o = lower_text(bare);
    for (std::uint16_t port : own_ports) {
        if (port == 0) continue;
        const std::string p = std::to_string(port);
        if (o == "http://127.0.0.1:" + p || o == "http://localhost:" + p) return true;
    }
    // Listed origins are compared with bare, not o, so letter case counts here, unlike for our own
    // origins.
    return std::find(allowed.begin(), allowed.end(), bare) != allowed.end();
}

bool is_web_origin(std::string_view origin) {
    const std::string o = lower_text(trim_blanks(origin));
    return o.rfind("http://", 0) == 0 || o.rfind("https://", 0) == 0;
}

std::vector<std::string> normalise_origins(std::vector<std::string> allowed) {
    for (auto& o : allowed) o = std::string(without_trailing_slashes(o));
    return allowed;
}

}  // namespace vellora::core::loopback_peer
