/*
 * Turns the bytes of a request into values the server can act on, without reading from a
 * connection itself. HeadScanner tells where the head ends, parse_head splits it into method,
 * target and header fields, and resolve_target, query_param and parse_range read meaning from
 * those pieces. The parsers report bad input by an empty optional, an Unknown method, a None range
 * or a partly filled head, not by an error. HeadScanner is the one piece that keeps state between
 * calls; the others work on their arguments alone.
 */
#include "vellora_core/file_server/request.h"

#include <array>
#include <cctype>
#include <limits>

#include "base/hex.h"
#include "base/utf8.h"

namespace vellora::core::file_server {

namespace {

constexpr std::array<std::pair<std::string_view, HttpMethod>, 9> kMethods = {{
    {"CONNECT", HttpMethod::Connect},
    {"DELETE", HttpMethod::Delete},
    {"GET", HttpMethod::Get},
    {"HEAD", HttpMethod::Head},
    {"OPTIONS", HttpMethod::Options},
    {"PATCH", HttpMethod::Patch},
    {"POST", HttpMethod::Post},
    {"PUT", HttpMethod::Put},
    {"TRACE", HttpMethod::Trace},
}};

// The characters HTTP allows in a token. parse_head uses it for the method and for field names, so
// a space or a colon ends either.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
        default: return false;
    }
}

// Tab, printable ASCII and bytes from 0x80 up. CR, LF and NUL are excluded, so a value scan stops
// at them and parse_head can then insist on a line end.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Reads a line end at `i` (CRLF or a bare LF); false for anything else.
bool take_line_end(std::string_view s, std::size_t& i) {
    if (i < s.size() && s[i] == '\n') {
        ++i;
        return true;
    }
    if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') {
        i += 2;
        return true;
    }
    return false;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A "+" becomes a space and "%XY" one byte; an escape that is cut short or has a non-hex digit
// stays as written. "%2B200" gives "+200" and "%zz" stays "%zz".
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
                   hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || lower_ascii(seg) == "%2e"; }

bool is_double_dot(std::string_view seg) {
    const std::string l = lower_ascii(seg);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path percent-encode set of the URL standard.
void append_path_byte(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
        c == '{' || c == '}') {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// Splits at slashes and applies dot segments on the way. ".." removes the segment before it and
// does nothing at the root, so "/../../etc/passwd" gives etc and passwd. A dot segment at the end
// leaves an empty last segment: "/masters/.." gives one empty segment, like "/". A "%" is not
// encoded again, so "icons%2F1" stays one segment.
std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view raw = path.substr(start, end == std::string_view::npos ? end : end - start);
        const bool last = end == std::string_view::npos;
        if (is_double_dot(raw)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_single_dot(raw)) {
            if (last) out.emplace_back();
        } else {
            std::string seg;
            for (unsigned char c : raw) append_path_byte(seg, c);
            out.push_back(std::move(seg));
        }
        if (last) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

// The comparison is on exact bytes: "get" gives Unknown, as does a token missing from the table.
HttpMethod parse_method(std::string_view token) {
    for (const auto& [text, m] : kMethods) {
        if (token == text) return m;
    }
    return HttpMethod::Unknown;
}

std::string_view method_text(HttpMethod m) {
    switch (m) {
        case HttpMethod::Connect: return "Connect";
        case HttpMethod::Delete: return "Delete";
        case HttpMethod::Get: return "Get";
        case HttpMethod::Head: return "Head";
        case HttpMethod::Options: return "Options";
        case HttpMethod::Patch: return "Patch";
        case HttpMethod::Post: return "Post";
        case HttpMethod::Put: return "Put";
        case HttpMethod::Trace: return "Trace";
        case HttpMethod::Unknown: break;
    }
    return "Unknown";
}

// The pointer leads into `headers` and holds only while that vector is unchanged; null when no
// field matches.
const std::string* ParsedHead::header(std::string_view name) const {
    const std::string want = lower_ascii(name);
    for (const auto& h : headers) {
        if (lower_ascii(h.name) == want) return &h.value;
    }
    return nullptr;
}

// Fills the result step by step and returns what it has at the first thing that does not fit, so
// callers must check which parts are set. "GET /a HTTP/2.0" gives method and target but no
// headers.
ParsedHead parse_head(std::string_view s) {
    ParsedHead out;
    std::size_t i = 0;
    // Leading empty lines are tolerated, as common parsers do.
    while (take_line_end(s, i)) {
    }
    const std::size_t m0 = i;
    while (i < s.size() && is_tchar(static_cast<unsigned char>(s[i]))) ++i;
    if (i == m0) return out;
    const std::string_view method = s.substr(m0, i - m0);
    std::size_t probe = i;
    if (take_line_end(s, probe)) {
        out.method = std::string(method);  // a request line without a target
        return out;
    }
    if (i >= s.size() || s[i] != ' ') return out;
    out.method = std::string(method);
    ++i;
    const std::size_t t0 = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) > 0x20 && s[i] != 0x7F) ++i;
    if (i == t0 || i >= s.size() || s[i] != ' ') return out;
    out.target = std::string(s.substr(t0, i - t0));
    ++i;
    constexpr std::string_view kVersion = "HTTP/1.";
    if (s.substr(i, kVersion.size()) != kVersion) return out;
    i += kVersion.size();
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return out;
    ++i;
    if (!take_line_end(s, i)) return out;
    while (i < s.size()) {
        if (take_line_end(s, i)) break;  // the empty line ends the head
        // Checked after the test for the empty line: with all slots full, a further field is
        // dropped and the earlier ones stay.
        if (out.headers.size() == kHeaderSlots) break;
        const std::size_t n0 = i;
        while (i < s.size() && is_tchar(static_cast<unsigned char>(s[i]))) ++i;
        if (i == n0 || i >= s.size() || s[i] != ':') break;
        const std::string_view name = s.substr(n0, i - n0);
        ++i;
        while (i < s.size() && is_space_or_tab(s[i])) ++i;
        const std::size_t v0 = i;
        while (i < s.size() && is_value_byte(static_cast<unsigned char>(s[i]))) ++i;
        std::string_view value = s.substr(v0, i - v0);
        if (!take_line_end(s, i)) break;  // NUL, a bare CR or the end of the bytes
        while (!value.empty() && is_space_or_tab(value.back())) value.remove_suffix(1);
        out.headers.push_back(HeaderField{std::string(name), std::string(value)});
    }
    return out;
}

