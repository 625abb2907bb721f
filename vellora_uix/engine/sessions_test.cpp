#include "vellora_uix/engine/sessions.h"
#include "platform/file_system.h"
#include "platform/hidden.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "tests/fakes/fake_known_folders.h"
#include "tests/support/temp_dir.h"
#include "libs/paths/paths.h"
#include "libs/settings/app_dirs.h"
#include "vellora_core/metadata/metadata.h"

namespace vellora::uix {
namespace {

namespace fs = std::filesystem;
using core::metadata::LibraryMetadata;

void sessions_make_library(const fs::path& root, std::optional<core::records::Owner> owner) {
    ASSERT_TRUE(LibraryMetadata::create(root, platform::hidden_attr(), *platform::linux_file_system()).ok());
    fs::create_directories(root / ".vellora" / "database");
    std::ofstream(root / ".vellora" / "database" / "main.db");
    auto meta = LibraryMetadata::open(root, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_TRUE(meta.ok());
    if (owner) {
        ASSERT_TRUE(meta->keystore().set_json("owner", codec::write(*owner)).ok());
    }
    ASSERT_TRUE(meta->keystore().set_json("status", R"({"status":"ready"})").ok());
    ASSERT_TRUE(meta->keystore().save().ok());
}

TEST(Sessions, ListsOnlyLibrariesWithAReadableOwner) {
    test_support::TempDir t;
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    sessions_make_library(t / "owned", core::records::Owner{7, "Ann", "555"});
    sessions_make_library(t / "unowned", std::nullopt);
    EXPECT_TRUE((Sessions{keystore::KeySetting::builtin(), platform::linux_file_system()}.list({}).empty()));
    auto list = Sessions{keystore::KeySetting::builtin(), platform::linux_file_system()}.list({(t / "missing").string(), (t / "unowned").string(), (t / "owned").string()});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(codec::to_text(list[0].serialize()),
              R"({"name":"Ann","path":")" + (t / "owned").string() + R"(","phone":"555","user_id":7})");
    EXPECT_TRUE(sink->contains("Failed to open metadata"));
}

TEST(Sessions, ValidateRefusesTheProgramFolderAndOtherOwnersLibraries) {
    test_support::TempDir t;
    fakes::FakeKnownFolders folders(t.root());
    folders.executable = t / "App" / "vellora-tray";
    sessions_make_library(t / "owned", core::records::Owner{7, "Ann", "555"});
    struct Case {
        fs::path path;
        std::int64_t user;
        const char* refusal;  // null: accepted
    } cases[] = {
        {t / "app" / "lib", 7, "请勿将资源库设置在应用安装目录"},
        {t / "owned", 8, "该目录下已存在其他同名资源库，请更改资源库存放位置"},
        {t / "owned", 7, nullptr},
        {t / "nothing-there", 7, nullptr},
        {"relative/lib", 7, "__path_error__"},
    };
    for (const auto& c : cases) {
        auto r = Sessions{keystore::KeySetting::builtin(), platform::linux_file_system()}.validate_library_path(c.user, c.path.string());
        if (!c.refusal) {
            EXPECT_TRUE(r.ok()) << c.path;
        } else {
            ASSERT_FALSE(r.ok()) << c.path;
            if (std::string_view(c.refusal) == "__path_error__") {
                EXPECT_EQ(r.error().to_user_message(),
                          paths::AbsPath::try_from_path(c.path).error().message());
            } else {
                EXPECT_EQ(r.error().to_user_message(), c.refusal);
            }
        }
    }
}

TEST(Sessions, SuggestionSkipsOtherUsersLibrariesAndTakenFolders) {
    test_support::TempDir t;
    fakes::FakeKnownFolders folders(t.root());
    const Sessions sessions{keystore::KeySetting::builtin(), platform::linux_file_system()};
    const auto base = settings::home_app_dir();
    EXPECT_EQ(sessions.suggest_library_location({}, false, 7), base);  // free
    sessions_make_library(base, core::records::Owner{8, "Bo", "1"});
    fs::create_directories(settings::home_subdir("Vellora-1"));
    EXPECT_EQ(sessions.suggest_library_location({}, false, 7), settings::home_subdir("Vellora-2"));
    EXPECT_EQ(sessions.suggest_library_location({}, false, 8), base);  // the owner's own
    // A known library of the user comes first, except in development mode.
    sessions_make_library(t / "mine", core::records::Owner{7, "Ann", "2"});
    EXPECT_EQ(sessions.suggest_library_location({(t / "mine").string()}, false, 7), t / "mine");
    EXPECT_EQ(sessions.suggest_library_location({(t / "mine").string()}, true, 7), settings::home_subdir("Vellora-2"));
}

}  // namespace
}  // namespace vellora::uix
