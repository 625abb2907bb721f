// Installing, upgrading and removing a plugin under file-system faults: each
// operation runs once to count its file calls, then again with each call
// failing in turn (the n-th call, and the n-th call of each kind), and again
// with the program dying after each call (every later call fails). A power
// cut follows every round, then the next start. The plugin's folder is then
// the old one or the new one, whole, never a mix or a torn file; a reported
// success is never undone by the power cut; no staging folder is left.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/file_system.h"
#include "vellora_uix/plugins/plugins_harness.h"
#include "vellora_uix/plugins/repository.h"

namespace vellora::uix::plugins {
namespace {

using namespace testing;

using Tree = std::vector<std::string>;

class PluginFaultTest : public ::testing::Test {
protected:
    PluginFaultTest() {
        log::set_sinks({capture});
        serve("1.0.0", {{"viewer/manifest.json", manifest("1.0.0")},
                        {"viewer/index.html", "old page"},
                        {"viewer/old/only.txt", "only in the old one"}});
        serve("2.0.0", {{"viewer/manifest.json", manifest("2.0.0")},
                        {"viewer/index.html", "new page"},
                        {"viewer/new/only.txt", "only in the new one"}});
        // The old version every upgrade and uninstall starts from, and the new one.
        const fs::path seed = tmp / "seed";
        fs::create_directories(seed);
        EXPECT_TRUE(install(*platform::linux_file_system(), endpoint(), seed, "viewer", entry("1.0.0")).ok());
        old_tree = tree(seed / "viewer");
        fs::rename(seed / "viewer", tmp / "old-viewer");
        EXPECT_TRUE(install(*platform::linux_file_system(), endpoint(), seed, "viewer", entry("2.0.0")).ok());
        new_tree = tree(seed / "viewer");
        EXPECT_EQ(old_tree, (Tree{"index.html=old page", "manifest.json=" + manifest("1.0.0"), "old/",
                                  "old/only.txt=only in the old one"}));
        EXPECT_EQ(new_tree, (Tree{"index.html=new page", "manifest.json=" + manifest("2.0.0"), "new/",
                                  "new/only.txt=only in the new one"}));
    }
    ~PluginFaultTest() override { log::set_sinks({}); }

    static std::string manifest(const std::string& version) {
        return R"({"name":"Viewer","description":"d","version":")" + version +
               R"(","author":"a","plugin_type":"viewer"})";
    }
    void serve(const std::string& version, const std::vector<Member>& members) {
        const fs::path zip = tmp / ("viewer-" + version + ".zip");
        make_zip(zip, members);
        server.reply("/plugins/viewer-v" + version + ".zip", fakes::ScriptedReply{200, {}, read_file(zip)});
    }
    std::string endpoint() const { return server.url("/plugins"); }
    static Plugin entry(const std::string& version) {
        Plugin p;
        p.id = "viewer";
        p.name = "Viewer";
        p.description = "d";
        p.version = version;
        p.author = "a";
        return p;
    }

    enum class Op { Install, Upgrade, Uninstall };
    static const char* name_of(Op op) {
        return op == Op::Install ? "install" : op == Op::Upgrade ? "upgrade" : "uninstall";
    }

    // A plugins folder of its own for each round, holding what the operation starts from.
    fs::path round_dir(Op op) {
        const fs::path dir = tmp / ("round" + std::to_string(round_++));
        fs::create_directories(dir);
        if (op != Op::Install) fs::copy(tmp / "old-viewer", dir / "viewer", fs::copy_options::recursive);
        return dir;
    }
    bool run(Op op, const fs::path& dir) {
        if (op == Op::Uninstall) return uninstall(faulty, dir, "viewer").ok();
        return install(faulty, endpoint(), dir, "viewer", entry("2.0.0"), op == Op::Upgrade).ok();
    }

    // After the power cut and the next start: one whole version, no staging left.
    void check(Op op, const fs::path& dir, bool ok, const std::string& where) {
        faulty.crash();
        remove_stale_staging(*platform::linux_file_system(), dir);
        const Tree before = op == Op::Install ? Tree{} : old_tree;
        const Tree after = op == Op::Uninstall ? Tree{} : new_tree;
        const Tree now = tree(dir / "viewer");
        if (ok) {
            EXPECT_EQ(now, after) << where << ": a confirmed " << name_of(op) << " did not survive the power cut";
        } else {
            EXPECT_TRUE(now == before || now == after) << where << ": a mix of versions or a torn file";
        }
        for (const auto& item : fs::directory_iterator(dir)) {
            EXPECT_EQ(item.path().filename().string().rfind(".staging-", 0), std::string::npos)
                << where << ": left " << item.path();
        }
        // The next start reads what is there.
        const auto installed = load_installed(*platform::linux_file_system(), false, dir);
        const auto found = installed.find("viewer");
        const std::string version = found == installed.end() ? "none" : found->second.version;
        EXPECT_EQ(version, now == old_tree ? "1.0.0" : now == new_tree ? "2.0.0" : "none") << where;
    }

    void each_call_failing(Op op) {
        const std::string what = name_of(op);
        {
            const fs::path dir = round_dir(op);
            faulty.reset();
            ASSERT_TRUE(run(op, dir)) << what << " without faults";
            calls = faulty.calls();
            faulty.reset();
            check(op, dir, true, what + " without faults");
        }
        ASSERT_FALSE(calls.empty());
        std::map<std::string, std::size_t> kinds;
        for (const auto& c : calls) ++kinds[c.substr(0, c.find(' '))];

        std::size_t refused = 0;
        const auto round = [&](const std::string& where, const std::function<void()>& arm) {
            const fs::path dir = round_dir(op);
            faulty.reset();
            arm();
            const bool ok = run(op, dir);
            const bool hit = faulty.failures() > 0;
            faulty.reset();
            if (!ok) ++refused;
            EXPECT_TRUE(ok || hit) << where << ": failed without a fault";
            check(op, dir, ok, where);
        };
        for (std::size_t n = 1; n <= calls.size(); ++n) {
            const std::string call = "call " + std::to_string(n) + " (" + calls[n - 1] + ")";
            round(what + ", " + call + " failing", [&] { faulty.fail_call(n, EIO); });
            // The program dies right after the call: nothing later reaches the disk.
            round(what + ", dying after " + call, [&] {
                for (std::size_t m = n + 1; m <= 2 * calls.size() + 64; ++m) faulty.fail_call(m, EIO);
            });
        }
        for (const auto& [kind, count] : kinds) {
            for (std::size_t n = 1; n <= count; ++n) {
                round(what + ", " + kind + " " + std::to_string(n) + " failing", [&] { faulty.fail_op(kind, n, EIO); });
            }
        }
        EXPECT_GT(refused, 0u) << what << ": no failing call was ever reported";
    }

    test_support::TempDir tmp;
    fakes::HttpListener server;
    platform::FaultyFileSystem faulty;
    std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
    Tree old_tree;
    Tree new_tree;
    std::vector<std::string> calls;
    int round_ = 0;
};

TEST_F(PluginFaultTest, InstallIsWholeOrAbsent) { each_call_failing(Op::Install); }

TEST_F(PluginFaultTest, UpgradeLeavesTheOldFolderOrTheNewOne) { each_call_failing(Op::Upgrade); }

TEST_F(PluginFaultTest, UninstallLeavesTheFolderWholeOrGone) { each_call_failing(Op::Uninstall); }

}  // namespace
}  // namespace vellora::uix::plugins
