// Trash and restore on a real library folder and main.db: the files on disk,
// the rows, the published changes in order and the remote_events rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "vellora_core/api/ops_fixture.h"
#include "platform/file_system.h"
#include "vellora_core/api/test_support.h"
#include "vellora_core/api/trash.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {
namespace {

namespace stdfs = std::filesystem;
using db::EntryFlags;
using db::EntryKind;
using db::SyncMode;
using testing::OpsTest;
using testing::kinds;
using testing::read_file;
using testing::record_file;
using testing::stamp;
using testing::write_file;

// Stands in for the pipeline that fetches content: it keeps the ids it is handed, in order, and
// does no work, so a test can see whether a restore asked for a new download.
class EntryStateRecorder : public EntryStateProcessor {
public:
    records::BlockSyncState block_sync_state() const override { return {}; }
    void recompute_block_sync_state() override {}
    void enqueue(std::int64_t id, bool = false) override { queued.push_back(id); }
    std::vector<std::int64_t> queued;
};

// The library root and the trash directory lie side by side in the test folder, so a test can look
// at both ends of a move.
class TrashTest : public OpsTest {
protected:
    stdfs::path root() const { return dir_ / "root"; }
    stdfs::path trash() const { return dir_ / "trash"; }
    // Writes a row straight into the trash without running the operation. No file is created, so a
    // test that needs one writes it itself, and the source path can be a text that
    // move_entry_to_trash would not record.
    Entry trashed(std::int64_t id, const std::string& name, std::optional<std::string> source, EntryKind kind = EntryKind::File) {
        Entry e = make(id, db::TRASH_ID, name, kind);
        e.source_path = std::move(source);
        auto r = db::fe::fe_impl::create_entry(*store_, e);
        EXPECT_TRUE(r.ok());
        return *r;
    }
    // Every later write of a row that matches `when` fails inside the database.
    void fail_updates(const std::string& when) {
        // The trigger aborts the statement from within SQLite, which lets a test fail the row
        // write after the disk step has succeeded. Its name is fixed, so the old one must be
        // dropped before another can be set.
        ASSERT_TRUE(exec_raw("CREATE TRIGGER injected BEFORE UPDATE ON entries WHEN " + when +
                             " BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
                        .ok());
        // Takes the changes published so far, so that a later check sees only what follows.
        committed();
    }
};

TEST_F(TrashTest, SecondNameInTheTrashGetsACounterAndRestoreBringsItBack) {
    // The trash already holds a.jpg both as a row and as a file, so the second a.jpg must become
    // a-(1).jpg.
    trashed(20001, "a.jpg", "");
    write_file(trash() / "a.jpg", "old");
    Entry e = add(20002, 1, "a.jpg");
    write_file(root() / "a.jpg", "new");
    // The flag makes the entry one the cloud knows; without it no remote event would be queued.
    add_flags(e, EntryFlags::REMOTE);
    committed();

    ASSERT_TRUE(move_entry_to_trash(ctx(), false, 20002, std::nullopt).ok());
    EXPECT_FALSE(stdfs::exists(root() / "a.jpg"));
    EXPECT_EQ(read_file(trash() / "a-(1).jpg"), "new");
    EXPECT_EQ(read_file(trash() / "a.jpg"), "old");
    auto row = read(20002);
    EXPECT_EQ(row->parent_id, db::TRASH_ID);
    EXPECT_EQ(row->name, "a-(1).jpg");
    // An empty source path records the library root, which is not the same as having none.
    EXPECT_EQ(row->source_path, "");
    EXPECT_EQ(kinds(committed()), (std::vector<std::string>{"EntryUpdated", "RemoteEventAdded"}));
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].revision, row->revision);
    // The event names the new name because it changed on the way; the 2 is the id of the trash
    // folder.
    EXPECT_EQ(rows[0].data, R"({"type":"move_entry_to_trash","data":{"id":"20002","to_parent_id":"2","to_name":"a-(1).jpg",)"
                            R"("source_path":"","updated_at":")" + stamp(*row) + "\"}}");
    // The guard's rules on the two paths must be gone once the call returns, or the watcher would
    // go on ignoring them.
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);

    auto back = restore_trash_entry(ctx(), ctx(), 20002);
    ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "" : back.error().message());
    // A restore keeps the name given in the trash: the file returns as a-(1).jpg even though a.jpg
    // is free in the root again.
    EXPECT_EQ(read_file(root() / "a-(1).jpg"), "new");
    EXPECT_FALSE(stdfs::exists(trash() / "a-(1).jpg"));
    row = read(20002);
    EXPECT_EQ(row->parent_id, db::ROOT_ID);
    EXPECT_FALSE(row->source_path.has_value());
    // The row must carry the inode of the file at its new place, since a later restore compares
    // against it.
    EXPECT_EQ(row->inode, static_cast<std::int64_t>(*fs::util::file_inode(*platform::linux_file_system(), root() / "a-(1).jpg")));
    EXPECT_EQ(kinds(committed()), (std::vector<std::string>{"EntryUpdated", "EntryUpdated", "RemoteEventAdded"}));  // restore, identity, queued
    rows = remote_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].data, R"({"type":"restore_trash_entry","data":{"id":"20002","to_parent_id":"1","updated_at":")" +
                                stamp(**back) + "\"}}");
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

