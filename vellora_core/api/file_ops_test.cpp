#include "vellora_core/api/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "libs/fs_watch/ignore.h"
#include "tests/support/python_digests.h"
#include "tests/support/sparse_files.h"
#include "vellora_core/api/test_support.h"
#include "vellora_core/config/config.h"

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

// Two volumes in one temporary folder, as the system sees two mounts: a
// rename between `other` and the rest fails with EXDEV. Nothing directly in a
// read-only folder can be removed (EROFS), whoever asks: root included.
// Without `swaps` the volumes cannot swap two names (EINVAL, as some FUSE,
// network and older file systems answer).
class TwoVolumes : public platform::FaultyFileSystem {
public:
    TwoVolumes(stdfs::path other, std::vector<stdfs::path> read_only, bool swaps = true)
        : other_(std::move(other)), read_only_(std::move(read_only)), swaps_(swaps) {}

    platform::FsResult<void> rename(const stdfs::path& from, const stdfs::path& to) override {
        if (crosses(from, to)) return err(code(EXDEV));
        return FaultyFileSystem::rename(from, to);
    }
    platform::FsResult<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) override {
        if (crosses(from, to)) return err(code(EXDEV));
        return FaultyFileSystem::rename_noreplace(from, to);
    }
    platform::FsResult<void> rename_exchange(const stdfs::path& a, const stdfs::path& b) override {
        if (!swaps_) return err(code(EINVAL));
        if (crosses(a, b)) return err(code(EXDEV));
        return FaultyFileSystem::rename_exchange(a, b);
    }
    platform::FsResult<void> unlink(const stdfs::path& path) override {
        if (fixed(path)) return err(code(EROFS));
        return FaultyFileSystem::unlink(path);
    }
    platform::FsResult<void> rmdir(const stdfs::path& path) override {
        if (fixed(path)) return err(code(EROFS));
        return FaultyFileSystem::rmdir(path);
    }

private:
    static std::error_code code(int e) { return {e, std::generic_category()}; }
    static bool below(const stdfs::path& root, const stdfs::path& p) {
        const auto rel = p.lexically_normal().lexically_relative(root);
        return !rel.empty() && *rel.begin() != "..";
    }
    bool crosses(const stdfs::path& a, const stdfs::path& b) const { return below(other_, a) != below(other_, b); }
    bool fixed(const stdfs::path& p) const {
        const auto parent = p.lexically_normal().parent_path();
        return std::find(read_only_.begin(), read_only_.end(), parent) != read_only_.end();
    }
    stdfs::path other_;
    std::vector<stdfs::path> read_only_;
    bool swaps_;
};

// Every name below `root` with what it holds: a file's bytes, a link's target.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
        const std::string rel = stdfs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            out[rel] = "link to " + stdfs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[rel] = "folder";
        } else {
            out[rel] = file_ops_slurp(e.path());
        }
    }
    return out;
}

// A move to another volume whose source cannot be removed has failed: the
// copy goes again, a target it replaced comes back, what moved before the
// failure moves back, and both sides hold what they held before.
TEST(FileOps, AMoveAcrossVolumesWhoseSourceStaysChangesNothing) {
    struct Case {
        const char* name;
        const char* source;   // below other/
        const char* target;   // below lib/
        Overwrite ow;
        std::vector<const char*> read_only;  // folders below other/
    };
    const std::vector<Case> cases = {
        {"a file", "fixed/a.txt", "a.txt", Overwrite::Never, {"fixed"}},
        {"a file over one it may replace", "fixed/a.txt", "old.txt", Overwrite::Replace, {"fixed"}},
        {"a link", "fixed/link", "link", Overwrite::Never, {"fixed"}},
        {"a folder whose first file stays", "fixed/tree", "tree", Overwrite::Never, {"fixed/tree"}},
        {"a folder that stays once emptied", "fixed/tree", "tree", Overwrite::Never, {"fixed"}},
        {"a folder merged into one that exists", "fixed/tree", "merged", Overwrite::Never, {"fixed"}},
        {"a folder merged over files it may replace", "fixed/tree", "kept", Overwrite::Replace, {"fixed"}},
    };
    for (const auto& c : cases) {
        for (const bool swaps : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (swaps ? "" : ", on volumes that cannot swap names"));
            TempDir d;
            stdfs::create_directories(d / "other/fixed/tree/sub");
            d.write("other/fixed/a.txt", "moving a");
            stdfs::create_symlink("a.txt", d / "other/fixed/link");
            d.write("other/fixed/tree/x", "moving x");
            d.write("other/fixed/tree/sub/y", "moving y");
            stdfs::create_symlink("x", d / "other/fixed/tree/sub/to-x");
            stdfs::create_directories(d / "lib/kept/sub");
            d.write("lib/old.txt", "the old one");
            d.write("lib/kept/x", "kept x");
            d.write("lib/kept/other", "kept other");
            stdfs::create_directories(d / "lib/merged/sub");
            d.write("lib/merged/other", "merged other");
            std::vector<stdfs::path> read_only;
            for (const char* f : c.read_only) read_only.push_back(d / "other" / f);
            TwoVolumes files(d / "other", read_only, swaps);
            const auto before = tree_of(d.root());

            auto r = move_path(files, d / "other" / c.source, d / "lib" / c.target, c.ow);
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().message().find("Read-only file system"), std::string::npos) << r.error().message();
            EXPECT_EQ(tree_of(d.root()), before);
        }
    }
}

