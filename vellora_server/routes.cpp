/*
 * Decides from a request's head alone whether a route takes it and whether its sender may talk to
 * this server. decide_route offers the head to the routes in a fixed order; the first whose checks
 * pass wins, and otherwise the refusals are merged into one reply. The check helpers share a
 * convention: an empty optional means "go on", a reply means "refuse with this". PeerCheck is
 * separate from routing and tests Host before Origin; its only changing state is the set of
 * origins already logged, kept under a mutex.
 */
#include "vellora_server/routes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "base/log.h"
#include "libs/paths/components.h"
#include "vellora_core/util/loopback_peer.h"

namespace vellora::server {

namespace {

constexpr std::string_view kRoutesTarget = "vellora_server::handlers";

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values, which a plain char above 0x7F may have, hence
    // the cast to unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The next ';' at or after `from` that is not inside a quoted value: a
// quoted file name may hold one. A backslash is taken as it is, as browsers
// send names without escapes.
std::size_t next_separator(std::string_view s, std::size_t from) {
    // Each quote flips the state, so in `a; name="x;y"; b` the separators found are the first and
    // the last semicolon, not the one between x and y.
    bool quoted = false;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (s[i] == '"') {
            quoted = !quoted;
        } else if (s[i] == ';' && !quoted) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::vector<std::string_view> segments(std::string_view target) {
    // Cuts the query or fragment off first, so "/sequence?x=1" gives the single segment
    // "sequence". With neither present, find_first_of returns npos and the whole target is kept.
    target = target.substr(0, target.find_first_of("?#"));
    std::vector<std::string_view> out;
    for (const paths::Segment& s : paths::segments(target)) out.push_back(s.text);
    return out;
}

HttpReply refuse(unsigned status, std::string reason) {
    return HttpReply{status, "text/plain; charset=utf-8", std::move(reason)};
}

std::optional<HttpReply> needs_post(const HttpHead& head) {
    if (head.method != "POST") return refuse(405, "HTTP method not allowed");
    return std::nullopt;
}

// Routes 2 to 4: a content type, when given, must be JSON; a declared length
// past the limit is refused before any of the body is read.
std::optional<HttpReply> json_body(const HttpHead& head) {
    if (const std::string* ct = head.header("content-type")) {
        // Parameters are ignored: "application/json; charset=utf-8" is compared as
        // "application/json". Without a ';' the npos length keeps the whole value.
        std::string_view media = trim(std::string_view(*ct).substr(0, ct->find(';')));
        if (lower(media) != "application/json") return refuse(415, "Unsupported Media Type");
    }
    if (const std::string* len = head.header("content-length")) {
        std::uint64_t n = 0;
        std::string_view t = trim(*len);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // A number too big for 64 bits is reported as out of range and leaves n at 0, so comparing
        // n with the limit would miss it. The limit itself is still accepted.
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kJsonBodyLimit))
            return refuse(413, "The request payload is too large");
    }
    return std::nullopt;
}

// Looks for `token` in a comma-separated header value, ignoring case and surrounding blanks. Only
// the list's items are lowered, so `token` must be given in lower case.
bool contains_token(std::string_view value, std::string_view token) {
    std::size_t i = 0;
    // The last item ends at value.size(), which sets i to one past it and ends the loop.
    while (i <= value.size()) {
        std::size_t j = value.find(',', i);
        if (j == std::string_view::npos) j = value.size();
        if (lower(trim(value.substr(i, j - i))) == token) return true;
        i = j + 1;
    }
    return false;
}

std::optional<HttpReply> ws_upgrade(const HttpHead& head) {
    if (head.method != "GET") return refuse(405, "HTTP method not allowed");
    const std::string* connection = head.header("connection");
    const std::string* upgrade = head.header("upgrade");
    const std::string* version = head.header("sec-websocket-version");
    // Connection is a list, such as "keep-alive, Upgrade", so one matching item is enough, while
    // the upgrade header must match as a whole.
    if (!connection || !contains_token(*connection, "upgrade"))
        return refuse(400, "Missing request header \"connection\"");
    if (!upgrade || lower(trim(*upgrade)) != "websocket") return refuse(400, "Missing request header \"upgrade\"");
    if (!version || trim(*version) != "13") return refuse(400, "Missing request header \"sec-websocket-version\"");
    if (!head.header("sec-websocket-key")) return refuse(400, "Missing request header \"sec-websocket-key\"");
    return std::nullopt;
}

// Writes `boundary` only when every check has passed; on a refusal it is left untouched. The
// length is judged before the content type, so a request lacking both gets 411 and not 400.
std::optional<HttpReply> multipart_body(const HttpHead& head, std::string& boundary) {
    const std::string* len = head.header("content-length");
    if (!len) return refuse(411, "A content-length header is required");
    std::uint64_t n = 0;
    std::string_view t = trim(*len);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kUploadLimit))
        return refuse(413, "The request payload is too large");
    // The whole trimmed value must be a number: for "5x" parsing stops before the x, p falls short
    // of the end, and the reply is 411.
    if (ec != std::errc() || p != t.data() + t.size()) return refuse(411, "A content-length header is required");
    const std::string* ct = head.header("content-type");
    if (!ct) return refuse(400, "Missing request header \"content-type\"");
    auto b = media_parameter(*ct, "boundary");
    if (!b || b->empty()) return refuse(400, "Missing boundary in the content-type");
    boundary = std::move(*b);
    return std::nullopt;
}

