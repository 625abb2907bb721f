#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/log.h"
#include "libs/media/testing/fixtures.h"
#include "tests/support/held_connections.h"
#include "tests/support/other_user.h"
#include "vellora_core/file_server/response.h"
#include "vellora_core/file_server/served_library.h"
#include "vellora_core/file_server/test_socket.h"

namespace vellora::core::file_server {
namespace {

using testing::body_of;
using testing::Client;
using testing::round_trip;
using testing::request_text;
using testing::head_of;
using testing::ServedLibrary;
using testing::status_line;
using test_support::HeldElsewhere;
using test_support::SoftLimit;
namespace fx = ::vellora::media::testing;

// Captures log lines for one test and puts the usual sink back after it.
struct LogCapture {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    LogCapture() { log::set_sinks({sink}); }
    ~LogCapture() { log::set_sinks({log::stderr_sink()}); }
    int count(std::string_view part) const {
        int n = 0;
        for (const auto& r : sink->records()) n += r.message.find(part) != std::string::npos;
        return n;
    }
};

// Threads of this process whose name is exactly `name`.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name;
    }
    return n;
}

bool no_bytes_waiting(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether `n` more descriptors can be opened at once.
bool can_open(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (f < 0) break;
        fds.push_back(f);
    }
    for (int f : fds) ::close(f);
    return static_cast<int>(fds.size()) == n;
}

bool wait_logged(const LogCapture& logs, std::initializer_list<std::string_view> parts,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        for (auto part : parts)
            if (logs.count(part) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(FileServer, FixedPagesMethodsAndTheStopCommand) {
    LogCapture logs;
    ServedLibrary lib;
    const auto p = lib.port();
    ASSERT_NE(p, 0);
    EXPECT_EQ(lib.lib().file_server_url(), "http://127.0.0.1:" + std::to_string(p));
    EXPECT_EQ(round_trip(p, request_text(p, "/nope")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/Icons/1")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/icons%2F1")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/thumbs")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/avatars")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/masters")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/icons")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, "GET\r\n\r\n"), kNotFoundPage);
    EXPECT_EQ(round_trip(p, "\r\n\r\n"), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/nope", "", "POST")), kServerErrorPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/nope", "", "get")), kServerErrorPage);
    EXPECT_EQ(logs.count("file-server: unsupported method: Post"), 1);
    EXPECT_EQ(logs.count("file-server: unsupported method: Unknown"), 1);
    // Only the owner's stop command stops the server.
    EXPECT_EQ(round_trip(p, "STOP\r\n\r\n"), kServerErrorPage);
    EXPECT_EQ(round_trip(p, "STOP 00000000000000000000000000000000\r\n\r\n"), kServerErrorPage);
    EXPECT_EQ(round_trip(p, "stop\r\n\r\n"), kServerErrorPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/nope")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, "STOP 0123456789abcdef0123456789abcdef\r\n\r\n"), "OK\r\n\r\n");
    EXPECT_TRUE(testing::refuses_connections(p));
    // The accept thread ends (nobody joins it, so look for it by name).
    for (int i = 0; i < 1000 && threads_named("file-server") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads_named("file-server"), 0);
}

TEST(FileServer, ShutdownOfTheLibraryStopsItsServer) {
    LogCapture logs;
    ServedLibrary lib;
    const auto p = lib.port();
    const auto e = lib.add_text("hello.txt", "hello");
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/masters/" + std::to_string(e.id)))), "hello");
    lib.shutdown();
    EXPECT_TRUE(testing::refuses_connections(p));
    EXPECT_EQ(logs.count("file-server stopped: OK"), 1);
}