std::optional<std::size_t> HeadScanner::scan(std::string_view buf) {
    for (; scanned_ < buf.size(); ++scanned_) {
        if (buf[scanned_] != '\n') continue;
        const bool empty_line = scanned_ - line_start_ + 1 == 2 && buf[line_start_] == '\r';
        if (line_no_ > 0 && empty_line) return scanned_ + 1;
        ++line_no_;
        line_start_ = scanned_ + 1;
    }
    return std::nullopt;
}

// Strips fragment, query, scheme and host in turn and leaves the path to path_segments. The host
// is skipped, not compared: "//evil.example/thumbs/k" gives thumbs and k.
std::optional<Url> resolve_target(std::string_view target) {
    if (target.empty()) return std::nullopt;
    std::string t(target);
    // The fragment goes first, so that a "?" inside it does not start a query: "/a#b?c" has none.
    const std::size_t hash = t.find('#');
    if (hash != std::string::npos) t.resize(hash);
    std::optional<std::string> query;
    const std::size_t q = t.find('?');
    if (q != std::string::npos) {
        query = t.substr(q + 1);
        t.resize(q);
    }
    // Every URL here has a special scheme, where a backslash is a slash.
    std::size_t colon = t.find(':');
    std::size_t first_slash = t.find_first_of("/\\");
    std::string_view rest = t;
    // A colon ends a scheme only before the first slash and after a leading letter; "/a:b" stays a
    // path.
    if (colon != std::string::npos && colon > 0 && (first_slash == std::string::npos || colon < first_slash) &&
        std::isalpha(static_cast<unsigned char>(t[0]))) {
        const std::string scheme = lower_ascii(std::string_view(t).substr(0, colon));
        for (char c : scheme) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
        if (scheme != "http" && scheme != "https") {
            return Url{{}, query};  // another scheme: an opaque path, no segments
        }
        rest.remove_prefix(colon + 1);
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        const std::size_t end = rest.find_first_of("/\\");
        if (end == 0) return std::nullopt;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/\\");
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    std::string path(rest);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return Url{path_segments(path), query};
}

// An empty pair is skipped, and a pair without "=" has an empty value. Names are decoded before
// the comparison, so "f%6Frmat" also counts as "format".
std::optional<std::string> query_param(const Url& url, std::string_view name) {
    if (!url.query) return std::nullopt;
    std::string_view q = *url.query;
    while (true) {
        const std::size_t amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const std::string key = form_decode(pair.substr(0, eq));
            if (key == name) return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a further digit 5 gives the largest value and passes; for 6 the
        // bound is 1844674407370955160 and the number is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // parse_u64 would accept a plus of its own, so a second sign such as the one in "-+1" is
    // refused here.
    if (text.empty() || text.front() == '+') return std::nullopt;
    auto v = parse_u64(text);
    if (!v) return std::nullopt;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*v > kMax + 1) return std::nullopt;
        // The lowest value has no positive counterpart in int64_t, so it is returned directly, not
        // by negation.
        return *v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*v);
    }
    if (*v > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// A suffix piece wins at once over what was collected: "bytes=0-99,-500" gives Suffix 500. A piece
// with no readable number is skipped, and an open-ended one is accepted only as the last. The
// order within a range is not judged here; resolve_ranges drops 99-0.
RangeSpec parse_range_value(std::string_view value) {
    constexpr std::string_view kPrefix = "bytes=";
    if (value.size() < kPrefix.size() || value.substr(0, kPrefix.size()) != kPrefix) return range_spec::None{};
    std::string_view rest = value.substr(kPrefix.size());
    if (!utf8::is_valid(rest)) return range_spec::None{};
    std::vector<std::string_view> pieces;
    while (true) {
        const std::size_t comma = rest.find(',');
        pieces.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    range_spec::Ranges ranges;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::string_view piece = utf8::trim(pieces[k]);
        const std::size_t dash = piece.find('-');
        // Without a dash, npos makes this the whole piece, so "bytes=5" reads like "bytes=5-".
        const auto first = parse_u64(piece.substr(0, dash));
        std::optional<std::uint64_t> second;
        if (dash != std::string_view::npos) {
            std::string_view tail = piece.substr(dash + 1);
            tail = tail.substr(0, tail.find('-'));  // further parts are ignored
            second = parse_u64(tail);
        }
        if (first && second) {
            ranges.list.push_back(ByteRange{*first, *second});
        } else if (first) {
            if (k + 1 != pieces.size()) return range_spec::None{};
            ranges.list.push_back(ByteRange{*first, std::nullopt});
        } else if (second) {
            return range_spec::Suffix{*second};
        }
    }
    if (ranges.list.empty()) return range_spec::None{};
    return ranges;
}

// Does not use ParsedHead::header, which would also match "range". The field found decides even
// when its value gives None.
RangeSpec parse_range(const ParsedHead& head) {
    for (const auto& h : head.headers) {
        if (h.name == "Range") return parse_range_value(h.value);
    }
    return range_spec::None{};
}

}  // namespace vellora::core::file_server
