/*
 * Drives env_proxy_for against a process environment changed step by step, each step building on
 * the variables set before it. The guard object clears the proxy variables at both ends, so the
 * machine's own settings do not leak in, nor the test's out.
 */
#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vellora::platform {
namespace {

struct ProxyEnv {
    ProxyEnv() { clear(); }
    ~ProxyEnv() { clear(); }
    static void clear() {
        for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
            ::unsetenv(n);
    }
    void set(const char* n, const char* v) { ::setenv(n, v, 1); }
};

TEST(SystemProxy, EachSchemeReadsItsVariableAndNoProxyBypasses) {
    ProxyEnv env;
    EXPECT_EQ(env_proxy_for("http", "a.test"), std::nullopt);
    env.set("HTTP_PROXY", "http://upper:1");  // never read: a web server may set it from a request header
    EXPECT_EQ(env_proxy_for("http", "a.test"), std::nullopt);
    env.set("http_proxy", "http://user:pw@web:3128/");
    env.set("HTTPS_PROXY", "secure:3129");
    env.set("all_proxy", "http://any:8080");
    struct Case { const char* scheme; const char* host; std::optional<std::string> want; };
    // The scheme is matched in any case, and "ws", having no variable of its own, falls to
    // all_proxy.
    for (const Case& c : {Case{"http", "a.test", "web:3128"}, Case{"HTTPS", "a.test", "secure:3129"},
                          Case{"ws", "a.test", "any:8080"}}) {
        EXPECT_EQ(env_proxy_for(c.scheme, c.host), c.want) << c.scheme;
    }
    // Covers spaces around items, a leading dot, a port and a bracketed address.
    env.set("no_proxy", " .corp.test, exact.test:80 ,[::1]");
    for (const Case& c : {Case{"http", "x.corp.test", std::nullopt}, Case{"http", "corp.test", std::nullopt},
                          Case{"http", "notcorp.test", "web:3128"}, Case{"https", "EXACT.test", std::nullopt},
                          Case{"http", "[::1]", std::nullopt}}) {
        EXPECT_EQ(env_proxy_for(c.scheme, c.host), c.want) << c.host;
    }
    env.set("no_proxy", "*");
    EXPECT_EQ(env_proxy_for("http", "a.test"), std::nullopt);
    // An empty list bypasses nothing, so the last result comes from the SOCKS value, which does
    // not fall back to all_proxy either.
    env.set("no_proxy", "");
    env.set("https_proxy", "socks5://s:1080");
    EXPECT_EQ(env_proxy_for("https", "a.test"), std::nullopt);
}

}  // namespace
}  // namespace vellora::platform
