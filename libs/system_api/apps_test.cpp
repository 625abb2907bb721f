#include "libs/system_api/apps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/system_api/test_services.h"
#include "platform/app_handlers.h"
#include "platform/shell_images.h"

namespace vellora::system_api {
namespace {

namespace fs = std::filesystem;
using Spec = platform::RecordingHandlers::Spec;

TEST(AppsLookupKey, LastExtensionOfTheLastComponent) {
    struct Case {
        const char* path;
        const char* key;  // null: InvalidPath
    };
    const Case cases[] = {{"/p/photo.PNG", ".PNG"}, {"/p/archive.tar.gz", ".gz"}, {"/p/README", nullptr},
                          {"/p/.bashrc", nullptr},  {"/p/..", nullptr},           {"/p.d/file", nullptr},
                          {"file.", "."},           {"/p/x.y/", ".y"}};
    for (const auto& c : cases) {
        auto r = apps::lookup_key(c.path);
        if (c.key) {
            EXPECT_EQ(r.value(), c.key) << c.path;
        } else {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_EQ(r.error().message(), std::string("Invalid path: ") + c.path);
        }
    }
}

class AppsTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_ = testing::base_services();
        s_.handlers = &handlers_;
        s_.icons = &icons_;
    }
    platform::RecordingHandlers handlers_;
    platform::RecordingSystemIcons icons_;
    Services s_;
};

TEST_F(AppsTest, ListsAtMostTenReadableHandlers) {
    std::vector<Spec> specs;
    for (int i = 0; i < 12; ++i) specs.push_back({"App " + std::to_string(i), "/usr/bin/app" + std::to_string(i),
                                                  {"icon" + std::to_string(i), i}});
    specs[1].fail_path = true;
    specs[2].ui_name = "Bad \xFF name";
    handlers_.set_handlers(".png", specs);
    auto rows = apps::list_handlers(s_, "/p/a.png");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 9u);  // ten read, one unreadable
    EXPECT_EQ((*rows)[0].name, "App 0");
    EXPECT_EQ((*rows)[0].path, "/usr/bin/app0");
    EXPECT_EQ((*rows)[0].icon_location, "icon0");
    EXPECT_EQ((*rows)[0].extension, ".png");
    EXPECT_EQ((*rows)[1].name, "Bad \xEF\xBF\xBD name");
    EXPECT_EQ(rows->back().name, "App 9");
    EXPECT_EQ(handlers_.calls(), (std::vector<std::string>{"enum .png", "next 10"}));
}

TEST_F(AppsTest, EnumerationFailures) {
    handlers_.return_null_enum(true);
    auto none = apps::list_handlers(s_, "/p/a.png");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, SystemErrorKind::OS);
    EXPECT_EQ(none.error().os.code, 0);
    handlers_.fail_enum(OsError::from_code(platform::E_FAIL));
    EXPECT_EQ(apps::open_with(s_, "/p/a.png", "X").error().os.code, platform::E_FAIL);
    EXPECT_EQ(apps::open_with(s_, "/p/README", "X").error().kind, SystemErrorKind::InvalidPath);
}

TEST_F(AppsTest, OpenWithMatchesTheExactName) {
    handlers_.set_handlers(".png", {{"Viewer", "/usr/bin/viewer", {}}, {"Editor", "/usr/bin/editor", {}}});
    EXPECT_TRUE(apps::open_with(s_, "/p/a.png", "Editor").ok());
    auto wrong_case = apps::open_with(s_, "/p/a.png", "editor");
    ASSERT_FALSE(wrong_case.ok());
    EXPECT_EQ(wrong_case.error().message(), "Invalid app name: editor");
    auto calls = handlers_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "invoke Editor /p/a.png"), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("invoke", 0) == 0; }), 1);

    Spec failing{"Broken", "/x", {}};
    failing.invoke_error = OsError::from_errno(2);
    handlers_.set_handlers(".jpg", {{"Nameless", "/y", {}, true}, failing});
    EXPECT_EQ(apps::open_with(s_, "/p/a.jpg", "Broken").error().os.code, platform::E_FAIL);  // first name fails
}

TEST_F(AppsTest, IndirectIconsGoToTheLoaderWithTheLargeTileSwap) {
    fs::path dir = fs::temp_directory_path() / ("vl-icons-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "AppList.scale-100.png") << "a";
    std::ofstream(dir / "MedTile.scale-100.png") << "m";
    std::ofstream(dir / "Other.AppList.scale-100.png") << "o";
    const std::string applist = (dir / "AppList.scale-100.png").string();
    const std::string other = (dir / "Other.AppList.scale-100.png").string();
    icons_.indirect.emplace("@app", applist);
    icons_.indirect.emplace("@other", other);

    std::vector<std::string> loaded;
    apps::ImageFileLoader loader = [&](const std::string& p) -> Result<RawImage, std::string> {
        loaded.push_back(p);
        return RawImage{{1, 2, 3, 4}, 1, 1, ColorFormat::Rgba};
    };
    EXPECT_TRUE(apps::load_icon_with(s_, "@app", 0, true, loader).ok());
    EXPECT_TRUE(apps::load_icon_with(s_, "@app", 0, false, loader).ok());
    EXPECT_TRUE(apps::load_icon_with(s_, "@other", 0, true, loader).ok());  // no MedTile twin: first path
    EXPECT_EQ(loaded, (std::vector<std::string>{(dir / "MedTile.scale-100.png").string(), applist, other}));

    apps::ImageFileLoader failing = [](const std::string&) -> Result<RawImage, std::string> {
        return err(std::string("bad png"));
    };
    EXPECT_EQ(apps::load_icon_with(s_, "@app", 0, false, failing).error().message(),
              "Failed to get icon: Fail to load icon using given callback: bad png");
    EXPECT_EQ(apps::load_icon_with(s_, "@unknown", 0, false, loader).error().kind, SystemErrorKind::OS);
    fs::remove_all(dir);
}

TEST_F(AppsTest, ImageListIcons) {
    platform::GdiBitmap bmp;
    bmp.width = 1;
    bmp.height = 1;
    bmp.dib_section = true;
    bmp.bits = {1, 2, 3, 4};
    icons_.indices["viewer"] = 5;
    icons_.icons[5] = bmp;
    auto ok = apps::load_icon_with(s_, "viewer", 0, true, nullptr);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->format, ColorFormat::Bgra);
    EXPECT_EQ(ok->data, bmp.bits);
    EXPECT_EQ(icons_.calls.back(), "image_list_icon 5 large");

    EXPECT_EQ(apps::load_icon_with(s_, "unknown", 0, false, nullptr).error().message(),
              "Failed to get icon: Shell_GetCachedImageIndex failed");
    icons_.indices["gone"] = 7;
    EXPECT_EQ(apps::load_icon_with(s_, "gone", 0, false, nullptr).error().message(),
              "Failed to get icon: ImageList_GetIcon returns NULL");
    icons_.image_list_error = OsError::from_code(platform::E_NOINTERFACE);
    EXPECT_EQ(apps::load_icon_with(s_, "viewer", 0, false, nullptr).error().kind, SystemErrorKind::OS);
}

}  // namespace
}  // namespace vellora::system_api
