// The file-system seam: the machine's implementation on real files, and the
// test double's failures and power cut.
#include "platform/file_system.h"
#include "platform/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/durable_file.h"
#include "tests/support/temp_dir.h"

namespace vellora::platform {
namespace {

using test_support::TempDir;

// The steps build on each other: x and y must both exist for the refused rename, and x then
// becomes z, so the listing holds y and z.
TEST(LinuxFileSystem, RenameWithoutReplacingAndSortedListing) {
    TempDir dir;
    auto fs = linux_file_system();
    ASSERT_TRUE(create_directories(*fs, dir / "a/b").ok());
    auto fd = fs->open(dir / "a/b/x", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(write_all(*fs, fd.value().get(), "hello").ok());
    ASSERT_TRUE(fs->fsync(fd.value().get()).ok());
    ASSERT_TRUE(fs->close(std::move(fd).value()).ok());
    dir.write("a/b/y", "other");
    // A plain rename would silently replace y. This one must report file_exists and leave y's
    // bytes as they were, which the read after it checks.
    auto clash = fs->rename_noreplace(dir / "a/b/x", dir / "a/b/y");
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error(), std::errc::file_exists);
    EXPECT_EQ(*read_file(*fs, dir / "a/b/y"), "other");
    ASSERT_TRUE(fs->rename_noreplace(dir / "a/b/x", dir / "a/b/z").ok());
    // The names are checked by index, so the listing has to come back sorted: y, then z. The five
    // bytes of z are the "hello" written to x before it moved.
    auto items = fs->list_dir(dir / "a/b");
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].name, "y");
    EXPECT_EQ((*items)[1].name, "z");
    EXPECT_EQ((*items)[1].meta->size, 5u);
    EXPECT_TRUE(fs->lstat(dir / "a").value().is_dir());
    EXPECT_GT(*fs->free_space(dir.root()), 0u);

    // The file is opened twice because the two opens must count as separate lock holders, though
    // both belong to this process.
    auto a = fs->open(dir / "lock", O_RDWR | O_CREAT);
    auto b = fs->open(dir / "lock", O_RDWR);
    ASSERT_TRUE(fs->lock(a.value().get(), FsLock::Shared, false).ok());
    EXPECT_TRUE(fs->lock(b.value().get(), FsLock::Shared, false).ok());
    // The second descriptor already holds a shared lock and asks for more; the first one's shared
    // lock stands in the way. The request must fail rather than wait, since this same thread
    // releases the other lock two lines on.
    EXPECT_FALSE(fs->lock(b.value().get(), FsLock::Exclusive, false).ok());
    ASSERT_TRUE(fs->unlock(a.value().get()).ok());
    EXPECT_TRUE(fs->lock(b.value().get(), FsLock::Exclusive, false).ok());
}

// Files removed while a folder is listed are the user's ordinary doing: the
// listing still succeeds, an item gone before its stat listed without one.
TEST(LinuxFileSystem, AListingSucceedsWhileItsFilesAreRemoved) {
    TempDir dir;
    auto fs = linux_file_system();
    constexpr int kFiles = 3000;
    ASSERT_TRUE(create_directories(*fs, dir / "f").ok());
    for (int i = 0; i < kFiles; ++i) dir.write("f/" + std::to_string(i), "x");
    // Holds the remover back until the listing loop is about to start, so that removals and
    // listings overlap.
    std::atomic<bool> go{false};
    std::thread remover([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kFiles; ++i) ::unlink((dir / "f" / std::to_string(i)).c_str());
    });
    go = true;
    // Starts above zero so that the loop is entered even though nothing has been listed yet.
    std::size_t listed = kFiles;
    std::string failed;
    // Ends at the first empty listing or the first error; the bound on rounds keeps a listing that
    // never empties from hanging the test.
    for (int round = 0; listed > 0 && failed.empty() && round < 100000; ++round) {
        auto items = fs->list_dir(dir / "f");
        // The error is stored, not asserted here: a fatal assertion would return with the thread
        // still joinable, and destroying such a std::thread ends the whole program.
        if (!items.ok()) failed = items.error().message() + " in round " + std::to_string(round);
        if (items.ok()) listed = items->size();
    }
    // Joined before the checks, because the thread uses `go` and `dir` by reference and both must
    // outlive it.
    remover.join();
    EXPECT_EQ(failed, "");
    // Zero shows that the loop saw the folder empty and did not merely run out of rounds.
    EXPECT_EQ(listed, 0u);
}

