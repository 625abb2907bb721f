// Endpoint defaults with the environment overrides, the JSON form of Hosts and
// the client version.
#include "vellora_core/config/hosts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/codec/codec.h"

namespace vellora::core::config {
namespace {

// Sets (or unsets) one variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after the setenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts the earlier state back, keeping apart a variable that was empty, which is set to empty
    // again, and one that was absent, which is removed.
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Hosts, EnvironmentOverrides) {
    Hosts base;
    {
        // Both variables are removed first, so the reference values do not depend on the
        // environment the tests are started in.
        EnvVar a("VL_ENDPOINT", nullptr), b("VL_WS_ENDPOINT", nullptr);
        base = Hosts::defaults();
    }
    // Only the endings are checked, which leaves the bases in the deployment table free to change
    // without touching this test.
    EXPECT_TRUE(base.oauth.ends_with("/oauth"));
    EXPECT_TRUE(base.api.ends_with("/api/v1"));
    EXPECT_TRUE(base.ws.ends_with("/ws"));
    EXPECT_TRUE(base.release.ends_with("/release"));
    EXPECT_TRUE(base.plugins.ends_with("/plugins"));
    EXPECT_EQ(base.buckets.size(), 2u);

    // A nullptr for a variable means unset, and for an expected text it means the value in base.
    // The rows show that overrides are joined unaltered: a trailing slash is doubled and blanks
    // stay.
    struct Case {
        const char* endpoint;
        const char* ws_endpoint;
        const char* oauth;  // nullptr: the default
        const char* api;
        const char* release;
        const char* ws;
    } cases[] = {
        {"http://127.0.0.1:9", nullptr, "http://127.0.0.1:9/oauth", "http://127.0.0.1:9/api/v1",
         "http://127.0.0.1:9/release", nullptr},
        {"http://h/", "ws://w", "http://h//oauth", "http://h//api/v1", "http://h//release", "ws://w/ws"},
        {"", "", "/oauth", "/api/v1", "/release", "/ws"},  // set but empty still counts
        {" x ", nullptr, " x /oauth", " x /api/v1", " x /release", nullptr},
        {"\xff\xfe", "\xc3", nullptr, nullptr, nullptr, nullptr},  // not UTF-8: unset
    };
    for (const auto& c : cases) {
        // Both objects live for one pass of the loop, so no row sees the variables of the row
        // before it.
        EnvVar a("VL_ENDPOINT", c.endpoint), b("VL_WS_ENDPOINT", c.ws_endpoint);
        Hosts h = Hosts::defaults();
        EXPECT_EQ(h.oauth, c.oauth ? c.oauth : base.oauth) << c.endpoint;
        EXPECT_EQ(h.api, c.api ? c.api : base.api) << c.endpoint;
        EXPECT_EQ(h.release, c.release ? c.release : base.release) << c.endpoint;
        EXPECT_EQ(h.ws, c.ws ? c.ws : base.ws) << c.endpoint;
        // No variable reaches plugins or the buckets, so they equal the reference in every row.
        EXPECT_EQ(h.plugins, base.plugins);
        EXPECT_EQ(h.buckets, base.buckets);
    }
}

TEST(Hosts, JsonForm) {
    // The buckets are given as b1, b0 but written as b0, b1, since the map sorts its keys.
    Hosts h{"o", "a", "w", "r", "p", {{"b1", "u1"}, {"b0", "u0"}}};
    std::string text = codec::write(h);
    EXPECT_EQ(text, R"({"oauth":"o","api":"a","ws":"w","release":"r","plugins":"p","buckets":{"b0":"u0","b1":"u1"}})");
    EXPECT_EQ(*codec::read_text<Hosts>(text), h);
    // The array form lists the values in declared order, and the buckets stay an object inside it.
    EXPECT_EQ(*codec::read_text<Hosts>(R"(["o","a","w","r","p",{"b0":"u0","b1":"u1"}])"), h);

    // Expect is either "ok" or the exact error message. An unknown key is skipped, but a repeated
    // one is refused even when both values are equal, unlike a repeated name inside the buckets.
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {R"({"oauth":"o","api":"a","ws":"w","release":"r","plugins":"p","buckets":{},"extra":1})", "ok"},
        {R"({"oauth":"o","api":"a","ws":"w","release":"r","buckets":{}})", "missing field `plugins`"},
        {R"({"oauth":"o","oauth":"o","api":"a","ws":"w","release":"r","plugins":"p","buckets":{}})",
         "duplicate field `oauth`"},
        {R"({"oauth":"o","api":"a","ws":"w","release":"r","plugins":"p","buckets":{"b":1}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"oauth":"o","api":"a","ws":"w","release":"r","plugins":"p","buckets":[]})",
         "invalid type: sequence, expected a map"},
        {R"(["o","a","w","r","p"])", "invalid length 5, expected struct Hosts with 6 elements"},
    };
    for (const auto& c : cases) {
        auto r = codec::read_text<Hosts>(c.text);
        EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message(), c.expect) << c.text;
    }
}

TEST(Hosts, ClientVersion) {
    {
        EnvVar v("VL_CLIENT_VERSION", nullptr);
        EXPECT_EQ(client_version(), "0.5.2");
    }
    {
        EnvVar v("VL_CLIENT_VERSION", "");
        // An empty value still counts as set, so the built-in version does not step in.
        EXPECT_EQ(client_version(), "");
    }
    {
        EnvVar v("VL_CLIENT_VERSION", "1.2.3-beta ");
        // The trailing blank survives, as the value is not trimmed.
        EXPECT_EQ(client_version(), "1.2.3-beta ");
    }
    {
        // The byte 0xFF cannot occur in UTF-8, so the variable is treated as unset and the
        // built-in version is returned.
        EnvVar v("VL_CLIENT_VERSION", "\xff");
        EXPECT_EQ(client_version(), "0.5.2");
    }
}

}  // namespace
}  // namespace vellora::core::config