TEST_F(TrashTest, AFileOnDiskTheLibraryDoesNotKnowIsNeverReplaced) {
    Entry e = add(20002, 1, "a.jpg");
    write_file(root() / "a.jpg", "mine");
    // No row exists for this file, so the library calls a.jpg free and only the look at the disk
    // finds it taken.
    write_file(trash() / "a.jpg", "stray");  // in the trash directory, not in the library
    ASSERT_TRUE(move_entry_to_trash(ctx(), false, e.id, std::nullopt).ok());
    EXPECT_EQ(read_file(trash() / "a.jpg"), "stray");
    EXPECT_EQ(read_file(trash() / "a-(1).jpg"), "mine");
    EXPECT_EQ(read(e.id)->name, "a-(1).jpg");
    EXPECT_TRUE(remote_rows().empty());  // not synchronised
}

TEST_F(TrashTest, RefusalsChangeNothing) {
    add(20001, 1, "top", EntryKind::Folder);
    add(20002, 20001, "child", EntryKind::Folder);
    add(20003, 1, "f.txt");
    stdfs::create_directories(root() / "top" / "child");
    write_file(root() / "f.txt", "x");
    committed();
    // Reserved ids are refused by both operations before any row is read, and so are zero and
    // negative ones.
    for (std::int64_t id : {10000LL, 2LL, 1LL, 0LL, -3LL}) {
        auto r = move_entry_to_trash(ctx(), false, id, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedEntryOperation) << id;
        auto s = restore_trash_entry(ctx(), ctx(), id);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind(), ErrorKind::UnsupportedEntryOperation) << id;
    }
    // Covers each refused destination: ids that are not positive, a folder's own child, the folder
    // itself, and a folder that does not exist.
    struct Case {
        std::int64_t id;
        std::int64_t to;
        const char* text;
    } cases[] = {
        {20003, 0, "无法移到此位置"},
        {20003, -7, "无法移到此位置"},
        {20001, 20002, "无法将父文件夹移到子文件夹"},
        {20001, 20001, "无法将父文件夹移到子文件夹"},
        {20003, 99999, "Folder not exists: 'ID: 99999'"},
    };
    for (const auto& c : cases) {
        auto r = move_entry_to_trash(ctx(), false, c.id, c.to);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().to_user_message(), c.text);
    }
    // To its own folder, and an id without a row: success, nothing done.
    EXPECT_TRUE(move_entry_to_trash(ctx(), false, 20003, 1).ok());
    EXPECT_TRUE(move_entry_to_trash(ctx(), false, 99999, std::nullopt).ok());
    auto none = restore_trash_entry(ctx(), ctx(), 99999);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // Only trashed entries are restored.
    auto outside = restore_trash_entry(ctx(), ctx(), 20003);
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().kind(), ErrorKind::UnsupportedEntryOperation);
    // No change was published during the whole test, so neither the refusals nor the calls with
    // nothing to do wrote a row.
    EXPECT_TRUE(committed().empty());
    EXPECT_TRUE(stdfs::exists(root() / "f.txt"));
    EXPECT_TRUE(stdfs::exists(root() / "top" / "child"));
    EXPECT_TRUE(remote_rows().empty());
}