TEST(LinuxFileSystem, PositionedReadsAndWritesLeaveThePositionAlone) {
    TempDir dir;
    auto fs = linux_file_system();
    auto fd = fs->open(dir / "p", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd.ok());
    // The number is kept apart because the calls below take a plain descriptor; it is valid only
    // until the close at the end, which takes the owner by move.
    const int raw = fd.value().get();
    ASSERT_TRUE(write_all_at(*fs, raw, "hello world", 0).ok());
    // Offset 6 is the "w" of "hello world", so one byte is overwritten and the length stays 11.
    ASSERT_TRUE(write_all_at(*fs, raw, "W", 6).ok());
    char buf[16] = {};
    // Five bytes from offset 6 are bytes 6 to 10, the last five of the file.
    EXPECT_EQ(*read_full_at(*fs, raw, buf, 5, 6), 5u);
    EXPECT_EQ(std::string(buf, 5), "World");
    EXPECT_EQ(*read_full_at(*fs, raw, buf, sizeof buf, 0), 11u);  // fewer only at the end
    // Offset 11 is exactly the end: a read there succeeds with zero bytes and is not an error.
    EXPECT_EQ(*fs->read_at(raw, buf, sizeof buf, 11), 0u);
    EXPECT_EQ(*fs->read(raw, buf, 5), 5u);  // the position is still at the start
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Cuts "hello world", by now "hello World", down to its first three bytes.
    ASSERT_TRUE(fs->truncate(raw, 3).ok());
    EXPECT_EQ(*read_file(*fs, dir / "p"), "hel");
    ASSERT_TRUE(fs->close(std::move(fd).value()).ok());
}

TEST(FaultyFileSystem, PositionedCallsAreCountedAndFailed) {
    TempDir dir;
    dir.write("p", "abc");
    FaultyFileSystem fs;
    auto fd = fs.open(dir / "p", O_RDWR);
    ASSERT_TRUE(fd.ok());
    const int raw = fd.value().get();
    // The number says which call of that operation fails, counted from one, and each operation has
    // its own count. The three failures set here therefore do not disturb each other.
    fs.fail_op("read_at", 1, EIO);
    fs.fail_op("write_at", 1, ENOSPC);
    fs.fail_op("truncate", 1, EIO);
    char c = 0;
    EXPECT_EQ(fs.read_at(raw, &c, 1, 0).error(), std::errc::io_error);
    EXPECT_EQ(fs.write_at(raw, "x", 1, 0).error(), std::errc::no_space_on_device);
    // The refused truncate must not touch the file: had it emptied it, the write at offset 1
    // further down would leave a zero byte in front instead of "a".
    EXPECT_EQ(fs.truncate(raw, 0).error(), std::errc::io_error);
    EXPECT_EQ(fs.failures(), 3u);
    // Entry 0 is the open. A call on a descriptor is logged under the path it was opened with, and
    // a failed call is logged too.
    EXPECT_EQ(fs.calls()[1], "read_at " + (dir / "p").string());
    // Written and cut, never synced: a power cut empties the file.
    ASSERT_TRUE(write_all_at(fs, raw, "xyz", 1).ok());
    // "xyz" written at offset 1 of "abc" keeps the "a" and grows the file to four bytes. Reading
    // through the real file system shows that the bytes reached the file itself.
    EXPECT_EQ(*read_file(*linux_file_system(), dir / "p"), "axyz");
    fs.crash();
    // The cut empties the whole file, including the "a" that was there before the descriptor was
    // opened.
    EXPECT_EQ(std::filesystem::file_size(dir / "p"), 0u);
    ASSERT_TRUE(fs.close(std::move(fd).value()).ok());
}

