// The server against clients that are slow, numerous, hostile or gone, and
// against being started and stopped while it serves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "tests/support/other_user.h"
#include "vellora_server/test_server.h"

namespace vellora::server {
namespace {

using namespace testkit;
using fakes::http_exchange;
using fakes::http_post;

// A socket connected to the server that sends what it is given and is closed with the test.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // True once the server ended the connection (end of stream or reset),
    // false when it is still open after `limit`.
    bool closed_by_server(std::chrono::milliseconds limit = 20s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;  // anything the server sent before is read past
        }
    }

    // Reads until what came holds `want`; false when the connection ends first.
    bool read_until(std::string_view want, std::string& seen) const {
        while (seen.find(want) == std::string::npos) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_ = -1;
};

// Raises the soft descriptor limit to `want`; false when the hard limit is lower.
bool raise_fd_limit(rlim_t want) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= want) return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
    rl.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

std::string partial_head(std::uint16_t port) {
    return "POST /request HTTP/1.1\r\nHost: " + fakes::host_of(port) + "\r\nContent-Type: application/json\r\n";
}

std::size_t count_logged(const ServerUnderTest& s, std::string_view part) {
    std::size_t n = 0;
    for (const auto& r : s.logs->records()) n += r.message.find(part) != std::string::npos ? 1 : 0;
    return n;
}

TEST(ServerStop, StartsServesAndStopsTwoHundredTimes) {
    for (int round = 0; round < 200; ++round) {
        std::optional<fakes::WsClient> ws;  // still open when the server stops
        ServerUnderTest s;
        ws.emplace(s.port);
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&s] { EXPECT_EQ(s.post("/request", R"({"type":"ping"})").status, 200u); });
        }
        ws->send(R"([63,1,{"type":"ping"}])");
        // A keep-alive connection is left open across the stop as well.
        RawClient idle(s.port);
        idle.send("POST /command HTTP/1.1\r\nHost: " + fakes::host_of(s.port) +
                  "\r\nContent-Length: 17\r\n\r\n{\"type\":\"import\"}");
        for (auto& t : clients) t.join();
        ASSERT_TRUE(ws->next()) << "round " << round;
        s.engine->stop();  // the relay then ends at once instead of after its receive time-out
        s.started.reset();
    }
}

TEST(ServerSlowClients, HalfOpenConnectionsDoNotKeepOthersOutAndEndAtTheDeadline) {
    constexpr int kHalfOpen = 2000;
    if (!raise_fd_limit(2 * kHalfOpen + 512)) GTEST_SKIP() << "the descriptor limit is too low for this test";
    ServerOptions o;
    o.limits.head_deadline = 8s;
    ServerUnderTest s("0", o);
    std::vector<RawClient> half;
    half.reserve(kHalfOpen);
    for (int i = 0; i < kHalfOpen; ++i) {
        half.emplace_back(s.port);
        ASSERT_TRUE(half.back().ok()) << i;
        half.back().send(partial_head(s.port));
    }
    // A real client is served while they wait.
    ASSERT_TRUE(s.wait_open_connections(kHalfOpen, 60s));
    auto a = s.post("/request", R"({"type":"ping"})");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"(["pong",0])");
    for (int i = 0; i < kHalfOpen; ++i) ASSERT_TRUE(half[static_cast<std::size_t>(i)].closed_by_server(60s)) << i;
    EXPECT_TRUE(s.wait_open_connections(0));
    EXPECT_EQ(count_logged(s, "Too many open connections"), 0u);
}

TEST(ServerSlowClients, ABodyThatStopsComingIsDropped) {
    ServerOptions o;
    o.limits.body_deadline = 300ms;
    ServerUnderTest s("0", o);
    RawClient c(s.port);
    c.send(partial_head(s.port) + "Content-Length: 100\r\n\r\n{\"type\":");
    EXPECT_TRUE(c.closed_by_server());
    // The head alone, cut off, ends the same way with its own deadline.
    ServerOptions h;
    h.limits.head_deadline = 300ms;
    ServerUnderTest t("0", h);
    RawClient d(t.port);
    d.send("GET /ws HTTP/1.1\r\n");
    EXPECT_TRUE(d.closed_by_server());
    EXPECT_EQ(t.post("/command", R"({"type":"import"})").body, R"({"ok":true})");
}