TEST_F(TrashTest, BackupCloudOnlyAndIgnoredEntriesMoveOnlyTheRow) {
    // The backup stamp is local time: pin the zone for this test only.
    const char* old_tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 3 January 2024, 04:05:06, which the backup name shows as 0103-040506, without the year.
    ManualClock clock(std::chrono::sys_days{std::chrono::year{2024} / 1 / 3} + std::chrono::hours{4} +
                      std::chrono::minutes{5} + std::chrono::seconds{6});
    // The context now points to a local object, so the system clock has to be put back before the
    // test ends.
    ctx().clock = &clock;
    // One name for each branch of name_with_suffix: with an extension, without a dot, and starting
    // with a dot. No files are written, because a backup moves the row alone.
    struct Case {
        const char* name;
        const char* trashed_as;
    } backups[] = {
        {"a.jpg", "a-删除备份-0103-040506.jpg"},
        {"notes", "notes-删除备份-0103-040506"},
        {".cache", "删除备份-0103-040506.cache"},
    };
    std::int64_t id = 20001;
    for (const auto& c : backups) {
        add(id, 1, c.name);
        ASSERT_TRUE(move_entry_to_trash(ctx(), true, id, std::nullopt).ok());
        EXPECT_EQ(read(id)->name, c.trashed_as);
        ++id;
    }
    // The next backup of the same name at the same second gets the counter.
    add(id, 1, "a.jpg");
    ASSERT_TRUE(move_entry_to_trash(ctx(), true, id, std::nullopt).ok());
    // The counter goes after the stamp and before the extension, because the stamped name is the
    // one already taken in the trash.
    EXPECT_EQ(read(id)->name, "a-删除备份-0103-040506-(1).jpg");

    // For a cloud-only entry a file of the same name on disk is not its copy, so it must stay
    // where it is.
    Entry online = add(20010, 1, "cloud.png");
    ASSERT_TRUE(db::fe::fe_inner::update_entry_only_online(*db_, online.id).ok());
    write_file(root() / "cloud.png", "not the entry's");  // never looked at
    ASSERT_TRUE(move_entry_to_trash(ctx(), false, online.id, std::nullopt).ok());
    EXPECT_EQ(read(online.id)->parent_id, db::TRASH_ID);
    EXPECT_TRUE(stdfs::exists(root() / "cloud.png"));

    // From here on the context ignores *.tmp paths, so the row of x.tmp moves while its file stays
    // in the root.
    ctx().ignores = testing::ignore_rules({"**/*.tmp"});
    add(20011, 1, "x.tmp");
    write_file(root() / "x.tmp", "t");
    ASSERT_TRUE(move_entry_to_trash(ctx(), false, 20011, std::nullopt).ok());
    EXPECT_EQ(read(20011)->parent_id, db::TRASH_ID);
    EXPECT_TRUE(stdfs::exists(root() / "x.tmp"));
    // Every trash call above moved a row only, so the directory has received no file at all.
    EXPECT_TRUE(stdfs::is_empty(trash()));
    ctx().clock = &system_clock();
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST_F(TrashTest, AFailedRowWriteUndoesTheDiskStep) {
    add(20001, 1, "d", EntryKind::Folder);
    Entry f = add(20002, 20001, "a.jpg");
    write_file(root() / "d" / "a.jpg", "x");
    // A file without a row travels with its folder when the directory is renamed, so the undo has
    // to bring it back as well.
    write_file(root() / "d" / "unknown.txt", "only on disk");
    add_flags(f, EntryFlags::REMOTE);
    committed();
    // 2 is the trash folder, so only writes that put a row into the trash fail.
    fail_updates("NEW.parent_id = 2");
    // Both a folder and a file inside it are tried, since each is renamed before its row write
    // fails.
    for (std::int64_t id : {20001, 20002}) {
        auto r = move_entry_to_trash(ctx(), false, id, std::nullopt);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_NE(r.error().message().find("injected failure"), std::string::npos);
    }
    EXPECT_EQ(read_file(root() / "d" / "a.jpg"), "x");
    EXPECT_EQ(read_file(root() / "d" / "unknown.txt"), "only on disk");
    EXPECT_TRUE(stdfs::is_empty(trash()));
    EXPECT_EQ(read(20002)->parent_id, 20001);
    // The folder cache must agree with the row and still show the folder under the root.
    EXPECT_EQ(store_->cache->get(20001)->entry.parent_id, db::ROOT_ID);
    EXPECT_TRUE(committed().empty());
    EXPECT_TRUE(remote_rows().empty());
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);

    ASSERT_TRUE(exec_raw("DROP TRIGGER injected").ok());
    ASSERT_TRUE(move_entry_to_trash(ctx(), false, 20002, std::nullopt).ok());
    // The opposite condition: now a write that leaves a row outside the trash fails, which hits
    // the restore and would not hit a trash move.
    fail_updates("NEW.parent_id <> 2");
    auto r = restore_trash_entry(ctx(), ctx(), 20002);
    ASSERT_FALSE(r.ok());
    // The restore had already moved the file out when the write failed, so finding it here shows
    // that the move was reversed.
    EXPECT_EQ(read_file(trash() / "a.jpg"), "x");
    EXPECT_FALSE(stdfs::exists(root() / "d" / "a.jpg"));
    EXPECT_EQ(read(20002)->parent_id, db::TRASH_ID);
    EXPECT_EQ(read(20002)->source_path, "d");
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

TEST_F(TrashTest, FoldersGoWithTheirTreeAndComeBack) {
    add(20001, 1, "photos", EntryKind::Folder);
    add(20002, 20001, "2023", EntryKind::Folder);
    add(20003, 20002, "p.png");
    write_file(root() / "photos" / "2023" / "p.png", "png");
    ASSERT_TRUE(move_entry_to_trash(ctx(), false, 20002, std::nullopt).ok());
    EXPECT_EQ(read_file(trash() / "2023" / "p.png"), "png");
    EXPECT_TRUE(store_->cache->is_in_trash(20002));
    EXPECT_EQ(read(20002)->source_path, "photos");
    // Only the row of the trashed folder gets a new parent. The rows below it keep theirs and are
    // in the trash by way of that folder.
    EXPECT_EQ(read(20003)->parent_id, 20002);
    // Inside a trashed folder an entry is in the trash already: trashed again,
    // row and file stay.
    ASSERT_TRUE(move_entry_to_trash(ctx(), false, 20003, std::nullopt).ok());
    EXPECT_EQ(read(20003)->parent_id, 20002);
    EXPECT_EQ(read_file(trash() / "2023" / "p.png"), "png");

    auto back = restore_trash_entry(ctx(), ctx(), 20002);
    ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "" : back.error().message());
    EXPECT_EQ(read_file(root() / "photos" / "2023" / "p.png"), "png");
    EXPECT_FALSE(store_->cache->is_in_trash(20002));
    EXPECT_EQ(store_->cache->relative_path(20002), stdfs::path("photos") / "2023");
    // The folder's identity is recorded on restore too, not only that of files.
    EXPECT_TRUE(read(20002)->inode.has_value());

    // A trashed folder whose directory is gone comes back as an empty folder.
    ASSERT_TRUE(move_entry_to_trash(ctx(), false, 20002, std::nullopt).ok());
    // With the directory gone there is nothing to rename, so the restore creates the folder. Its
    // contents do not return, and the call still succeeds.
    stdfs::remove_all(trash() / "2023");
    ASSERT_TRUE(restore_trash_entry(ctx(), ctx(), 20002).ok());
    EXPECT_TRUE(stdfs::is_directory(root() / "photos" / "2023"));
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

// The same trash or restore twice at once (a double press): the second waits
// for the first and finds nothing left to do; the row and its file never part.
TEST_F(TrashTest, TheSameTrashOrRestoreTwiceAtOnceKeepsRowAndFileTogether) {
    add(20001, 1, "shots", EntryKind::Folder);
    constexpr int kFiles = 12;
    for (int i = 0; i < kFiles; ++i) {
        add(20100 + i, 20001, "s" + std::to_string(i) + ".png");
        write_file(root() / "shots" / ("s" + std::to_string(i) + ".png"), "png" + std::to_string(i));
    }
    committed();
    // Runs the operation on one id from two threads at once. The results are dropped on purpose:
    // the second restore finds the entry outside the trash and gets UnsupportedEntryOperation,
    // which is a correct outcome here.
    auto twice = [&](auto op) {
        for (int i = 0; i < kFiles; ++i) {
            std::thread other([&, i] { (void)op(20100 + i); });
            (void)op(20100 + i);
            other.join();
        }
    };
    twice([&](std::int64_t id) { return move_entry_to_trash(ctx(), false, id, std::nullopt).ok(); });
    for (int i = 0; i < kFiles; ++i) {
        auto row = read(20100 + i);
        EXPECT_EQ(row->parent_id, db::TRASH_ID) << i;
        // An unchanged name shows that the second call did not move the entry again; a repeated
        // move would have met its own file and added a counter.
        EXPECT_EQ(row->name, "s" + std::to_string(i) + ".png") << i;
        EXPECT_EQ(read_file(trash() / row->name), "png" + std::to_string(i)) << i;
        EXPECT_FALSE(stdfs::exists(root() / "shots" / row->name)) << i;
    }
    twice([&](std::int64_t id) { return restore_trash_entry(ctx(), ctx(), id).ok(); });
    for (int i = 0; i < kFiles; ++i) {
        auto row = read(20100 + i);
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(row->parent_id, 20001) << i;
        EXPECT_FALSE(row->is_deleted) << i;
        EXPECT_EQ(read_file(root() / "shots" / row->name), "png" + std::to_string(i)) << i;
        EXPECT_FALSE(stdfs::exists(trash() / row->name)) << i;
    }
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

TEST_F(TrashTest, RestoreChecksTheFolderAndTheNameItGoesBackTo) {
    add(20001, 1, "d", EntryKind::Folder);
    stdfs::create_directories(root() / "d");
    // The rows are set up so that each restore stops at a different check: a parent that is not in
    // the library, a file in the way in a folder, a file in the way in the root, and a name taken
    // only in the library.
    trashed(20010, "gone.png", "nowhere");
    trashed(20011, "taken.png", "d");
    write_file(trash() / "taken.png", "t");
    write_file(root() / "d" / "taken.png", "someone else's");
    trashed(20012, "root.png", std::nullopt);
    write_file(root() / "root.png", "r");
    trashed(20013, "dup.png", "d");
    // No file is written for this entry, so the path on disk is free and only the lookup by name
    // can refuse. The different case shows that the lookup ignores case.
    add(20014, 20001, "DUP.png");  // in the library only
    committed();
    struct Case {
        std::int64_t id;
        const char* text;
    } cases[] = {
        {20010, "父目录不存在，请选择其他目录"},
        {20011, "原目录已存在同名文件，请选择其他目录"},
        {20012, "原目录已存在同名文件，请选择其他目录"},
    };
    for (const auto& c : cases) {
        auto r = restore_trash_entry(ctx(), ctx(), c.id);
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error().to_user_message(), c.text);
    }
    auto dup = restore_trash_entry(ctx(), ctx(), 20013);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind(), ErrorKind::EntryAlreadyExists);
    EXPECT_EQ(dup.error().text(), (root() / "d" / "dup.png").string());
    // The parent folder exists in the library but not on disk.
    stdfs::remove_all(root() / "d");
    auto r = restore_trash_entry(ctx(), ctx(), 20011);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_user_message(), "父目录不存在，请选择其他目录");
    EXPECT_TRUE(committed().empty());
    EXPECT_EQ(read_file(trash() / "taken.png"), "t");
}