// The same moves go through where the source can be removed: nothing is
// left at the source, the replaced target goes, and no temporary name stays.
TEST(FileOps, AMoveAcrossVolumesRemovesTheSourceAndWhatItReplaced) {
    TempDir d;
    stdfs::create_directories(d / "other/tree/sub");
    d.write("other/a.txt", "moving a");
    d.write("other/tree/x", "moving x");
    d.write("other/tree/sub/y", "moving y");
    stdfs::create_directories(d / "lib/tree");
    d.write("lib/a.txt", "the old one");
    d.write("lib/tree/x", "old x");
    d.write("lib/tree/kept", "kept");
    TwoVolumes files(d / "other", {});
    ASSERT_TRUE(move_path(files, d / "other/a.txt", d / "lib/a.txt", Overwrite::Replace).ok());
    ASSERT_TRUE(move_path(files, d / "other/tree", d / "lib/tree", Overwrite::Replace).ok());
    const std::map<std::string, std::string> want = {{"a.txt", "moving a"}, {"tree", "folder"},
                                                     {"tree/x", "moving x"}, {"tree/kept", "kept"},
                                                     {"tree/sub", "folder"}, {"tree/sub/y", "moving y"}};
    EXPECT_EQ(tree_of(d / "lib"), want);
    EXPECT_TRUE(tree_of(d / "other").empty());
}

// A move over files it may replace, failed at any one of its steps (the
// n-th call of a kind, for every n the move reaches): a failed move leaves
// both sides as they were, the replaced files and links included; one that
// still goes through leaves what an unbroken move leaves, and no temporary
// name beside it unless the failed step was the removal of one. Every tree is
// read by Python's hashlib.
TEST(FileOps, AMoveOverFilesThatFailsAtAnyStepLosesNothing) {
    struct Case {
        const char* name;
        const char* source;  // the two trees below are laid out in lib/in and in other
        const char* target;
        bool swaps;
    };
    const std::vector<Case> cases = {
        {"a file from another volume", "other/a.txt", "lib/a.txt", true},
        {"a file from another volume, no swap of names", "other/a.txt", "lib/a.txt", false},
        {"a folder merged on one volume", "lib/in/tree", "lib/tree", true},
        {"a folder merged from another volume", "other/tree", "lib/tree", true},
        {"a folder merged from another volume, no swap of names", "other/tree", "lib/tree", false},
    };
    const std::vector<std::string> ops = {
        "open",    "read_at",   "write_at",         "truncate",        "fsync",
        "close",   "fstat",     "next_extent",      "list_dir",        "mkdir",
        "rmdir",   "rename",    "rename_noreplace", "rename_exchange", "unlink",
        "symlink", "read_link", "sync_dir"};
    auto lay_out = [](const TempDir& d) {
        for (const std::string top : {"lib/in", "other"}) {
            stdfs::create_directories(d / top / "tree/sub");
            d.write(top + "/a.txt", "moving a");
            d.write(top + "/tree/x", "moving x");
            d.write(top + "/tree/sub/y", "moving y");
            d.write(top + "/tree/new", "moving new");
            stdfs::create_symlink("x", d / top / "tree/sub/link");
        }
        stdfs::create_directories(d / "lib/tree/sub");
        d.write("lib/a.txt", "the old a");
        d.write("lib/tree/x", "the old x");
        d.write("lib/tree/sub/y", "the old y");
        stdfs::create_symlink("y", d / "lib/tree/sub/link");
        d.write("lib/tree/kept", "kept");
    };
    auto without_temp_names = [](std::map<std::string, std::string> tree) {
        std::erase_if(tree, [](const auto& item) {
            return is_copy_temp_name(stdfs::path(item.first).filename().string());
        });
        return tree;
    };
    std::vector<std::string> lost;
    std::size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The layout untouched, then moved with nothing failing, then one run
        // per failed step; all read at the end.
        std::deque<TempDir> dirs;
        struct Run {
            std::string at;
            bool ok;
        };
        std::vector<Run> failed;
        lay_out(dirs.emplace_back());
        {
            const TempDir& d = dirs.emplace_back();
            lay_out(d);
            TwoVolumes files(d / "other", {}, c.swaps);
            ASSERT_TRUE(move_path(files, d / c.source, d / c.target, Overwrite::Replace).ok());
        }
        for (const auto& op : ops) {
            for (std::size_t n = 1;; ++n) {
                const TempDir& d = dirs.emplace_back();
                lay_out(d);
                TwoVolumes files(d / "other", {}, c.swaps);
                files.fail_op(op, n, EIO);
                auto r = move_path(files, d / c.source, d / c.target, Overwrite::Replace);
                if (files.failures() == 0) {
                    EXPECT_TRUE(r.ok()) << op;
                    dirs.pop_back();
                    break;
                }
                failed.push_back({op + " #" + std::to_string(n), r.ok()});
            }
        }
        std::vector<stdfs::path> roots;
        for (const auto& d : dirs) roots.push_back(d.root());
        const auto trees = test_support::python_trees(roots);
        const auto& before = trees[0];
        const auto& after = trees[1];
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(after, without_temp_names(after));
        ASSERT_NE(after, before);
        for (std::size_t i = 0; i < failed.size(); ++i) {
            const auto& now = trees[i + 2];
            const std::string at = std::string(c.name) + ": " + failed[i].at;
            if (!failed[i].ok && now != before)
                lost.push_back(at + " failed the move and changed the trees");
            if (failed[i].ok && without_temp_names(now) != after)
                lost.push_back(at + " went through with the trees wrong");
        }
        runs += failed.size();
    }
    EXPECT_GT(runs, 0u);
    std::string all;
    for (const auto& l : lost) all += "\n" + l;
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << runs << " failed steps:" << all;
}

