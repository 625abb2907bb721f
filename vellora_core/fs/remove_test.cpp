#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/temp_dir.h"
#include "vellora_core/fs/remove.h"

namespace vellora::core::fs::util {
namespace {

platform::FileSystem& util_machine_fs() { return *platform::linux_file_system(); }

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
    EXPECT_TRUE(remove_path_locked(util_machine_fs(), rules, dir / "lib/top").ok());
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(dir / "lib/top")));
    EXPECT_TRUE(remove_dir_all_locked(util_machine_fs(), rules, dir / "lib/t").ok());
    EXPECT_FALSE(sfs::exists(dir / "lib/t"));
    EXPECT_TRUE(sfs::exists(dir / "outside/keep/precious.txt"));  // no link was followed
    EXPECT_EQ(rules.runtime_rule_count(), 0u);

    EXPECT_TRUE(remove_file_locked(util_machine_fs(), rules, dir / "nope").ok());
    EXPECT_TRUE(remove_dir_all(util_machine_fs(), dir / "nope").ok());
}

TEST(Remove, RefusedRemovalGivesTheLockedFileText) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    test_support::TempDir dir;
    sfs::create_directory(dir / "ro");
    auto f = dir.write("ro/a.psd", "x");
    sfs::permissions(dir / "ro", sfs::perms::owner_read | sfs::perms::owner_exec);
    auto r = remove_file(util_machine_fs(), f);
    sfs::permissions(dir / "ro", sfs::perms::owner_all);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::FileError);
    EXPECT_EQ(r.error().text(), "操作失败，文件被锁定：'" + f.string() + "'");
    auto win = map_locked_file_error(std::make_error_code(std::errc::permission_denied), "C:\\Lib\\a.psd");
    EXPECT_EQ(win.text(), "操作失败，文件被锁定：'C:/Lib/a.psd'");
    EXPECT_EQ(map_locked_file_error(std::make_error_code(std::errc::io_error), "x").kind(), ErrorKind::Io);
}

TEST(EnsureDir, LockedCreationAndExistingFile) {
    test_support::TempDir dir;
    auto rules = *fs_watch::IgnoreRules::make_empty();
    EXPECT_TRUE(ensure_dir_locked(util_machine_fs(), rules, dir / "a/b/c").ok());
    EXPECT_TRUE(sfs::is_directory(dir / "a/b/c"));
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
    auto f = dir.write("file");
    EXPECT_TRUE(ensure_dir(util_machine_fs(), f).ok());  // a file of that name counts as done
    EXPECT_TRUE(sfs::is_regular_file(f));
}

TEST(Guards, FreeSpaceAndFileSize) {
    test_support::TempDir dir;
    EXPECT_TRUE(ensure_free_space(util_machine_fs(), dir.root(), 0).ok());
    auto full = ensure_free_space(util_machine_fs(), dir.root(), UINT64_MAX / 2);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind(), ErrorKind::NotEnoughDiskSpace);
    EXPECT_EQ(full.error().text(), "当前磁盘没有足够的剩余空间，至少保留 2 GiB 空间");

    auto small = dir.write("s", "abc");
    EXPECT_TRUE(ensure_max_file_size(util_machine_fs(), small).ok());
    auto big = dir / "big";
    { std::ofstream(big).put('x'); }
    sfs::resize_file(big, kMaxUploadFileSize);  // sparse
    EXPECT_TRUE(ensure_max_file_size(util_machine_fs(), big).ok());
    sfs::resize_file(big, kMaxUploadFileSize + 1);
    auto r = ensure_max_file_size(util_machine_fs(), big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::MaxFileSize);
    EXPECT_EQ(r.error().text(), "10 GiB");
    EXPECT_EQ(*read_whole_file(util_machine_fs(), small), "abc");
}

TEST(ReadDirSorted, DropsIgnoredItems) {
    test_support::TempDir dir;
    dir.write("b.png", "1");
    dir.write(".hidden", "2");
    dir.write("a.tmp", "3");
    sfs::create_directory(dir / "sub");
    auto rules = *fs_watch::IgnoreRules::parse_globs({"**/.[!/]*", "*.tmp"});
    auto items = read_dir_sorted(util_machine_fs(), dir.root(), rules);
    ASSERT_TRUE(items.ok());
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.png", "sub"}));
    for (const auto& i : *items) {
        ASSERT_TRUE(i.meta);
        EXPECT_EQ(i.meta->is_dir, i.name == "sub");
    }
    EXPECT_FALSE(read_dir_sorted(util_machine_fs(), dir / "missing", rules).ok());
}

TEST(ReadDirSorted, CarriesEachItemsOwnStat) {
    test_support::TempDir dir;
    dir.write("f.png", "12345");
    sfs::create_directory(dir / "sub");
    sfs::create_symlink(dir / "f.png", dir / "link.png");
    auto rules = *fs_watch::IgnoreRules::parse_globs({});
    auto items = read_dir_sorted(util_machine_fs(), dir.root(), rules);
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items->size(), 3u);
    for (const auto& i : *items) {
        ASSERT_TRUE(i.meta) << i.name;
        auto st = util_machine_fs().lstat(i.path);
        ASSERT_TRUE(st.ok()) << i.name;
        EXPECT_EQ(i.meta->inode, st.value().inode) << i.name;
        EXPECT_EQ(i.meta->is_regular, i.name == "f.png") << i.name;
        EXPECT_EQ(i.meta->is_symlink, i.name == "link.png") << i.name;
        EXPECT_EQ(i.meta->modified, st.value().modified) << i.name;
        if (i.name == "f.png") {
            EXPECT_EQ(i.meta->size, 5u);
        }
    }
}

}  // namespace
}  // namespace vellora::core::fs::util