// Entries at paths that ignore rules added later cover: their trash moves the
// row only, so restoring finds each one's own file or folder at the restore
// path. That brings the row back; a file of another identity there still bars it.
TEST_F(TrashTest, AnEntryWhoseTrashLeftItInPlaceIsRestoredOverItsOwnItem) {
    add(20001, 1, "kept", EntryKind::Folder);
    stdfs::create_directories(root() / "kept" / "inner");
    Entry file = add(20002, 20001, "b.txt");
    write_file(root() / "kept" / "b.txt", "b");
    // Stores the file's identity in the row; without it the restore could not tell the entry's own
    // file from a foreign one.
    record_file(*db_, file, root() / "kept" / "b.txt");
    Entry folder = add(20003, 20001, "inner", EntryKind::Folder);
    record_file(*db_, folder, root() / "kept" / "inner");
    add(20004, 20003, "deep.txt");
    write_file(root() / "kept" / "inner" / "deep.txt", "d");
    Entry other = add(20005, 20001, "c.txt");
    write_file(root() / "kept" / "c.txt", "c");
    record_file(*db_, other, root() / "kept" / "c.txt");
    committed();
    // The rules change only after the entries and their files exist, so the library holds rows for
    // paths that it now ignores.
    ASSERT_TRUE(ctx().ignores.replace_globs({"**/kept", "**/kept/**"}).ok());

    for (std::int64_t id : {20002, 20003, 20005}) {
        ASSERT_TRUE(move_entry_to_trash(ctx(), false, id, std::nullopt).ok()) << id;
        EXPECT_EQ(read(id)->parent_id, db::TRASH_ID) << id;
    }
    // All three rows are in the trash while none of their files or folders has moved.
    EXPECT_TRUE(stdfs::is_empty(trash()));
    // c.txt is replaced by hand by another file of the same name.
    write_file(root() / "kept" / "c.new", "someone else's");
    stdfs::rename(root() / "kept" / "c.new", root() / "kept" / "c.txt");
    committed();

    struct Case {
        std::int64_t id;
        const char* left;  // what stands at the restore path
    } back[] = {{20002, "b.txt"}, {20003, "inner"}};
    // The restore path is occupied in both cases, yet the restore goes through because the kind
    // and the inode match the row and the trash holds no copy.
    for (const auto& c : back) {
        auto r = restore_trash_entry(ctx(), ctx(), c.id);
        ASSERT_TRUE(r.ok() && r->has_value()) << c.id << " " << (r.ok() ? "" : r.error().message());
        auto row = read(c.id);
        EXPECT_EQ(row->parent_id, 20001) << c.id;
        EXPECT_FALSE(row->source_path.has_value()) << c.id;
        EXPECT_EQ(row->inode,
                  static_cast<std::int64_t>(*fs::util::file_inode(*platform::linux_file_system(), root() / "kept" / c.left)))
            << c.id;
    }
    EXPECT_EQ(read_file(root() / "kept" / "b.txt"), "b");
    EXPECT_EQ(read_file(root() / "kept" / "inner" / "deep.txt"), "d");
    EXPECT_EQ(read(20004)->parent_id, 20003);
    EXPECT_FALSE(store_->cache->is_in_trash(20003));
    EXPECT_TRUE(stdfs::is_empty(trash()));

    // The name is right but the inode is not the recorded one, so the file counts as foreign: the
    // restore is refused and the file keeps its content.
    auto refused = restore_trash_entry(ctx(), ctx(), 20005);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_user_message(), "原目录已存在同名文件，请选择其他目录");
    EXPECT_EQ(read(20005)->parent_id, db::TRASH_ID);
    EXPECT_EQ(read_file(root() / "kept" / "c.txt"), "someone else's");
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

