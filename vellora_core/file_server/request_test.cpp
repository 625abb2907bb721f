/*
 * Checks the request parsers against tables of inputs and expected results: range values, methods,
 * request heads, head ends, targets, queries and numbers. The table rows pass their input along as
 * the failure message, so a failing row can be told from its neighbours. Several rows fix less
 * obvious behaviour, such as a lone CR in a value or a target naming another host, so that a
 * parser change that alters it shows up here.
 */
#include "vellora_core/file_server/request.h"

#include <gtest/gtest.h>

namespace vellora::core::file_server {
namespace {

using namespace range_spec;
using namespace std::string_literals;

// "bytes=0 - 99" gives None because "0 " and " 99" are read with their inner spaces; only the ends
// of a piece are trimmed. "bytes=99-0" is kept as it stands, since its order is not the parser's
// concern.
TEST(RangeHeader, TheTableOfValues) {
    const std::vector<std::pair<std::string, RangeSpec>> cases = {
        {"bytes=0-99", Ranges{{{0, 99}}}},
        {"bytes=500-", Ranges{{{500, std::nullopt}}}},
        {"bytes=5", Ranges{{{5, std::nullopt}}}},
        {"bytes=-500", Suffix{500}},
        {"bytes=0-99,-500", Suffix{500}},
        {"bytes=-500,0-99", Suffix{500}},
        {"bytes=0-99,200-", Ranges{{{0, 99}, {200, std::nullopt}}}},
        {"bytes=200-,0-99", None{}},
        {"bytes=x,0-99", Ranges{{{0, 99}}}},
        {"bytes=", None{}},
        {"bytes= 0-99 ", Ranges{{{0, 99}}}},
        {"bytes=0 - 99", None{}},
        {"bytes=0-1-2", Ranges{{{0, 1}}}},
        {"bytes=99-0", Ranges{{{99, 0}}}},
        {"bytes=+1-+2", Ranges{{{1, 2}}}},
        {"items=0-1", None{}},
        {"bytes", None{}},
        {"bytes=18446744073709551616-", None{}},
        {"bytes=0-1\xff"s, None{}},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(parse_range_value(value), want) << value;
}

// The lower-case field is passed over, and "items=1" then decides alone: the later "bytes=2-3" is
// not tried.
TEST(RangeHeader, OnlyTheFirstFieldNamedExactlyRangeCounts) {
    auto head = parse_head("GET / HTTP/1.1\r\nrange: bytes=0-1\r\nRange: items=1\r\nRange: bytes=2-3\r\n\r\n");
    EXPECT_EQ(parse_range(head), RangeSpec(None{}));
    EXPECT_EQ(parse_range(parse_head("GET / HTTP/1.1\r\nrange: bytes=0-1\r\n\r\n")), RangeSpec(None{}));
    EXPECT_EQ(parse_range(parse_head("GET / HTTP/1.1\r\nRange: bytes=2-3\r\n\r\n")), RangeSpec(Ranges{{{2, 3}}}));
}

TEST(Methods, ExactUpperCaseTokensOnly) {
    EXPECT_EQ(parse_method("GET"), HttpMethod::Get);
    EXPECT_EQ(parse_method("HEAD"), HttpMethod::Head);
    EXPECT_EQ(parse_method("POST"), HttpMethod::Post);
    EXPECT_EQ(parse_method("TRACE"), HttpMethod::Trace);
    EXPECT_EQ(parse_method("get"), HttpMethod::Unknown);
    EXPECT_EQ(parse_method("STOP"), HttpMethod::Unknown);
    EXPECT_EQ(method_text(HttpMethod::Post), "Post");
    EXPECT_EQ(method_text(HttpMethod::Unknown), "Unknown");
}

TEST(HeadParser, FillsWhatParsesBeforeItStops) {
    struct Case {
        std::string head;
        std::optional<std::string> method, target;
        std::size_t headers;
    };
    // Twenty fields are more than kHeaderSlots, so the last row shows that the extra ones are
    // dropped without losing the first sixteen.
    std::string many = "GET /x HTTP/1.1\r\n";
    for (int i = 0; i < 20; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    // The rows with a NUL need the s suffix: a plain literal would be read as a C string and end
    // at that byte.
    const std::vector<Case> cases = {
        {"GET /a HTTP/1.1\r\nHost: h\r\nA: b \r\n\r\n", "GET", "/a", 2},
        {"GET", std::nullopt, std::nullopt, 0},
        {"", std::nullopt, std::nullopt, 0},
        {"STOP\r\n\r\n", "STOP", std::nullopt, 0},
        {"GET /a\r\n\r\n", "GET", std::nullopt, 0},
        {"GET /a HTTP/2.0\r\nHost: h\r\n\r\n", "GET", "/a", 0},
        {"GET /a HTTP/1.1\r\nA: 1\r\nB: x\0y\r\nHost: h\r\n\r\n"s, "GET", "/a", 1},
        {"GET /a HTTP/1.1\r\nA: 1\r\nB: x\ry\r\nHost: h\r\n\r\n", "GET", "/a", 1},
        {"GET /a HTTP/1.1\r\nA: 1\r\nB\0: y\r\n\r\n"s, "GET", "/a", 1},
        {"GET /a HTTP/1.1\nHost: h\n\n", "GET", "/a", 1},
        {many, "GET", "/x", kHeaderSlots},
    };
    for (const auto& c : cases) {
        auto h = parse_head(c.head);
        EXPECT_EQ(h.method, c.method) << c.head;
        EXPECT_EQ(h.target, c.target) << c.head;
        EXPECT_EQ(h.headers.size(), c.headers) << c.head;
    }
    // Name lookup ignores letter case on both sides: neither "host" nor "Host" is the spelling
    // sent.
    auto h = parse_head("GET / HTTP/1.1\r\nHOST: 127.0.0.1:1\r\n\r\n");
    ASSERT_NE(h.header("host"), nullptr);
    EXPECT_EQ(*h.header("Host"), "127.0.0.1:1");
}

// In the row that gives 23, the first line takes 16 bytes, "A: b" with its bare LF 5, and the
// closing CRLF 2. The bare LF ends its line there, but "\n\n" does not end a head.
TEST(HeadScanner, TheEmptyLineAfterTheFirstEndsTheHead) {
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"GET / HTTP/1.1\r\n\r\nbody", 18},
        {"STOP\r\n\r\n", 8},
        {"\r\n\r\n", 4},
        {"\r\n", std::nullopt},
        {"GET / HTTP/1.1\n\n", std::nullopt},
        {"GET / HTTP/1.1\r\nA: b\n\r\n", 23},
        {"GET / HTTP/1.1\r\nA: b\r\n", std::nullopt},
    };
    for (const auto& [bytes, want] : cases) {
        HeadScanner whole;
        EXPECT_EQ(whole.scan(bytes), want) << bytes;
        // The same end when the bytes arrive one at a time.
        HeadScanner pieces;
        std::optional<std::size_t> got;
        // Hands over the whole prefix each time, one byte longer, because the scanner keeps
        // offsets from the start of the buffer.
        for (std::size_t n = 1; n <= bytes.size() && !got; ++n) got = pieces.scan(std::string_view(bytes).substr(0, n));
        EXPECT_EQ(got, want) << bytes;
    }
}

// "/icons%2F1" stays one segment because the encoded slash is not decoded before splitting, while
// "%2e%2E" is treated as "..".
TEST(Urls, RawSegmentsAfterDotSegments) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"/icons/1", {"icons", "1"}},
        {"/masters/+42/x?width=1", {"masters", "+42", "x"}},
        {"/a/../masters/1", {"masters", "1"}},
        {"/masters/%2e%2E/thumbs/k", {"thumbs", "k"}},
        {"/../../etc/passwd", {"etc", "passwd"}},
        {"/icons%2F1", {"icons%2F1"}},
        {"/thumbs/a%20b", {"thumbs", "a%20b"}},
        {"/", {""}},
        {"icons/1", {"icons", "1"}},
        {"http://evil.example/masters/1", {"masters", "1"}},
        {"//evil.example/thumbs/k", {"thumbs", "k"}},
        {"/a\\b", {"a", "b"}},
        {"/./masters/./1", {"masters", "1"}},
        {"/masters/..", {""}},
    };
    for (const auto& [target, want] : cases) {
        auto u = resolve_target(target);
        ASSERT_TRUE(u.has_value()) << target;
        EXPECT_EQ(u->segments, want) << target;
    }
    // Another scheme is a valid target with no path: a Url without segments, as opposed to nullopt
    // for an empty text.
    auto opaque = resolve_target("mailto:x");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_TRUE(opaque->segments.empty());
    EXPECT_FALSE(resolve_target("").has_value());
}

