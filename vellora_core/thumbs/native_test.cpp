#include "vellora_core/thumbs/native.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>

#include "base/log.h"
#include "libs/media/testing/fixtures.h"
#include "libs/media/testing/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/entry_state/make_thumbnail.h"
#include "vellora_core/thumbs/store.h"

namespace vellora::core::thumbs {
namespace {

namespace fx = ::vellora::media::testing;
namespace stdfs = std::filesystem;
// The machine's desktop services; their shell images read through the machine's file system.
const std::shared_ptr<const system_api::Services> desktop = system_api::linux_services(platform::linux_file_system());
const system_api::Services& files = *desktop;

// The ".tmp" names in the system's temporary folder.
std::set<std::string> temp_names() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(stdfs::temp_directory_path(), ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".tmp", 0) == 0) out.insert(n);
    }
    return out;
}

TEST(NativeThumbs, ShellThumbnailsOfPathsByKind) {
    test_support::TempDir tmp;
    const std::string missing = tmp.file("missing.png");
    auto m = native::make_thumbnail(files, missing, 480);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), "File path not exists: " + missing);
    auto d = native::make_thumbnail(files, tmp.root().string(), 480);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "Path is not a normal file: " + tmp.root().string());
    const auto text = tmp.write("a.txt", "words");
    auto t = native::make_thumbnail(files, text.string(), 480);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "Make file thumbnail failed: 'Native make thumbnail failed'");
    const auto png = tmp.write("a.png", "");
    {
        const auto bytes = fx::png(1000, 500, fx::pattern_rgba(1000, 500));
        std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    auto p = native::make_thumbnail(files, png.string(), 480);
    ASSERT_TRUE(p.ok()) << p.error().debug();
    EXPECT_EQ(p->content_type, "image/webp");
    EXPECT_EQ(p->width, 480u);
    EXPECT_EQ(p->height, 240u);
}

// The system's temporary folder pointed at a folder of the test's own, so
// that no other process's files are counted.
struct OwnTempFolder {
    test_support::TempDir dir;
    std::optional<std::string> old;
    OwnTempFolder() {
        if (const char* t = std::getenv("TMPDIR")) old = t;
        ::setenv("TMPDIR", dir.root().c_str(), 1);
    }
    ~OwnTempFolder() {
        if (old) {
            ::setenv("TMPDIR", old->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
};

TEST(NativeThumbs, IconsLeaveNoTemporaryFilesBehind) {
    OwnTempFolder own;
    const auto before = temp_names();
    EXPECT_TRUE(before.empty());
    auto png_type = native::make_file_type_icon(files, "image/png", 960);
    ASSERT_FALSE(png_type.ok());
    EXPECT_EQ(png_type.error().text(), "Native make file type icon failed");
    auto folder = native::make_file_type_icon(files, "application/folder", 960);
    EXPECT_TRUE(folder.ok()) << folder.error().debug();
    auto octet = native::make_file_type_icon(files, "application/octet-stream", 960);
    auto placeholder = native::make_icon(files, "/nowhere/at/all/sheet.xlsx", 960);
    auto def = native::make_default_icon(files, 960);
    EXPECT_EQ(temp_names(), before);
    // Each made through a file of its own that is gone again; none of the
    // three names a kind of its own, so all three are the plain file icon,
    // which is not the folder's.
    for (const auto* icon : {&octet, &placeholder, &def}) {
        ASSERT_TRUE(icon->ok()) << icon->error().debug();
        EXPECT_EQ((*icon)->content_type, "image/webp");
        EXPECT_GT((*icon)->width, 0u);
        EXPECT_GT((*icon)->height, 0u);
        EXPECT_LE((*icon)->width, 960u);
        EXPECT_FALSE((*icon)->data.empty());
    }
    EXPECT_EQ(octet->data, def->data);
    EXPECT_EQ(placeholder->data, def->data);
    EXPECT_NE(def->data, folder->data);

    auto store = ThumbStore::open(*platform::linux_file_system(), ":memory:");
    ASSERT_TRUE(store.ok());
    auto rec = entry_state::make_thumbnail::entry_icon(files, **store, "application/folder", "/ignored");
    ASSERT_TRUE(rec.ok()) << rec.error().debug();
    EXPECT_EQ(rec->key, "icon/application/folder");
    EXPECT_EQ(temp_names(), before);
}

// The built-in icons are made once per kind and size limit: later files of
// the kind, missing or not, get the icon made first.
TEST(NativeThumbs, IconsAreMadeOncePerKindAndLimit) {
    OwnTempFolder own;
    log::set_filter(log::Filter(log::Level::trace));
    fx::LogCapture logs;
    test_support::TempDir tmp;
    const auto present = tmp.write("here.xlsx", "cells");
    // Limits no other test asks for, so that every icon here is made here.
    auto a = native::make_icon(files, "/nowhere/a.xlsx", 321);
    auto b = native::make_icon(files, "/nowhere/b.XLSX", 321);
    auto c = native::make_icon(files, present.string(), 321);
    auto small = native::make_icon(files, "/nowhere/c.xlsx", 123);
    auto t1 = native::make_file_type_icon(files, "application/folder", 321);
    auto t2 = native::make_file_type_icon(files, "application/folder", 321);
    auto png = native::make_file_type_icon(files, "image/png", 321);
    log::set_filter(log::Filter());
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && small.ok() && t1.ok() && t2.ok());
    EXPECT_FALSE(png.ok());
    EXPECT_EQ(a->data, b->data);
    EXPECT_EQ(a->data, c->data);
    EXPECT_EQ(a->width, 321u);
    EXPECT_EQ(small->width, 123u);
    EXPECT_EQ(t1->data, t2->data);
    std::size_t icons = 0, type_icons = 0, placeholders = 0;
    for (const auto& r : logs.records()) {
        icons += r.message.rfind("Get file icon, ", 0) == 0;
        type_icons += r.message.rfind("Get file type icon, ", 0) == 0;
        placeholders += r.message.rfind("Creating temp file for icon making: ", 0) == 0;
    }
    EXPECT_EQ(icons, 2u);  // the spreadsheet icon at each limit
    EXPECT_EQ(type_icons, 1u);
    EXPECT_EQ(placeholders, 2u);
    EXPECT_TRUE(temp_names().empty());
}

}  // namespace
}  // namespace vellora::core::thumbs