// Every path below the test folder, outside the library root and its trash.
std::vector<std::string> beside_the_library(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(dir);
        // Stops the walk from entering these two folders, whose contents the tests change on
        // purpose.
        if (*rel.begin() == "root" || *rel.begin() == "trash") {
            it.disable_recursion_pending();
            continue;
        }
        out.push_back(rel.string());
    }
    // Directory iteration has no fixed order, so the list is sorted to make two snapshots
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(TrashTest, ASourcePathThatCouldLeaveTheRootRestoresToTheRoot) {
    add(20001, 1, "d", EntryKind::Folder);
    stdfs::create_directories(root() / "d");
    // Each text breaks one of the rules in source_path_usable: a parent step, a leading or doubled
    // slash, a single dot, a backslash or a NUL. The last one needs its length given, because a
    // plain literal would end at the NUL.
    const std::string hostile[] = {"../..", "../out", "d/../../out", "/tmp", "d//x", "./d", "d/.", "d\\..\\..",
                                   std::string("d\0x", 3)};
    // Taken before the loop and compared after it, so a file that landed anywhere else in the test
    // folder would show up.
    const auto before = beside_the_library(dir_);
    std::int64_t id = 20010;
    for (const auto& sp : hostile) {
        const std::string name = "up" + std::to_string(id) + ".png";
        trashed(id, name, sp);
        write_file(trash() / name, sp);
        auto r = restore_trash_entry(ctx(), ctx(), id);
        ASSERT_TRUE(r.ok() && r->has_value()) << sp << (r.ok() ? "" : r.error().message());
        // An unusable source path does not fail the restore; the entry goes to the root under its
        // own name.
        EXPECT_EQ((*r)->parent_id, db::ROOT_ID) << sp;
        EXPECT_EQ(read_file(root() / name), sp);
        EXPECT_FALSE(stdfs::exists(trash() / name)) << sp;
        // A path with a NUL is cut off there when it reaches the system, so the check would look
        // at the existing folder d and fail for the wrong reason.
        if (sp.find('\0') == sp.npos) {
            EXPECT_FALSE(stdfs::exists((root() / sp / name).lexically_normal())) << sp;
        }
        ++id;
    }
    EXPECT_EQ(beside_the_library(dir_), before);
    EXPECT_TRUE(stdfs::is_empty(root() / "d"));
}

