/*
 * Checks known_folders() against variables set for the test, and program_of() against a real child
 * process whose program file is replaced while it runs. The second test needs /bin/sleep and
 * /proc, and reaps the child before its folder is removed.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/known_folders.h"
#include "tests/support/scoped_env.h"

using vellora::platform::KnownFolder;
using vellora::platform::known_folders;

namespace {

using Env = vellora::test_support::ScopedEnv;

}  // namespace

TEST(KnownFolders, XdgFoldersAndOverrideRoot) {
    // A relative XDG path counts as unset, so the local folder below falls back to $HOME.
    Env root("VELLORA_FOLDERS_ROOT", nullptr), home("HOME", "/home/u"), cfg("XDG_CONFIG_HOME", "/cfg"),
        data("XDG_DATA_HOME", "relative/ignored");
    auto& f = known_folders();
    EXPECT_EQ(f.path(KnownFolder::Profile), std::filesystem::path("/home/u"));
    EXPECT_EQ(f.path(KnownFolder::RoamingAppData), std::filesystem::path("/cfg"));
    EXPECT_EQ(f.path(KnownFolder::LocalAppData), std::filesystem::path("/home/u/.local/share"));
    {
        Env unset("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(f.path(KnownFolder::RoamingAppData), std::filesystem::path("/home/u/.config"));
    }
    Env over("VELLORA_FOLDERS_ROOT", "/tmp/t");
    EXPECT_EQ(f.path(KnownFolder::Profile), std::filesystem::path("/tmp/t/home"));
    EXPECT_EQ(f.path(KnownFolder::RoamingAppData), std::filesystem::path("/tmp/t/config"));
    EXPECT_EQ(f.path(KnownFolder::LocalAppData), std::filesystem::path("/tmp/t/data"));
    // The override root moves the folders but not the executable's path.
    auto exe = f.executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->filename(), "vl_platform_test");
}

// A program file replaced while it runs (an update moves the new one over
// it) is named by its path, which now holds the new program.
TEST(KnownFolders, AProgramReplacedWhileItRunsIsNamedByItsPath) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vl-exe-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // With " (deleted)" inside the name, cutting it anywhere but at the end would give a wrong
    // path.
    const fs::path program = dir / "a b (deleted) prog";
    fs::copy_file("/bin/sleep", program);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
    // Until exec has run, the link still names the test binary; this waits up to 500 × 10 ms, five
    // seconds.
    for (int i = 0; i < 500 && fs::read_symlink(link).filename() != program.filename(); ++i) ::usleep(10000);
    EXPECT_EQ(vellora::platform::program_of(link), program);
    fs::copy_file("/bin/sleep", dir / "new");
    // The rename gives the path a new file while the child keeps the old one; writing into a
    // running program's file would be refused.
    fs::rename(dir / "new", program);
    EXPECT_NE(fs::read_symlink(link).string(), program.string()) << "the running one is gone";
    EXPECT_EQ(vellora::platform::program_of(link), program);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
}
