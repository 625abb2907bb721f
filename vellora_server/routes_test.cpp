/*
 * Drives the routing and the peer check with hand-built request heads, so no socket is opened. The
 * routing tests compare the chosen route, or the merged refusal status, over a table of heads,
 * then look at the upload boundary. The PeerCheck tests take the Host and Origin rules one at a
 * time, then run the whole check with a capturing log sink to count the lines it writes.
 */
#include "vellora_server/routes.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace vellora::server {
namespace {

// Header names must be given in lower case, since HttpHead looks them up exactly as stored.
HttpHead head(std::string method, std::string target, std::map<std::string, std::string, std::less<>> headers = {}) {
    return HttpHead{std::move(method), std::move(target), std::move(headers)};
}

// A complete set of upgrade headers. The extra "keep-alive" item and the mixed-case values make
// the list search and the case folding do real work.
const std::map<std::string, std::string, std::less<>> kUpgrade = {{"connection", "keep-alive, Upgrade"},
                                                                   {"upgrade", "WebSocket"},
                                                                   {"sec-websocket-version", "13"},
                                                                   {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};

TEST(Routes, TakesOrRefusesWithTheMergedStatus) {
    // `status` is compared only when no route is expected; rows that expect a route carry 0 there.
    struct Case {
        HttpHead h;
        std::optional<Route> route;
        unsigned status;
    };
    const std::string multipart = "multipart/form-data; boundary=xyz";
    // The length rows sit on both sides of each limit: 67108864 is 64 * 2^20 and passes, one byte
    // more gives 413; likewise 1073741824, which is 2^30, for uploads. The lengths of 23 digits do
    // not fit 64 bits and take the out-of-range path. A row such as GET "/request" also tests
    // merging: the other four routes answer 404, and the 405 of the one that matched must win.
    const std::vector<Case> cases = {
        {head("GET", "/ws", kUpgrade), Route::Ws, 0},
        {head("GET", "/ws/any/thing", kUpgrade), Route::Ws, 0},
        {head("GET", "/ws"), std::nullopt, 400},
        {head("POST", "/ws"), std::nullopt, 405},
        {head("POST", "/request"), Route::Request, 0},
        {head("POST", "/request/extra/seg"), Route::Request, 0},
        {head("POST", "/request", {{"content-type", "application/json; charset=utf-8"}}), Route::Request, 0},
        {head("POST", "/command", {{"content-type", "Application/JSON"}}), Route::Command, 0},
        {head("POST", "/command", {{"content-type", "text/plain"}}), std::nullopt, 415},
        {head("POST", "/sequence?x=1"), Route::Sequence, 0},
        // JSON bodies: 64 MiB at most, judged from the declared length.
        {head("POST", "/request", {{"content-length", "67108864"}}), Route::Request, 0},
        {head("POST", "/request", {{"content-length", "67108865"}}), std::nullopt, 413},
        {head("POST", "/command", {{"content-length", "99999999999999999999999"}}), std::nullopt, 413},
        {head("POST", "/sequence", {{"content-length", "67108865"}}), std::nullopt, 413},
        {head("GET", "/request"), std::nullopt, 405},
        {head("GET", "/command"), std::nullopt, 405},
        {head("PUT", "/command"), std::nullopt, 405},
        {head("GET", "/sequence"), std::nullopt, 405},
        {head("GET", "/api/upload"), std::nullopt, 405},
        {head("GET", "/"), std::nullopt, 404},
        {head("POST", ""), std::nullopt, 404},
        {head("POST", "/api"), std::nullopt, 404},
        {head("POST", "/Request"), std::nullopt, 404},
        {head("POST", "/api/upload/x", {{"content-length", "5"}, {"content-type", multipart}}), std::nullopt, 404},
        {head("POST", "/api/upload", {{"content-length", "5"}, {"content-type", multipart}}), Route::Upload, 0},
        {head("POST", "/api/upload", {{"content-type", multipart}}), std::nullopt, 411},
        {head("POST", "/api/upload", {{"content-length", "1073741824"}, {"content-type", multipart}}), Route::Upload,
         0},
        {head("POST", "/api/upload", {{"content-length", "1073741825"}, {"content-type", multipart}}), std::nullopt,
         413},
        {head("POST", "/api/upload", {{"content-length", "99999999999999999999999"}, {"content-type", multipart}}),
         std::nullopt, 413},
        {head("POST", "/api/upload", {{"content-length", "5"}}), std::nullopt, 400},
        {head("POST", "/api/upload", {{"content-length", "5"}, {"content-type", "multipart/form-data"}}),
         std::nullopt, 400},
    };
    for (const auto& c : cases) {
        auto d = decide_route(c.h);
        EXPECT_EQ(d.route, c.route) << c.h.method << " " << c.h.target;
        if (!c.route) {
            EXPECT_EQ(d.refusal.status, c.status) << c.h.method << " " << c.h.target;
            // A plain 404 carries no text, while every other refusal names its reason.
            if (c.status == 404) EXPECT_EQ(d.refusal.body, "");
            else EXPECT_NE(d.refusal.body, "");
        }
    }
}

TEST(Routes, UploadBoundaryComesFromTheContentType) {
    // The boundary is quoted and holds a space: the quotes must go and the space must stay.
    auto d = decide_route(
        head("POST", "/api/upload", {{"content-length", "5"}, {"content-type", "multipart/form-data; boundary=\"a b\""}}));
    ASSERT_EQ(d.route, Route::Upload);
    EXPECT_EQ(d.boundary, "a b");
    // The wanted parameter is the second one and spelled with a capital, so the search has to step
    // past charset and ignore case.
    EXPECT_EQ(media_parameter("text/plain; charset=utf-8; Boundary=zz", "boundary"), "zz");
    EXPECT_EQ(media_parameter("text/plain", "boundary"), std::nullopt);
}

TEST(PeerCheck, HostMustNameLoopbackWithTheBoundPort) {
    // The port is part of the rule: the right name with port 30002, or with no port at all, is
    // refused. The IPv6 loopback "[::1]" is refused too, even with the right port.
    PeerCheck p(30001, {});
    EXPECT_TRUE(p.host_allowed("127.0.0.1:30001"));
    EXPECT_TRUE(p.host_allowed("localhost:30001"));
    EXPECT_TRUE(p.host_allowed("LocalHost:30001"));
    EXPECT_FALSE(p.host_allowed("127.0.0.1:30002"));
    EXPECT_FALSE(p.host_allowed("127.0.0.1"));
    EXPECT_FALSE(p.host_allowed("evil.example:30001"));
    EXPECT_FALSE(p.host_allowed("[::1]:30001"));
    EXPECT_FALSE(p.host_allowed(""));
}

TEST(PeerCheck, OnlyNoOriginFileAndTheOwnOriginPassUnlessListed) {
    PeerCheck p(30001, {"http://localhost:5173", "app://listed"});
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"null", false},
        {"NULL", false},
        {"file://", true},
        {"FILE://", true},
        {"file:///home/a/index.html", true},
        {"app://vellora", false},
        {"app://listed", true},
        {"chrome-extension://x", false},
        {"moz-extension://x", false},
        {"desktop-file://desktop-app", false},
        {"data:", false},
        {"http://127.0.0.1:30001", true},
        {"http://localhost:30001", true},
        {"http://localhost:5173", true},
        {"http://localhost:5173/", true},
        {"https://evil.example", false},
        {"http://evil.example", false},
        {"http://127.0.0.1:30002", false},
        {"https://127.0.0.1:30001", false},
        {"http://localhost:5174", false},
        {"HTTPS://EVIL.EXAMPLE", false},
    };
    // The server's own origin passes only as http with port 30001; https on that port and http on
    // 30002 both fail. A trailing slash on a listed origin makes no difference.
    for (const auto& [origin, ok] : cases) EXPECT_EQ(p.origin_allowed(origin), ok) << origin;
}

