#include <gtest/gtest.h>

#include "libs/settings/app_dirs.h"
#include "platform/file_system.h"
#include "libs/settings/test_support.h"

using namespace vellora::settings;
using namespace vellora::settings::testing;
namespace fs = std::filesystem;

TEST(AppDirs, PathsUnderKnownFolders) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    ScopedEnv plugins("VL_PLUGIN_PATH", std::nullopt), sites("VL_SITES_PATH", std::nullopt);
    EXPECT_EQ(settings_file(), root.root() / "roaming/Vellora/config.json");
    EXPECT_EQ(roaming_dir(), root.root() / "roaming/Vellora/roaming");
    EXPECT_EQ(plugins_dir(false), root.root() / "roaming/Vellora/plugins");
    EXPECT_EQ(sites_dir(), root.root() / "roaming/Vellora/sites");
    EXPECT_EQ(icon_cache_dir(), root.root() / "local/Vellora/icon_cache");
    EXPECT_EQ(logs_dir(), root.root() / "local/Vellora/logs");
    EXPECT_EQ(home_app_dir(), root.root() / "home/Vellora");
    EXPECT_EQ(home_subdir("Pictures"), root.root() / "home/Pictures");
    EXPECT_EQ(plugin_file_url("p1", "index.html", false),
              "file://" + (root.root() / "roaming/Vellora/plugins/p1/index.html").string());
}

TEST(AppDirs, PortFilePathCreatesDataFolder) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    ASSERT_FALSE(fs::exists(root.root() / "local"));
    EXPECT_EQ(port_file::port_file_path(*vellora::platform::linux_file_system()), root.root() / "local/Vellora/server.port");
    EXPECT_TRUE(fs::is_directory(root.root() / "local/Vellora"));
}

TEST(AppDirs, TheFoldersAreMadeThroughTheGivenFileSystem) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    vellora::platform::FaultyFileSystem faulty;
    faulty.fail_every("mkdir", EACCES);
    EXPECT_FALSE(create_app_dirs(faulty).ok());
    EXPECT_FALSE(fs::exists(root.root() / "local"));
    faulty.reset();
    ASSERT_TRUE(create_app_dirs(faulty).ok());
    EXPECT_TRUE(fs::is_directory(temp_dir()));
    EXPECT_EQ(port_file::port_file_path(faulty), root.root() / "local/Vellora/server.port");
    EXPECT_EQ(faulty.calls().back(), "stat " + (root.root() / "local/Vellora").string());
}

TEST(AppDirs, MissingKnownFolderGivesNone) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    folders.profile.reset();
    EXPECT_FALSE(AppDirs::make(kProductFolder).has_value());
}

TEST(AppDirs, PluginAndSiteOverrides) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    folders.executable = "/src/target/debug/vellora-tray";
    {
        ScopedEnv p("VL_PLUGIN_PATH", std::nullopt);
        EXPECT_EQ(plugins_dir(true), fs::path("/src/vellora_app/app/plugins"));
    }
    {
        ScopedEnv p("VL_PLUGIN_PATH", "/opt/plugins");
        folders.exe_calls = 0;
        EXPECT_EQ(plugins_dir(true), fs::path("/opt/plugins"));
        EXPECT_EQ(folders.exe_calls, 0);
    }
    {
        ScopedEnv p("VL_PLUGIN_PATH", ""), s("VL_SITES_PATH", "");
        EXPECT_EQ(plugins_dir(false), fs::path());
        EXPECT_EQ(sites_dir(), fs::path());
    }
    {
        ScopedEnv p("VL_PLUGIN_PATH", "/opt/pl\xffgins");  // not UTF-8: counts as unset
        EXPECT_EQ(plugins_dir(false), root.root() / "roaming/Vellora/plugins");
    }
    folders.roaming = root.root() / "ro\xff";
    ScopedEnv p("VL_PLUGIN_PATH", std::nullopt);
    std::string url = plugin_file_url("p", "i.html", false);
    EXPECT_NE(url.find("ro\xEF\xBF\xBD/Vellora"), std::string::npos) << url;
}
