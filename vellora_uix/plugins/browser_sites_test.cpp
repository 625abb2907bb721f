/*
 * Checks the manifest cache, its fallbacks and the script cache against a local HTTP listener and
 * a temporary folder. The number of requests the listener has seen tells whether an answer came
 * from the folder or from the host. Two further tests cover the address check and the staleness
 * rule that the loading relies on.
 */
#include "vellora_uix/plugins/browser_sites.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "vellora_uix/plugins/files.h"
#include "vellora_uix/plugins/plugins_harness.h"

namespace vellora::uix::plugins {
namespace {

using namespace testing;

// Gives each test its own folder, listener and log capture. The destructor takes the capture out
// of the log again, so later tests don't write to it.
class BrowserSitesTest : public ::testing::Test {
protected:
    BrowserSitesTest() { log::set_sinks({capture}); }
    ~BrowserSitesTest() override { log::set_sinks({}); }

    // The cache file with its modification time `age` before now (negative: in the future).
    void cache(const std::string& text, std::chrono::seconds age) {
        fs::create_directories(dir);
        // The temporary stream closes at the end of this statement. Were it still open, a late
        // flush would overwrite the modification time set below.
        std::ofstream(dir / "manifest.json") << text;
        const auto now = std::chrono::system_clock::now() - age;
        // Dropping the fraction can make the file almost a second older than asked, never newer.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "manifest.json").c_str(), times, 0), 0);
    }
    std::string base() const { return server.url("/sites"); }

