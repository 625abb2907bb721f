/*
 * Runs the plugin functions and the service against real folders in a temporary directory and
 * local HTTP servers. Most installs follow one path: make_zip builds an archive, the server offers
 * it under the plugin's id and version, install fetches and unpacks it, and tree compares the
 * whole plugins folder with what it was or should be. StreamingServer stands in where an answer
 * must be larger than the client accepts. The service tests at the end add an EngineSide, which
 * collects replies and updates, and a list of scheduled jobs that a test runs by hand.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vellora_uix/plugins/browser_sites.h"
#include "vellora_uix/plugins/files.h"
#include "vellora_uix/plugins/plugins_harness.h"
#include "vellora_uix/plugins/repository.h"
#include "vellora_uix/plugins/service.h"

namespace vellora::uix::plugins {
namespace {

using namespace testing;

// Each test gets its own temporary folder, server and log capture, so no test sees another's
// plugins or requests. The files object works on the real file system.
class PluginsTest : public ::testing::Test {
protected:
    PluginsTest() {
        fs::create_directories(dir);
        // The capture lets tests look for the cause of a failure, which install itself hides
        // behind one general message. The destructor takes the sink out again.
        log::set_sinks({capture});
    }
    ~PluginsTest() override { log::set_sinks({}); }

    std::string endpoint() const { return server.url("/plugins"); }
    // Serves the archive of `id` at `version` made of the members.
    void serve_archive(const std::string& id, const std::string& version, const std::vector<Member>& members,
                       std::size_t repeat_last = 0) {
        const fs::path zip = tmp / (id + "-" + version + ".zip");
        make_zip(zip, members, repeat_last);
        // The path is the one install asks for: id "viewer" at "1.0.0" becomes viewer-v1.0.0.zip.
        // The archive is read into the reply here, so changing the file on disk later has no
        // effect on what is served.
        server.reply("/plugins/" + id + "-v" + version + ".zip", fakes::ScriptedReply{200, {}, read_file(zip)});
    }
    // What the repository says about a plugin, as opposed to the manifest inside its archive. The
    // minimum version and the main page stay unset unless a test fills them in.
    Plugin entry(const std::string& id, const std::string& version) {
        Plugin p;
        p.id = id;
        p.name = id;
        p.description = "d";
        p.version = version;
        p.author = "a";
        return p;
    }
    std::size_t requests_for(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path.rfind(prefix, 0) == 0;
        return n;
    }

    test_support::TempDir tmp;
    // Built from tmp, which therefore has to be declared first.
    fs::path dir = tmp / "plugins";
    std::shared_ptr<platform::FileSystem> files = platform::linux_file_system();
    fakes::HttpListener server;
    std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
};

TEST_F(PluginsTest, InstallsTheArchiveAndReadsItBack) {
    // Covers the three compression methods, one folder with a member of its own, and the folders
    // js and latin that exist only as part of a file's name and must be created on the way.
    serve_archive("viewer", "1.0.0",
                  {{"viewer/", ""},
                   {"viewer/manifest.json", manifest_json("Viewer", "1.0.0"), "store"},
                   {"viewer/index.html", "<p>hi</p>", "deflate"},
                   {"viewer/js/app.js", "go()", "bzip2"},
                   // Names beyond ASCII, whatever the process's locale.
                   {"viewer/文件.html", "zh"},
                   {"viewer/latin/café.txt", "fr"}});
    ASSERT_TRUE(install(*files, endpoint(), dir, "viewer", entry("viewer", "1.0.0")).ok());
    // The name outside ASCII comes last because its first byte is higher than any ASCII letter.
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"viewer/", "viewer/index.html=<p>hi</p>", "viewer/js/",
                                                   "viewer/js/app.js=go()", "viewer/latin/", "viewer/latin/café.txt=fr",
                                                   "viewer/manifest.json=" + manifest_json("Viewer", "1.0.0"),
                                                   "viewer/文件.html=zh"}));
    auto installed = load_installed(*files, false, dir);
    ASSERT_EQ(installed.count("viewer"), 1u);
    EXPECT_EQ(installed["viewer"].id, "viewer");
    // The manifest names no main page, so index.html in the plugin's folder is taken, as a file
    // URL.
    EXPECT_EQ(installed["viewer"].main, "file://" + (dir / "viewer" / "index.html").string());
}

TEST_F(PluginsTest, BadArchivesFailAndLeaveTheFolderAsItWas) {
    // An installed plugin and the repository cache are already there.
    fs::create_directories(dir / "other");
    std::ofstream(dir / "other" / "manifest.json") << manifest_json("Other", "1.0.0");
    std::ofstream(dir / "manifest.json") << "{\"plugins\":{},\"association\":{}}";
    const auto before = tree(dir);
    struct Case {
        // An empty member list stands for a body that is no ZIP archive at all; the loop below
        // serves plain text for it.
        const char* what;
        std::vector<Member> members;
        std::size_t repeat_last = 0;
    };
    // Where a good member comes before the bad one, there may already be unpacked files to clean
    // up. "viewer/../../x" begins with the plugin's own folder, so looking at the first part of a
    // name is not enough. The case of too many members holds 1 + 10,000 = 10,001 of them.
    const std::vector<Case> cases = {
        {"climbing member", {{"viewer/index.html", "x"}, {"../x", "evil"}}},
        {"climbing inside", {{"viewer/../../x", "evil"}}},
        {"absolute member", {{"/tmp/vl-absolute-member", "evil"}}},
        {"symbolic link", {{"viewer/index.html", "x"}, {"viewer/link", "/etc/passwd", "store", true}}},
        {"another plugin's folder", {{"viewer/index.html", "x"}, {"other/manifest.json", "overwritten"}}},
        {"too many members", {{"viewer/f", "x", "store"}}, 10'000},
        {"not a zip", {}},
    };
    for (const auto& c : cases) {
        if (c.members.empty()) {
            server.reply("/plugins/viewer-v1.0.0.zip", fakes::ScriptedReply{200, {}, "this is not an archive"});
        } else {
            serve_archive("viewer", "1.0.0", c.members, c.repeat_last);
        }
        auto r = install(*files, endpoint(), dir, "viewer", entry("viewer", "1.0.0"));
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), "Plugin install failed") << c.what;
        // Compares the entire plugins folder, so a staging folder left behind fails here just as a
        // change to the other plugin or the cache does.
        EXPECT_EQ(tree(dir), before) << c.what;
    }
    // This member's target lies outside the test's folder, where the tree comparison would not see
    // it.
    EXPECT_FALSE(fs::exists("/tmp/vl-absolute-member"));
    // The caller gets the general message; the cause is found in the log.
    EXPECT_TRUE(capture->contains("Failed to extract archive"));
}

TEST_F(PluginsTest, AnArchiveOfMoreThanOneGibibyteFails) {
    // The member unpacks to 1,073,741,825 bytes, one more than a gibibyte. Zeros deflate to a
    // small part of that, so it is the unpacked size that must be judged, not the size of the
    // download.
    serve_archive("viewer", "1.0.0", {{"viewer/big", "", "deflate", false, (std::uint64_t{1} << 30) + 1}});
    EXPECT_FALSE(install(*files, endpoint(), dir, "viewer", entry("viewer", "1.0.0")).ok());
    // No half-written member and no staging folder may be left.
    EXPECT_TRUE(tree(dir).empty());
}

TEST_F(PluginsTest, LargeArchivesInflateOnTwoWorkersWithTheSameChecks) {
    // About 6 MiB that does not deflate: the archive takes the workers' path.
    const std::vector<Member> members = {{"viewer/manifest.json", manifest_json("V", "1.0.0")},
                                         {"viewer/dup.txt", "first"},
                                         {"viewer/dup.txt", "second"},
                                         {"viewer/blob", "", "deflate", false, 0, 20'000}};
    // Repeating the last member gives blob and blob0 to blob299, 301 files of 20,000 random bytes,
    // or 6,020,000 bytes in all.
    serve_archive("viewer", "1.0.0", members, 300);
    ASSERT_TRUE(install(*files, endpoint(), dir, "viewer", entry("viewer", "1.0.0")).ok());
    std::size_t blobs = 0;
    for (const auto& f : fs::directory_iterator(dir / "viewer")) {
        if (f.path().filename().string().rfind("blob", 0) == 0) {
            ++blobs;
            EXPECT_EQ(fs::file_size(f.path()), 20'000u);
        }
    }
    EXPECT_EQ(blobs, 301u);
    // When a name occurs twice the later member wins. With two workers the order of finishing is
    // open, so the result must follow the order in the archive.
    EXPECT_EQ(read_file(dir / "viewer" / "dup.txt"), "second");
    const auto before = tree(dir);
    // The bad member comes after 304 good ones, so the refusal must also hold when much of the
    // archive could already be unpacked.
    for (const Member& bad : {Member{"../x", "evil"}, Member{"viewer/link", "/etc", "store", true}}) {
        const fs::path zip = tmp / "late-bad.zip";
        make_zip(zip, members, 300, {bad});
        server.reply("/plugins/viewer-v2.0.0.zip", fakes::ScriptedReply{200, {}, read_file(zip)});
        EXPECT_FALSE(install(*files, endpoint(), dir, "viewer", entry("viewer", "2.0.0")).ok()) << bad.name;
        // The first version is still in place in full, with nothing of 2.0.0 mixed in.
        EXPECT_EQ(tree(dir), before) << bad.name;
    }
}

// One answer by hand: `head`, then zeros until `body` bytes went out or the
// client left. Records how much went out.
class StreamingServer {
public:
    // Listens before the constructor returns, so a client can connect as soon as it has the URL;
    // the connection waits in the backlog until the thread accepts it. If a socket call fails, no
    // thread is started and the port stays 0.
    StreamingServer(std::string head, std::uint64_t body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The address was bound with port 0, which lets the kernel choose a free one; getsockname
        // then tells which it was.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, head = std::move(head), body] {
            // One connection is served per object. A test that needs a second answer creates
            // another server.
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            // Reads until the blank line that ends the request's headers. If the client leaves
            // earlier the loop ends too, and the send below finds out.
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            // Without MSG_NOSIGNAL, writing to a client that has left would raise SIGPIPE and end
            // the whole test program; with it, send returns an error.
            if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
                const std::string zeros(1 << 16, '\0');
                // Counts what the kernel took over, which can be more than the client read, by as
                // much as the socket buffers hold. The tests therefore offer many megabytes, so
                // that a client that stops early shows as a smaller count.
                while (sent_ < body) {
                    // The last piece is cut to what is left: of a body of 1,000 bytes, one send
                    // asks for 1,000 and not for 65,536.
                    const ssize_t n = ::send(c, zeros.data(), static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), body - sent_)), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent_ += static_cast<std::uint64_t>(n);
                }
            }
            ::close(c);
        });
    }
    ~StreamingServer() {
        // On Linux this wakes a thread still waiting in accept, so the join below ends even if no
        // client came. The descriptor is closed last, because its number could be given out again
        // while the thread still uses it.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // How much of the body went out; call after the client is done.
    std::uint64_t sent() {
        // The counter is a plain integer written by the thread, and joining is what makes reading
        // it here well defined. The call blocks until the connection has ended, and so needs a
        // client that has connected.
        if (thread_.joinable()) thread_.join();
        return sent_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint64_t sent_ = 0;
    std::thread thread_;
};

TEST_F(PluginsTest, AnArchiveDeclaredPastTheLimitIsRefusedAtItsFirstBytes) {
    // Two gibibytes announced; the server would send 256 MiB of them.
    constexpr std::uint64_t kOffered = std::uint64_t{256} << 20;
    // The announced length is 2,147,483,648 bytes, so the client can refuse from the header.
    // Reading on until some limit is passed could also end before 256 MiB, but the header alone is
    // enough reason to stop.
    StreamingServer big("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::uint64_t{2} << 30) +
                            "\r\nConnection: close\r\n\r\n",
                        kOffered);
    auto r = install(*files, big.url("/plugins"), dir, "viewer", entry("viewer", "1.0.0"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Plugin install failed");
    EXPECT_LT(big.sent(), kOffered);  // the client left long before
    EXPECT_TRUE(capture->contains("Failed to download plugin"));
    // The download is refused before anything could be unpacked, and the plugins folder stays
    // empty.
    EXPECT_TRUE(tree(dir).empty());
}

TEST_F(PluginsTest, ADownloadWithoutALengthStopsAtTheLimit) {
    constexpr std::uint64_t kLimit = 1 << 20;
    constexpr std::uint64_t kOffered = std::uint64_t{64} << 20;
    // With no length in the header the size is unknown in advance. The client has to count as it
    // reads and stop after 1 MiB of the 64 MiB offered.
    StreamingServer endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kOffered);
    const fs::path target = tmp / "archive.zip";
    auto r = download(*files, endless.url("/a.zip"), target, false, kLimit);
    ASSERT_FALSE(r.ok());
    // The message gives the limit in bytes: 1 << 20 is 1,048,576.
    EXPECT_NE(r.error().display.find("larger than 1048576 bytes"), std::string::npos) << r.error().display;
    EXPECT_LT(endless.sent(), kOffered);
    EXPECT_FALSE(fs::exists(target));
    // Nothing of it is left beside the target either.
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename().string().rfind("archive.zip", 0), std::string::npos);
    // Under the limit it lands whole.
    StreamingServer small("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1000);
    // The end of the connection marks the end of this body, so a missing length is not an error in
    // itself. The same target is used again, which shows that the failed download does not block
    // the next one.
    ASSERT_TRUE(download(*files, small.url("/a.zip"), target, false, kLimit).ok());
    EXPECT_EQ(fs::file_size(target), 1000u);
}

TEST_F(PluginsTest, ManifestsAndScriptsPastTheLimitAreRefusedUnread) {
    // Four times the limit offered, without a length or with one far past it.
    constexpr std::uint64_t kOffered = kMaxFetchBytes * 4;
    // Two ways to be too large: the first is noticed while counting, the second can be noticed
    // from its announced 8 GiB. Each of the three loaders below meets both.
    const std::string heads[] = {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::uint64_t{8} << 30) +
                                     "\r\nConnection: close\r\n\r\n"};
    const fs::path sites = tmp / "sites";
    struct Case {
        const char* what;
        // The three loaders report failure differently, as an error, a null value or an empty
        // optional; each call turns its own form into the same text.
        std::function<std::string(const StreamingServer&, const std::string&)> call;  // empty when refused
    };
    const Case cases[] = {
        {"site script",
         [&](const StreamingServer& s, const std::string& site) {
             auto r = load_script(*files, sites, s.url("/sites"), site);
             if (r) return std::string("accepted");
             EXPECT_NE(r.error().message().find("larger than " + std::to_string(kMaxFetchBytes) + " bytes"),
                       std::string::npos) << r.error().message();
             return std::string();
         }},
        {"sites manifest",
         [&](const StreamingServer& s, const std::string&) {
             return load_manifest(*files, sites, s.url("/sites")).is_null() ? std::string() : std::string("accepted");
         }},
        {"plugin repository",
         [&](const StreamingServer& s, const std::string&) {
             return fetch_remote_manifest(*files, dir, s.url("/plugins")) ? std::string("accepted") : std::string();
         }},
    };
    // The index goes into the site's name, big0 and big1, so the second round asks for a script
    // that the first did not ask for.
    for (std::size_t h = 0; h < std::size(heads); ++h) {
        for (const auto& c : cases) {
            StreamingServer server(heads[h], kOffered);
            EXPECT_EQ(c.call(server, "big" + std::to_string(h)), "") << c.what;
            // sent() waits for the server's thread, so the count is final. A count equal to the
            // offer would mean that the client took everything before refusing.
            EXPECT_LT(server.sent(), kOffered) << c.what << ": read to the end";
        }
        EXPECT_FALSE(fs::exists(sites / "scripts" / ("big" + std::to_string(h))));
    }
    // Nothing of it was kept.
    EXPECT_FALSE(fs::exists(sites / "manifest.json"));
    // The place where the repository is cached. An oversized answer must not be stored, or later
    // loads would start from it.
    EXPECT_FALSE(fs::exists(dir / "manifest.json"));
    // A script within the limit still lands.
    StreamingServer small("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1000);
    auto got = load_script(*files, sites, small.url("/sites"), "small");
    ASSERT_TRUE(got.ok());
    // The script is a thousand zero bytes; here its size decides, not its content.
    EXPECT_EQ(got->size(), 1000u);
}

TEST_F(PluginsTest, TopLevelFilesAreDroppedAndTheCacheStays) {
    const std::string cache = "{\"plugins\":{},\"association\":{}}";
    std::ofstream(dir / "manifest.json") << cache;
    // The archive's own top-level manifest.json has the same name as the repository cache.
    // Unpacked as it is, it would overwrite the cache.
    serve_archive("viewer", "1.0.0", {{"manifest.json", "{\"plugins\":1}"}, {"viewer/index.html", "x"}});
    // A stray file at the top is dropped without failing the install, unlike a member in another
    // plugin's folder, which fails it.
    ASSERT_TRUE(install(*files, endpoint(), dir, "viewer", entry("viewer", "1.0.0")).ok());
    EXPECT_EQ(read_file(dir / "manifest.json"), cache);
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"manifest.json=" + cache, "viewer/", "viewer/index.html=x"}));
}

TEST_F(PluginsTest, ReinstallKeepsFilesTheArchiveLacksAndUpgradeReplacesTheFolder) {
    serve_archive("viewer", "1.0.0", {{"viewer/manifest.json", manifest_json("V", "1.0.0")}, {"viewer/old.js", "old"}});
    ASSERT_TRUE(install(*files, endpoint(), dir, "viewer", entry("viewer", "1.0.0")).ok());
    serve_archive("viewer", "2.0.0", {{"viewer/manifest.json", manifest_json("V", "2.0.0")}, {"viewer/new.js", "new"}});
    // Without the upgrade flag the new files are laid over the old folder: manifest.json is
    // replaced, new.js is added and old.js stays.
    ASSERT_TRUE(install(*files, endpoint(), dir, "viewer", entry("viewer", "2.0.0")).ok());
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"viewer/", "viewer/manifest.json=" + manifest_json("V", "2.0.0"),
                                                   "viewer/new.js=new", "viewer/old.js=old"}));
    serve_archive("viewer", "3.0.0", {{"viewer/manifest.json", manifest_json("V", "3.0.0")}});
    // The last argument asks for an upgrade. The archive holds just a manifest, so old.js and
    // new.js must both be gone afterwards.
    ASSERT_TRUE(install(*files, endpoint(), dir, "viewer", entry("viewer", "3.0.0"), true).ok());
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"viewer/", "viewer/manifest.json=" + manifest_json("V", "3.0.0")}));
    EXPECT_EQ(load_installed(*files, false, dir)["viewer"].version, "3.0.0");
}

TEST_F(PluginsTest, AReinstallThatClashesLeavesTheInstalledVersionWhole) {
    // Names sort so that files of the new version would move before the clash.
    struct Case {
        const char* what;
        std::vector<Member> old_files;
        std::vector<Member> new_files;
    };
    // Each case has a path that is a file in one version and a folder in the other, which a merge
    // cannot satisfy. In the first, q/a.txt sorts before the clash at q/w and q/z.txt after it, so
    // a merge that stops halfway would leave a.txt at v2 and z.txt at v1.
    const Case cases[] = {
        {"a folder where a file was",
         {{"q/a.txt", "v1"}, {"q/w", "file"}, {"q/z.txt", "v1"}},
         {{"q/a.txt", "v2"}, {"q/w/inner", "dir"}, {"q/z.txt", "v2"}}},
        {"a file where a folder was",
         {{"q/a.txt", "v1"}, {"q/w/inner", "dir"}, {"q/z.txt", "v1"}},
         {{"q/a.txt", "v2"}, {"q/w", "file"}, {"q/z.txt", "v2"}}},
        {"a clash deep down, after files only the old one has",
         {{"q/a/only-old.txt", "v1"}, {"q/b.txt", "v1"}, {"q/m/n/o", "file"}, {"q/y/only-old.txt", "v1"}},
         {{"q/a/only-new.txt", "v2"}, {"q/b.txt", "v2"}, {"q/m/n/o/p", "dir"}, {"q/z.txt", "v2"}}},
    };
    int round = 0;
    for (const auto& c : cases) {
        // A fresh folder for each case, merge0 to merge2, so one case does not start from
        // another's plugin. It is not created here; install has to create it.
        const fs::path plugins = tmp / ("merge" + std::to_string(round++));
        std::vector<Member> old_members{{"q/manifest.json", manifest_json("Q", "1.0.0")}};
        old_members.insert(old_members.end(), c.old_files.begin(), c.old_files.end());
        std::vector<Member> new_members{{"q/manifest.json", manifest_json("Q", "2.0.0")}};
        new_members.insert(new_members.end(), c.new_files.begin(), c.new_files.end());
        serve_archive("q", "1.0.0", old_members);
        serve_archive("q", "2.0.0", new_members);
        ASSERT_TRUE(install(*files, endpoint(), plugins, "q", entry("q", "1.0.0")).ok()) << c.what;
        const auto before = tree(plugins);
        // A plain install, since only merging can clash; an upgrade replaces the folder and has
        // nothing to fit together.
        auto r = install(*files, endpoint(), plugins, "q", entry("q", "2.0.0"));
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), "Plugin install failed");
        EXPECT_EQ(tree(plugins), before) << c.what;
        // Reading the version back shows that the manifest, too, is still the old one.
        EXPECT_EQ(load_installed(*files, false, plugins)["q"].version, "1.0.0") << c.what;
    }
}

TEST_F(PluginsTest, AFailedDownloadLeavesEverythingInPlace) {
    serve_archive("viewer", "1.0.0", {{"viewer/manifest.json", manifest_json("V", "1.0.0")}});
    ASSERT_TRUE(install(*files, endpoint(), dir, "viewer", entry("viewer", "1.0.0")).ok());
    const auto before = tree(dir);
    struct Case {
        const char* what;
        fakes::ScriptedReply reply;
    };
    const Case cases[] = {{"404", {404, {}, "missing"}},
                          {"500", {500, {}, "oops"}},
                          {"truncated", {200, {}, std::string(1000, 'z'), std::size_t{10}}}};
    for (const auto& c : cases) {
        server.reply("/plugins/viewer-v2.0.0.zip", c.reply);
        // Both ways of installing must leave the old version alone. For an upgrade this means the
        // old folder may not be given up before the new archive has arrived.
        for (bool upgrade : {false, true}) {
            auto r = install(*files, endpoint(), dir, "viewer", entry("viewer", "2.0.0"), upgrade);
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().message(), "Plugin install failed");
            EXPECT_EQ(tree(dir), before) << c.what << (upgrade ? " upgrade" : " install");
        }
    }
    EXPECT_TRUE(capture->contains("Failed to download plugin"));
    // A server that is down.
    std::string down;
    {
        // The listener lives just long enough to get an address. When the block ends nothing
        // listens there any more, and a connection is turned down.
        fakes::HttpListener gone;
        down = gone.url("/plugins");
    }
    EXPECT_FALSE(install(*files, down, dir, "viewer", entry("viewer", "2.0.0"), true).ok());
    EXPECT_EQ(tree(dir), before);
}

TEST_F(PluginsTest, RedirectsAreFollowedOnlyToAllowedAddresses) {
    const fs::path zip = tmp / "moved.zip";
    make_zip(zip, {{"viewer/manifest.json", manifest_json("V", "1.0.0")}});
    server.reply("/files/moved.zip", fakes::ScriptedReply{200, {}, read_file(zip)});
    // A location without a host is resolved against the address that sent it, so this redirect
    // stays on the local server and is followed.
    server.reply("/plugins/viewer-v1.0.0.zip", fakes::ScriptedReply{302, {{"location", "/files/moved.zip"}}, ""});
    ASSERT_TRUE(install(*files, endpoint(), dir, "viewer", entry("viewer", "1.0.0")).ok());
    EXPECT_TRUE(fs::exists(dir / "viewer" / "manifest.json"));
    const auto before = tree(dir);
    server.reply("/plugins/viewer-v2.0.0.zip",
                 fakes::ScriptedReply{302, {{"location", "http://plugins.invalid/moved.zip"}}, ""});
    // A redirect target has to pass the same rule as a first address, or a permitted server could
    // send the client on to any host. Names under .invalid are reserved and do not resolve, so the
    // test reaches no real host.
    EXPECT_FALSE(install(*files, endpoint(), dir, "viewer", entry("viewer", "2.0.0"), true).ok());
    EXPECT_EQ(tree(dir), before);
    // Plain http is refused for anything but the loopback address.
    EXPECT_FALSE(install(*files, "http://plugins.invalid", dir, "viewer", entry("viewer", "2.0.0")).ok());
    EXPECT_EQ(tree(dir), before);
}

TEST_F(PluginsTest, IdsThatAreNotOnePlainNameTouchNothing) {
    // No more are the folder's own files: the repository cache, a staging folder, a write of the cache.
    std::ofstream(dir / "manifest.json") << "{\"plugins\":{},\"association\":{}}";
    // An id becomes a folder name, so an empty one or "." would mean the plugins folder itself and
    // ".." its parent. Backslash and colon are refused as well, although Linux allows them in
    // names. The last three are names that the folder uses for its own files.
    for (const char* id : {"..", ".", "", "a/b", "a\\b", "a:b", "manifest.json", ".staging-x1", ".tmpmanifest.json.x1"}) {
        EXPECT_FALSE(install(*files, endpoint(), dir, id, entry(id, "1.0.0")).ok()) << id;
        // Uninstalling reports an error for such ids, while a proper id that was never installed
        // counts as success.
        EXPECT_FALSE(uninstall(*files, dir, id).ok()) << id;
    }
    // A version that would climb out of the folder.
    EXPECT_FALSE(install(*files, endpoint(), dir, "viewer", entry("viewer", "1/../../x")).ok());
    // The ids and the version are checked before any download; the version matters because it is
    // part of the archive's address.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"manifest.json={\"plugins\":{},\"association\":{}}"}));
}

TEST_F(PluginsTest, UninstallRemovesALinkNeverItsTarget) {
    fs::create_directories(tmp / "elsewhere");
    std::ofstream(tmp / "elsewhere" / "keep.txt") << "keep";
    fs::create_directory_symlink(tmp / "elsewhere", dir / "linked");
    ASSERT_TRUE(uninstall(*files, dir, "linked").ok());
    // Asks about the link itself. A plain exists would follow the link and answer for its target,
    // which is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked")));
    EXPECT_EQ(read_file(tmp / "elsewhere" / "keep.txt"), "keep");
    // Removing what is not there succeeds, so a repeated uninstall does no harm.
    EXPECT_TRUE(uninstall(*files, dir, "never-installed").ok());
}

TEST_F(PluginsTest, InstalledPluginsAreReadFromTheirFolders) {
    // Writes a plugin folder by hand, so manifests can be tested that no successful install would
    // need to produce.
    auto plugin = [&](const std::string& folder, const std::string& manifest) {
        fs::create_directories(dir / folder);
        std::ofstream(dir / folder / "manifest.json") << manifest;
    };
    // The folder's name is the id; the one claimed in the manifest is ignored, as the check on
    // "plain" below shows.
    plugin("plain", manifest_json("Plain", "1.0.0", ",\"id\":\"something-else\""));
    plugin("sub", manifest_json("Sub", "1.0.0", ",\"main\":\"app/start.html\""));
    // Lacks the name, which is required; the plugin is left out and the others are still read.
    plugin("nameless", "{\"description\":\"d\",\"version\":\"1\",\"author\":\"a\",\"plugin_type\":\"viewer\"}");
    // A main page outside the plugin's own folder, whether absolute or through "..", costs the
    // plugin its place in the list instead of being replaced by the default page.
    plugin("absolute", manifest_json("Abs", "1.0.0", ",\"main\":\"/etc/passwd\""));
    plugin("climbing", manifest_json("Up", "1.0.0", ",\"main\":\"../other/index.html\""));
    fs::create_directories(dir / "no-manifest");
    fs::create_directories(tmp / "outside");
    std::ofstream(tmp / "outside" / "manifest.json") << manifest_json("Out", "1.0.0");
    // The linked folder holds a valid manifest, yet it is not listed: links are not taken for
    // installed plugins.
    fs::create_directory_symlink(tmp / "outside", dir / "link");
    std::ofstream(dir / "manifest.json") << "{}";
    auto installed = load_installed(*files, false, dir);
    std::vector<std::string> ids;
    for (const auto& [id, p] : installed) ids.push_back(id);
    // The order of the map does not matter to the test, so the ids are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"plain", "sub"}));
    EXPECT_EQ(installed["plain"].id, "plain");
    EXPECT_EQ(installed["plain"].main, "file://" + (dir / "plain" / "index.html").string());
    EXPECT_EQ(installed["sub"].main, "file://" + (dir / "sub" / "app/start.html").string());
    std::size_t decode_failures = 0;
    for (const auto& r : capture->records()) decode_failures += r.message == "FS failed to decode manifest file";
    // Three come from nameless, absolute and climbing. A folder without a manifest and a link are
    // passed over without this message.
    EXPECT_EQ(decode_failures, 3u);
    EXPECT_TRUE(load_installed(*files, false, tmp / "missing").empty());
}

TEST_F(PluginsTest, APageURLLeadsToThatFileInsideThePluginsFolder) {
    struct Case {
        std::string main;
        bool listed;
    };
    // The first five climb out once their escapes are decoded, such as %2e%2e for "..", %2f for a
    // slash and %5c for a backslash. The other six stay inside; there the escape is part of the
    // file's name, as in a%2ezip.
    const Case cases[] = {
        {"%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", false},
        {".%2e/other/index.html", false},
        {"%2E%2E%2Fother%2Findex.html", false},
        {"sub/..%2f..%2fother/index.html", false},
        {"..%5cother%5cindex.html", false},
        {"sub/page.html", true},
        {"%2e/index.html", true},
        {"a%2ezip/page.html", true},
        {"index.html?x=1", true},
        {"page#top.html", true},
        {"with space.html", true},
    };
    fs::create_directories(dir / "other");
    std::ofstream(dir / "other" / "index.html") << "other";
    // The folders are p0 to p10. Most get nothing but a manifest: a plugin is listed even if its
    // main page does not exist.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "p" + std::to_string(i);
        fs::create_directories(dir / id);
        std::ofstream(dir / id / "manifest.json") << manifest_json(id, "1.0.0", ",\"main\":" + json_string(cases[i].main));
    }
    auto installed = load_installed(*files, false, dir);
    // What a browser makes of the URL's path: its segments, each %-decoded once.
    auto browser_path = [](const std::string& url) {
        // Decodes once and no more. A literal percent sign must therefore be written as %25 in the
        // URL: the file a%2ezip appears as a%252ezip, which this turns back into a%2ezip.
        std::string path = url.substr(std::string("file://").size()), out;
        for (std::size_t k = 0; k < path.size(); ++k) {
            if (path[k] == '%' && k + 2 < path.size()) {
                out.push_back(static_cast<char>(std::stoi(path.substr(k + 1, 2), nullptr, 16)));
                // Together with the loop's own step this passes over the percent sign and both
                // digits, so decoded text is not decoded a second time.
                k += 2;
            } else {
                out.push_back(path[k]);
            }
        }
        return out;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string id = "p" + std::to_string(i);
        const auto found = installed.find(id);
        ASSERT_EQ(found != installed.end(), c.listed) << c.main;
        if (!c.listed) continue;
        const std::string url = *found->second.main;
        ASSERT_EQ(url.rfind("file://", 0), 0u) << url;
        // Nothing a URL reader takes for a query, a fragment or a dot segment.
        EXPECT_EQ(url.find_first_of("?#"), std::string::npos) << url;
        // Escapes may be written in either case; lowering the copy lets one search find %2E as
        // well as %2e.
        std::string lower = url;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // URL readers treat %2e like a dot when they resolve dot segments, so an escaped one could
        // still change the path.
        EXPECT_EQ(lower.find("%2e"), std::string::npos) << url;
        EXPECT_EQ(url.find("/./"), std::string::npos) << url;
        EXPECT_EQ(url.find("/../"), std::string::npos) << url;
        // The main check: decoding the URL must give the plugin's folder followed by the main page
        // exactly as the manifest spells it.
        EXPECT_EQ(browser_path(url), (dir / id / c.main).string()) << url;
    }
    std::size_t refused = 0;
    for (const auto& r : capture->records()) refused += r.message == "FS failed to decode manifest file";
    // One for each row that is not listed. The folder "other" has no manifest and adds none.
    EXPECT_EQ(refused, 5u);
}

TEST(PluginCompatibility, AgainstTheClientVersion) {
    struct Case {
        std::optional<std::string> minimum;
        bool compatible;
    };
    // No minimum fits every client. A pre-release sorts before its release, so 0.5.2 meets
    // 0.5.2-beta. The build part is not ignored, and 0.5.2+1 is not met. "1.0" and "v1.0.0" are
    // not full version numbers and count as incompatible.
    const Case cases[] = {{std::nullopt, true}, {"0.5.2", true},  {"0.5.2-beta", true}, {"0.5.1", true},
                          {"0.5.3", false},     {"1.0.0", false}, {"0.5.2+1", false},   {"1.0", false},
                          {"v1.0.0", false}};
    for (const auto& c : cases) EXPECT_EQ(is_compatible(c.minimum, "0.5.2"), c.compatible) << c.minimum.value_or("none");
    // A client version that cannot be read is refused even with a low minimum.
    EXPECT_FALSE(is_compatible("0.1.0", "not a version"));
}

TEST_F(PluginsTest, RepositoryFromCacheOrRemote) {
    // The array form: the first element maps ids to plugins, the second maps file types to ids.
    // The spaces are there on purpose, for the check of the cache below.
    const std::string remote =
        "[{\"viewer\": {\"name\": \"V\", \"description\": \"d\", \"version\": \"1.0.0\", \"author\": \"a\", "
        "\"plugin_type\": \"viewer\"}}, {\"image/png\": \"viewer\"}]";
    server.reply("/plugins/manifest.json", fakes::ScriptedReply{200, {{"content-type", "application/json"}}, remote});
    // Development mode without a cache: empty, and no request.
    auto dev = load_from_file(*files, true, endpoint(), dir);
    ASSERT_TRUE(dev.repository);
    EXPECT_TRUE(dev.repository->plugins.empty());
    EXPECT_EQ(server.requests().size(), 0u);
    // Without a cache: the remote array form, cached as compact JSON.
    auto fetched = load_from_file(*files, false, endpoint(), dir);
    ASSERT_TRUE(fetched.repository);
    ASSERT_EQ(fetched.repository->plugins.count("viewer"), 1u);
    EXPECT_EQ(fetched.repository->association.at("image/png"), "viewer");
    // The cache holds the decoded repository written out again, not the bytes that came over the
    // network. No value here contains a space, so finding one would mean the text was not compact.
    EXPECT_EQ(read_file(dir / "manifest.json"), state::plugins::repository_text(*fetched.repository));
    EXPECT_EQ(read_file(dir / "manifest.json").find(' '), std::string::npos);
    EXPECT_EQ(server.requests().size(), 1u);
    // A valid cache is used without a request.
    auto cached = load_from_file(*files, false, endpoint(), dir);
    EXPECT_EQ(*cached.repository, *fetched.repository);
    // Still one request in total: the second load was answered from the file.
    EXPECT_EQ(server.requests().size(), 1u);
    // A remote answer that is an error page or no repository is not taken.
    fs::remove(dir / "manifest.json");
    // The first reply has a valid repository under status 500, so the status must be looked at and
    // not just the body. The second is valid JSON but no repository.
    for (auto reply : {fakes::ScriptedReply{500, {}, remote}, fakes::ScriptedReply{200, {}, "42"}}) {
        server.reply("/plugins/manifest.json", reply);
        auto none = load_from_file(*files, false, endpoint(), dir);
        EXPECT_TRUE(none.repository->plugins.empty());
        // A bad answer must not reach the cache, where the next load would find it and not ask the
        // server again.
        EXPECT_FALSE(fs::exists(dir / "manifest.json"));
    }
}

TEST_F(PluginsTest, ListingMergesTheRepositoryWithTheInstalled) {
    state::PluginState st;
    st.repository = Repository{};
    auto a = entry("a", "2.0.0");
    // Far above the client's 0.5.2 used below, so this plugin is listed but marked as not
    // compatible.
    a.minimum_core_version = "9.0.0";
    // Gives way to the installed copy's page in the listing, since that one is on disk.
    a.main = "remote.html";
    st.repository->plugins["a"] = a;
    st.repository->plugins["b"] = entry("b", "1.0.0");
    auto inst = entry("a", "1.0.0");
    inst.main = "file:///p/a/index.html";
    st.installed["a"] = inst;
    // Installed but not offered by the repository. The list follows the repository, so this one
    // does not appear and two entries remain.
    st.installed["c"] = entry("c", "1.0.0");
    auto v = list_plugins(st, "0.5.2", "/p");
    EXPECT_EQ(v.find("install_path")->as_string(), "/p");
    const auto& list = v.find("plugins")->as_array();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& p : list) {
        EXPECT_EQ(p.as_object().size(), 15u);
        if (p.find("id")->as_string() == "a") {
            EXPECT_EQ(codec::to_text(*p.find("installed")), "true");
            EXPECT_EQ(p.find("installed_version")->as_string(), "1.0.0");
            EXPECT_EQ(p.find("main")->as_string(), "file:///p/a/index.html");
            EXPECT_EQ(codec::to_text(*p.find("is_compatible")), "false");
        } else {
            EXPECT_EQ(codec::to_text(*p.find("installed")), "false");
            EXPECT_TRUE(p.find("installed_version")->is_null());
            EXPECT_TRUE(p.find("main")->is_null());
        }
    }
}

// ---- the service around the engine

class PluginServiceTest : public PluginsTest {
protected:
    PluginServiceTest() {
        side.app.hosts.plugins = endpoint();
        side.app.plugins.repository = Repository{};
        side.app.plugins.repository->plugins["viewer"] = entry("viewer", "1.0.0");
    }
    EngineSide side;
    // Jobs land here instead of on a timer, so a test can check the delay and run the job without
    // waiting.
    std::vector<std::pair<std::chrono::seconds, PluginService::Job>> scheduled;
    // Declared last, after the list that its callback fills, so it is destroyed before that list.
    PluginService service{files, dir, [this](std::chrono::seconds d, PluginService::Job j) { scheduled.emplace_back(d, std::move(j)); }};
};

TEST_F(PluginServiceTest, InstallRepliesWithThePluginAndPostsTheInstalledMap) {
    serve_archive("viewer", "1.0.0", {{"viewer/manifest.json", manifest_json("Viewer", "1.0.0")}});
    auto ctx = side.ctx();
    service.plugin_request(ctx, 7, protocol::Request(protocol::request::InstallPlugin{"viewer"}));
    const std::string reply = side.reply(7);
    auto value = codec::parse(reply);
    ASSERT_TRUE(value.ok()) << reply;
    // The reply is the plugin alone, with 12 fields; the 15 of a listing entry include state such
    // as installed_version.
    EXPECT_EQ(value->as_object().size(), 12u);
    EXPECT_EQ(value->find("id")->as_string(), "viewer");
    // Read without waiting, so the update has to be posted before the reply goes out.
    auto updates = side.updates();
    ASSERT_EQ(updates.size(), 1u);
    // An install changes just the installed plugins; the missing repository tells the receiver to
    // leave its own as it is.
    EXPECT_FALSE(updates[0].repository);
    EXPECT_EQ(updates[0].installed.count("viewer"), 1u);
    // Not offered by the repository: refused at once.
    service.plugin_request(ctx, 8, protocol::Request(protocol::request::UninstallPlugin{"unknown"}));
    EXPECT_EQ(side.reply(8), "error: Plugin install failed");
}

TEST_F(PluginServiceTest, ASecondTaskOnTheSamePluginIsRefusedWhileOneRuns) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, arrived = false;
    const std::string zip_path = (tmp / "held.zip").string();
    make_zip(zip_path, {{"viewer/manifest.json", manifest_json("Viewer", "1.0.0")}});
    const std::string body = read_file(zip_path);
    // Holds the first download open until the test lets go, so the first task is certain to be
    // running when the second is asked for. The handler uses the test's locals by reference; the
    // reply to request 1 is awaited before they go away.
    server.route("/plugins/viewer-v1.0.0.zip", [&](const fakes::RecordedRequest&) {
        std::unique_lock lock(mu);
        arrived = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return fakes::ScriptedReply{200, {}, body};
    });
    auto ctx = side.ctx();
    service.plugin_request(ctx, 1, protocol::Request(protocol::request::InstallPlugin{"viewer"}));
    {
        std::unique_lock lock(mu);
        // Sending request 2 before the download has begun would leave open which of the two comes
        // first.
        cv.wait(lock, [&] { return arrived; });
    }
    service.plugin_request(ctx, 2, protocol::Request(protocol::request::UpgradePlugin{"viewer"}));
    // Request 1 is still held, so waiting for this reply cannot throw away the other one.
    EXPECT_EQ(side.reply(2), "error: Plugin install failed");
    {
        std::lock_guard lock(mu);
        // Set under the lock, so the handler cannot miss the change between testing the flag and
        // going to sleep.
        release = true;
    }
    cv.notify_all();
    EXPECT_NE(side.reply(1).find("\"id\":\"viewer\""), std::string::npos);
    // Once it has ended the plugin can be worked on again.
    service.plugin_request(ctx, 3, protocol::Request(protocol::request::UninstallPlugin{"viewer"}));
    EXPECT_NE(side.reply(3).find("\"id\":\"viewer\""), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "viewer"));
}

TEST_F(PluginServiceTest, TheRefreshRunsFiveSecondsAfterStartThenEveryTwoHours) {
    server.reply("/plugins/manifest.json", fakes::ScriptedReply{200, {}, "{\"plugins\":{},\"association\":{}}"});
    auto ctx = side.ctx();
    service.schedule_refresh(ctx);
    // The first job has not run yet, so this call must add nothing; otherwise every call would
    // start another series of refreshes.
    service.schedule_refresh(ctx);  // one chain at a time
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, std::chrono::seconds(5));
    // Runs on the test's thread. The updates are read right after it, so the job has to fetch and
    // post before it returns.
    scheduled[0].second();
    auto updates = side.updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].repository);
    service.schedule_refresh(ctx);
    ASSERT_EQ(scheduled.size(), 2u);
    // 7,200 seconds are two hours. The short delay applies to the first refresh and is not used
    // again after it has run.
    EXPECT_EQ(scheduled[1].first, std::chrono::seconds(7200));
}

}  // namespace
}  // namespace vellora::uix::plugins
