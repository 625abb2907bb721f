/*
 * Exercises the removal functions on real temporary folders. The first test puts links to an
 * outside folder both inside a tree and at the removed path, then checks that the outside file
 * survives. The second makes the system refuse a removal and checks the kind and text of the
 * error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "vellora_core/fs/remove.h"

namespace vellora::core::fs::util {
namespace {

platform::FileSystem& remove_machine_fs() { return *platform::linux_file_system(); }

namespace sfs = std::filesystem;

TEST(Remove, TreesLinksAndMissingPaths) {
    test_support::TempDir dir;
    sfs::create_directories(dir / "outside/keep");
    dir.write("outside/keep/precious.txt", "x");
    sfs::create_directories(dir / "lib/t/u");
    dir.write("lib/t/u/a.txt", "a");
    sfs::create_directory_symlink(dir / "outside", dir / "lib/t/link");  // a link inside the tree
    sfs::create_directory_symlink(dir / "outside", dir / "lib/top");     // the removed path is a link

    auto rules = *fs_watch::IgnoreRules::make_empty();
    EXPECT_TRUE(remove_path_locked(remove_machine_fs(), rules, dir / "lib/top").ok());
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(dir / "lib/top")));
    EXPECT_TRUE(remove_dir_all_locked(remove_machine_fs(), rules, dir / "lib/t").ok());
    EXPECT_FALSE(sfs::exists(dir / "lib/t"));
    EXPECT_TRUE(sfs::exists(dir / "outside/keep/precious.txt"));  // no link was followed
    // The lockdowns end with the calls that took them, so no runtime rule may be left over.
    EXPECT_EQ(rules.runtime_rule_count(), 0u);

    EXPECT_TRUE(remove_file_locked(remove_machine_fs(), rules, dir / "nope").ok());
    EXPECT_TRUE(remove_dir_all(remove_machine_fs(), dir / "nope").ok());
}

TEST(Remove, RefusedRemovalGivesTheLockedFileText) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    test_support::TempDir dir;
    sfs::create_directory(dir / "ro");
    auto f = dir.write("ro/a.psd", "x");
    // Unlinking needs write permission on the folder, not on the file. Read and execute stay, so
    // lstat still reaches the file and the refusal comes from unlink.
    sfs::permissions(dir / "ro", sfs::perms::owner_read | sfs::perms::owner_exec);
    auto r = remove_file(remove_machine_fs(), f);
    // Restored before the assertions, because a failing ASSERT returns at once and the temporary
    // folder could then not be emptied.
    sfs::permissions(dir / "ro", sfs::perms::owner_all);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::FileError);
    EXPECT_EQ(r.error().text(), "操作失败，文件被锁定：'" + f.string() + "'");
    auto win = map_locked_file_error(std::make_error_code(std::errc::permission_denied), "C:\\Lib\\a.psd");
    EXPECT_EQ(win.text(), "操作失败，文件被锁定：'C:/Lib/a.psd'");
    EXPECT_EQ(map_locked_file_error(std::make_error_code(std::errc::io_error), "x").kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace vellora::core::fs::util