// Of two refusals the more telling one: a 404 loses to anything, then a 405;
// otherwise the higher status, the earlier on a tie.
const HttpReply& merge(const HttpReply& a, const HttpReply& b) {
    // The 404 tests come first so that a route that never matched cannot hide the reason of one
    // that did: 404 with 405 gives 405, and 405 with 415 gives 415.
    if (a.status == 404) return b;
    if (b.status == 404) return a;
    if (a.status == 405) return b;
    if (b.status == 405) return a;
    return b.status > a.status ? b : a;
}

}  // namespace

const std::string* HttpHead::header(std::string_view name) const {
    // The map's std::less<> allows a lookup by string_view without building a string. Names are
    // matched exactly, so callers pass them in lower case. The pointer refers into `headers` and
    // lasts only as long as that entry.
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::string> media_parameter(std::string_view content_type, std::string_view name) {
    // Starts at the first separator, so the media type itself is not taken for a parameter.
    std::size_t i = next_separator(content_type, 0);
    while (i != std::string_view::npos) {
        std::size_t j = next_separator(content_type, i + 1);
        std::string_view param = trim(content_type.substr(i + 1, j == std::string_view::npos ? j : j - i - 1));
        std::size_t eq = param.find('=');
        // Only the parameter's own name is lowered, so "Boundary=zz" is found when `name` is
        // "boundary"; `name` must be lower case.
        if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == name) {
            std::string_view v = trim(param.substr(eq + 1));
            // The size test keeps a lone quote character from being taken for both the opening and
            // the closing one.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
        i = j;
    }
    return std::nullopt;
}

RouteDecision decide_route(const HttpHead& head) {
    const auto segs = segments(head.target);
    const std::string_view first = segs.empty() ? std::string_view() : segs[0];
    RouteDecision d;
    std::optional<HttpReply> refusal;
    // Once a route is set, later attempts change nothing, so the order of the calls below is the
    // order of precedence. Until then each refusal is folded into the one kept so far.
    auto attempt = [&](Route r, std::optional<HttpReply> why) {
        if (d.route) return;
        if (!why) {
            d.route = r;
            return;
        }
        refusal = refusal ? merge(*refusal, *why) : *why;
    };
    const HttpReply not_found{404, "text/plain; charset=utf-8", ""};

    // Only the first segment is compared, so "/ws/any/thing" is taken as well.
    attempt(Route::Ws, first == "ws" ? ws_upgrade(head) : not_found);
    constexpr std::array<std::pair<std::string_view, Route>, 3> kJson = {
        {{"request", Route::Request}, {"command", Route::Command}, {"sequence", Route::Sequence}}};
    for (const auto& [name, r] : kJson) {
        std::optional<HttpReply> why = not_found;
        if (first == name) {
            // The method is checked before the body's headers, so a GET with a wrong content type
            // answers 405, not 415.
            why = needs_post(head);
            if (!why) why = json_body(head);
        }
        attempt(r, why);
    }
    std::optional<HttpReply> why = not_found;
    // Unlike the other routes, the upload needs exactly these two segments; "/api/upload/x" stays
    // a 404.
    if (segs.size() == 2 && segs[0] == "api" && segs[1] == "upload") {
        why = needs_post(head);
        if (!why) why = multipart_body(head, d.boundary);
    }
    attempt(Route::Upload, why);
    // With no route set, every attempt has left a refusal, so the optional holds a value here.
    if (!d.route) d.refusal = *refusal;
    return d;
}

PeerCheck::PeerCheck(std::uint16_t port, std::vector<std::string> allowed_origins)
    : port_(port), allowed_(core::loopback_peer::normalise_origins(std::move(allowed_origins))) {}

bool PeerCheck::host_allowed(std::string_view host) const { return core::loopback_peer::host_allowed(host, port_); }

// The desktop application sends no Origin or a file:// one. "null" (any web
// page can send it from a sandboxed frame) and every other scheme (browser
// extensions among them) count as foreign unless the setting lists them.
bool PeerCheck::origin_allowed(std::string_view origin) const {
    std::string_view bare = trim(origin);
    if (bare.empty()) return true;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (lower(bare).rfind("file://", 0) == 0) return true;
    return core::loopback_peer::own_or_listed(bare, {port_}, allowed_);
}

std::optional<HttpReply> PeerCheck::check(const HttpHead& head) const {
    const std::string* host = head.header("host");
    // A missing Host header is refused like a foreign one, whereas a missing Origin passes below.
    if (!host || !host_allowed(*host)) return refuse(403, "Forbidden host");
    const std::string* origin = head.header("origin");
    if (origin && !origin_allowed(*origin)) {
        // Set under the lock and used after it is released, so writing the log line does not hold
        // up other threads in check(). Once the set is full it stays false: further new origins
        // are still refused, but without a log line.
        bool first = false;
        {
            std::lock_guard l(mu_);
            // Bounded, so that a page cycling through names cannot grow it.
            if (logged_.size() < 1024) first = logged_.insert(*origin).second;
        }
        if (first) log::warn(kRoutesTarget, "refused a request from origin " + *origin);
        return refuse(403, "Forbidden origin");
    }
    return std::nullopt;
}

}  // namespace vellora::server
