#include "vellora_core/fs/make_dir.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vellora::core::fs::util {
namespace {

using test_support::TempDir;

paths::AbsPathBuf abs(const std::filesystem::path& p) { return *paths::AbsPathBuf::try_from_path_buf(p); }

TEST(EnsureDirAbs, CreatesMissingParentsAndLeavesExistingPaths) {
    TempDir dir;
    auto deep = abs(dir / "a/b/c");
    ASSERT_TRUE(ensure_dir_abs(*platform::linux_file_system(), deep.as_abs_path()).ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_TRUE(ensure_dir_abs(*platform::linux_file_system(), deep.as_abs_path()).ok());  // again: nothing to do

    // A file of that name counts as done; nothing is created.
    auto file = dir.write("taken", "x");
    EXPECT_TRUE(ensure_dir_abs(*platform::linux_file_system(), abs(file).as_abs_path()).ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(file));

    // Below a file nothing can be made: an I/O error.
    auto r = ensure_dir_abs(*platform::linux_file_system(), abs(dir / "taken/sub").as_abs_path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(EnsureDir, LockedCreationAndExistingFile) {
    test_support::TempDir dir;
    auto rules = *fs_watch::IgnoreRules::make_empty();
    EXPECT_TRUE(ensure_dir_locked(*platform::linux_file_system(), rules, dir / "a/b/c").ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
    auto f = dir.write("file");
    EXPECT_TRUE(ensure_dir(*platform::linux_file_system(), f).ok());  // a file of that name counts as done
    EXPECT_TRUE(std::filesystem::is_regular_file(f));
}

}  // namespace
}  // namespace vellora::core::fs::util