TEST_F(TrashTest, MissingTrashedFileIsFetchedAgain) {
    auto recorder = std::make_shared<EntryStateRecorder>();
    ctx().entry_state = recorder;
    // A row without a file in the trash, so the restore has nothing to move.
    trashed(20010, "lost.png", std::nullopt);
    auto r = restore_trash_entry(ctx(), ctx(), 20010);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->parent_id, db::ROOT_ID);
    // The row returns to the root at once, and the id is queued exactly once so that the content
    // can follow.
    EXPECT_EQ(recorder->queued, std::vector<std::int64_t>{20010});
}

TEST_F(TrashTest, RestoreIntoCloudOnlyAndLocalOnlyFolders) {
    add(20001, 1, "cloud", EntryKind::Folder);
    add(20002, 1, "local", EntryKind::Folder);
    ASSERT_TRUE(db::fe::fe_impl::set_entry_only_online(*store_, 20001).ok());
    ASSERT_TRUE(db::fe::fe_inner::update_entry_only_local(*db_, 20002).ok());
    // The write above is given the database alone, so the cached subtree is marked as local-only
    // by hand.
    store_->cache->set_subtree_only_local(20002);
    stdfs::create_directories(root() / "local");
    Entry unsynced = trashed(20010, "u.png", "cloud");
    write_file(trash() / "u.png", "u");
    Entry synced = trashed(20011, "s.png", "cloud");
    write_file(trash() / "s.png", "s");
    // Both flags are set, so s.png counts as uploaded with its content, while u.png has neither
    // and must be refused.
    add_flags(synced, EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB);
    Entry mine = trashed(20012, "l.png", "local");
    write_file(trash() / "l.png", "l");
    add_flags(mine, EntryFlags::REMOTE);
    (void)unsynced;
    committed();

    auto refused = restore_trash_entry(ctx(), ctx(), 20010);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_user_message(), "无法将未同步的文件项恢复到仅云端文件夹");

    auto s = restore_trash_entry(ctx(), ctx(), 20011);
    ASSERT_TRUE(s.ok() && s->has_value()) << (s.ok() ? "" : s.error().message());
    EXPECT_EQ((*s)->is_hidden, SyncMode::OnlyOnline);
    // The cloud holds the content, so the trashed copy is deleted and no file appears in the
    // folder.
    EXPECT_FALSE(stdfs::exists(trash() / "s.png"));
    EXPECT_FALSE(stdfs::exists(root() / "cloud" / "s.png"));

    auto l = restore_trash_entry(ctx(), ctx(), 20012);
    ASSERT_TRUE(l.ok() && l->has_value()) << (l.ok() ? "" : l.error().message());
    EXPECT_EQ((*l)->is_hidden, SyncMode::OnlyLocal);
    EXPECT_EQ(read_file(root() / "local" / "l.png"), "l");
    auto rows = remote_rows();
    // The refused restore of u.png has queued nothing; the two rows belong to s.png and l.png.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].data, R"({"type":"restore_trash_entry","data":{"id":"20011","to_parent_id":"20001","updated_at":")" +
                                stamp(**s) + "\"}}");
    // Into a local-only folder the cloud is told to delete it.
    EXPECT_EQ(rows[1].data, R"({"type":"delete_entry","data":{"id":"20012"}})");
    EXPECT_EQ(rows[1].revision, (*l)->revision);
}

