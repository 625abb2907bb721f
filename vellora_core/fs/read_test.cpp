/*
 * Runs read_dir_sorted on real temporary folders through the Linux file system. One test checks
 * which names the globs drop and that a missing folder is an error; the other compares each item's
 * metadata with a separate lstat of the same path.
 */
#include "vellora_core/fs/read.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/temp_dir.h"

namespace vellora::core::fs::util {
namespace {

platform::FileSystem& read_machine_fs() { return *platform::linux_file_system(); }

namespace sfs = std::filesystem;

TEST(ReadDirSorted, DropsIgnoredItems) {
    test_support::TempDir dir;
    dir.write("b.png", "1");
    dir.write(".hidden", "2");
    dir.write("a.tmp", "3");
    sfs::create_directory(dir / "sub");
    // The first pattern drops .hidden and the second a.tmp, which leaves b.png and the folder sub.
    auto rules = *fs_watch::IgnoreRules::parse_globs({"**/.[!/]*", "*.tmp"});
    auto items = read_dir_sorted(read_machine_fs(), dir.root(), rules);
    ASSERT_TRUE(items.ok());
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.name);
    // Items created this close together may share a creation time, so the test sorts the names and
    // checks only which ones are present.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.png", "sub"}));
    for (const auto& i : *items) {
        ASSERT_TRUE(i.meta);
        EXPECT_EQ(i.meta->is_dir, i.name == "sub");
    }
    EXPECT_FALSE(read_dir_sorted(read_machine_fs(), dir / "missing", rules).ok());
}

TEST(ReadDirSorted, CarriesEachItemsOwnStat) {
    test_support::TempDir dir;
    dir.write("f.png", "12345");
    sfs::create_directory(dir / "sub");
    // The link points to a regular file, so following it would show up as is_regular set and as
    // the inode of f.png.
    sfs::create_symlink(dir / "f.png", dir / "link.png");
    auto rules = *fs_watch::IgnoreRules::parse_globs({});
    auto items = read_dir_sorted(read_machine_fs(), dir.root(), rules);
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items->size(), 3u);
    for (const auto& i : *items) {
        ASSERT_TRUE(i.meta) << i.name;
        auto st = read_machine_fs().lstat(i.path);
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