TEST(FileServer, HostAndOriginRules) {
    LogCapture logs;
    ServedLibrary lib;
    const auto p = lib.port();
    const auto e = lib.add_text("hello.txt", "hello");
    const std::string target = "/masters/" + std::to_string(e.id);
    const std::string ps = std::to_string(p);
    struct Case {
        std::string head;
        bool served;
    };
    auto with = [&](std::string lines) { return "GET " + target + " HTTP/1.1\r\n" + lines + "\r\n"; };
    const std::vector<Case> cases = {
        {with("Host: 127.0.0.1:" + ps + "\r\n"), true},
        {with("host: LOCALHOST:" + ps + "\r\n"), true},
        {with("Host: evil.example:" + ps + "\r\n"), false},
        {with("Host: 127.0.0.1:" + std::to_string(p == 1 ? 2 : p - 1) + "\r\n"), false},
        {with("Host: 127.0.0.1\r\n"), false},
        {with(""), false},
        {with("Host: evil.example:" + ps + "\r\n"), false},
        {with("Host: 127.0.0.1:" + ps + "\r\nOrigin: https://evil.example\r\n"), false},
        {with("Host: 127.0.0.1:" + ps + "\r\nOrigin: http://127.0.0.1:1\r\n"), false},
        {with("Host: 127.0.0.1:" + ps + "\r\nOrigin: https://app.example\r\n"), true},
        {with("Host: 127.0.0.1:" + ps + "\r\nOrigin: null\r\n"), true},
        {with("Host: 127.0.0.1:" + ps + "\r\nOrigin: http://127.0.0.1:" + ps + "\r\n"), true},
        {with("Host: 127.0.0.1:" + ps + "\r\nOrigin: http://localhost:22999\r\n"), true},
        {with("Host: 127.0.0.1:" + ps + "\r\nOrigin: app://vellora\r\n"), true},
    };
    for (const auto& c : cases) {
        const std::string got = round_trip(p, c.head);
        if (c.served) {
            EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << c.head;
        } else {
            EXPECT_EQ(got, kNotFoundPage) << c.head;
        }
        EXPECT_EQ(got.find("Access-Control"), std::string::npos) << c.head;
    }
    // One warning per distinct refused Host value.
    EXPECT_EQ(logs.count("file-server: refused a request for another host"), 4);
}

// The server is on every user's loopback; the library's files are its user's
// alone: another user's connection is closed without an answer.
TEST(FileServer, AnotherUsersConnectionIsClosedUnanswered) {
    LogCapture logs;
    ServedLibrary lib;
    const auto e = lib.add_text("private.txt", "mine only");
    const std::string head = "GET /masters/" + std::to_string(e.id) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(lib.port()) + "\r\n\r\n";
    auto theirs = test_support::answer_to_other_user(lib.port(), head);
    if (!theirs) GTEST_SKIP() << "connecting as another user needs root";
    EXPECT_EQ(*theirs, "");
    EXPECT_EQ(*test_support::answer_to_other_user(lib.port(), head), "");
    EXPECT_EQ(logs.count("Closed a connection of another user"), 1);
    EXPECT_EQ(body_of(round_trip(lib.port(), head)), "mine only");
}

TEST(FileServer, HostileInputNeverEscapesOrCrashes) {
    ServedLibrary lib;
    const auto p = lib.port();
    const auto e = lib.add_text("hello.txt", "hello");
    lib.tmp().write("secret.txt", "secret");
    const std::string big(64 * 1024, 'a');
    const std::vector<std::string> targets = {
        "/masters/../../secret.txt", "/masters/%2e%2e/%2e%2e/secret.txt", "/masters/..%2F..%2Fsecret.txt",
        "/thumbs/..%2F..%2Fsecret.txt", "/avatars/../../secret.txt", "/masters/abc", "/masters/-5",
        "/masters/", "/masters/99999999999999999999", "/icons/-1", "/masters/" + big,
        "http://evil.example/masters/../secret.txt",
    };
    for (const auto& t : targets) {
        const std::string got = round_trip(p, request_text(p, t));
        EXPECT_EQ(got.find("secret"), std::string::npos) << t.substr(0, 80);
        EXPECT_TRUE(got.empty() || status_line(got) == "HTTP/1.1 404 Not Found" || status_line(got) == "HTTP/1.1 200 OK" ||
                    status_line(got) == "HTTP/1.1 431 Request Header Fields Too Large")
            << t.substr(0, 80) << ": " << got.substr(0, 60);
    }
    using namespace std::string_literals;
    const std::vector<std::string> heads = {
        "GET /masters/1 HTTP/1.1\r\nX\0Y: 1\r\nHost: 127.0.0.1:"s + std::to_string(p) + "\r\n\r\n",
        "GET /masters/1 HTTP/1.1\r\nX: a\0b\r\nHost: 127.0.0.1:"s + std::to_string(p) + "\r\n\r\n",
        "GET /masters/1 HTTP/1.1\r\nX: a\rb\r\nHost: 127.0.0.1:"s + std::to_string(p) + "\r\n\r\n",
        "GET /mas\0ters/1 HTTP/1.1\r\n\r\n"s,
        "\xff\xfe\r\n\r\n"s,
    };
    for (const auto& h : heads) EXPECT_EQ(round_trip(p, h), kNotFoundPage);
    // Still serving.
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/masters/+" + std::to_string(e.id) + "/x?width=10&height=10"))), "hello");
}