TEST(FaultyFileSystem, FailsTheChosenCallAndCountsTheRest) {
    TempDir dir;
    FaultyFileSystem fs;
    // Only the second write fails; the open and the first write go through.
    fs.fail_op("write", 2, ENOSPC);
    auto fd = fs.open(dir / "f", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd.ok());
    EXPECT_TRUE(fs.write(fd.value().get(), "a", 1).ok());
    auto second = fs.write(fd.value().get(), "b", 1);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), std::errc::no_space_on_device);
    EXPECT_EQ(fs.failures(), 1u);
    auto calls = fs.calls();
    // The open, the write that worked and the write that failed make three entries.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "write " + (dir / "f").string());

    // Starts the counting afresh, so the next failure is placed relative to this point and not to
    // the open above.
    fs.reset();
    // Unlike fail_op, this counts calls of every kind: the fsync is call 1 and the close is call
    // 2, the one that fails.
    fs.fail_call(2, EIO);
    EXPECT_TRUE(fs.fsync(fd.value().get()).ok());
    EXPECT_FALSE(fs.close(std::move(fd).value()).ok());
}

TEST(FaultyFileSystem, APowerCutEmptiesWhatWasRenamedUnsynced) {
    TempDir dir;
    FaultyFileSystem fs;
    // Written past the test double, which therefore has no unsynced bytes on record for this file.
    dir.write("target", "old and good");
    // The careless way: bytes renamed into place without a sync.
    auto fd = fs.open(dir / "tmp", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(write_all(fs, fd.value().get(), "new").ok());
    ASSERT_TRUE(fs.close(std::move(fd).value()).ok());
    ASSERT_TRUE(fs.rename(dir / "tmp", dir / "target").ok());
    // Syncing the folder makes the rename itself last. Without it the cut would undo the rename
    // and bring the old file back, hiding the loss shown here.
    ASSERT_TRUE(fs.sync_dir(dir.root()).ok());
    fs.crash();
    // Neither the old text nor the new is left: the name points at the new file, whose bytes were
    // never synced.
    EXPECT_EQ(std::filesystem::file_size(dir / "target"), 0u);

    // The durable way survives the same cut.
    ASSERT_TRUE(replace_file_durably(fs, dir / "target", "new and synced").ok());
    // The second cut must find nothing left to undo, neither the bytes nor the name.
    fs.crash();
    EXPECT_EQ(*read_file(*linux_file_system(), dir / "target"), "new and synced");
}

// Names made, moved or removed in a folder never synced since are forgotten
// by the cut, newest first; a folder's sync keeps what was done in it before.
TEST(FaultyFileSystem, APowerCutForgetsTheNameChangesOfUnsyncedFolders) {
    TempDir dir;
    namespace sfs = std::filesystem;
    sfs::create_directories(dir / "old");
    sfs::create_directories(dir / "kept");
    sfs::create_directories(dir / "old2");
    dir.write("target", "old and good");
    dir.write("gone", "removed");
    dir.write("away", "moved out");
    dir.write("back", "moved back");
    sfs::create_symlink("target", dir / "link");
    FaultyFileSystem fs;
    // Syncs the bytes but not the folder, so the new name can still be lost. It returns nothing
    // because the ASSERT macros need a void function; a failure inside leaves only the lambda, not
    // the test.
    auto write_synced = [&](const std::filesystem::path& p, std::string_view bytes) {
        auto fd = fs.open(p, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_TRUE(fd.ok());
        ASSERT_TRUE(write_all(fs, fd.value().get(), bytes).ok());
        ASSERT_TRUE(fs.fsync(fd.value().get()).ok());
        ASSERT_TRUE(fs.close(std::move(fd).value()).ok());
    };
    // Bytes synced, names not: each change is undone.
    ASSERT_TRUE(fs.rename(dir / "away", dir / "old2/away").ok());  // neither folder synced
    // A round trip leaves two changes to undo. Taken newest first, the file goes to old2/back and
    // then home again, so it ends where it started.
    ASSERT_TRUE(fs.rename(dir / "back", dir / "old2/back").ok());   // and taken back
    ASSERT_TRUE(fs.rename_noreplace(dir / "old2/back", dir / "back").ok());
    write_synced(dir / "tmp", "new");
    // This rename replaces a file, so undoing it has to bring back the old target as well as take
    // away the new name.
    ASSERT_TRUE(fs.rename(dir / "tmp", dir / "target").ok());
    ASSERT_TRUE(fs.unlink(dir / "gone").ok());
    ASSERT_TRUE(fs.rmdir(dir / "old").ok());
    ASSERT_TRUE(fs.mkdir(dir / "made").ok());
    write_synced(dir / "made/inner", "inner");
    // Keeps "inner" within "made", but the name "made" belongs to the root folder, which is not
    // synced. The cut therefore removes the folder with all it holds.
    ASSERT_TRUE(fs.sync_dir(dir / "made").ok());  // the folder's own name is still unsynced
    ASSERT_TRUE(fs.symlink("target", dir / "newlink").ok());
    ASSERT_TRUE(fs.unlink(dir / "link").ok());
    write_synced(dir / "twice", "first");  // made, removed and made again
    // Undoing in order matters here: the second file goes, the first returns, then the first goes
    // too. Any other order could leave one of them behind.
    ASSERT_TRUE(fs.unlink(dir / "twice").ok());
    write_synced(dir / "twice", "second");
    // Synced: this one stays.
    write_synced(dir / "kept/durable", "durable");
    // Only "kept" is synced, so this must not save the changes made in the other folders.
    ASSERT_TRUE(fs.sync_dir(dir / "kept").ok());
    fs.crash();
    auto linux_fs = linux_file_system();
    EXPECT_EQ(*read_file(*linux_fs, dir / "target"), "old and good");
    // The creation of tmp was as unsynced as its rename, so after both are undone the name is gone
    // too.
    EXPECT_FALSE(sfs::exists(dir / "tmp"));
    EXPECT_EQ(*read_file(*linux_fs, dir / "gone"), "removed");
    EXPECT_TRUE(sfs::is_directory(dir / "old"));
    EXPECT_FALSE(sfs::exists(dir / "made"));
    // symlink_status looks at the link itself. Following it would report a leftover link as absent
    // whenever its target is missing.
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(dir / "newlink")));
    EXPECT_EQ(sfs::read_symlink(dir / "link"), "target");
    EXPECT_EQ(*read_file(*linux_fs, dir / "away"), "moved out");
    EXPECT_FALSE(sfs::exists(dir / "old2/away"));
    EXPECT_EQ(*read_file(*linux_fs, dir / "back"), "moved back");
    EXPECT_FALSE(sfs::exists(dir / "old2/back"));
    EXPECT_FALSE(sfs::exists(dir / "twice"));
    EXPECT_EQ(*read_file(*linux_fs, dir / "kept/durable"), "durable");

    // After a sync of the folder the same changes survive the cut; the
    // descriptor of a folder synced counts as its sync, and a rename is
    // kept by a sync of the folder it left as well.
    write_synced(dir / "tmp", "new");
    ASSERT_TRUE(fs.rename(dir / "tmp", dir / "target").ok());
    ASSERT_TRUE(fs.unlink(dir / "gone").ok());
    // The file leaves the root, which is synced below, and enters old2, which is not; the sync of
    // one of the two folders has to be enough.
    ASSERT_TRUE(fs.rename(dir / "away", dir / "old2/away").ok());
    auto folder = fs.open(dir.root(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder.ok());
    // An fsync on a folder's descriptor must keep the names changed in it, just as sync_dir does.
    ASSERT_TRUE(fs.fsync(folder.value().get()).ok());
    ASSERT_TRUE(fs.close(std::move(folder).value()).ok());
    fs.crash();
    EXPECT_EQ(*read_file(*linux_fs, dir / "target"), "new");
    EXPECT_FALSE(sfs::exists(dir / "gone"));
    EXPECT_FALSE(sfs::exists(dir / "tmp"));
    EXPECT_EQ(*read_file(*linux_fs, dir / "old2/away"), "moved out");
}

// Swaps and moves of folders are undone whole, their unsynced contents with them.
TEST(FaultyFileSystem, APowerCutUndoesSwapsAndFolderMoves) {
    TempDir dir;
    namespace sfs = std::filesystem;
    sfs::create_directories(dir / "live");
    dir.write("live/page", "old");
    FaultyFileSystem fs;
    ASSERT_TRUE(fs.mkdir(dir / "staged").ok());
    // Makes the name "staged" last. With the durable replace that follows, the staged folder is
    // complete on its own, and only the swap and the rename remain to be undone.
    ASSERT_TRUE(fs.sync_dir(dir.root()).ok());
    ASSERT_TRUE(replace_file_durably(fs, dir / "staged/page", "new").ok());
    ASSERT_TRUE(fs.rename_exchange(dir / "staged", dir / "live").ok());
    // After the swap "staged" holds the old page, so this sets the old folder aside. The cut must
    // undo this rename first, or there would be no "staged" to swap back.
    ASSERT_TRUE(fs.rename(dir / "staged", dir / "previous").ok());
    fs.crash();
    auto linux_fs = linux_file_system();
    EXPECT_EQ(*read_file(*linux_fs, dir / "live/page"), "old");
    // Both folders are home again, and the new page keeps its bytes because they were synced
    // before the swap.
    EXPECT_EQ(*read_file(*linux_fs, dir / "staged/page"), "new");
    EXPECT_FALSE(sfs::exists(dir / "previous"));
}

TEST(FileSystemMapping, AReadOnlyMappingOutlivesItsDescriptorAndFailsWhereAsked) {
    TempDir dir;
    dir.write("data", "mapped bytes");
    auto faulty = std::make_shared<FaultyFileSystem>();
    auto fd = faulty->open(dir / "data", O_RDONLY);
    ASSERT_TRUE(fd.ok());
    auto mapped = faulty->map_read_only(fd.value().get(), 12);
    ASSERT_TRUE(mapped.ok());
    ASSERT_TRUE(faulty->start_writeback(fd.value().get(), 0, 12).ok());
    // A mapping of zero length is refused. It still counts as the second map_read_only call.
    EXPECT_FALSE(faulty->map_read_only(fd.value().get(), 0).ok());
    // The count includes calls made before the failure was set: lengths 12 and 0 were calls 1 and
    // 2, so the next one fails. With no error given, it reports io_error.
    faulty->fail_op("map_read_only", 3);
    auto refused = faulty->map_read_only(fd.value().get(), 12);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), std::errc::io_error);
    ASSERT_TRUE(faulty->close(std::move(fd).value()).ok());
    // Read after the close on purpose: the mapping must stay valid without the descriptor, and the
    // later refused mapping must not have disturbed it.
    EXPECT_EQ(std::string(static_cast<const char*>(mapped.value().get()), 12), "mapped bytes");
    const auto calls = faulty->calls();
    EXPECT_EQ(calls[1], "map_read_only " + (dir / "data").string());
    EXPECT_EQ(calls[2], "start_writeback " + (dir / "data").string());
}

