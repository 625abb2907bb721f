// Entry creation from a web address through the real HTTP client, against a
// small HTTP server of the test's own on 127.0.0.1.
#include "vellora_core/http/downloader.h"

#include <gtest/gtest.h>

#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/ops_fixture.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/library/providers.h"
#include "libs/curl_http/client.h"
#include "libs/curl_http/proxy.h"
#include "vellora_core/library/library_impl.h"
#include "tests/fakes/http_listener.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vellora::core::http {
namespace {

namespace stdfs = std::filesystem;
using api::testing::OpsTest;
using fakes::HttpListener;
using fakes::ScriptedReply;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, 'p');

class DownloadTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        ASSERT_TRUE(server_.ok());
        library::Providers providers;
        install(providers);
        ASSERT_NE(providers.sources.downloader, nullptr);
        ctx().sources = std::make_shared<const api::create_entry::SourceServices>(providers.sources);
    }
    api::ApiResult<db::Entry> create(const std::string& url, const std::string& name) {
        api::CreateEntryArgs a;
        a.parent = api::ParentId{db::ROOT_ID};
        a.source = api::EntrySource::make(db::ROOT_ID, url);
        a.name = name;
        return api::create_entry::create_from_source(ctx(), std::move(a));
    }
    // Every regular file under the library folder and the cache folder.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& dir : {dir_ / "root", dir_ / "cache"}) {
            std::error_code ec;
            for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->is_regular_file()) out.push_back(stdfs::relative(it->path(), dir_).string());
            }
        }
        return out;
    }
    HttpListener server_;
};

TEST_F(DownloadTest, AnImageReplyBecomesTheEntry) {
    server_.reply("/pics/a.png", ScriptedReply{200, {{"Content-Type", "image/png"}}, kPng});
    const std::string url = server_.url("/pics/a.png");
    auto e = create(url, "a.png");
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->name, "a.png");
    EXPECT_EQ(e->link, url);
    EXPECT_EQ(api::testing::read_file(dir_ / "root" / "a.png"), kPng);
    EXPECT_EQ(files(), std::vector<std::string>{"root/a.png"});
}

TEST_F(DownloadTest, AFailedDownloadLeavesNoEntryAndNoFile) {
    const std::string half = kPng.substr(0, 700);
    struct Case {
        const char* path;
        ScriptedReply reply;
        std::string message;
    } cases[] = {
        {"/missing.png", ScriptedReply{404, {{"Content-Type", "text/html"}}, "<p>gone</p>"},
         "Required resource is not found"},
        {"/page.png", ScriptedReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<html></html>"},
         "It is not an image"},
        {"/cut.png", ScriptedReply{200, {{"Content-Type", "image/png"}}, kPng, half.size()}, ""},
        {"/local.png", ScriptedReply{302, {{"Location", "file:///etc/hostname"}}, ""}, ""},
    };
    for (auto& c : cases) {
        server_.reply(c.path, c.reply);
        auto e = create(server_.url(c.path), "x.png");
        ASSERT_FALSE(e.ok()) << c.path;
        EXPECT_EQ(e.error().kind(), ErrorKind::HttpApi) << c.path;
        if (!c.message.empty()) {
            EXPECT_EQ(e.error().message(), c.message) << c.path;
        }
        auto row = db::fe::run_expect<db::fe::reply::MaybeEntry>(
            ctx().database(), db::fe::op::FetchEntry{db::fe::op::ByName{db::ROOT_ID, "x.png", false}});
        ASSERT_TRUE(row.ok());
        EXPECT_FALSE(row->has_value()) << c.path;
        EXPECT_TRUE(files().empty()) << c.path << ": " << (files().empty() ? "" : files().front());
    }
}

