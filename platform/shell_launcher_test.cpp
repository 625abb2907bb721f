#include "platform/shell_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/spawn.h"

namespace vellora::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in for xdg-open and dbus-send: appends its arguments, one per line, and exits with a set status.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vl-launch-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        log_ = (dir_ / "args").string();
        opener_ = script("opener", 0);
        bus_ok_ = script("bus-ok", 0);
        bus_fail_ = script("bus-fail", 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // `seconds` > 0: it answers that late, its output let go so nothing waits on it.
    std::string script(const std::string& name, int status, int seconds = 0) {
        std::string p = (dir_ / name).string();
        std::ofstream(p) << "#!/bin/sh\nexec >/dev/null 2>&1\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_
                         << "'; done\nsleep " << seconds << "\nexit " << status << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    std::vector<std::string> args() {
        std::ifstream in(log_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path dir_;
    std::string log_, opener_, bus_ok_, bus_fail_;
};

// A program started from here (the desktop application, a file's opener)
// gets no descriptor of this process: a listening socket it kept would hold
// the server's port after the server stopped.
TEST(Spawn, TheChildGetsNoneOfTheParentsDescriptors) {
    const int fd = ::dup(2);  // made without close-on-exec, as asio makes its sockets
    ASSERT_GE(fd, 3);
    const std::string check = "test ! -e /proc/self/fd/" + std::to_string(fd);
    auto waited = run_and_wait({"sh", "-c", check});
    ASSERT_TRUE(waited.ok());
    EXPECT_EQ(*waited, 0);
    auto child = ChildProcess::spawn({"sh", "-c", check}, {});
    ASSERT_TRUE(child.ok());
    std::optional<int> ended;
    for (int i = 0; i < 1000 && !ended; ++i) {
        auto r = child->try_wait();
        ASSERT_TRUE(r.ok());
        ended = *r;
        if (!ended) ::usleep(10000);
    }
    EXPECT_EQ(ended, std::optional<int>(0));
    ::close(fd);
}

TEST_F(LauncherTest, PassesTargetsAsSingleArguments) {
    LinuxShellLauncher l(opener_, bus_ok_);
    EXPECT_TRUE(l.open("https://example.org/?q=a;b&c"));
    EXPECT_TRUE(l.open("/lib/a b;$(rm -rf x).png"));
    EXPECT_EQ(args(), (std::vector<std::string>{"https://example.org/?q=a;b&c",
                                                "file:///lib/a%20b%3B%24%28rm%20-rf%20x%29.png"}));
}

TEST_F(LauncherTest, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
    LinuxShellLauncher ok(opener_, bus_ok_);
    EXPECT_TRUE(ok.reveal_file("/lib/a,b.png"));
    auto a = args();
    EXPECT_NE(std::find(a.begin(), a.end(), "array:string:file:///lib/a%2Cb.png"), a.end());

    fs::remove(log_);
    LinuxShellLauncher fallback(opener_, bus_fail_);
    EXPECT_TRUE(fallback.reveal_file("/lib/sub/x.png"));
    EXPECT_EQ(args().back(), "file:///lib/sub");
}

// An opener that runs the program it opens in the foreground is not waited
// for: the open has happened once it has started it.
TEST_F(LauncherTest, AnOpenerThatStaysIsNotWaitedFor) {
    const std::string stays = (dir_ / "stays").string();
    std::ofstream(stays) << "#!/bin/sh\nexec >/dev/null 2>&1\nsleep 5\nexit 1\n";
    ::chmod(stays.c_str(), 0755);
    EXPECT_TRUE(LinuxShellLauncher(stays, bus_fail_).open("/x"));
}

// The file manager's answer is waited for, a bounded while: however late the
// bus call fails, or when no answer comes, the folder is opened instead.
TEST_F(LauncherTest, RevealFallsBackWhenTheFileManagerFailsLateOrNeverAnswers) {
    struct Case {
        const char* bus;
        int status, seconds;
        bool folder_opened;
    } cases[] = {
        {"answers", 0, 0, false},     {"answers-late", 0, 1, false}, {"fails", 1, 0, true},
        {"fails-late", 1, 2, true}, {"never-answers", 0, 20, true},
    };
    for (const auto& c : cases) {
        fs::remove(log_);
        LinuxShellLauncher l(opener_, script(c.bus, c.status, c.seconds));
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(l.reveal_file("/lib/sub/x.png")) << c.bus;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.bus;
        auto a = args();
        ASSERT_FALSE(a.empty()) << c.bus;
        EXPECT_EQ(a.back() == "file:///lib/sub", c.folder_opened) << c.bus;
        // The bus call itself gives up on a missing answer.
        EXPECT_NE(std::find_if(a.begin(), a.end(), [](const std::string& s) { return s.rfind("--reply-timeout=", 0) == 0; }),
                  a.end())
            << c.bus;
    }
}

TEST_F(LauncherTest, FailuresAreFalse) {
    EXPECT_FALSE(LinuxShellLauncher(script("fails", 4), bus_fail_).open("/x"));
    EXPECT_FALSE(LinuxShellLauncher((dir_ / "no-such-program").string(), bus_fail_).open("/x"));
    EXPECT_FALSE(run_and_wait({}).ok());
}

}  // namespace
}  // namespace vellora::platform