TEST(ServerSlowClients, AShortHeadDeadlineHoldsAfterALongerBodyDeadlineOnTheSameConnection) {
    ServerOptions o;
    o.limits.head_deadline = 300ms;  // the body's stays long
    ServerUnderTest s("0", o);
    RawClient c(s.port);
    const std::string body = R"({"type":"import"})";
    c.send("POST /command HTTP/1.1\r\nHost: " + fakes::host_of(s.port) +
           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    std::string seen;
    // The body is waited on, under its own deadline, once the server asks for it.
    ASSERT_TRUE(c.read_until("100 Continue\r\n\r\n", seen));
    c.send(body);
    ASSERT_TRUE(c.read_until(R"({"ok":true})", seen)) << seen;
    // The next head on this connection stalls: it ends at the head's deadline,
    // well before the body's.
    c.send(partial_head(s.port));
    EXPECT_TRUE(c.closed_by_server(10s));
}

TEST(ServerSlowClients, ConnectionsPastTheCapAreClosedAtOnceAndLoggedOncePerBurst) {
    ServerOptions o;
    o.limits.max_connections = 8;
    ServerUnderTest s("0", o);
    auto burst = [&] {
        std::vector<RawClient> held;
        for (int i = 0; i < 8; ++i) {
            held.emplace_back(s.port);
            held.back().send(partial_head(s.port));
        }
        // Taken in order: once a request on the eighth is answered, all eight are counted.
        held.back().send("Content-Length: 17\r\nConnection: keep-alive\r\n\r\n{\"type\":\"ping\"}  ");
        char buf[16];
        pollfd p{held.back().fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 20000), 1);
        EXPECT_GT(::recv(held.back().fd(), buf, sizeof buf, 0), 0);
        for (int i = 0; i < 3; ++i) {
            RawClient extra(s.port);
            ASSERT_TRUE(extra.ok());
            EXPECT_TRUE(extra.closed_by_server());
        }
    };
    burst();
    EXPECT_EQ(count_logged(s, "Too many open connections (8)"), 1u);
    // Once they are gone, clients are served again.
    ASSERT_TRUE(s.wait_open_connections(0));
    EXPECT_EQ(s.post("/command", R"({"type":"import"})").body, R"({"ok":true})");
    ASSERT_TRUE(s.wait_open_connections(0));
    burst();
    EXPECT_EQ(count_logged(s, "Too many open connections (8)"), 2u);
}

