/*
 * Runs the path helpers, the library copier and the scratch-folder reset against real files in a
 * temporary folder made for each test. Small helpers write files and build the least that
 * check_files accepts as a library. Most tests use the Linux file system directly; the last one
 * puts in a file system that fails a chosen call, to show that the source survives.
 */
#include "vellora_uix/engine/library_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"
#include "vellora_uix/engine/scratch_library.h"

namespace vellora::uix {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The two files hold 1 and 2 bytes, which the byte count of the copy test includes.
void make_library(const fs::path& root) {
    put(root / ".vellora" / "keystore", "k");
    put(root / ".vellora" / "database" / "main.db", "db");
}

TEST(LibraryFolder, CheckFilesWantsKeystoreAndMainDb) {
    TempDir t;
    EXPECT_FALSE(LibraryFolder::check_files(*platform::linux_file_system(), t / "missing"));
    put(t / "a" / ".vellora" / "keystore", "k");
    EXPECT_FALSE(LibraryFolder::check_files(*platform::linux_file_system(), t / "a"));
    fs::create_directories(t / "a" / ".vellora" / "database" / "main.db");  // a folder counts too
    EXPECT_TRUE(LibraryFolder::check_files(*platform::linux_file_system(), t / "a"));
    // The reverse case: a database without a keystore is not a library either.
    put(t / "b" / ".vellora" / "database" / "main.db", "db");
    EXPECT_FALSE(LibraryFolder::check_files(*platform::linux_file_system(), t / "b"));
}

TEST(LibraryFolder, PathComparisons) {
    EXPECT_TRUE(same_path("/a/b/", "/a/b"));
    // Resolved on the text alone, so none of these folders has to exist.
    EXPECT_TRUE(same_path("/a/./b", "/a/c/../b"));
    EXPECT_FALSE(same_path("/a/b", "/a/b2"));
    EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_within("/a/b", "/a/b/"));
    // A plain text prefix test would wrongly accept this pair.
    EXPECT_FALSE(path_within("/a/b2", "/a/b"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
    // The input has 7 characters, C:\x\"y; its two backslashes and one quote each gain a
    // backslash, and with the outer quotes the result has 12.
    EXPECT_EQ(path_debug("C:\\x\\\"y"), "\"C:\\\\x\\\\\\\"y\"");
}

TEST(CopyLibraryFiles, CopiesContentsIntoMissingOrEmptyTarget) {
    TempDir t;
    make_library(t / "old");
    put(t / "old" / "pics" / "a.png", "aaaa");
    put(t / "old" / "b.txt", "bb");
    for (const char* name : {"new-missing", "new-empty"}) {
        if (std::string(name) == "new-empty") fs::create_directories(t / name);
        auto r = copy_library_files(*platform::linux_file_system(), t / "old", t / name);
        ASSERT_TRUE(r.ok()) << r.error().text;
        // In order: a.png, b.txt, keystore and main.db, 9 bytes in all. Folders add nothing.
        EXPECT_EQ(*r, 4u + 2u + 1u + 2u);
        EXPECT_TRUE(LibraryFolder::check_files(*platform::linux_file_system(), t / name));
        EXPECT_EQ(read(t / name / "pics" / "a.png"), "aaaa");
        // The contents land directly in the target, not in a folder named after the source.
        EXPECT_FALSE(fs::exists(t / name / "old"));
        EXPECT_EQ(read(t / "old" / "b.txt"), "bb");  // the old root keeps everything
    }
}

TEST(CopyLibraryFiles, KeepsOtherFilesButNeverReplacesOne) {
    TempDir t;
    make_library(t / "old");
    put(t / "old" / "b.txt", "new");
    put(t / "dst" / "mine.txt", "keep");
    ASSERT_TRUE(copy_library_files(*platform::linux_file_system(), t / "old", t / "dst").ok());
    EXPECT_EQ(read(t / "dst" / "mine.txt"), "keep");

    // Only b.txt collides here, yet the whole copy has to be refused, not just that file.
    put(t / "dst2" / "b.txt", "user's own");
    auto r = copy_library_files(*platform::linux_file_system(), t / "old", t / "dst2");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("target file exists"), std::string::npos);
    EXPECT_EQ(read(t / "dst2" / "b.txt"), "user's own");
    EXPECT_FALSE(fs::exists(t / "dst2" / ".vellora"));  // refused before the first write
}

TEST(CopyLibraryFiles, RefusesOverlappingOrBadRoots) {
    TempDir t;
    make_library(t / "old");
    put(t / "file", "x");
    struct Case {
        fs::path from, to;
        const char* text;
    } cases[] = {
        {t / "old", t / "old", "inside the library"},
        {t / "old", t / "old" / "sub", "inside the library"},
        {t / "old", t.root(), "contains the library"},
        {t / "missing", t / "x", "cannot read source"},
        {t / "file", t / "x", "not a folder"},
        {t / "old", t / "no" / "parent", "parent does not exist"},
    };
    for (const auto& c : cases) {
        auto r = copy_library_files(*platform::linux_file_system(), c.from, c.to);
        ASSERT_FALSE(r.ok()) << c.to;
        EXPECT_NE(r.error().text.find(c.text), std::string::npos) << r.error().text;
    }
    // The refusal must come before the target folder is made.
    EXPECT_FALSE(fs::exists(t / "old" / "sub"));
}

TEST(ScratchLibrary, EmptyIsDeletedOtherwiseMovedAside) {
    TempDir t;
    const fs::path root = t / "roaming";
    // Resetting a folder that isn't there succeeds and moves nothing.
    auto none = reset_scratch_library(*platform::linux_file_system(), root);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->moved_to);

