#include "vellora_uix/plugins/system_apps.h"

#include <gtest/gtest.h>

#include <atomic>

#include "libs/system_api/apps.h"
#include "libs/system_api/test_services.h"
#include "platform/app_handlers.h"
#include "platform/shell_images.h"
#include "tests/support/png_file.h"
#include "vellora_uix/plugins/plugins_harness.h"

namespace vellora::uix::plugins {
namespace {

using namespace testing;

// The width and height written in a PNG file's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& p) {
    const std::string b = read_file(p);
    if (b.size() < 24) return {0, 0};
    auto be = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
    };
    return {be(16), be(20)};
}

// The machine's handlers over the test's own desktop entries, counting the lookups.
class CountingHandlers : public platform::AssocHandlers {
public:
    explicit CountingHandlers(platform::XdgDirs dirs) : real_(std::move(dirs)) {}
    Result<std::unique_ptr<platform::HandlerEnum>, platform::OsError> enum_recommended(std::string_view key) override {
        ++calls;
        return real_.enum_recommended(key);
    }
    std::atomic<int> calls{0};

private:
    platform::XdgAssocHandlers real_;
};

class SystemAppsTest : public ::testing::Test {
protected:
    SystemAppsTest() {
        log::set_sinks({capture});
        dirs.config_home = (tmp / "config").string();
        dirs.data_home = (tmp / "data").string();
        dirs.data_dirs = {(tmp / "share").string()};
        dirs.config_dirs = {(tmp / "etc").string()};
        write("share/mime/globs2", "50:image/png:*.png\n50:image/jpeg:*.jpg\n");
        fs::create_directories(tmp / "icons");
        test_support::write_png(tmp / "icons" / "viewer.png", 20, 10);
        entry("viewer", "Viewer", "Icon=" + (tmp / "icons" / "viewer.png").string());
        entry("painter", "Painter", "Icon=" + (tmp / "icons" / "viewer.png").string());
        entry("slashed", "A/B Tool", "Icon=" + (tmp / "icons" / "viewer.png").string());
        system = system_api::testing::base_services();
        system.handlers = &handlers;
        system.icons = &platform::linux_system_icons();
    }
    ~SystemAppsTest() override { log::set_sinks({}); }

    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((tmp / rel).parent_path());
        std::ofstream(tmp / rel) << text;
    }
    void entry(const std::string& id, const std::string& name, const std::string& icon) {
        write("share/applications/" + id + ".desktop", "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/usr/bin/" +
                                                          id + " %f\n" + icon + "\nMimeType=image/png;\n");
    }

    test_support::TempDir tmp;
    platform::XdgDirs dirs;
    CountingHandlers handlers{[this] {
        platform::XdgDirs d;
        d.config_home = (tmp / "config").string();
        d.data_home = (tmp / "data").string();
        d.data_dirs = {(tmp / "share").string()};
        d.config_dirs = {(tmp / "etc").string()};
        return d;
    }()};
    system_api::Services system;
    fs::path icon_dir = tmp / "cache" / "icon_cache";
    std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
};

TEST_F(SystemAppsTest, ListsTheHandlersWithTheirIconFiles) {
    SystemApps apps(system, platform::linux_file_system(), icon_dir);
    auto list = apps.associated_apps(tmp / "photo.png");
    ASSERT_TRUE(list);
    std::map<std::string, state::AppInfo> by_name;
    for (const auto& a : *list) by_name[a.app_name] = a;
    ASSERT_EQ(by_name.size(), 3u);
    const auto& viewer = by_name["Viewer"];
    EXPECT_EQ(viewer.app_path, fs::path("/usr/bin/viewer"));
    ASSERT_TRUE(viewer.icon_path);
    EXPECT_EQ(*viewer.icon_path, icon_dir / "Viewer.png");
    // A 20 x 10 picture fitted, never padded.
    EXPECT_EQ(png_size(icon_dir / "Viewer.png"), (std::pair<std::uint32_t, std::uint32_t>{16, 8}));
    EXPECT_EQ(png_size(icon_dir / "Viewer@2x.png"), (std::pair<std::uint32_t, std::uint32_t>{32, 16}));
    EXPECT_EQ(png_size(icon_dir / "Viewer@6x.png"), (std::pair<std::uint32_t, std::uint32_t>{96, 48}));
    // A name that is not one plain component gets no files.
    EXPECT_FALSE(by_name["A/B Tool"].icon_path);
    EXPECT_FALSE(fs::exists(icon_dir / "A"));
    // No temporary file is left behind.
    for (const auto& f : fs::directory_iterator(icon_dir)) EXPECT_NE(f.path().filename().string().rfind(".tmp", 0), 0u);
}