    test_support::TempDir tmp;
    // Built from the temporary folder, which must therefore be declared before it. The folder
    // itself doesn't exist until something is written there.
    fs::path dir = tmp / "sites";
    fakes::HttpListener server;
    std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
};

TEST_F(BrowserSitesTest, TheCacheIsUsedUntilItIsTwoHoursOld) {
    // Spaces and unsorted members make the stored text differ from the answer, so the test sees
    // that it was rewritten.
    const std::string remote = R"({ "sites": [], "scripts": {"b": "1", "a": "2"} })";
    server.reply("/sites/manifest.json", fakes::ScriptedReply{200, {}, remote});
    struct Case {
        std::chrono::seconds age;
        bool fetched;
    };
    // One second under the limit is still fresh and the limit itself is stale. A time 10 minutes
    // ahead is stale as well, or a wrong clock could keep a copy in use for long.
    const Case cases[] = {{std::chrono::seconds(7199), false},
                          {std::chrono::seconds(7200), true},
                          {std::chrono::seconds(-600), true}};
    for (const auto& c : cases) {
        // Written anew in each round, since a fetch replaces the file.
        cache(R"({"cached":true})", c.age);
        // The listener counts over all rounds, so only the difference belongs to this one.
        const auto before = server.requests().size();
        auto v = load_manifest(*platform::linux_file_system(), dir, base());
        EXPECT_EQ(server.requests().size() - before, c.fetched ? 1u : 0u) << c.age.count();
        if (c.fetched) {
            EXPECT_EQ(codec::to_text(v), R"({"scripts":{"a":"2","b":"1"},"sites":[]})");
            // Stored compact, members in byte order.
            EXPECT_EQ(read_file(dir / "manifest.json"), R"({"scripts":{"a":"2","b":"1"},"sites":[]})");
        } else {
            EXPECT_EQ(codec::to_text(v), R"({"cached":true})");
        }
    }
}

TEST_F(BrowserSitesTest, WithTheServerDownAStaleCacheIsUsedAndWithoutOneNull) {
    std::string down;
    {
        // The listener is gone at the end of the block, which leaves an address where nothing
        // should answer.
        fakes::HttpListener gone;
        down = gone.url("/sites");
    }
    // Far past the 7200 seconds, so the host is tried first and the old copy is used only after
    // that fails.
    cache(R"({"stale":1})", std::chrono::seconds(100000));
    EXPECT_EQ(codec::to_text(load_manifest(*platform::linux_file_system(), dir, down)), R"({"stale":1})");
    EXPECT_TRUE(capture->contains("Failed to load sites repository manifest from remote"));
    fs::remove(dir / "manifest.json");
    EXPECT_TRUE(load_manifest(*platform::linux_file_system(), dir, down).is_null());
    EXPECT_TRUE(capture->contains("Failed to load sites manifest from file"));
    // An error page is not a manifest and is not cached.
    server.reply("/sites/manifest.json", fakes::ScriptedReply{500, {}, "{}"});
    // The body would parse as JSON, so the null result shows that the status alone rules the
    // answer out.
    EXPECT_TRUE(load_manifest(*platform::linux_file_system(), dir, base()).is_null());
    EXPECT_FALSE(fs::exists(dir / "manifest.json"));
}

TEST_F(BrowserSitesTest, ScriptsAreFetchedOnceAndOnlyGoodAnswersAreKept) {
    server.reply("/sites/scripts/good", fakes::ScriptedReply{200, {}, "extract();"});
    server.reply("/sites/scripts/gone", fakes::ScriptedReply{404, {}, "<html>not found</html>"});
    // The byte 0xff can't occur in UTF-8, so this answer is refused despite its status 200.
    server.reply("/sites/scripts/binary", fakes::ScriptedReply{200, {}, "\xff\xfe\x00"});
    auto first = load_script(*platform::linux_file_system(), dir, base(), "good");
    ASSERT_TRUE(first.ok()) << first.error().debug();
    EXPECT_EQ(*first, "extract();");
    EXPECT_EQ(read_file(dir / "scripts" / "good"), "extract();");
    EXPECT_EQ(*load_script(*platform::linux_file_system(), dir, base(), "good"), "extract();");
    // Still one request after two loads: the second was read from the folder.
    EXPECT_EQ(server.requests().size(), 1u);
    for (const char* id : {"gone", "binary"}) {
        EXPECT_FALSE(load_script(*platform::linux_file_system(), dir, base(), id).ok()) << id;
        EXPECT_FALSE(fs::exists(dir / "scripts" / id)) << id;
    }
    // Taken after the fetches above, so the refused ids below must not add a single request.
    const auto asked = server.requests().size();
    // Parent and current folder, an empty name, both kinds of slash and a colon.
    for (const char* id : {"..", ".", "", "a/b", "a\\b", "c:d"}) {
        auto r = load_script(*platform::linux_file_system(), dir, base(), id);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << id;
    }
    EXPECT_EQ(server.requests().size(), asked);
}

TEST(FetchAddresses, OnlyHttpsOrTheLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // Plain http passes only for the loopback, by name or by IPv4 or IPv6 number. Other schemes
    // are refused even for the loopback, and so is an address without a scheme.
    const Case cases[] = {{"https://release.example/sites", true}, {"http://127.0.0.1:8080/x", true},
                          {"http://localhost/x", true},             {"http://[::1]:9/x", true},
                          {"http://release.example/sites", false},  {"file:///etc/passwd", false},
                          {"ftp://127.0.0.1/x", false},             {"127.0.0.1/x", false}};
    for (const auto& c : cases) EXPECT_EQ(allowed_url(c.url), c.allowed) << c.url;
}

TEST(StaleFiles, MissingOrFutureOrOld) {
    test_support::TempDir tmp;
    // The current time is passed in, so the test can move the clock instead of waiting.
    const auto now = std::chrono::system_clock::now();
    EXPECT_TRUE(is_stale(*platform::linux_file_system(), tmp / "missing", std::chrono::seconds(10), now));
    const auto f = tmp.write("f", "x");
    // The file is written after the time was taken and could count as lying in the future; one
    // second more avoids that.
    EXPECT_FALSE(is_stale(*platform::linux_file_system(), f, std::chrono::seconds(3600), now + std::chrono::seconds(1)));
    EXPECT_TRUE(is_stale(*platform::linux_file_system(), f, std::chrono::seconds(3600), now + std::chrono::seconds(3601)));
    // Here the clock stands an hour before the file's time, and such a file is stale whatever its
    // age limit.
    EXPECT_TRUE(is_stale(*platform::linux_file_system(), f, std::chrono::seconds(3600), now - std::chrono::seconds(3600)));
}

}  // namespace
}  // namespace vellora::uix::plugins