TEST(DurableFile, AFailedReplaceKeepsTheOldFile) {
    TempDir dir;
    FaultyFileSystem fs;
    dir.write("settings", "old");
    // Calls 1 and 2 (the old file's stat, the removal of a stale ".tmp") may fail;
    // then open, write, fsync, close, rename.
    for (std::size_t n = 3; n <= 7; ++n) {
        // Each round starts counting from zero, so n is a position within this one replace.
        fs.reset();
        fs.fail_call(n, EIO);
        EXPECT_FALSE(replace_file_durably(fs, dir / "settings", "new").ok()) << n;
        // Up to and including the rename, the fifth step of the writing, a failure must leave the
        // old name on the old bytes.
        EXPECT_EQ(*read_file(*linux_file_system(), dir / "settings"), "old") << n;
        // The half-made temporary file must be cleaned up too, whichever step failed.
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.tmp")) << n;
    }
    for (std::size_t n = 1; n <= 2; ++n) {
        // Put back each round, since the round before succeeded and left "new" in place.
        dir.write("settings", "old");
        fs.reset();
        fs.fail_call(n, EIO);
        // These two steps are optional, so the replace goes on and succeeds despite the failure.
        EXPECT_TRUE(replace_file_durably(fs, dir / "settings", "new").ok()) << n;
        EXPECT_EQ(*read_file(*linux_file_system(), dir / "settings"), "new") << n;
    }
}