TEST(ServerSlowClients, RunningOutOfDescriptorsIsLoggedOnceAndRetriedWithoutSpinning) {
#if defined(VL_LIBS_CHECK_VPTR)
    // The undefined-behaviour sanitizer probes memory through a pipe on each
    // uncached type check; with no descriptor left that probe fails and is
    // reported as a fault of ours, so this runs only in builds without it.
    GTEST_SKIP() << "needs a build without the sanitizer's type checks";
#endif
    ServerUnderTest s;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Use up every descriptor below a lowered limit, then connect: the accept fails.
    std::vector<int> fillers;
    rlimit low = saved;
    low.rlim_cur = 0;
    {
        // The lowest unused descriptor tells how many are open.
        int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        low.rlim_cur = static_cast<rlim_t>(probe) + 48;
        ::close(probe);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
        int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (f < 0) break;
        fillers.push_back(f);
    }
    // One descriptor for the client socket; the server's accept then finds none.
    ::close(fillers.back());
    fillers.pop_back();
    RawClient pending(s.port);
    ASSERT_TRUE(pending.ok());
    const bool logged = s.wait_logged_part("Out of file descriptors");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int f : fillers) ::close(f);
    ASSERT_TRUE(logged);
    EXPECT_EQ(count_logged(s, "Out of file descriptors"), 1u);
    // The pending connection is taken once descriptors are free again.
    pending.send("POST /command HTTP/1.1\r\nHost: " + fakes::host_of(s.port) +
                 "\r\nContent-Length: 17\r\n\r\n{\"type\":\"import\"}");
    pollfd p{pending.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char buf[64] = {};
    ASSERT_GT(::recv(pending.fd(), buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
}

TEST(ServerLimits, JsonBodiesPast64MiBAreRefusedBeforeTheyAreRead) {
    ServerUnderTest s;
    const std::string host = "Host: " + fakes::host_of(s.port) + "\r\n";
    auto declared = http_exchange(s.port, "POST /request HTTP/1.1\r\n" + host + "Content-Length: 67108865\r\n\r\n{");
    EXPECT_EQ(declared.status, 413u);
    // Without a declared length the parser stops at the limit (one chunk of 64 MiB + 1 is announced).
    auto chunked = http_exchange(s.port, "POST /command HTTP/1.1\r\n" + host +
                                             "Transfer-Encoding: chunked\r\n\r\n4000001\r\n{\"type\"");
    EXPECT_EQ(chunked.status, 413u);
    EXPECT_EQ(s.post("/command", R"({"type":"import"})").body, R"({"ok":true})");
}

// Every user of the machine reaches 127.0.0.1; what the server hands out (the
// library, its files, the login) is its user's alone.
TEST(ServerLimits, AnotherUsersConnectionIsClosedUnanswered) {
    ServerUnderTest s;
    const std::string body = R"({"type":"import"})";
    const std::string request = "POST /command HTTP/1.1\r\nHost: " + fakes::host_of(s.port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    auto theirs = test_support::answer_to_other_user(s.port, request);
    if (!theirs) GTEST_SKIP() << "connecting as another user needs root";
    EXPECT_EQ(*theirs, "");
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + fakes::host_of(s.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    EXPECT_EQ(*test_support::answer_to_other_user(s.port, upgrade), "");
    EXPECT_EQ(count_logged(s, "Closed a connection of another user"), 1u);
    EXPECT_EQ(http_exchange(s.port, request).body, R"({"ok":true})");
}

TEST(ServerLimits, MalformedRequestsGetAStatusLineBeforeTheClose) {
    ServerUnderTest s;
    const std::string host = "Host: " + fakes::host_of(s.port) + "\r\n";
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"GARBAGE\r\n\r\n", 400u},
        {"GET /ws HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400u},
        {"GET /ws HTTP/9.9\r\n" + host + "\r\n", 400u},
        {"POST /command HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n", 400u},
        {"POST /command HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400u},
        {"GET /ws HTTP/1.1\r\n" + host + "X-Long: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431u},
    };
    for (const auto& [request, status] : cases) {
        auto a = http_exchange(s.port, request);
        EXPECT_TRUE(a.ok) << request.substr(0, 80);
        EXPECT_EQ(a.status, status) << request.substr(0, 80);
        EXPECT_EQ(a.headers["connection"], "close") << request.substr(0, 80);
    }
    EXPECT_EQ(s.post("/command", R"({"type":"import"})").body, R"({"ok":true})");
}

// Opens a WebSocket by hand and returns the raw socket, past the 101 reply.
RawClient raw_websocket(std::uint16_t port) {
    RawClient c(port);
    c.send("GET /ws HTTP/1.1\r\nHost: " + fakes::host_of(port) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    char ch = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c.fd(), &ch, 1, 0) == 1) head.push_back(ch);
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    return c;
}

TEST(ServerLimits, AWebSocketMessagePast64MiBIsRefusedFromItsHeader) {
    ServerUnderTest s;
    RawClient c = raw_websocket(s.port);
    // A masked text frame announcing 100 MiB, of which only a few bytes follow.
    std::string frame = {'\x81', '\xff'};
    const std::uint64_t len = 100ull << 20;
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    frame += std::string("\x01\x02\x03\x04", 4);
    frame += std::string(1024, 'x');
    c.send(frame);
    std::string got;
    char buf[64];
    pollfd p{c.fd(), POLLIN, 0};
    while (got.size() < 4 && ::poll(&p, 1, 20000) == 1) {
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x88u);  // a close frame
    const unsigned code = (static_cast<unsigned char>(got[2]) << 8) | static_cast<unsigned char>(got[3]);
    EXPECT_EQ(code, 1009u);
    // The next client is served.
    fakes::WsClient ws(s.port);
    ws.send(R"([63,4,{"type":"ping"}])");
    auto r = ws.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "[126,4,{\"type\":\"ok\",\"result\":[\"pong\",4]}]\r\n");
}

TEST(ServerSlowClients, AWebSocketClientThatNeverReadsIsClosedAtItsQueueLimit) {
    ServerOptions o;
    o.limits.ws_queue_limit = 256u << 10;
    ServerUnderTest s("0", o);
    RawClient c = raw_websocket(s.port);
    c.send(std::string("\x81\x8b\x00\x00\x00\x00[64,\"sync\"]", 17));  // subscribe, then never read
    ASSERT_TRUE(s.engine->wait_for([](const auto& ms) {
        return std::any_of(ms.begin(), ms.end(), [](const Message& m) { return is_client_event(m, true); });
    }));
    const std::string value = "\"" + std::string(64u << 10, 'v') + "\"";
    bool closed = false;
    // Far more than the socket buffers and the queue limit hold together.
    for (int i = 0; i < 4000 && !closed; ++i) {
        s.engine->emit(Message(protocol::message::Patch{{protocol::Patch{protocol::PatchKind::Assoc, "p", value}}}));
        if (i % 16 == 15) closed = s.logged_part("does not read what is sent to it");
        if (i % 64 == 63) std::this_thread::sleep_for(1ms);  // lets the run loop keep up with the emitter
    }
    ASSERT_TRUE(closed || s.wait_logged_part("does not read what is sent to it"));
    EXPECT_TRUE(s.wait_logged_part("client disconnected "));
    EXPECT_TRUE(s.wait_open_connections(0));
    EXPECT_EQ(count_logged(s, "does not read what is sent to it"), 1u);
    EXPECT_EQ(s.post("/command", R"({"type":"import"})").body, R"({"ok":true})");
}

TEST(ServerSlowClients, AnIdleWebSocketIsClosedAtItsTimeOutButNotWhileItsAnswerIsAwaited) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ServerOptions o;
    o.limits.ws_idle_timeout = 300ms;
    ServerUnderTest s("0", o, [released](std::uint64_t seq, const protocol::Request& r) {
        if (seq == 7) (void)released.wait_for(60s);  // the engine takes its time over this one
        return default_answer(seq, r);
    });
    fakes::WsClient ws(s.port);
    ws.send(R"([63,7,{"type":"ping"}])");
    // Waiting for its answer well past the limit, the client is not idle.
    EXPECT_FALSE(ws.ended(1500ms));
    release.set_value();
    auto r = ws.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rfind("[126,7,", 0), 0u) << *r;
    // Then it sends nothing more: closed once the limit has passed.
    EXPECT_TRUE(ws.ended(20s));
    EXPECT_TRUE(s.wait_logged_part("The socket was closed due to a timeout"));
    EXPECT_TRUE(s.wait_open_connections(0));
}

TEST(ServerWebSocket, ARequestThatCannotBeReadIsAnsweredWithTheDecodersError) {
    ServerUnderTest s;
    fakes::WsClient ws(s.port);
    ws.send(R"([63,5,{"type":"no_such_request"}])");
    auto r = ws.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rfind("[126,5,{\"type\":\"error\"", 0), 0u) << *r;
    EXPECT_NE(r->find("no_such_request"), std::string::npos) << *r;
    EXPECT_TRUE(s.logged("invalid message"));
    // Without a readable number there is nobody to answer: the next reply is the ping's.
    ws.send(R"([63,"x",{"type":"no_such_request"}])");
    ws.send(R"([63,6,{"type":"ping"}])");
    auto next = ws.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->rfind("[126,6,", 0), 0u) << *next;
}

