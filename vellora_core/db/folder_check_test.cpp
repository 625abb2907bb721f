#include "vellora_core/db/folder_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::db {
namespace {

// A look at the folder that fails for another reason than its absence says
// nothing; gone is for good, so only an absent or replaced folder is gone.
TEST(FolderCheck, OnlyAnAbsentOrReplacedFolderIsGone) {
    test_support::TempDir tmp;
    const auto root = tmp / "lib";
    std::filesystem::create_directories(root);
    std::ofstream(root / "main.db") << "x";
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    auto check = FolderCheck::watch(root.string(), (root / "main.db").string(), faulty);
    EXPECT_EQ(check->check(), std::nullopt);
    for (int error : {EIO, EACCES}) {
        faulty->fail_op("stat", 1, error);
        EXPECT_EQ(check->check(), std::nullopt) << error;
        faulty->reset();
    }
    EXPECT_EQ(check->check(), std::nullopt);
    std::filesystem::rename(root, tmp / "moved");
    std::filesystem::create_directories(root);  // another folder under the old name
    EXPECT_TRUE(check->check().has_value());
    std::filesystem::remove(root);
    EXPECT_TRUE(check->check().has_value());
}

}  // namespace
}  // namespace vellora::core::db
