#include "vellora_core/fs/remove.h"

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

}  // namespace
}  // namespace vellora::core::fs::util