// Text the reader refuses (a lone surrogate is no character) still leaves the
// request's number readable: the sender gets its error, then the next answer.
TEST(ServerWebSocket, ARequestHoldingALoneSurrogateIsAnsweredForItsNumber) {
    ServerUnderTest s;
    fakes::WsClient ws(s.port);
    std::uint64_t seq = 40;
    for (const char* payload : {R"({"type":"tokenize","text":"\ud800"})", R"({"type":"get_entry_path","id":"\udfff"})",
                                R"({"type":"create_tag","name":"a\ud800","group_id":null})"}) {
        ws.send("[63," + std::to_string(seq) + "," + payload + "]");
        ws.send("[63," + std::to_string(seq + 1) + R"(,{"type":"ping"}])");
        const std::string error = "[126," + std::to_string(seq) + R"(,{"type":"error","message":"invalid string)";
        auto refused = ws.next();
        ASSERT_TRUE(refused) << payload;
        EXPECT_EQ(refused->rfind(error, 0), 0u) << payload << " answered " << *refused;
        auto pong = ws.next();
        ASSERT_TRUE(pong) << payload;
        EXPECT_EQ(pong->rfind("[126," + std::to_string(seq + 1) + ",{\"type\":\"ok\"", 0), 0u) << *pong;
        seq += 2;
    }
}

TEST(ServerLogs, AHostileUploadNameCannotStartALogLine) {
    ServerUnderTest s;
    const std::string name = std::string("a.png\nERROR forged line\r") + '\0' + "\x1b[2J\xe2\x80\xa8";
    auto a = s.post("/api/upload",
                    fakes::multipart_body({{"file", "abcde"}, {"file_size", "5"}, {"file_name", name},
                                           {"odd\x7fpart", "x"}},
                                          "B"),
                    "Content-Type: multipart/form-data; boundary=B\r\n");
    EXPECT_EQ(a.body, R"("stored")");
    EXPECT_TRUE(s.logged("Server uploading new file, parent_id: 1, file name: "
                         "a.png\\nERROR forged line\\r\\x00\\x1b[2J\\u2028"));
    EXPECT_TRUE(s.logged("Unknown part: odd\\x7fpart"));
    for (const auto& r : s.logs->records()) {
        const std::string line = log::format_line(r);
        EXPECT_EQ(line.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace vellora::server
