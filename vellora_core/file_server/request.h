// What a request head says: the head parser (16 header slots, filled as far
// as the head parses), the method, the request target as a URL of the
// server's own (raw path segments after dot segments, the query with its
// form-decoded values), and the Range header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellora::core::file_server {

enum class HttpMethod : std::uint8_t { Connect, Delete, Get, Head, Options, Patch, Post, Put, Trace, Unknown };

HttpMethod parse_method(std::string_view token);
std::string_view method_text(HttpMethod m);  // "Get", "Post", ...

struct HeaderField {
    std::string name;
    std::string value;
};

inline constexpr std::size_t kHeaderSlots = 16;

// What the parser filled in before it completed or stopped.
struct ParsedHead {
    std::optional<std::string> method;
    std::optional<std::string> target;
    std::vector<HeaderField> headers;  // at most kHeaderSlots

    // The first field of that name, in any letter case.
    const std::string* header(std::string_view name) const;
};

ParsedHead parse_head(std::string_view head);

// Finds the end of a request head in bytes that arrive in pieces: after a
// line that is exactly CRLF, the first line excepted (a bare LF ends no line
// pair). Call `scan` with the whole buffer each time it has grown.
class HeadScanner {
public:
    // The head's length once its end is in `buffer`.
    std::optional<std::size_t> scan(std::string_view buffer);

private:
    std::size_t line_start_ = 0;
    std::size_t scanned_ = 0;
    std::size_t line_no_ = 0;
};

// A request target resolved against "http://localhost".
struct Url {
    std::vector<std::string> segments;  // percent escapes kept as written
    std::optional<std::string> query;
};

std::optional<Url> resolve_target(std::string_view target);

// The decoded value of the first query pair whose decoded name is `name`.
std::optional<std::string> query_param(const Url& url, std::string_view name);

// An unsigned decimal number with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text);
// A signed decimal number with an optional leading "+" or "-".
std::optional<std::int64_t> parse_i64(std::string_view text);

struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
    bool operator==(const ByteRange&) const = default;
};
namespace range_spec {
struct None {
    bool operator==(const None&) const = default;
};
struct Ranges {
    std::vector<ByteRange> list;
    bool operator==(const Ranges&) const = default;
};
struct Suffix {
    std::uint64_t length = 0;
    bool operator==(const Suffix&) const = default;
};
}  // namespace range_spec
using RangeSpec = std::variant<range_spec::None, range_spec::Ranges, range_spec::Suffix>;

// The value of a Range header (the text after the field name).
RangeSpec parse_range_value(std::string_view value);
// The first field named exactly "Range"; none without one.
RangeSpec parse_range(const ParsedHead& head);

}  // namespace vellora::core::file_server
