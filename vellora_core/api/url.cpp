#include "vellora_core/api/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "base/hex.h"
#include "base/utf8.h"

namespace vellora::core::api::url {
namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_c0(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

}  // namespace

bool Url::host_is_ip() const {
    if (host.size() >= 2 && host.front() == '[') return true;
    unsigned char buf[16];
    if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
    // Numeric forms such as a bare 32-bit number or a trailing-number label
    // are IPv4 hosts too.
    auto last_dot = host.find_last_of('.');
    std::string_view last = last_dot == std::string::npos ? std::string_view(host)
                                                          : std::string_view(host).substr(last_dot + 1);
    if (last.empty() && last_dot != std::string::npos && last_dot > 0) {
        auto prev = host.find_last_of('.', last_dot - 1);
        last = std::string_view(host).substr(prev == std::string::npos ? 0 : prev + 1, last_dot - (prev == std::string::npos ? 0 : prev + 1));
    }
    return !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string Url::origin() const {
    if (!special || scheme == "file" || host.empty()) return "null";
    std::string o = scheme + "://" + host;
    if (port) o += ":" + std::to_string(*port);
    return o;
}

std::vector<std::string> Url::path_segments() const {
    std::vector<std::string> out;
    if (!special || path.empty() || path[0] != '/') return out;
    if (path == "/") return out;
    size_t start = 1;
    for (;;) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

Result<Url, std::string> parse(std::string_view text) {
    text = trim_c0(text);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return err(std::string("relative URL without a base"));
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return err(std::string("relative URL without a base"));
    }
    Url u;
    u.scheme = lower(text.substr(0, colon));
    u.special = u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss" ||
                u.scheme == "ftp" || u.scheme == "file";
    std::string_view rest = text.substr(colon + 1);
    if (!u.special) {
        u.path = std::string(rest);
        return u;
    }
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return err(std::string("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return err(std::string("invalid IPv6 address"));
            port = authority.substr(close + 2);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty() && u.scheme != "file") return err(std::string("empty host"));
    for (char c : host) {
        if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || static_cast<unsigned char>(c) < 0x20)
            return err(std::string("invalid domain character"));
    }
    u.host = lower(host);
    if (!port.empty()) {
        unsigned long v = 0;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return err(std::string("invalid port number"));
            v = v * 10 + static_cast<unsigned long>(c - '0');
            if (v > 65535) return err(std::string("invalid port number"));
        }
        if (default_port(u.scheme) != static_cast<std::uint16_t>(v)) u.port = static_cast<std::uint16_t>(v);
    }
    size_t q = tail.find_first_of("?#");
    std::string path(tail.substr(0, q));
    std::replace(path.begin(), path.end(), '\\', '/');
    u.path = path.empty() ? "/" : path;
    return u;
}

std::string percent_decode_lossy(std::string_view s) { return utf8::lossy(percent_decoded(s)); }

}  // namespace vellora::core::api::url