TEST(FileServer, LongAndSlowHeadsAreDroppedWhileOthersAreServed) {
    ServedLibrary lib;
    const auto p = lib.port();
    const auto e = lib.add_text("hello.txt", "hello");
    {
        Client c(p);
        const std::string huge = "GET /masters/1 HTTP/1.1\r\nX: " + std::string(1 << 20, 'a');
        (void)c.send(huge);  // the server may close before it has all of it
        const std::string got = c.read_all();
        EXPECT_TRUE(got.empty() || status_line(got) == "HTTP/1.1 431 Request Header Fields Too Large") << got;
    }
    {
        // Sent whole, a head past the limit is answered before the close.
        const std::string got = round_trip(p, request_text(p, "/masters/1", "X: " + std::string(20 * 1024, 'a') + "\r\n"));
        EXPECT_EQ(status_line(got), "HTTP/1.1 431 Request Header Fields Too Large") << got.substr(0, 80);
    }
    Client slow(p);
    ASSERT_TRUE(slow.send("G"));
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        const std::string rest = "ET /masters/1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\nX: ";
        for (std::size_t i = 0; !stop && i < 200; ++i) {
            if (!slow.send(std::string(1, i < rest.size() ? rest[i] : 'a'))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Another client is answered while the slow head is still open.
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/masters/" + std::to_string(e.id)))), "hello");
    EXPECT_TRUE(no_bytes_waiting(slow.fd()));
    EXPECT_EQ(slow.read_all(), "");  // dropped without an answer
    stop = true;
    dribble.join();
}

TEST(FileServer, SlowHeadsHoldNoWorker) {
    // Far more slow clients than workers, each with half a head and a
    // deadline longer than the test's guard: a worker that waited for one of
    // them would still be waiting when the probe gives up.
    auto settings = ServedLibrary::defaults();
    settings.head_deadline = std::chrono::minutes(5);
    ServedLibrary lib(settings);
    const auto p = lib.port();
    const auto e = lib.add_text("hello.txt", "hello");
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Client>(p));
        ASSERT_TRUE(slow.back()->connected()) << i;
        ASSERT_TRUE(slow.back()->send("GET /masters/" + std::to_string(e.id) + " HTTP/1.1\r\nHost: 127.0.0.1:"));
    }
    for (int probe = 0; probe < 20; ++probe) {
        ASSERT_EQ(body_of(round_trip(p, request_text(p, "/masters/" + std::to_string(e.id)))), "hello") << probe;
        // A slow client that goes on a little keeps its place without a worker.
        ASSERT_TRUE(slow[static_cast<std::size_t>(100 + probe)]->send("1"));
    }
    // A slow head that completes is served.
    ASSERT_TRUE(slow[0]->send(std::to_string(p) + "\r\n\r\n"));
    EXPECT_EQ(body_of(slow[0]->read_all()), "hello");
}

TEST(FileServer, ClientsThatStopReadingHoldNoOtherRequest) {
    // Each stalled client keeps the worker that answers it writing for as
    // long as the write time-out, here longer than the probe's guard: the
    // probe is answered only if another worker takes it meanwhile, one
    // started at once (as many as processors) or once the others stall.
    for (const std::optional<std::size_t> eager : {std::optional<std::size_t>(), std::optional<std::size_t>(2)}) {
        auto settings = ServedLibrary::defaults();
        settings.write_timeout = std::chrono::minutes(5);
        settings.eager_workers = eager;
        ServedLibrary lib(settings);
        const auto p = lib.port();
        const auto big = lib.add("big.bin", std::vector<std::uint8_t>(64 << 20, 7));
        const auto small = lib.add_text("hello.txt", "hello");
        std::vector<std::unique_ptr<Client>> stalled;
        for (int i = 0; i < 9; ++i) {
            stalled.push_back(std::make_unique<Client>(p));
            ASSERT_TRUE(stalled.back()->send(request_text(p, "/masters/" + std::to_string(big.id))));
            // Its answer has begun: a worker holds it.
            ASSERT_EQ(stalled.back()->read_some(1).size(), 1u) << i;
        }
        EXPECT_EQ(body_of(round_trip(p, request_text(p, "/masters/" + std::to_string(small.id)))), "hello");
    }
}

