/*
 * Checks the folder layout, the overrides and the creation of the per-user folders. Each test puts
 * a temporary root behind fake known folders, so the real home stays out of the expected paths.
 * The later tests pass in a FaultyFileSystem, which records calls, fails chosen ones and can
 * simulate a crash. They hold create_app_dirs to one promise: when it reports success, the folders
 * are still there after the crash.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libs/settings/app_dirs.h"
#include "libs/settings/port_file.h"
#include "platform/file_system.h"
#include "libs/settings/test_support.h"

using namespace vellora::settings;
using namespace vellora::settings::testing;
namespace fs = std::filesystem;

TEST(AppDirs, PathsUnderKnownFolders) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    // Both overrides are unset, or a value from the developer's own environment would change the
    // expected paths.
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
    // Without this check the test could pass on a folder that was there before.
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
    // With mkdir failing, nothing may appear on disk; a folder here would mean some code went
    // round the given file system.
    EXPECT_FALSE(fs::exists(root.root() / "local"));
    faulty.reset();
    ASSERT_TRUE(create_app_dirs(faulty).ok());
    EXPECT_TRUE(fs::is_directory(temp_dir()));
    EXPECT_EQ(port_file::port_file_path(faulty), root.root() / "local/Vellora/server.port");
    // The last call is the stat, which shows that port_file_path made nothing because the folder
    // was already there.
    EXPECT_EQ(faulty.calls().back(), "stat " + (root.root() / "local/Vellora").string());
}

TEST(AppDirs, MissingKnownFolderGivesNone) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    // The profile is not part of any AppDirs path, yet its absence alone must give none.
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
        // The override settles the answer before the executable is asked for, even in development
        // mode.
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
    // The byte 0xFF is never valid UTF-8, so the URL must carry EF BF BD, the encoding of U+FFFD,
    // in its place.
    folders.roaming = root.root() / "ro\xff";
    ScopedEnv p("VL_PLUGIN_PATH", std::nullopt);
    std::string url = plugin_file_url("p", "i.html", false);
    EXPECT_NE(url.find("ro\xEF\xBF\xBD/Vellora"), std::string::npos) << url;
}

namespace {

// Every per-user folder a first start makes.
std::vector<fs::path> per_user_folders() {
    // Asks the path functions themselves, so the list follows a change of layout. The icon cache
    // is left out, as create_app_dirs does not make it.
    return {port_file::port_file_location().parent_path(), temp_dir(), logs_dir(), settings_file().parent_path()};
}

}  // namespace

TEST(AppDirsFaults, WhicheverCallFailsTheFoldersReportedMadeSurviveAPowerCut) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    vellora::platform::FaultyFileSystem faulty;
    auto start_over = [&] {
        // Removed directly on disk, so the clean-up neither shows up in the recorded calls nor
        // meets an armed fault.
        fs::remove_all(root.root() / "local");
        fs::remove_all(root.root() / "roaming");
        faulty.reset();
    };
    ASSERT_TRUE(create_app_dirs(faulty).ok());
    // The fault-free run is the reference: its calls decide which faults are tried below.
    const std::vector<std::string> clean = faulty.calls();
    std::map<std::string, std::size_t> per_op;
    for (const auto& c : clean) ++per_op[c.substr(0, c.find(' '))];
    // Guards the loops below: with too few recorded calls they would try next to nothing and still
    // pass.
    ASSERT_GE(per_op["mkdir"], per_user_folders().size());
    ASSERT_GE(per_op["sync_dir"], 1u);

    // Each call failing by its place, then each call of every kind by its count.
    std::vector<std::function<std::string()>> rounds;
    // Calls are counted from 1. n is captured by value, because the loop is over when the round
    // runs.
    for (std::size_t n = 1; n <= clean.size(); ++n)
        rounds.push_back([&, n] { faulty.fail_call(n, EIO); return "call " + clean[n - 1]; });
    // Three recorded mkdir calls give the rounds "mkdir #1" to "mkdir #3". The counts add up to
    // the length of the clean run, so there are twice as many rounds as calls.
    for (const auto& [op, count] : per_op)
        for (std::size_t k = 1; k <= count; ++k)
            rounds.push_back([&, op = op, k] { faulty.fail_op(op, k, EIO); return op + " #" + std::to_string(k); });
    for (const auto& arm : rounds) {
        // Comes before arm, since the reset in it would clear the fault again.
        start_over();
        const std::string what = arm();
        auto made = create_app_dirs(faulty);
        faulty.crash();
        if (!made.ok()) continue;  // reported; the next start makes them
        for (const fs::path& d : per_user_folders()) EXPECT_TRUE(fs::is_directory(d)) << what << ": " << d;
    }
    // A last run without faults, so that the success path is checked even if every round above
    // reported a failure.
    start_over();
    ASSERT_TRUE(create_app_dirs(faulty).ok());
    faulty.crash();
    for (const fs::path& d : per_user_folders()) EXPECT_TRUE(fs::is_directory(d)) << d;
}

TEST(AppDirsFaults, AFirstOpenOfThePortFileMakesEveryPerUserFolderDurable) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    {
        // The data folder is missing, so this open goes through create_app_dirs. The block closes
        // the file before the crash.
        auto pf = port_file::open(faulty);
        ASSERT_TRUE(pf.ok());
    }
    faulty->crash();
    for (const fs::path& d : per_user_folders()) EXPECT_TRUE(fs::is_directory(d)) << d;
    // Each parent that gained a folder is synced once.
    std::map<std::string, int> synced;
    // Tests for the prefix and counts by the whole call, path included: the data folder gains both
    // temp and logs but may be synced just once.
    for (const auto& c : faulty->calls())
        if (c.rfind("sync_dir ", 0) == 0) ++synced[c];
    for (const auto& [call, times] : synced) EXPECT_EQ(times, 1) << call;
}
