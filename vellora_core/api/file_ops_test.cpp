#include "vellora_core/api/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/python_digests.h"
#include "tests/support/sparse_files.h"
#include "vellora_core/api/test_support.h"

namespace vellora::core::api::file_ops {
namespace {

platform::FileSystem& ops_machine_fs() { return *platform::linux_file_system(); }

using testing::TempDir;

std::string file_ops_slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(FileOps, SamePathAndCase) {
    EXPECT_TRUE(same_path("/a/b", "/a//b/"));
    EXPECT_FALSE(same_path("/a/b", "/a/B"));
    EXPECT_TRUE(differ_only_in_case("/a/b.PNG", "/a/b.png"));
    EXPECT_FALSE(differ_only_in_case("/a/b", "/a/b"));

    TempDir d;
    auto f = d.write("f.txt", "x");
    ASSERT_TRUE(move_path(ops_machine_fs(), f, d.root() / "f.txt/").ok());
    EXPECT_EQ(file_ops_slurp(f), "x");
}

TEST(FileOps, MoveOutcomes) {
    TempDir d;
    // file onto missing target, onto a file (replace), type mismatch
    auto a = d.write("a", "A");
    ASSERT_TRUE(move_path(ops_machine_fs(), a, d / "b").ok());
    EXPECT_EQ(file_ops_slurp(d / "b"), "A");
    d.write("c", "C");
    ASSERT_TRUE(move_path(ops_machine_fs(), d / "b", d / "c").ok());
    EXPECT_EQ(file_ops_slurp(d / "c"), "A");
    stdfs::create_directory(d / "dir");
    auto r = move_path(ops_machine_fs(), d / "c", d / "dir");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "File error: '只允许同类型覆盖'");
    EXPECT_TRUE(stdfs::exists(d / "c"));
    // folder merge replaces same-named files and removes the source
    stdfs::create_directories(d / "src/sub");
    d.write("src/sub/x", "new");
    d.write("src/y", "y");
    stdfs::create_directories(d / "dir/sub");
    d.write("dir/sub/x", "old");
    d.write("dir/keep", "k");
    ASSERT_TRUE(move_path(ops_machine_fs(), d / "src", d / "dir").ok());
    EXPECT_FALSE(stdfs::exists(d / "src"));
    EXPECT_EQ(file_ops_slurp(d / "dir/sub/x"), "new");
    EXPECT_EQ(file_ops_slurp(d / "dir/keep"), "k");
    EXPECT_EQ(file_ops_slurp(d / "dir/y"), "y");
    // a missing source with a missing target
    auto m = move_path(ops_machine_fs(), d / "none", d / "none2");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ErrorKind::Io);
}

TEST(FileOps, NeverReplacesUnknownFiles) {
    TempDir d;
    d.write("a", "A");
    d.write("b", "mine");
    auto r = move_path(ops_machine_fs(), d / "a", d / "b", Overwrite::Never);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::EntryAlreadyExists);
    EXPECT_EQ(file_ops_slurp(d / "b"), "mine");
    EXPECT_EQ(file_ops_slurp(d / "a"), "A");
    // a merge that would meet a clash moves nothing
    stdfs::create_directories(d / "s");
    d.write("s/1", "1");
    d.write("s/b", "new");
    stdfs::create_directories(d / "t");
    d.write("t/b", "keep");
    ASSERT_FALSE(move_path(ops_machine_fs(), d / "s", d / "t", Overwrite::Never).ok());
    EXPECT_TRUE(stdfs::exists(d / "s/1"));
    EXPECT_EQ(file_ops_slurp(d / "t/b"), "keep");
    // case-only rename onto a second file on a case-sensitive system
    d.write("P.png", "upper");
    d.write("p.png", "lower");
    ASSERT_FALSE(move_path(ops_machine_fs(), d / "P.png", d / "p.png", Overwrite::Never).ok());
    EXPECT_EQ(file_ops_slurp(d / "p.png"), "lower");
    d.write("Q.png", "q");
    ASSERT_TRUE(move_path(ops_machine_fs(), d / "Q.png", d / "q.png", Overwrite::Never).ok());
    EXPECT_EQ(file_ops_slurp(d / "q.png"), "q");
    EXPECT_FALSE(stdfs::exists(d / "Q.png"));
}

TEST(FileOps, MoveAsideTakesAFreeName) {
    TempDir d;
    d.write("x.txt", "1");
    d.write("x-(1).txt", "2");
    auto r = move_aside(ops_machine_fs(), d / "x.txt");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), d / "x-(2).txt");
    EXPECT_EQ(file_ops_slurp(d / "x-(1).txt"), "2");
    EXPECT_EQ(file_ops_slurp(d / "x-(2).txt"), "1");
}