TEST_F(TrashTest, IntoACloudOnlyFolderTheLocalCopyGoes) {
    add(20001, 1, "cloud", EntryKind::Folder);
    ASSERT_TRUE(db::fe::fe_impl::set_entry_only_online(*store_, 20001).ok());
    Entry f = add(20002, 1, "a.png");
    write_file(root() / "a.png", "a");
    record_file(*db_, f, root() / "a.png");
    committed();
    // First of three attempts on the same file: it has never been uploaded, so it may not move to
    // where no local copy is kept.
    auto refused = move_entry_to_trash(ctx(), false, 20002, 20001);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_user_message(), "无法将未同步的文件项移动到仅云端文件夹");
    add_flags(f, EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB);
    // Saved over since its upload: what the cloud lacks stays on disk.
    write_file(root() / "a.png", "saved since");
    // The flags now say uploaded, but the file has changed since it was recorded. Removing it
    // would lose the new content, so the move is refused and both file and row stay.
    auto saved = move_entry_to_trash(ctx(), false, 20002, 20001);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().to_user_message(), "无法将未同步的文件项移动到仅云端文件夹");
    EXPECT_EQ(read_file(root() / "a.png"), "saved since");
    EXPECT_EQ(read(20002)->parent_id, 1);
    // Once the row is recorded from the file as it now stands, disk and row agree again and the
    // same move succeeds.
    record_file(*db_, f, root() / "a.png");
    ASSERT_TRUE(move_entry_to_trash(ctx(), false, 20002, 20001).ok());
    EXPECT_FALSE(stdfs::exists(root() / "a.png"));
    // The file was removed, not renamed, so it must not turn up in the trash directory either.
    EXPECT_TRUE(stdfs::is_empty(trash()));
    auto row = read(20002);
    EXPECT_EQ(row->parent_id, 20001);
    EXPECT_EQ(row->is_hidden, SyncMode::OnlyOnline);
    // The name did not change, so to_name is null; the empty source path is the root the entry
    // came from.
    EXPECT_EQ(remote_rows().back().data,
              R"({"type":"move_entry_to_trash","data":{"id":"20002","to_parent_id":"20001","to_name":null,)"
              R"("source_path":"","updated_at":")" + stamp(*row) + "\"}}");
}

TEST_F(TrashTest, FolderRelativePathText) {
    add(20001, 1, "a", EntryKind::Folder);
    add(20002, 20001, "b", EntryKind::Folder);
    trashed(20003, "t", std::nullopt, EntryKind::Folder);
    // Sets the empty text of the root apart from none, which is the answer for a trashed folder,
    // the trash itself and an id that is not cached.
    EXPECT_EQ(folder_relative_path_text(*store_, db::ROOT_ID), "");
    EXPECT_EQ(folder_relative_path_text(*store_, 20002), "a/b");
    EXPECT_EQ(folder_relative_path_text(*store_, 20003), std::nullopt);
    EXPECT_EQ(folder_relative_path_text(*store_, db::TRASH_ID), std::nullopt);
    EXPECT_EQ(folder_relative_path_text(*store_, 424242), std::nullopt);
}

}  // namespace
}  // namespace vellora::core::api