TEST(PeerCheck, RefusalsAre403AndEachOriginIsLoggedOnce) {
    // Replaces the log's sinks with one that keeps its records, so that the lines can be counted
    // below; the last statement of the test puts the stderr sink back.
    auto capture = std::make_shared<log::CaptureSink>();
    log::set_sinks({capture});
    PeerCheck p(30001, {});
    auto ok = p.check(head("POST", "/command", {{"host", "127.0.0.1:30001"}}));
    EXPECT_FALSE(ok.has_value());
    auto bad_host = p.check(head("POST", "/command", {{"host", "attacker.example:30001"}}));
    ASSERT_TRUE(bad_host.has_value());
    EXPECT_EQ(bad_host->status, 403u);
    // A head without any headers has no Host, which is enough for a refusal.
    auto no_host = p.check(head("POST", "/command"));
    ASSERT_TRUE(no_host.has_value());
    // The Host is right here, so the refusal can come only from the Origin. All three calls must
    // be refused, though only the first may log.
    for (int i = 0; i < 3; ++i) {
        auto r = p.check(head("GET", "/ws", {{"host", "127.0.0.1:30001"}, {"origin", "https://evil.example"}}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 403u);
    }
    (void)p.check(head("GET", "/ws", {{"host", "127.0.0.1:30001"}, {"origin", "https://other.example"}}));
    // Counted per origin: the second one must get its own line even though another was logged
    // before it, so a single "already logged" flag would fail here.
    int evil = 0, other = 0;
    for (const auto& r : capture->records()) {
        if (r.message.find("https://evil.example") != std::string::npos) ++evil;
        if (r.message.find("https://other.example") != std::string::npos) ++other;
    }
    EXPECT_EQ(evil, 1);
    EXPECT_EQ(other, 1);
    log::set_sinks({log::stderr_sink()});
}

}  // namespace
}  // namespace vellora::server