// A copy of a folder puts its links over what they replace in one rename, as
// its files: a link that cannot be made or put in place leaves the file it
// would replace, and no temporary name.
TEST(FileOps, ACopiedLinkThatFailsKeepsWhatItWouldReplace) {
    for (const char* op : {"symlink", "rename"}) {
        SCOPED_TRACE(op);
        TempDir d;
        stdfs::create_directories(d / "from");
        stdfs::create_symlink("elsewhere", d / "from/link");
        stdfs::create_directories(d / "to");
        d.write("to/link", "the user's file");
        platform::FaultyFileSystem files;
        files.fail_op(op, 1, EIO);
        EXPECT_FALSE(copy_path(files, d / "from", d / "to").ok());
        EXPECT_EQ(files.failures(), 1u);
        // sha256 of "the user's file"
        const std::map<std::string, std::string> want = {
            {"link", "a11afd27df048f7dda970b10859089d0bca2a25b178d7b05251749d006b1198a"}};
        EXPECT_EQ(test_support::python_trees({d / "to"})[0], want);
    }
}

// The temporary names a move puts beside its target (a copy on its way, a
// replaced file waiting) never become entries, even where the user's own
// rules let other dot-files in.
TEST(FileOps, TheLibraryIgnoresTheNamesMovesPutBesideTheirTargets) {
    auto rules = fs_watch::IgnoreRules::parse_globs(config::builtin_ignores());
    ASSERT_TRUE(rules.ok());
    for (const std::string name : {".vl-copy-AbC123", ".vl-copy-000000", ".vl-copy-AbC12", ".vl-copy-AbC1234",
                                   ".vl-copy-AbC-12", "x.vl-copy-AbC123", ".vl-copy-ab/cde",
                                   ".vl-copy-abc123.png"})
        EXPECT_EQ(rules.value().is_ignored("/lib/in/" + name), is_copy_temp_name(name)) << name;

    // The names the moves really make, over files they replace and onto free names.
    TempDir d;
    stdfs::create_directories(d / "other/tree");
    stdfs::create_directories(d / "lib/in/tree");
    d.write("other/a.txt", "moving a");
    d.write("other/tree/x", "moving x");
    stdfs::create_symlink("x", d / "other/tree/link");
    d.write("lib/a.txt", "the old a");
    d.write("lib/in/b.txt", "moving b");
    d.write("lib/b.txt", "the old b");
    d.write("lib/in/tree/x", "moving x");
    stdfs::create_directories(d / "lib/tree");
    d.write("lib/tree/x", "the old x");
    TwoVolumes files(d / "other", {}, false);
    ASSERT_TRUE(move_path(files, d / "other/a.txt", d / "lib/a.txt").ok());
    ASSERT_TRUE(move_path(files, d / "other/tree", d / "lib/new").ok());
    ASSERT_TRUE(move_path(files, d / "lib/in/b.txt", d / "lib/b.txt").ok());
    ASSERT_TRUE(move_path(files, d / "lib/in/tree", d / "lib/tree").ok());
    std::set<std::string> made;
    for (const auto& call : files.calls()) {
        std::istringstream words(call);
        for (std::string w; words >> w;)
            if (w.find(".vl-copy-") != std::string::npos) made.insert(w);
    }
    EXPECT_FALSE(made.empty());
    for (const auto& p : made) {
        EXPECT_TRUE(is_copy_temp_name(stdfs::path(p).filename().string())) << p;
        EXPECT_TRUE(rules.value().is_ignored(p)) << p;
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
