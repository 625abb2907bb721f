#include "libs/system_api/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "libs/system_api/test_services.h"
#include "platform/file_system.h"
#include "platform/run_key.h"
#include "platform/shell_launcher.h"

namespace vellora::system_api {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vl-ws-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "folder");
        std::ofstream(dir_ / "file.png") << "x";
        s_ = testing::base_services();
        s_.shell = &shell_;
        s_.run_key = &run_key_;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    platform::RecordingShellLauncher shell_;
    platform::RecordingRunKey run_key_;
    Services s_;
};

TEST_F(WorkspaceTest, OpensOnlyWebAddressesAndExistingAbsolutePaths) {
    const std::string file = (dir_ / "file.png").string();
    EXPECT_TRUE(workspace::open(s_, "https://example.org/a?b=c"));
    EXPECT_TRUE(workspace::open(s_, "HTTP://example.org"));
    EXPECT_TRUE(workspace::open(s_, file));
    for (const std::string& refused :
         {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"), std::string("ftp://x"),
          std::string("relative/file.png"), std::string("--help"), (dir_ / "missing").string(), std::string("http://"),
          std::string("https://a\nb"), std::string("")})
        EXPECT_FALSE(workspace::open(s_, refused)) << refused;
    EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"open https://example.org/a?b=c", "open HTTP://example.org",
                                                        "open " + file}));
}

TEST_F(WorkspaceTest, RevealSelectsFilesAndExploresFolders) {
    auto capture = std::make_shared<log::CaptureSink>();
    log::set_sinks({capture});
    EXPECT_TRUE(workspace::reveal(s_, (dir_ / "file.png").string()));
    EXPECT_TRUE(workspace::reveal(s_, (dir_ / "folder").string()));
    EXPECT_FALSE(workspace::reveal(s_, (dir_ / "missing").string()));
    log::set_sinks({log::stderr_sink()});
    EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"reveal " + (dir_ / "file.png").string(),
                                                        "explore " + (dir_ / "folder").string()}));
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Cannot get PIDL");
    EXPECT_EQ(records[0].target, "system_api::win::workspace");
    EXPECT_EQ(records[0].level, log::Level::error);
}

TEST_F(WorkspaceTest, RunValueSetAndDelete) {
    const std::string data = workspace::run_value_data("/opt/vellora/vellora-tray");
    EXPECT_EQ(data, "\"/opt/vellora/vellora-tray\" --agent-mode");
    EXPECT_TRUE(workspace::set_run_value(s_, std::string(workspace::kRunValueName), data));
    EXPECT_EQ(run_key_.get_value("Vellora"), data);
    EXPECT_TRUE(workspace::delete_run_value(s_, "Vellora"));
    EXPECT_FALSE(workspace::delete_run_value(s_, "Vellora"));
}

TEST_F(WorkspaceTest, AutostartEntryOnDisk) {
    platform::XdgAutostartRunKey key((dir_ / "config").string());
    const std::string data = workspace::run_value_data("/opt/my app/vellora-tray");
    ASSERT_TRUE(key.set_value("Vellora", data));
    EXPECT_EQ(key.get_value("Vellora"), data);
    std::ifstream in(dir_ / "config/autostart/Vellora.desktop");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("Exec=\"/opt/my app/vellora-tray\" --agent-mode\n"), std::string::npos) << content;
    EXPECT_NE(content.find("Type=Application\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "config/autostart/Vellora.desktop.tmp"));

    EXPECT_FALSE(key.set_value("../escape", data));
    EXPECT_FALSE(key.set_value("", data));
    EXPECT_TRUE(key.delete_value("Vellora"));
    EXPECT_FALSE(key.delete_value("Vellora"));
    EXPECT_FALSE(key.get_value("Vellora").has_value());
}

TEST(AutostartExec, QuotesArgumentsForTheDesktopEntry) {
    EXPECT_EQ(platform::split_command_line("\"/a b/c\" --agent-mode"),
              (std::vector<std::string>{"/a b/c", "--agent-mode"}));
    EXPECT_EQ(platform::desktop_exec_line({"/a b/c$", "100%", "plain"}), "\"/a b/c\\$\" 100%% plain");
    // A program whose folder holds a quote is started from that folder.
    for (const std::string path : {"/opt/b \"q\" 100%/vellora-tray", "/opt/a\\\"b/vellora-tray"}) {
        EXPECT_EQ(platform::split_command_line(workspace::run_value_data(path)),
                  (std::vector<std::string>{path, "--agent-mode"}))
            << path;
    }
}

TEST_F(WorkspaceTest, PathsAreLookedUpThroughTheServicesFileSystem) {
    platform::FaultyFileSystem faulty;
    s_.files = &faulty;
    const std::string file = (dir_ / "file.png").string();
    faulty.fail_every("stat", EACCES);
    EXPECT_FALSE(workspace::open(s_, file));
    EXPECT_FALSE(workspace::reveal(s_, file));
    faulty.reset();
    EXPECT_TRUE(workspace::open(s_, file));
    EXPECT_EQ(faulty.calls(), std::vector<std::string>{"stat " + file});
    EXPECT_EQ(shell_.calls(), std::vector<std::string>{"open " + file});
}

}  // namespace
}  // namespace vellora::system_api