TEST(FileServer, AClientThatLeavesMidBodyLeavesTheServerServing) {
    LogCapture logs;
    ServedLibrary lib;
    const auto p = lib.port();
    const auto big = lib.add("big.bin", std::vector<std::uint8_t>(16 << 20, 7));
    const auto small = lib.add_text("hello.txt", "hello");
    for (int i = 0; i < 3; ++i) {
        Client c(p);
        ASSERT_TRUE(c.send(request_text(p, "/masters/" + std::to_string(big.id))));
        EXPECT_EQ(c.read_some(1000).size(), 1000u);
        c.close();
    }
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/masters/" + std::to_string(small.id)))), "hello");
    EXPECT_EQ(logs.count("error handling request"), 0);
}

TEST(FileServer, IdleConnectionsLeaveDescriptorsForTheLibrary) {
    // Silent ones are taken once the kernel stops deferring them; the others
    // at once, their heads waiting for the rest.
    for (const std::string& first : {std::string(), std::string("GET /masters/1 HTTP/1.1\r\nHost: 127.0.0.1:")}) {
        LogCapture logs;
        SoftLimit limit;
        ASSERT_TRUE(limit.lower_to(256));
        auto settings = ServedLibrary::defaults();
        settings.head_deadline = std::chrono::minutes(5);  // they stay for the whole test
        ServedLibrary lib(settings);
        const auto p = lib.port();
        const auto e = lib.add_text("hello.txt", "hello");
        {
            // More than the whole limit: without a cap, their server ends use up every descriptor.
            HeldElsewhere idle(p, 300, first);
            ASSERT_EQ(idle.made(), 300);
            ASSERT_TRUE(wait_logged(logs, {"Too many open connections", "accept error"})) << first;
            EXPECT_EQ(body_of(round_trip(p, request_text(p, "/masters/" + std::to_string(e.id)))), "hello") << first;
            EXPECT_TRUE(can_open(16)) << first;
            EXPECT_EQ(logs.count("accept error"), 0) << first;
            EXPECT_EQ(logs.count("Too many open connections"), 1) << first;
        }
        EXPECT_EQ(body_of(round_trip(p, request_text(p, "/masters/" + std::to_string(e.id)))), "hello") << first;
    }
}

TEST(FileServer, RunningOutOfDescriptorsIsLoggedOnceAndRetriedWithoutSpinning) {
#if defined(VL_LIBS_CHECK_VPTR)
    // The undefined-behaviour sanitizer probes memory through a pipe on each
    // uncached type check; with no descriptor left that probe fails.
    GTEST_SKIP() << "needs a build without the sanitizer's type checks";
#endif
    LogCapture logs;
    ServedLibrary lib;
    const auto p = lib.port();
    const auto e = lib.add_text("hello.txt", "hello");
    std::vector<int> fillers;
    {
        SoftLimit limit;
        ASSERT_TRUE(limit.lower_to(48));
        for (;;) {
            const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (f < 0) break;
            fillers.push_back(f);
        }
        // One descriptor for the client socket; the server's accept then finds none.
        ASSERT_FALSE(fillers.empty());
        ::close(fillers.back());
        fillers.pop_back();
        Client c(p);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(request_text(p, "/masters/" + std::to_string(e.id))));
        const bool logged = wait_logged(logs, {"accept error"});
        // A while of failing accepts, which a tight retry would log over and over.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int f : fillers) ::close(f);
        fillers.clear();
        ASSERT_TRUE(logged);
        // The pending connection is taken once descriptors are free again.
        EXPECT_EQ(body_of(c.read_all()), "hello");
    }
    EXPECT_EQ(logs.count("accept error"), 1);
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/masters/" + std::to_string(e.id)))), "hello");
}

}  // namespace
}  // namespace vellora::core::file_server