// Each file call of a download failing in turn: the creation either fails
// with the client's error and leaves no entry and no file, or gets past the
// failure and makes the entry with its whole file. The download writes
// through the providers' file system.
TEST_F(DownloadTest, EachFailingFileCallOfADownloadLeavesNothingOrTheWholeEntry) {
    server_.reply("/pics/f.png", ScriptedReply{200, {{"Content-Type", "image/png"}}, kPng});
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    library::Providers providers;
    providers.file_system = faulty;
    install(providers);
    ctx().sources = std::make_shared<const api::create_entry::SourceServices>(providers.sources);
    std::vector<std::string> kept;
    std::size_t refused = 0;
    bool passed = false;
    for (std::size_t n = 1; n < 64 && !passed; ++n) {
        faulty->reset();
        faulty->fail_call(n);
        const std::string name = "f" + std::to_string(n) + ".png";
        auto e = create(server_.url("/pics/f.png"), name);
        passed = faulty->failures() == 0;
        if (e.ok()) {
            EXPECT_EQ(api::testing::read_file(dir_ / "root" / name), kPng) << n;
            kept.push_back("root/" + name);
        } else {
            ASSERT_FALSE(passed) << e.error().message();
            EXPECT_EQ(e.error().kind(), ErrorKind::HttpApi) << n;
            auto row = db::fe::run_expect<db::fe::reply::MaybeEntry>(
                ctx().database(), db::fe::op::FetchEntry{db::fe::op::ByName{db::ROOT_ID, name, false}});
            ASSERT_TRUE(row.ok());
            EXPECT_FALSE(row->has_value()) << "call " << n << ": " << faulty->calls()[n - 1];
            ++refused;
        }
        auto now = files();
        std::sort(now.begin(), now.end());
        auto want = kept;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(now, want) << "call " << n;
    }
    ASSERT_TRUE(passed);
    EXPECT_GT(refused, 3u);
    // The bytes and the new name were flushed before the reply.
    bool synced_file = false, synced_dir = false;
    for (const auto& c : faulty->calls()) {
        synced_file |= c.rfind("fsync ", 0) == 0;
        synced_dir |= c.rfind("sync_dir ", 0) == 0;
    }
    EXPECT_TRUE(synced_file && synced_dir);
}

// The process's resolver as the running program installs it: the library's
// configuration first, then the *_proxy variables.
TEST(ProxyThroughLibraryOpen, TheEnvironmentsProxyCarriesRequestsAndLoopbackStaysDirect) {
    test_support::TempDir tmp;
    HttpListener proxy, origin;
    ASSERT_TRUE(proxy.ok() && origin.ok());
    proxy.reply("http://origin.test/x", ScriptedReply{200, {}, "proxied"});
    origin.reply("/local", ScriptedReply{200, {}, "direct"});
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ::setenv("no_proxy", "bypassed.test", 1);
    library::Providers providers;
    install(providers);
    auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
    library::LibraryOptions o;
    o.event_sender = tx;
    o.library_path = tmp / "lib";
    o.local_mode = true;
    std::filesystem::create_directories(o.library_path);
    auto lib = library::Library::open(std::move(o), providers);
    ASSERT_TRUE(lib.ok()) << lib.error().message();
    auto via = curl_http::get("http://origin.test/x");
    ASSERT_TRUE(via) << via.error().message();
    EXPECT_EQ(std::string(via->begin(), via->end()), "proxied");
    // Loopback and hosts under no_proxy go direct; a refused direct connect is the answer.
    auto local = curl_http::get(origin.url("/local"));
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_EQ(curl_http::find_proxy("http://bypassed.test/y"), curl_http::Proxy{});
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(origin.requests().size(), 1u);
    lib->shutdown();
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    curl_http::set_proxy_finder(nullptr);
}