TEST(FileOps, AcrossVolumesAndCopies) {
    TempDir d;
    stdfs::create_directories(d / "s/deep");
    d.write("s/deep/f", "F");
    stdfs::create_symlink("/etc", d / "s/link");
    ASSERT_TRUE(move_across_volumes(ops_machine_fs(), d / "s", d / "t").ok());
    EXPECT_FALSE(stdfs::exists(d / "s"));
    EXPECT_EQ(file_ops_slurp(d / "t/deep/f"), "F");
    EXPECT_TRUE(stdfs::is_symlink(d / "t/link"));

    d.write("c", "copy");
    d.write("e", "old");
    ASSERT_TRUE(copy_path(ops_machine_fs(), d / "c", d / "e").ok());
    EXPECT_EQ(file_ops_slurp(d / "e"), "copy");
    EXPECT_EQ(file_ops_slurp(d / "c"), "copy");
    ASSERT_TRUE(copy_path(ops_machine_fs(), d / "t", d / "u").ok());
    EXPECT_EQ(file_ops_slurp(d / "u/deep/f"), "F");
    EXPECT_TRUE(stdfs::exists(d / "t/deep/f"));
    EXPECT_TRUE(stdfs::is_symlink(d / "u/link"));
}


// A copy keeps the holes of a sparse file (a reserved download, a disk
// image): the same bytes and length, and no more disk than the source.
TEST(FileOps, CopiesKeepHolesAndBytes) {
    constexpr std::uint64_t MiB = 1 << 20;
    const auto cases = test_support::sparse_files(300000);
    const std::vector<std::pair<const char*, Result<void, Error> (*)(FileSystem&, const stdfs::path&,
                                                                       const stdfs::path&, Overwrite)>>
        ways = {{"copy", copy_path}, {"move to another volume", move_across_volumes}};
    for (const auto& c : cases) {
        for (const auto& [way, run] : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + way);
            TempDir d;
            const stdfs::path source = d / "source.bin", target = d / "target.bin";
            test_support::write_sparse(source, c);
            struct stat before {};
            ASSERT_EQ(::stat(source.c_str(), &before), 0);
            const std::string want = test_support::python_digests(source);
            ASSERT_FALSE(want.empty());
            ASSERT_TRUE(run(ops_machine_fs(), source, target, Overwrite::Never).ok());
            struct stat after {};
            ASSERT_EQ(::stat(target.c_str(), &after), 0);
            EXPECT_EQ(test_support::python_digests(target), want);
            EXPECT_EQ(static_cast<std::uint64_t>(after.st_size), c.size);
            // Blocks are given whole, so the copy may round up a little.
            EXPECT_LE(static_cast<std::uint64_t>(after.st_blocks) * 512,
                      static_cast<std::uint64_t>(before.st_blocks) * 512 + MiB);
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        }
    }
}

TEST(FileOps, LockedMoveHoldsAndReleasesIgnores) {
    TempDir d;
    auto rules = testing::ignore_rules();
    ASSERT_TRUE(move_path_locked(ops_machine_fs(), &rules, d / "missing", d / "b").ok());
    d.write("a", "A");
    ASSERT_TRUE(move_path_locked(ops_machine_fs(), &rules, d / "a", d / "a/").ok());
    ASSERT_TRUE(move_path_locked(ops_machine_fs(), &rules, d / "a", d / "b").ok());
    EXPECT_TRUE(stdfs::exists(d / "b"));
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
    stdfs::create_directory(d / "dir");
    EXPECT_FALSE(move_path_locked(ops_machine_fs(), &rules, d / "b", d / "dir").ok());
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
    // Another operation's lockdown outlives ours.
    auto other = rules.lockdown((d / "elsewhere").string());
    ASSERT_TRUE(move_path_locked(ops_machine_fs(), &rules, d / "b", d / "c").ok());
    EXPECT_EQ(rules.runtime_rule_count(), 1u);
}

TEST(FileOps, LockedSourceMessage) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
    TempDir d;
    stdfs::create_directory(d / "ro");
    d.write("ro/f", "x");
    ::chmod((d / "ro").c_str(), 0555);
    auto r = rename_path(ops_machine_fs(), d / "ro/f", d / "g");
    ::chmod((d / "ro").c_str(), 0755);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "File error: '操作失败，文件被锁定：'" + (d / "ro/f").string() + "''");
}

}  // namespace
}  // namespace vellora::core::api::file_ops