TEST(Urls, QueryValuesAreFormDecoded) {
    auto u = resolve_target("/t/k?width=%2B200&format=a+b&x&height=1&width=2&f%6Frmat=no&bad=%zz");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(query_param(*u, "width"), "+200");
    EXPECT_EQ(query_param(*u, "format"), "a b");
    EXPECT_EQ(query_param(*u, "x"), "");
    EXPECT_EQ(query_param(*u, "bad"), "%zz");
    EXPECT_EQ(query_param(*u, "missing"), std::nullopt);
    // Decoded values can hold line ends, so a caller cannot copy one into a header line as it is.
    EXPECT_EQ(query_param(*resolve_target("/t/k?format=%0D%0AX-Injected:%201"), "format"), "\r\nX-Injected: 1");
}

// 9223372036854775808 is one too many as a positive number but is accepted with a minus, as the
// lowest value.
TEST(Numbers, SignedAndUnsignedDecimals) {
    EXPECT_EQ(parse_i64("+42"), 42);
    EXPECT_EQ(parse_i64("-7"), -7);
    EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_i64("abc"), std::nullopt);
    EXPECT_EQ(parse_i64(""), std::nullopt);
    EXPECT_EQ(parse_i64("+-1"), std::nullopt);
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace vellora::core::file_server