// A folder renamed or swapped into place takes its unsynced files along: the
// cut empties them under their new names, and a swap is one counted call.
TEST(FaultyFileSystem, FoldersMovedOrSwappedCarryTheirUnsyncedFiles) {
    TempDir dir;
    FaultyFileSystem fs;
    std::filesystem::create_directories(dir / "live");
    dir.write("live/page", "old and synced");
    ASSERT_TRUE(create_directories(fs, dir / "staged/sub").ok());
    for (const char* name : {"staged/page", "staged/sub/deep"}) {
        auto fd = fs.open(dir / name, O_WRONLY | O_CREAT | O_TRUNC);
        // No fsync follows, so these bytes are the ones the cut must find again after the moves.
        ASSERT_TRUE(write_all(fs, fd.value().get(), "unsynced").ok());
        ASSERT_TRUE(fs.close(std::move(fd).value()).ok());
    }
    // The names are synced while the bytes are not, so the cut should empty the files rather than
    // remove them.
    for (const char* folder : {"", "staged", "staged/sub"}) ASSERT_TRUE(fs.sync_dir(dir / folder).ok());
    // The first swap is refused and must change nothing; the second, the same call again, then
    // goes through.
    fs.fail_op("rename_exchange", 1, EXDEV);
    auto refused = fs.rename_exchange(dir / "staged", dir / "live");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().value(), EXDEV);
    ASSERT_TRUE(fs.rename_exchange(dir / "staged", dir / "live").ok());
    EXPECT_EQ(*read_file(*linux_file_system(), dir / "staged/page"), "old and synced");
    // The new files have now moved twice: staged/page became live/page and then moved/page. The
    // record of unsynced files has to follow both steps, for the nested sub/deep as well.
    ASSERT_TRUE(fs.rename(dir / "live", dir / "moved").ok());
    // Keeps the swap and the rename, so the cut acts on the files under their final names.
    ASSERT_TRUE(fs.sync_dir(dir.root()).ok());
    fs.crash();
    EXPECT_EQ(std::filesystem::file_size(dir / "moved/page"), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir / "moved/sub/deep"), 0u);
    // The old page was swapped the other way and had no unsynced bytes, so it must come through
    // whole.
    EXPECT_EQ(*read_file(*linux_file_system(), dir / "staged/page"), "old and synced");
}