    make_library(root);
    // An empty trash folder and anything in the cache don't count as contents, so this library is
    // deleted, not moved.
    fs::create_directories(root / ".vellora" / "trash");
    fs::create_directories(root / ".vellora.cache" / "x");
    EXPECT_TRUE(scratch_is_empty(*platform::linux_file_system(), root));
    ASSERT_TRUE(reset_scratch_library(*platform::linux_file_system(), root).ok());
    EXPECT_FALSE(fs::exists(root));

    // A user file, then a trashed file, then a library being closed: each moved aside.
    make_library(root);
    put(root / "photo.jpg", "p");
    auto first = reset_scratch_library(*platform::linux_file_system(), root);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->moved_to, t / "roaming-(1)");
    EXPECT_EQ(read(t / "roaming-(1)" / "photo.jpg"), "p");

    make_library(root);
    // A trashed file is still the user's, so it is enough to have the folder kept.
    put(root / ".vellora" / "trash" / "old.jpg", "o");
    EXPECT_FALSE(scratch_is_empty(*platform::linux_file_system(), root));
    auto second = reset_scratch_library(*platform::linux_file_system(), root);
    ASSERT_TRUE(second.ok());
    // The folder moved before still holds "-(1)", so the next free number is taken.
    EXPECT_EQ(second->moved_to, t / "roaming-(2)");

    make_library(root);
    // This library has no user files and would be deleted by default; keep_contents has it moved
    // aside instead.
    auto kept = reset_scratch_library(*platform::linux_file_system(), root, /*keep_contents=*/true);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->moved_to, t / "roaming-(3)");
    EXPECT_FALSE(fs::exists(root));
}

// Every file call goes through the file system handed in: a failing one is
// reported, and the library being carried or set aside is still where it was.
TEST(ScratchLibrary, FailingCallsOfTheGivenFileSystemLeaveTheLibraryInPlace) {
    TempDir t;
    make_library(t / "old");
    put(t / "old" / "pics" / "a.png", "aaaa");
    struct Case { const char* op; bool copy; };
    for (const Case& c : {Case{"rename_noreplace", false}, Case{"open", true},
                          Case{"write", true}, Case{"mkdir", true}, Case{"list_dir", true}}) {
        // Made anew for each case, so failures() counts this case's calls alone.
        platform::FaultyFileSystem faulty;
        faulty.fail_every(c.op, EIO);
        // Each case gets its own target. Files left by the "write" case would otherwise have the
        // "mkdir" case refused for a collision before it ever reached mkdir.
        const fs::path to = t / (std::string("to-") + c.op + (c.copy ? "-copy" : "-aside"));
        if (c.copy) {
            EXPECT_FALSE(copy_library_files(faulty, t / "old", to).ok()) << c.op;
        } else {
            // With a user file present the reset has to move the folder, which is the call made to
            // fail here.
            put(t / "old" / "photo.jpg", "p");
            EXPECT_FALSE(reset_scratch_library(faulty, t / "old").ok()) << c.op;
            EXPECT_FALSE(fs::exists(t / "old-(1)")) << c.op;
        }
        // Shows that the chosen call was really reached, and that the operation didn't fail for
        // some other reason.
        EXPECT_GT(faulty.failures(), 0u) << c.op;
        EXPECT_EQ(read(t / "old" / "pics" / "a.png"), "aaaa") << c.op;
        EXPECT_TRUE(LibraryFolder::check_files(*platform::linux_file_system(), t / "old")) << c.op;
    }
}

}  // namespace
}  // namespace vellora::uix
