#include "libs/curl_http/proxy_cache.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "libs/curl_http/client.h"
#include "tests/fakes/http_listener.h"

namespace vellora::curl_http {
namespace {

using namespace std::chrono_literals;
using fakes::HttpListener;
using fakes::ScriptedReply;

struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ProxyCache::Clock fn() {
        return [this] { return now; };
    }
};

Proxy http_proxy(std::string a) { return Proxy{Proxy::Kind::Http, std::move(a)}; }

TEST(ProxyCache, ListTextsGiveTheFirstLiveWellFormedEntry) {
    ProxyCache cache;
    struct Case { std::optional<std::string> answer; Proxy want; };
    for (const Case& c : {Case{std::nullopt, Proxy{}},
                          Case{"DIRECT", Proxy{}},
                          Case{"PROXY a:1", http_proxy("a:1")},
                          Case{"  SOCKS5 b:2 ;", Proxy{Proxy::Kind::Socks5, "b:2"}},
                          Case{"SOCKS4 c:3", Proxy{Proxy::Kind::Socks4, "c:3"}},
                          Case{"PROXY  a:1", Proxy{}},
                          Case{"proxy a:1", Proxy{}},
                          Case{"DIRECT; PROXY d:4", http_proxy("d:4")},
                          Case{"PROXY a:1 extra; SOCKS5 e:5", Proxy{Proxy::Kind::Socks5, "e:5"}},
                          Case{";;", Proxy{}}}) {
        EXPECT_EQ(cache.choose(c.answer), c.want) << c.answer.value_or("<none>");
    }
}

TEST(ProxyCache, KeysAreSchemeAndHostOnly) {
    struct Case { const char* uri; std::optional<std::string> key; };
    for (const Case& c : {Case{"https://Host.example:8443/p?q", "https://host.example"},
                          Case{"http://host.example/x", "http://host.example"},
                          Case{"host.example/x", "http://host.example"},
                          Case{"ws://u:p@h:1/", "ws://h"},
                          Case{"http://[::1]:80/", "http://[::1]"},
                          Case{"http:///nohost", std::nullopt},
                          Case{"", std::nullopt}}) {
        EXPECT_EQ(ProxyCache::cache_key(c.uri), c.key) << c.uri;
    }
}

TEST(ProxyCache, ChoicesAreCachedForSixtySecondsPerSchemeAndHost) {
    ManualClock clock;
    ProxyCache cache(clock.fn());
    int calls = 0;
    std::optional<std::string> answer;
    cache.set_resolver([&](const std::string&) {
        ++calls;
        return answer;
    });
    EXPECT_EQ(cache.find_proxy("https://h:1/a"), Proxy{});
    EXPECT_EQ(calls, 1);
    answer = "PROXY p:1";
    // A direct choice is cached like any other; port and path do not matter.
    clock.now += 59900ms;
    EXPECT_EQ(cache.find_proxy("https://h:2/b?c"), Proxy{});
    EXPECT_EQ(calls, 1);
    // Another scheme is another entry.
    EXPECT_EQ(cache.find_proxy("http://h/"), http_proxy("p:1"));
    EXPECT_EQ(calls, 2);
    clock.now += 100ms;
    EXPECT_EQ(cache.find_proxy("https://h/"), http_proxy("p:1"));
    EXPECT_EQ(calls, 3);
    // No host: direct, and the resolver is not asked.
    EXPECT_EQ(cache.find_proxy("http:///x"), Proxy{});
    EXPECT_EQ(calls, 3);
}

TEST(ProxyCache, ADeadProxyIsSkippedForThreeHundredSecondsAndLeavesTheCache) {
    ManualClock clock;
    ProxyCache cache(clock.fn());
    int calls = 0;
    cache.set_resolver([&](const std::string&) {
        ++calls;
        return std::optional<std::string>("PROXY a:1; SOCKS5 b:2");
    });
    EXPECT_EQ(cache.find_proxy("http://x/"), http_proxy("a:1"));
    EXPECT_EQ(cache.find_proxy("http://y/"), http_proxy("a:1"));
    EXPECT_EQ(calls, 2);
    cache.mark_proxy_dead(http_proxy("a:1"));
    EXPECT_TRUE(cache.is_proxy_dead(http_proxy("a:1")));
    EXPECT_FALSE(cache.is_proxy_dead(Proxy{}));
    EXPECT_EQ(cache.find_proxy("http://x/"), (Proxy{Proxy::Kind::Socks5, "b:2"}));
    EXPECT_EQ(cache.find_proxy("http://y/"), (Proxy{Proxy::Kind::Socks5, "b:2"}));
    EXPECT_EQ(calls, 4);
    clock.now += 299900ms;
    EXPECT_TRUE(cache.is_proxy_dead(http_proxy("a:1")));
    clock.now += 100ms;
    EXPECT_FALSE(cache.is_proxy_dead(http_proxy("a:1")));
    // Every proxy of the list dead: direct.
    cache.mark_proxy_dead(http_proxy("a:1"));
    cache.mark_proxy_dead(Proxy{Proxy::Kind::Socks5, "b:2"});
    EXPECT_EQ(cache.find_proxy("http://z/"), Proxy{});
}

// A proxy from the preferences may carry its login in the address: the log
// lines that name a proxy never show the password.
TEST(ProxyCache, LogLinesNamingAProxyKeepItsPasswordOut) {
    struct Case {
        std::string address, shown;
    } cases[] = {
        {"http://bob:s3cret@127.0.0.1:3128", "HTTP http://bob:***@127.0.0.1:3128"},
        {"bob:s3cret@10.0.0.1:8080", "HTTP bob:***@10.0.0.1:8080"},
        {"http://bob:p@ss:w@rd@h:1/x", "HTTP http://bob:***@h:1/x"},
        {"http://bob@h:1", "HTTP http://bob@h:1"},
        {"http://h:1/a@b", "HTTP http://h:1/a@b"},
        {"h:1", "HTTP h:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_proxy(c.address).display(), c.shown) << c.address;
    EXPECT_EQ((Proxy{Proxy::Kind::Socks5, "u:pw@s:1"}).display(), "SOCKS5 u:***@s:1");

    auto capture = std::make_shared<log::CaptureSink>();
    log::set_sinks({capture});
    ProxyCache cache;
    cache.mark_proxy_dead(http_proxy("http://bob:s3cret@127.0.0.1:3128"));
    log::set_sinks({});
    EXPECT_TRUE(capture->contains("Mark proxy: HTTP http://bob:***@127.0.0.1:3128 as dead!"));
    EXPECT_FALSE(capture->contains("s3cret"));
}

// The port of a socket that is bound but never listens: connects are refused.
struct RefusingPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    RefusingPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
};

class ThroughProxy : public ::testing::Test {
protected:
    void SetUp() override { set_proxy_finder(&cache_); }
    void TearDown() override {
        set_proxy_finder(nullptr);
        ::unsetenv("http_proxy");
    }
    ProxyCache cache_;
};

TEST_F(ThroughProxy, AProxyChoiceReachesTheProxyAndARefusedOneIsMarkedDead) {
    HttpListener proxy, origin;
    RefusingPort refused;
    proxy.reply("http://origin.test/page", ScriptedReply{200, {}, "via proxy"});
    std::string list = "PROXY 127.0.0.1:" + std::to_string(refused.port) + "; PROXY 127.0.0.1:" +
                       std::to_string(proxy.port());
    cache_.set_resolver([&](const std::string&) { return std::optional<std::string>(list); });
    auto first = get("http://origin.test/page");
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_couldnt_connect()) << first.error().debug();
    EXPECT_TRUE(cache_.is_proxy_dead(http_proxy("127.0.0.1:" + std::to_string(refused.port))));
    auto second = get("http://origin.test/page");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(std::string(second->begin(), second->end()), "via proxy");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "http://origin.test/page");
}

TEST_F(ThroughProxy, DirectStaysDirectWhateverTheEnvironmentSays) {
    HttpListener proxy, origin;
    origin.reply("/d", ScriptedReply{200, {}, "direct"});
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    for (std::optional<std::string> answer : {std::optional<std::string>(), std::optional<std::string>("DIRECT")}) {
        cache_.set_resolver([answer](const std::string&) { return answer; });
        // A fresh host each time, so the resolver is asked.
        auto r = get(origin.url("/d"));
        ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(proxy.requests().size(), 0u);
    EXPECT_EQ(origin.requests().size(), 2u);
}

}  // namespace
}  // namespace vellora::curl_http