// A resolver the test sets, handed to the HTTP client by the library's open:
// a PROXY list whose first entry refuses is marked dead and skipped, and a
// direct choice never reaches the environment's proxy.
TEST(ProxyThroughLibraryOpen, TheTestsResolverChoosesProxiesAndDirectStaysDirect) {
    test_support::TempDir tmp;
    HttpListener proxy, origin;
    ASSERT_TRUE(proxy.ok() && origin.ok());
    origin.reply("/d", ScriptedReply{200, {}, "direct"});
    // Bound and never listening: its connects are refused.
    const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string list = "PROXY 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "; PROXY 127.0.0.1:" +
                             std::to_string(proxy.port());
    // An address, not a name: a request that wrongly went direct fails at
    // once (nothing listens there) instead of asking the name service.
    const std::string page = "http://127.0.0.2:" + std::to_string(ntohs(a.sin_port)) + "/page";
    proxy.reply(page, ScriptedReply{200, {}, "via proxy"});
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    library::Providers providers;
    install(providers);
    auto installed = providers.set_proxy_resolver;
    ASSERT_TRUE(installed);
    providers.set_proxy_resolver = [installed, list](library::ProxyResolver) {
        installed([list](std::string_view url, const config::SystemProxy&) -> std::optional<std::string> {
            if (url.find("//127.0.0.2:") != std::string_view::npos) return list;
            return std::nullopt;
        });
    };
    auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
    library::LibraryOptions o;
    o.event_sender = tx;
    o.library_path = tmp / "lib";
    o.local_mode = true;
    std::filesystem::create_directories(o.library_path);
    auto lib = library::Library::open(std::move(o), providers);
    ASSERT_TRUE(lib.ok()) << lib.error().message();
    auto first = curl_http::get(page);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_couldnt_connect()) << first.error().debug();
    auto second = curl_http::get(page);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(std::string(second->begin(), second->end()), "via proxy");
    auto direct = curl_http::get(origin.url("/d"));
    ASSERT_TRUE(direct) << direct.error().message();
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy is asked for the whole URL.
    EXPECT_EQ(proxy.requests()[0].path, page);
    EXPECT_EQ(origin.requests().size(), 1u);
    lib->shutdown();
    ::unsetenv("http_proxy");
    curl_http::set_proxy_finder(nullptr);
    ::close(refusing);
}

// The user's proxy text as typed: blanks around it, or a ';' or a blank in its
// password, still carry the request to that proxy with that login.
TEST(ProxyThroughLibraryOpen, TheUsersProxyTextReachesItsProxyAsTyped) {
    test_support::TempDir tmp;
    HttpListener proxy;
    ASSERT_TRUE(proxy.ok());
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        std::string text;
        std::string authorization;  // empty: none
    } cases[] = {
        {" " + at, ""},
        {"http://" + at + "\t", ""},
        {" http://u:a;b@" + at + " ", "Basic dTphO2I="},
        {"http://u:a b@" + at, "Basic dTphIGI="},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // A host of its own per case: no earlier choice is reused.
        const std::string page = "http://origin" + std::to_string(i) + ".test/x";
        proxy.reply(page, ScriptedReply{200, {}, "proxied"});
        library::Providers providers;
        install(providers);
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = tmp / ("lib" + std::to_string(i));
        o.local_mode = true;
        o.http_proxy = c.text;
        std::filesystem::create_directories(o.library_path);
        auto lib = library::Library::open(std::move(o), providers);
        ASSERT_TRUE(lib.ok()) << lib.error().message();
        auto via = curl_http::get(page);
        ASSERT_TRUE(via) << "[" << c.text << "] " << via.error().message();
        EXPECT_EQ(std::string(via->begin(), via->end()), "proxied");
        auto seen = proxy.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().path, page);
        const auto auth = seen.back().headers.find("proxy-authorization");
        EXPECT_EQ(auth == seen.back().headers.end() ? "" : auth->second, c.authorization) << c.text;
        lib->shutdown();
    }
    EXPECT_EQ(proxy.requests().size(), std::size(cases));
    curl_http::set_proxy_finder(nullptr);
}

}  // namespace
}  // namespace vellora::core::http