TEST_F(SystemAppsTest, ASecondFileOfTheSameExtensionIsServedFromMemory) {
    SystemApps apps(system, platform::linux_file_system(), icon_dir);
    auto first = apps.associated_apps(tmp / "a.png");
    ASSERT_TRUE(first);
    EXPECT_EQ(handlers.calls.load(), 1);
    fs::remove_all(icon_dir);
    auto second = apps.associated_apps(tmp / "b.PNG");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(handlers.calls.load(), 1);
    EXPECT_FALSE(fs::exists(icon_dir));
    // Another extension is its own list.
    (void)apps.associated_apps(tmp / "c.jpg");
    EXPECT_EQ(handlers.calls.load(), 2);
}

TEST_F(SystemAppsTest, AnExistingIconIsReusedAndNothingIsWritten) {
    fs::create_directories(icon_dir);
    std::ofstream(icon_dir / "Viewer.png") << "kept";
    SystemApps apps(system, platform::linux_file_system(), icon_dir);
    auto list = apps.associated_apps(tmp / "a.png");
    ASSERT_TRUE(list);
    EXPECT_EQ(read_file(icon_dir / "Viewer.png"), "kept");
    EXPECT_FALSE(fs::exists(icon_dir / "Viewer@2x.png"));
    EXPECT_FALSE(fs::exists(icon_dir / "Viewer@6x.png"));
}

TEST_F(SystemAppsTest, WithoutALargeIconTheSmallOneIsScaledUp) {
    SystemApps apps(system, platform::linux_file_system(), icon_dir, [](const system_api::AppInfoRow&, bool large) -> Result<Rgba, std::string> {
        if (large) return err(std::string("no large icon"));
        Rgba img{20, 10, std::vector<std::uint8_t>(20 * 10 * 4, 200)};
        return img;
    });
    ASSERT_TRUE(apps.associated_apps(tmp / "a.png"));
    EXPECT_EQ(png_size(icon_dir / "Painter@6x.png"), (std::pair<std::uint32_t, std::uint32_t>{96, 48}));
    EXPECT_EQ(png_size(icon_dir / "Painter.png"), (std::pair<std::uint32_t, std::uint32_t>{16, 8}));
}

TEST_F(SystemAppsTest, AnIconCacheThatCannotBeMadeListsWithoutIcons) {
    std::ofstream(tmp / "cache") << "a file where the folder would go";
    SystemApps apps(system, platform::linux_file_system(), icon_dir);
    auto list = apps.associated_apps(tmp / "a.png");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 3u);
    for (const auto& a : *list) EXPECT_FALSE(a.icon_path) << a.app_name;
    EXPECT_TRUE(capture->contains("failed to create icon cache path"));
}

TEST_F(SystemAppsTest, NoListWhenTheSystemHasNone) {
    SystemApps apps(system, platform::linux_file_system(), icon_dir);
    EXPECT_FALSE(apps.associated_apps(tmp / "README"));
    EXPECT_FALSE(fs::exists(icon_dir));
}

TEST(CatmullRom, FitsKeepsTheAspectAndAFlatPictureStaysFlat) {
    EXPECT_EQ(fit_into(20, 10, 16), (std::pair<std::uint32_t, std::uint32_t>{16, 8}));
    EXPECT_EQ(fit_into(10, 20, 96), (std::pair<std::uint32_t, std::uint32_t>{48, 96}));
    EXPECT_EQ(fit_into(1000, 1, 16), (std::pair<std::uint32_t, std::uint32_t>{16, 1}));
    for (auto [w, h, side] : {std::tuple{20u, 10u, 16u}, std::tuple{7u, 7u, 96u}, std::tuple{300u, 200u, 32u}}) {
        Rgba flat{w, h, {}};
        for (std::uint32_t i = 0; i < w * h; ++i) flat.pixels.insert(flat.pixels.end(), {10, 120, 250, 255});
        Rgba out = fit_square(flat, side);
        ASSERT_EQ(out.pixels.size(), std::size_t{out.width} * out.height * 4);
        for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
            ASSERT_EQ(out.pixels[i], 10);
            ASSERT_EQ(out.pixels[i + 1], 120);
            ASSERT_EQ(out.pixels[i + 2], 250);
            ASSERT_EQ(out.pixels[i + 3], 255);
        }
    }
    Rgba exact{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 7)};
    EXPECT_EQ(fit_square(exact, 16).pixels, exact.pixels);
}

}  // namespace
}  // namespace vellora::uix::plugins
