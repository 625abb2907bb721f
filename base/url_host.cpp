#include "base/url_host.h"

#include <cctype>

namespace vellora {

namespace {

bool url_is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

std::string url_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<UrlHost> url_host(std::string_view url) {
    UrlHost out;
    std::string_view rest = url;
    if (auto p = url.find("://"); p != std::string_view::npos && url_is_scheme(url.substr(0, p))) {
        out.scheme = url_lower(url.substr(0, p));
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
    out.host = url_lower(host);
    return out;
}

}  // namespace vellora
