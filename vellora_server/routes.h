// The HTTP surface of the local server without the network: which route takes
// a request (from its head alone), the refusal status when none does, and the
// peer check that keeps web pages of other origins out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::server {

inline constexpr std::uint64_t kUploadLimit = 1073741824;  // bytes of the whole multipart body
inline constexpr std::uint64_t kJsonBodyLimit = 64ull << 20;  // bytes of a /request, /command or /sequence body

// What the route table sees of a request before its body.
struct HttpHead {
    std::string method;  // upper case as sent, e.g. "POST"
    std::string target;  // path with an optional query
    std::map<std::string, std::string, std::less<>> headers;  // lower-case names, first value

    const std::string* header(std::string_view name) const;
};

struct HttpReply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
};

enum class Route : std::uint8_t { Ws, Request, Command, Sequence, Upload };

// Either a route (and for the upload its boundary), or the refusal.
struct RouteDecision {
    std::optional<Route> route;
    std::string boundary;
    HttpReply refusal;
};

RouteDecision decide_route(const HttpHead& head);

// The media type's parameter `name` (unquoted), or none.
std::optional<std::string> media_parameter(std::string_view content_type, std::string_view name);

// Host and Origin rules of the server bound at `port`.
class PeerCheck {
public:
    PeerCheck(std::uint16_t port, std::vector<std::string> allowed_origins);

    // None when the request may go on; otherwise the 403 refusal. A refused
    // origin is logged the first time it is seen.
    std::optional<HttpReply> check(const HttpHead& head) const;

    bool host_allowed(std::string_view host) const;
    bool origin_allowed(std::string_view origin) const;

private:
    std::uint16_t port_;
    std::vector<std::string> allowed_;
    mutable std::mutex mu_;
    mutable std::set<std::string, std::less<>> logged_;
};

}  // namespace vellora::server
