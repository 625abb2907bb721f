/*
 * Checks the XDG lookup against a small tree of real files, and expand_exec against a table of
 * command lines. The fixture writes the type list, four desktop entries and a mimeapps.list below
 * one temporary folder, and points every folder of XdgDirs there, so the machine's own settings do
 * not come into it. Tests may overwrite a file and look again, since each lookup reads from disk.
 */
#include "platform/app_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vellora::platform {
namespace {

namespace fs = std::filesystem;

class XdgHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        root_ = fs::temp_directory_path() / ("vl-xdg-" + std::to_string(::getpid()));
        dirs_.config_home = (root_ / "config").string();
        dirs_.config_dirs = {(root_ / "etc").string()};
        dirs_.data_home = (root_ / "home-data").string();
        dirs_.data_dirs = {(root_ / "share").string()};
        write("share/mime/globs2",
              "# comment\n50:image/png:*.png\n50:text/plain:*.txt\n60:text/x-special:*.TXT:cs\n");
        write("share/applications/viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Viewer\nName[de]=Betrachter\nExec=viewer %U\n"
              "Icon=/icons/viewer.png\nMimeType=image/png;\n");
        write("share/applications/kde/editor.desktop",
              "[Desktop Entry]\nType=Application\nName=Editor\nExec=\"/opt/my editor/bin\" --open %f\n"
              "Icon=editor\nMimeType=image/png;text/plain;\n");
        write("share/applications/hidden.desktop",
              "[Desktop Entry]\nType=Application\nName=Hidden\nExec=h %f\nHidden=true\nMimeType=image/png;\n");
        write("share/applications/removed.desktop",
              "[Desktop Entry]\nType=Application\nName=Removed\nExec=r %f\nMimeType=image/png;\n");
        // The default names the editor by its subfolder id, kde-editor.desktop. The removed
        // program's entry does list image/png, so the scan by MimeType has something to leave out.
        write("config/mimeapps.list",
              "[Default Applications]\nimage/png=kde-editor.desktop;\n[Removed Associations]\n"
              "image/png=removed.desktop;\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& rel, const std::string& content) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << content;
    }

    std::vector<std::string> names(std::string_view key) {
        XdgAssocHandlers h(dirs_);
        auto en = h.enum_recommended(key);
        EXPECT_TRUE(en.ok());
        std::vector<std::string> out;
        auto batch = (*en)->next(10);
        EXPECT_TRUE(batch.ok());
        for (auto& handler : *batch) out.push_back(handler->ui_name().value());
        return out;
    }

    fs::path root_;
    XdgDirs dirs_;
};

TEST_F(XdgHandlersTest, TypesFromTheGlobLists) {
    XdgAssocHandlers h(dirs_);
    EXPECT_EQ(h.mime_type_for(".png"), "image/png");
    EXPECT_EQ(h.mime_type_for(".PNG"), "image/png");
    EXPECT_EQ(h.mime_type_for(".TXT"), "text/x-special");
    EXPECT_EQ(h.mime_type_for(".txt"), "text/plain");
    EXPECT_EQ(h.mime_type_for(".nope"), "");
}

TEST_F(XdgHandlersTest, DefaultsFirstThenListedProgramsWithoutHiddenOrRemoved) {
    // The editor is first as the default for image/png; of the rest, hidden.desktop and
    // removed.desktop drop out and viewer.desktop is found by its MimeType. For text/plain no list
    // names a program, so the scan alone finds the editor.
    EXPECT_EQ(names(".png"), (std::vector<std::string>{"Editor", "Viewer"}));
    EXPECT_EQ(names(".txt"), (std::vector<std::string>{"Editor"}));
    EXPECT_TRUE(names(".unknown").empty());

    XdgAssocHandlers h(dirs_);
    auto handlers = (*h.enum_recommended(".png"))->next(10).value();
    EXPECT_EQ(handlers[0]->program_path().value(), "/opt/my editor/bin");
    EXPECT_EQ(handlers[0]->icon_location().value().location, "editor");
    EXPECT_EQ(handlers[1]->icon_location().value().location, "@/icons/viewer.png");
    // invoke fails on the missing file before it would start viewer, so that program need not be
    // installed.
    EXPECT_FALSE(handlers[1]->invoke((root_ / "missing.png").string()).ok());
}

// An icon file is read whole: a device, a pipe or a huge file named as a
// program's icon is no icon, and the program is still offered.
TEST_F(XdgHandlersTest, AnIconThatIsNoIconFileIsLeftOut) {
    ASSERT_EQ(::mkfifo((root_ / "pipe.png").c_str(), 0600), 0);
    // The comma creates the empty file before it is resized, to 16777217 bytes, one more than
    // kMaxIconBytes allows.
    fs::resize_file((write("big.png", ""), root_ / "big.png"), (16 << 20) + 1);
    write("small.png", "x");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", ""},
        {(root_ / "pipe.png").string(), ""},
        {(root_ / "big.png").string(), ""},
        {"@/dev/zero", ""},
        {(root_ / "small.png").string(), "@" + (root_ / "small.png").string()},
    };
    for (const auto& [icon, want] : cases) {
        SCOPED_TRACE(icon);
        write("share/applications/viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer %U\nIcon=" + icon + "\nMimeType=image/png;\n");
        XdgAssocHandlers h(dirs_);
        auto handlers = (*h.enum_recommended(".png"))->next(10).value();
        // Stops the test before handlers[1] is read from a shorter list; the editor still comes
        // first.
        ASSERT_EQ(handlers.size(), 2u);
        EXPECT_EQ(handlers[1]->ui_name().value(), "Viewer");
        EXPECT_EQ(handlers[1]->icon_location().value().location, want);
    }
}

TEST(ExpandExec, FieldCodes) {
    struct Case {
        const char* exec;
        std::vector<std::string> argv;
    };
    // Each row is an Exec value after unescaping, run with the file "/a b.png". The fourth, plain
    // app, has no file code and gets the path appended; in the fifth, %d and %n vanish and leave
    // --x=; in the last, backslashes inside the quotes yield bare quote marks.
    const Case cases[] = {
        {"viewer %U", {"viewer", "file:///a%20b.png"}},
        {"\"/opt/x y/bin\" --open %f", {"/opt/x y/bin", "--open", "/a b.png"}},
        {"app %i %c %k --level=100%%",
         {"app", "--icon", "app-icon", "App", "/apps/app.desktop", "--level=100%", "/a b.png"}},
        {"app", {"app", "/a b.png"}},
        {"app --x=%d%n %F", {"app", "--x=", "/a b.png"}},
        {"sh -c \"echo \\\"$1\\\"\" %f", {"sh", "-c", "echo \"$1\"", "/a b.png"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_exec(c.exec, "/a b.png", "App", "app-icon", "/apps/app.desktop"), c.argv) << c.exec;
}

}  // namespace
}  // namespace vellora::platform