TEST(FileSystemHelpers, TreesGoWholeLinksAloneAndTemporaryNamesAreFresh) {
    TempDir dir;
    auto fs = linux_file_system();
    std::filesystem::create_directories(dir / "kept");
    std::filesystem::create_directories(dir / "tree/a");
    dir.write("kept/file", "kept");
    dir.write("tree/a/b", "x");
    // This link leads out of the tree. Removal must delete the link itself and not walk through
    // it, or kept/file would be lost.
    std::filesystem::create_directory_symlink(dir / "kept", dir / "tree/link");
    ASSERT_TRUE(remove_tree(*fs, dir / "tree").ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
    EXPECT_EQ(*read_file(*fs, dir / "kept/file"), "kept");
    EXPECT_TRUE(remove_tree(*fs, dir / "tree").ok());  // nothing there

    auto a = create_temp_file(*fs, dir.root(), ".t");
    auto b = create_temp_file(*fs, dir.root(), ".t");
    auto d = create_temp_dir(*fs, dir.root(), ".t");
    ASSERT_TRUE(a.ok() && b.ok() && d.ok());
    // Same folder and same prefix, so only the generated part can make the two names differ.
    EXPECT_NE(a.value().path, b.value().path);
    EXPECT_EQ(a.value().path.parent_path(), dir.root());
    // rfind with position 0 can match only at the start, so this tests that the name begins with
    // the prefix.
    EXPECT_EQ(a.value().path.filename().string().rfind(".t", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(d.value()));
    // The match is exact: owner read and write, and any bit for group or others fails the test.
    EXPECT_EQ(std::filesystem::status(a.value().path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Resolved as realpath(3) resolves it, links of every kind and ".." after a
// link included; what realpath refuses is refused with the same error.
TEST(FileSystemHelpers, FoldersMadeTogetherSyncEachParentOnceAndSurviveACrash) {
    TempDir dir;
    // "lib" is not in the list but has to be made as a parent, which gives six folders under four
    // parents: the root, lib, lib/.m and lib/.m/b.
    const std::vector<stdfs::path> wanted{dir / "lib/.m", dir / "lib/.m/a", dir / "lib/.c", dir / "lib/.m/b",
                                          dir / "lib/.m/b/c"};
    auto count = [](const std::vector<std::string>& calls, const std::string& call) {
        return std::count(calls.begin(), calls.end(), call);
    };
    {
        FaultyFileSystem fs;
        ASSERT_TRUE(create_directories(fs, wanted).ok());
        const auto calls = fs.calls();
        for (const stdfs::path& parent : {dir.path(), dir / "lib", dir / "lib/.m", dir / "lib/.m/b"})
            EXPECT_EQ(count(calls, "sync_dir " + parent.string()), 1) << parent;
        // Four in total, together with one for each parent above, means no other folder is synced,
        // such as the empty lib/.c.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("sync_dir", 0) == 0; }),
                  4);
        // A power cut after the call keeps every folder.
        fs.crash();
        for (const auto& p : wanted) EXPECT_TRUE(stdfs::is_directory(p)) << p;
        // All there: nothing made, nothing synced.
        fs.reset();
        ASSERT_TRUE(create_directories(fs, wanted).ok());
        EXPECT_EQ(count(fs.calls(), "sync_dir " + (dir / "lib").string()), 0);
    }
    stdfs::remove_all(dir / "lib");
    // A failed mkdir or sync is reported; what was made before a failed mkdir is synced all the same.
    for (const char* op : {"mkdir", "sync_dir"}) {
        // Four covers each of the parent syncs, but only the first four of the six mkdir calls.
        for (std::size_t n = 1; n <= 4; ++n) {
            FaultyFileSystem fs;
            fs.fail_op(op, n);
            EXPECT_FALSE(create_directories(fs, wanted).ok()) << op << " " << n;
            // Exactly one failure shows that the error came from the chosen call and not from
            // something else.
            EXPECT_EQ(fs.failures(), 1u) << op << " " << n;
            if (std::string(op) == "mkdir") {
                fs.reset();
                fs.crash();
                // The folders made before the failed one are still there.
                const stdfs::path made_in_order[] = {dir / "lib", dir / "lib/.m", dir / "lib/.m/a", dir / "lib/.c"};
                // With n = 3, lib and lib/.m were made and must still be there, while lib/.m/a,
                // whose mkdir failed, must not. With n = 1 the loop checks nothing.
                for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_TRUE(stdfs::is_directory(made_in_order[i])) << n;
                EXPECT_FALSE(stdfs::exists(made_in_order[n - 1])) << n;
            }
            // Clears the folders so that the next round has to make them all again.
            stdfs::remove_all(dir / "lib");
        }
    }
    // A file in the way is an error, as for one folder.
    dir.write("lib", "x");
    FaultyFileSystem fs;
    EXPECT_FALSE(create_directories(fs, wanted).ok());
}

TEST(LinuxFileSystem, RealPathAgreesWithRealpath) {
    TempDir dir;
    auto fs = linux_file_system();
    ASSERT_TRUE(create_directories(*fs, dir / "a/b/c").ok());
    dir.write("a/b/file", "x");
    const std::filesystem::path r = dir.root();
    // A relative target is resolved from the folder holding the link, so this one leads to a/b/c.
    ASSERT_TRUE(fs->symlink("b/c", r / "a/rel").ok());
    ASSERT_TRUE(fs->symlink(r / "a/b", r / "abs").ok());
    // A relative link that goes through an absolute one: from "a" up to the root, through "abs" to
    // a/b, then to "c".
    ASSERT_TRUE(fs->symlink("../abs/c", r / "a/chain").ok());
    // The two links point at each other, so resolving either must end in an error instead of
    // running on.
    ASSERT_TRUE(fs->symlink("loop2", r / "loop1").ok());
    ASSERT_TRUE(fs->symlink("loop1", r / "loop2").ok());
    // ".." after a link goes up from where the link leads: a/rel/.. is a/b and not a, and
    // a/chain/../../.. climbs from a/b/c to the root. The failing cases cover a missing name, a
    // file used as a folder and the loop.
    for (const std::string rest : {"a/b/c", "a/./b//c/", "a/b/c/../../b/file", "a/rel", "a/rel/..", "abs/c/../file",
                                   "a/chain", "a/chain/../../..", "missing", "a/rel/missing", "a/b/file/x", "loop1",
                                   "a/b/file"}) {
        const std::filesystem::path p = r / rest;
        char buf[PATH_MAX];
        const char* want = ::realpath(p.c_str(), buf);
        // errno is saved at once, as the real_path call that follows may overwrite it.
        const int want_errno = want ? 0 : errno;
        auto got = fs->real_path(p);
        if (want) {
            ASSERT_TRUE(got.ok()) << rest << ": " << got.error().message();
            EXPECT_EQ(got.value(), std::filesystem::path(want)) << rest;
        } else {
            ASSERT_FALSE(got.ok()) << rest;
            EXPECT_EQ(got.error().value(), want_errno) << rest;
        }
    }
}

// Access and change times are the ones stat(2) reports.
TEST(LinuxFileSystem, StatKeepsTheAccessAndChangeTimes) {
    TempDir dir;
    auto fs = linux_file_system();
    const auto p = dir.write("t", "x");
    // utimensat takes the access time first and the modification time second. They differ here so
    // that mixing up the two fields would show.
    timespec times[2] = {{1000, 5}, {2000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    // The change time cannot be set by a program, so the system's own stat supplies the value to
    // expect.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    auto ours = fs->stat(p);
    ASSERT_TRUE(ours.ok());
    auto ns = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(ns(ours->accessed), 1000'000'000'005);
    EXPECT_EQ(ns(ours->modified), 2000'000'000'007);
    // Widened to 64 bits before multiplying, so that the count of nanoseconds fits.
    EXPECT_EQ(ns(ours->changed), std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
}

// Times past the clock's span stop at its ends: a file dated 2400 is not
// read as a date before 1970, by either reader of file times.
TEST(LinuxFileSystem, TimesPastTheClocksSpanStopAtItsEnds) {
    TempDir dir;
    auto fs = linux_file_system();
    const auto p = dir.write("future", "x");
    // In nanoseconds this is about 1.36e19, beyond the 9.22e18 that a signed 64-bit count can
    // hold. Unchecked, it would wrap round to a negative number, a date before 1970.
    const std::int64_t year_2400 = 13'569'465'600;
    timespec times[2] = {{year_2400, 0}, {year_2400, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Some file systems store a nearer date instead. Stopping here with a message keeps that from
    // looking like a fault in the conversion.
    ASSERT_GT(st.st_mtim.tv_sec, 9'300'000'000) << "this file system keeps no such date";
    const auto latest = std::chrono::system_clock::time_point::max();
    auto ours = fs->stat(p);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours->modified, latest);
    EXPECT_EQ(ours->accessed, latest);
    // The second reader of file times has to stop at the same end as the first.
    auto info = file_info().stat(p);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->modified, latest);

    // The clock's last moment is 9,223,372,036 s and 854,775,807 ns. That second with 0 ns still
    // fits, while with 999,999,999 ns it is past the end. Nanoseconds count forward even before
    // 1970, so -1 s with 999,999,999 ns is one nanosecond before it.
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::chrono::system_clock::time_point want;
    } cases[] = {
        {year_2400, 0, latest},
        {-year_2400, 0, std::chrono::system_clock::time_point::min()},
        {9'223'372'036, 0, std::chrono::system_clock::time_point(std::chrono::seconds(9'223'372'036))},
        {9'223'372'036, 999'999'999, latest},
        {9'223'372'037, 0, latest},
        {-1, 999'999'999, std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1))},
        {1'700'000'000, 7, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(7))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_time(c.seconds, c.nanoseconds), c.want) << c.seconds;
    }
}

TEST(LinuxFileSystem, RealPathResolvesLinksAndDots) {
    TempDir dir;
    auto fs = linux_file_system();
    ASSERT_TRUE(create_directories(*fs, dir / "a").ok());
    dir.write("a/f", "x");
    ASSERT_TRUE(fs->symlink(dir / "a", dir / "l").ok());
    // Taken from the standard library because the temporary folder's own path may contain links.
    const auto want = std::filesystem::canonical(dir / "a/f");
    EXPECT_EQ(fs->real_path(dir / "l/../a/./f").value(), want);
    EXPECT_EQ(fs->real_path(dir / "l/f").value(), want);
    EXPECT_EQ(fs->real_path(dir / "missing").error(), std::errc::no_such_file_or_directory);
    FaultyFileSystem faulty(fs);
    // Only the first call fails; the second reaches the wrapped file system and succeeds.
    faulty.fail_op("real_path", 1);
    EXPECT_FALSE(faulty.real_path(dir / "a").ok());
    EXPECT_TRUE(faulty.real_path(dir / "a").ok());
}

}  // namespace
}  // namespace vellora::platform
