#include <gtest/gtest.h>

#include <stdlib.h>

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
    auto exe = f.executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->filename(), "vl_platform_test");
}
