// Rename, move, delete and attribute operations on a real library folder and
// main.db: disk, rows, the published changes in order, the remote_events rows,
// and failures injected into the row write after the disk step.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vellora_core/api/attributes.h"
#include "vellora_core/api/delete.h"
#include "vellora_core/api/move.h"
#include "vellora_core/api/ops_fixture.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/test_support.h"
#include "platform/file_system.h"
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
using testing::stamp;
using testing::record_file;
using testing::write_file;

// The machine's file system, running one step right after the first rename
// onto a given path: what another operation, or a person, does at that moment.
class SteppingFileSystem : public platform::FaultyFileSystem {
public:
    // Arms one hook at a time: a second call replaces a hook that has not run yet. `to` is
    // compared with the rename's target as a path, so it has to be spelled as the operation spells
    // it.
    void after_rename_onto(stdfs::path to, std::function<void()> then) {
        std::lock_guard lock(mu_);
        onto_ = std::move(to);
        then_ = std::move(then);
    }
    // The real rename comes first, so the hook sees the disk as the first operation left it, while
    // that operation still has its row to write. Just the target path is compared, so a rename
    // that failed sets the hook off too.
    platform::FsResult<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) override {
        auto r = FaultyFileSystem::rename_noreplace(from, to);
        std::function<void()> then;
        {
            // The hook is taken out under the lock and runs after the lock is let go. It may
            // rename through this same object, which would wait for ever on mu_ if it were still
            // held. As then_ is emptied, those renames cannot start it again.
            std::lock_guard lock(mu_);
            if (then_ && to == onto_) then = std::exchange(then_, {});
        }
        // On a thread of its own, as a second client's request would run.
        if (then) std::thread(then).join();
        // The join above has ended the hook by now. A second operation that waited for the first
        // one to finish would hang there.
        return r;
    }

private:
    // Guards onto_ and then_, which the hook's own thread reads too when it renames.
    std::mutex mu_;
    stdfs::path onto_;
    std::function<void()> then_;
};

// Rows come from the fixture's add and files from plain disk writes, so a test can make the two
// disagree on purpose. Tests drain committed() before the step they look at, so that a later call
// shows that step's changes alone.
class EntryOpsTest : public OpsTest {
protected:
    stdfs::path root() const { return dir_ / "root"; }
    // The parent must already be in the cache, as the file's place is taken from its path there;
    // the root stands for the empty path. With parent 20002 named "d", "in.png" is written to
    // root/d/in.png.
    Entry file(std::int64_t id, std::int64_t parent, const std::string& name, const std::string& text = "x") {
        Entry e = add(id, parent, name);
        auto rel = parent == db::ROOT_ID ? stdfs::path() : *store_->cache->relative_path(parent);
        write_file(root() / rel / name, text);
        return e;
    }
    // The entry's own path is looked up here, not the parent's, so the row has to be added before
    // the directory is made.
    Entry folder(std::int64_t id, std::int64_t parent, const std::string& name) {
        Entry e = add(id, parent, name, EntryKind::Folder);
        stdfs::create_directories(root() / *store_->cache->relative_path(id));
        return e;
    }
    // The file-system side's handler for an entry a Replace drops: it goes
    // from the library, and its id is noted in `dropped`.
    void drop_replaced_into(std::vector<std::int64_t>& dropped) {
        // The handler keeps a reference to `dropped`, so the vector must live as long as an
        // operation may call it. The delete is told that the disk has already changed: the rows
        // go, and the old file stays for the move to deal with.
        ctx().local_entry_missing = [&dropped](Context& c, const Entry& old) -> ApiResult<void> {
            dropped.push_back(old.id);
            VL_TRY(delete_entry(c, true, old));
            return {};
        };
    }
    // `trigger_tail` gives the trigger's timing, event and table. RAISE(ABORT) makes the statement
    // that fired it fail and undoes it. The trigger's name is fixed, so it must be dropped before
    // a second call in one test. A failed ASSERT ends this helper, not the test.
    void fail_writes(const std::string& trigger_tail) {
        ASSERT_TRUE(exec_raw("CREATE TRIGGER injected " + trigger_tail + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END").ok());
        committed();
    }
    // The names of a folder's rows, read from main.db by a connection of its own.
    std::vector<std::string> names_in_db(std::int64_t parent) {
        // The second connection sees what has been committed and nothing pending, so this call has
        // to come before the open. It also takes the changes published so far: a test that wants
        // them must fetch them earlier.
        committed();
        std::vector<std::string> out;
        sqlite3* h = nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_open_v2((dir_ / "main.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(h, "SELECT name FROM entries WHERE parent_id = ? ORDER BY name", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, parent);
            while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
        // Both calls accept null, so they also serve when the open or the prepare failed. The list
        // is then empty.
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }
    // Lists one level, subfolders included. Directory order is unspecified, so the names are
    // sorted by byte value to compare with fixed lists.
    static std::vector<std::string> names_on_disk(const stdfs::path& dir) {
        std::vector<std::string> out;
        for (const auto& item : stdfs::directory_iterator(dir)) out.push_back(item.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// ---- rename

TEST_F(EntryOpsTest, RenameRefusesNamesThatCannotBeFileNames) {
    file(20001, 1, "a.png");
    committed();
    // ".." is refused for its dot, and three blanks for being empty once trimmed. 256 characters
    // is the first length that is too long. "Path error" is a marker: for those cases the kind is
    // compared, not the text.
    struct Case {
        std::string name;
        std::string message;
    } cases[] = {
        {"a/b.png", "文件名称修改失败 名称包含有非法字符：/"},
        {"a:b.png", "文件名称修改失败 名称包含有非法字符：:"},
        {"a*b.png", "文件名称修改失败 名称包含有非法字符：*"},
        {"a\\b.png", "文件名称修改失败 名称包含有非法字符：\\"},
        {"..", "文件名称修改失败 名称包含有非法字符：."},
        {"   ", "Path error"},
        {std::string(256, 'n'), "Path error"},
    };
    for (const auto& c : cases) {
        auto r = update_entry_name(ctx(), false, 20001, c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        if (c.message == "Path error")
            EXPECT_EQ(r.error().kind(), ErrorKind::Path) << c.name;
        else
            EXPECT_EQ(r.error().to_user_message(), c.message);
    }
    // The name "x" would pass, so the refusal comes from the id alone. 1 is the root, and the
    // other two are reserved as well.
    for (std::int64_t id : {10000LL, 2LL, 1LL}) {
        auto r = update_entry_name(ctx(), false, id, "x");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedEntryOperation);
    }
    EXPECT_EQ(read(20001)->name, "a.png");
    EXPECT_TRUE(stdfs::exists(root() / "a.png"));
    EXPECT_TRUE(committed().empty());
}

// A name the watcher skips would leave a row whose file the library no longer
// follows: the user's rename to such a name is refused, on disk and in the rows.
TEST_F(EntryOpsTest, RenameRefusesNamesTheLibraryIgnores) {
    // The first pattern takes names that begin with a dot at any depth, so it refuses .in.png
    // inside d as well as .hidden at the top.
    ctx().ignores = testing::ignore_rules({"**/.[!/]*", "*.bak", "*.tmp", "**/node_modules", "**/node_modules/**"});
    file(20001, 1, "a.png");
    folder(20002, 1, "d");
    file(20003, 20002, "in.png");
    committed();
    // " x.tmp " ends in a blank and would slip past *.tmp as typed. It is refused because the
    // rules are asked about the trimmed name.
    const struct Case {
        std::int64_t id;
        std::string name;
    } cases[] = {{20001, ".secret.png"}, {20001, "old.bak"}, {20001, " x.tmp "}, {20002, "node_modules"},
                 {20002, ".hidden"},     {20003, ".in.png"}};
    for (const auto& c : cases) {
        auto r = update_entry_name(ctx(), false, c.id, c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::UserError) << c.name;
        EXPECT_EQ(r.error().to_user_message(), "文件名称修改失败 资源库会忽略这个名称") << c.name;
    }
    EXPECT_EQ(read(20001)->name, "a.png");
    EXPECT_EQ(read(20002)->name, "d");
    EXPECT_EQ(read(20003)->name, "in.png");
    EXPECT_EQ(names_on_disk(root()), (std::vector<std::string>{"a.png", "d"}));
    EXPECT_EQ(names_on_disk(root() / "d"), (std::vector<std::string>{"in.png"}));
    EXPECT_TRUE(committed().empty());
    // A rule added at run time has to be taken out again when the operation ends, on refusal too,
    // or its path would stay ignored.
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);

    // Names beside the patterns still go through.
    auto ok = update_entry_name(ctx(), false, 20001, "a.bak.png");
    // a.bak.png has .bak in the middle, while *.bak has to reach the end of the name. An ok result
    // may hold no entry, which means nothing was done, so both parts are asked.
    ASSERT_TRUE(ok.ok() && ok->has_value()) << (ok.ok() ? "" : ok.error().message());
    EXPECT_TRUE(stdfs::exists(root() / "a.bak.png"));
}

TEST_F(EntryOpsTest, RenameOnDiskAndInTheLibrary) {
    Entry a = file(20001, 1, "a.png", "A");
    // Kept for the clash below: other.png differs from this name in letter case alone.
    file(20002, 1, "Other.PNG");
    add_flags(a, EntryFlags::REMOTE);
    committed();
    auto r = update_entry_name(ctx(), false, 20001, "  b.png\t");
    ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error().message());
    EXPECT_EQ((*r)->name, "b.png");
    EXPECT_EQ(read_file(root() / "b.png"), "A");
    EXPECT_FALSE(stdfs::exists(root() / "a.png"));
    // The row's change is published before the remote event that tells of it, and the event
    // carries the revision the rename gave the row.
    EXPECT_EQ(kinds(committed()), (std::vector<std::string>{"EntryUpdated", "RemoteEventAdded"}));
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].revision, (*r)->revision);
    // The whole text is compared, so the key order and the id written as a string are fixed too.
    // The time comes from the entry returned, as it differs from run to run.
    EXPECT_EQ(rows[0].data, R"({"type":"update_entry_name","data":{"id":"20001","name":"b.png","updated_at":")" + stamp(**r) + "\"}}");

    // Same name: nothing; other letter case: renamed, no duplicate check.
    EXPECT_FALSE(update_entry_name(ctx(), false, 20001, "b.png")->has_value());
    // b.png and B.png match when case is ignored, but the row matched is the entry itself and must
    // not count as a duplicate. The two disk checks that follow need a file system that tells the
    // names apart.
    auto upper = update_entry_name(ctx(), false, 20001, "B.png");
    ASSERT_TRUE(upper.ok() && upper->has_value());
    EXPECT_TRUE(stdfs::exists(root() / "B.png"));
    EXPECT_FALSE(stdfs::exists(root() / "b.png"));

    auto dup = update_entry_name(ctx(), false, 20001, "other.png");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().to_user_message(), "名称修改失败 当前目录下已存在重复文件（文件名不区分大小写）");
    // A file the library does not know of is never replaced.
    write_file(root() / "c.png", "not mine");
    // No row is called c.png, so looking at the rows alone would let this through and the other
    // file's bytes would be lost.
    auto foreign = update_entry_name(ctx(), false, 20001, "c.png");
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().to_user_message(), "名称修改失败 当前目录下已存在重复文件（文件名不区分大小写）");
    EXPECT_EQ(read_file(root() / "c.png"), "not mine");
    EXPECT_EQ(read(20001)->name, "B.png");
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

TEST_F(EntryOpsTest, RenameOfFoldersCloudOnlyEntriesAndLongPaths) {
    folder(20001, 1, "d");
    folder(20002, 20001, "sub");
    file(20003, 20002, std::string(150, 'f'));
    auto r = update_entry_name(ctx(), false, 20001, "e");
    ASSERT_TRUE(r.ok() && r->has_value());
    // Just the top folder was renamed; the cache has to give the new path for what lies below it
    // as well.
    EXPECT_EQ(store_->cache->relative_path(20002), stdfs::path("e") / "sub");
    EXPECT_TRUE(stdfs::exists(root() / "e" / "sub" / std::string(150, 'f')));
    EXPECT_TRUE(remote_rows().empty());  // not synchronised
    // The name itself is short enough, but what lies inside counts: 100 for the folder, 5 for
    // "/sub/" and 150 for the file make 255 characters below the root. With "e" it was 1 + 5 + 150
    // = 156.
    auto too_long = update_entry_name(ctx(), false, 20001, std::string(100, 'e'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().to_user_message(), "名称修改失败 路径超过系统允许的最大长度");
    EXPECT_TRUE(stdfs::exists(root() / "e"));

    add(20010, 1, "cloud.png");
    ASSERT_TRUE(db::fe::fe_inner::update_entry_only_online(*db_, 20010).ok());
    // A cloud-only entry has no file, so a rename the disk reports for it is passed over: ok, with
    // no entry. The user's rename after it changes the row and puts nothing on disk.
    EXPECT_FALSE(update_entry_name(ctx(), true, 20010, "seen.png")->has_value());
    auto online = update_entry_name(ctx(), false, 20010, "renamed.png");
    ASSERT_TRUE(online.ok() && online->has_value());
    EXPECT_FALSE(stdfs::exists(root() / "renamed.png"));
    // Reported by the file system: the disk already has the new name.
    file(20011, 1, "seen.png");
    stdfs::rename(root() / "seen.png", root() / "moved.png");
    // True as the second argument skips the disk step. Had it run, seen.png would no longer be
    // there to rename.
    auto from_fs = update_entry_name(ctx(), true, 20011, "moved.png");
    ASSERT_TRUE(from_fs.ok() && from_fs->has_value());
    EXPECT_TRUE(stdfs::exists(root() / "moved.png"));
}

TEST_F(EntryOpsTest, RenameUndoneWhenTheRowWriteFails) {
    Entry a = file(20001, 1, "a.png", "A");
    add_flags(a, EntryFlags::REMOTE);
    // The disk step succeeds and the row write after it fails, so the file has to be brought back
    // from b.png to a.png. The entry is flagged REMOTE, so the empty remote rows show that no
    // event is queued without its row.
    fail_writes("BEFORE UPDATE OF name ON entries");
    auto r = update_entry_name(ctx(), false, 20001, "b.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(root() / "a.png"), "A");
    EXPECT_FALSE(stdfs::exists(root() / "b.png"));
    EXPECT_EQ(read(20001)->name, "a.png");
    EXPECT_TRUE(committed().empty());
    EXPECT_TRUE(remote_rows().empty());
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

// A rename or move onto a name runs while another one onto the same name
// (or that name in another letter case) is between its disk step and its
// row: the second is told the name is taken, or picks a free one, and every
// row names the file it had.
TEST_F(EntryOpsTest, RenamesAndMovesOntoANameUnderWay) {
    // The test keeps its own pointer to arm the hook, while the operations use the same object
    // through the context.
    auto fs = std::make_shared<SteppingFileSystem>();
    ctx().file_system = fs;
    // For a move, `name` is what the file is already called, as move_entry is given no new name. A
    // rename does not use `conflict`.
    struct Step {
        bool move;                   // else a rename in the root
        std::string name;            // the new name, or the moved file's
        NameConflictAction conflict;
    };
    struct Case {
        std::string label;
        Step first, second;
        bool second_done;            // else refused
        std::string second_ends_as;  // its name then
    };
    const NameConflictAction abort = NameConflictAction::Abort, rename = NameConflictAction::Rename;
    // In each case the two names are equal when case is ignored. Just the last case lets the
    // second operation through: same.txt is taken, its choice is Rename, and it ends as
    // same-(1).txt, with the counter before the extension.
    const std::vector<Case> cases = {
        {"rename, rename", {false, "Same.txt", abort}, {false, "same.TXT", abort}, false, ""},
        {"rename, move", {false, "Same.txt", abort}, {true, "SAME.txt", abort}, false, ""},
        {"move, rename", {true, "same.txt", abort}, {false, "Same.TXT", abort}, false, ""},
        {"move, move", {true, "same.txt", abort}, {true, "same.txt", abort}, false, ""},
        {"move, move renamed", {true, "same.txt", abort}, {true, "same.txt", rename}, true, "same-(1).txt"},
    };
    // Ids run on across the cases, as they share one library. Two renames use 21000 to 21002, so
    // the next case begins with folder case21003.
    std::int64_t next = 21000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case in a folder of its own; a move comes from a folder of its own too.
        const std::int64_t dir_id = next++;
        const Entry dir = folder(dir_id, 1, "case" + std::to_string(dir_id));
        // `text` is the file's content and its label. A rename starts from first.txt or second.txt
        // in the case's folder. A move starts from a subfolder such as from_first, where the file
        // has the wanted name from the beginning.
        auto start = [&](const Step& s, const std::string& text) {
            const std::string old_name = s.move ? s.name : text + ".txt";
            const Entry from = s.move ? folder(next++, dir.id, "from_" + text) : dir;
            const Entry e = file(next++, from.id, old_name, text);
            return std::pair{e, from};
        };
        const auto [first, first_from] = start(c.first, "first");
        const auto [second, second_from] = start(c.second, "second");
        committed();
        auto run = [&](const Step& s, const Entry& e) {
            return s.move ? move_entry(ctx(), false, e.id, dir.id, std::nullopt, s.conflict)
                          : update_entry_name(ctx(), false, e.id, s.name);
        };
        // Empty until the hook has run, so the has_value check further down proves that the two
        // operations did meet.
        std::optional<ApiResult<MaybeEntry>> second_r;
        // Armed on the first step's target, so the second operation starts and ends between the
        // first one's disk step and its row write. The captured references stay valid, as the hook
        // is joined before that rename returns.
        fs->after_rename_onto(root() / dir.name / c.first.name, [&] { second_r = run(c.second, second); });
        auto first_r = run(c.first, first);
        ASSERT_TRUE(first_r.ok() && first_r->has_value()) << (first_r.ok() ? "" : first_r.error().message());
        ASSERT_TRUE(second_r.has_value());
        EXPECT_EQ(second_r->ok(), c.second_done) << (second_r->ok() ? "" : second_r->error().message());

        // Each row names the file that holds its own bytes; nothing else is on disk.
        const std::string second_name = c.second_done ? c.second_ends_as : second.name;
        const std::int64_t second_parent = c.second_done ? dir.id : second_from.id;
        EXPECT_EQ(read(first.id)->name, c.first.name);
        EXPECT_EQ(read(first.id)->parent_id, dir.id);
        EXPECT_EQ(read(second.id)->name, second_name);
        EXPECT_EQ(read(second.id)->parent_id, second_parent);
        // The bytes tell the two files apart: names alone could look right while a row points at
        // the other one's content.
        EXPECT_EQ(read_file(root() / *store_->cache->relative_path(dir.id) / c.first.name), "first");
        const auto second_dir = root() / *store_->cache->relative_path(second_parent);
        EXPECT_EQ(read_file(second_dir / second_name), "second");
        std::vector<std::string> rows = names_in_db(dir.id);
        // Sorted by byte value as names_on_disk does, so the comparison does not rest on the order
        // the database gave. Any from_ subfolders appear in both lists.
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(names_on_disk(root() / dir.name), rows);
        // After a refused rename the file is still in the case's folder, compared just above.
        // After a refused move its source folder must hold it and nothing more.
        if (!c.second_done && c.second.move) {
            EXPECT_EQ(names_on_disk(second_dir), std::vector<std::string>{second_name});
        }
        // EXPECT does not stop a test, so the loop ends here at the first bad case, before later
        // ones add failures of their own.
        if (::testing::Test::HasFailure()) return;
    }
}

// The row write of a rename or move fails while someone else has set its
// file aside and put one of their own at the new path: the undo takes back
// this entry's own file only, from where it now is.
TEST_F(EntryOpsTest, UndoTakesBackOnlyTheEntrysOwnFile) {
    auto fs = std::make_shared<SteppingFileSystem>();
    ctx().file_system = fs;
    folder(20001, 1, "dest");
    file(20002, 1, "a.txt", "mine");
    file(20003, 1, "b.txt", "mine too");
    // `trigger` names the column the operation writes, parent_id for the move and name for the
    // rename. An UPDATE OF trigger fires when that column is set, so each case fails in its own
    // row write.
    struct Case {
        std::string label;
        std::int64_t id;
        stdfs::path from, to;
        std::string trigger;
        std::function<ApiResult<MaybeEntry>()> run;
    };
    const std::vector<Case> cases = {
        {"move", 20002, root() / "a.txt", root() / "dest" / "a.txt", "BEFORE UPDATE OF parent_id ON entries",
         [&] { return move_entry(ctx(), false, 20002, 20001, std::nullopt, NameConflictAction::Abort); }},
        {"rename", 20003, root() / "b.txt", root() / "c.txt", "BEFORE UPDATE OF name ON entries",
         [&] { return update_entry_name(ctx(), false, 20003, "c.txt"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string own = read_file(c.from);
        // For dest/a.txt this gives dest/a-(1).txt; replace_filename changes the last part of the
        // path in place.
        stdfs::path aside = c.to;
        aside.replace_filename(c.to.stem().string() + "-(1)" + c.to.extension().string());
        fail_writes(c.trigger);
        // Runs once the entry's file has reached c.to and before the row write fails. The plain
        // std::filesystem rename does not pass through the stepping file system.
        fs->after_rename_onto(c.to, [&] {
            stdfs::rename(c.to, aside);
            write_file(c.to, "someone else's");
        });
        auto r = c.run();
        ASSERT_FALSE(r.ok());
        // An undo that just renamed c.to back would put the other person's bytes at c.from and
        // leave the entry's file under its -(1) name, so all three paths are looked at.
        EXPECT_EQ(read_file(c.from), own);
        EXPECT_EQ(read_file(c.to), "someone else's");
        EXPECT_FALSE(stdfs::exists(aside));
        EXPECT_EQ(read(c.id)->name, c.from.filename().string());
        EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
        // The next round creates a trigger of the same name, which SQLite refuses while this one
        // exists.
        ASSERT_TRUE(exec_raw("DROP TRIGGER injected").ok());
        stdfs::remove(c.to);
    }
}

TEST_F(EntryOpsTest, MediaMetadataUsesTheCallersEntry) {
    Entry f = add(20001, 1, "a.mp3");
    media::MediaMetadata m;
    m.duration = 1.5;
    m.bit_rate = 128000;
    m.format = "mp3";
    ASSERT_TRUE(update_media_metadata(ctx(), f, m).ok());
    EXPECT_TRUE(remote_rows().empty());  // the entry passed in is not synchronised
    // The stored row is not flagged; just this copy is, with a revision chosen here. An event with
    // revision 41 shows that flag and revision are taken from the entry passed in, not read again
    // from the database.
    Entry caller = f;
    caller.status.insert(EntryFlags::REMOTE);
    caller.revision = 41;
    m.bit_rate = 256000;  // an unchanged media row is not written again
    ASSERT_TRUE(update_media_metadata(ctx(), caller, m).ok());
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].revision, 41);
    // Values that were not set are written out as null or zero and not left out, so the event
    // holds the whole record.
    EXPECT_EQ(rows[0].data, R"({"type":"update_media_metadata","data":{"id":"20001","metadata":{"duration":1.5,"bit_rate":256000,)"
                            R"("nb_streams":0,"nb_chapters":0,"format":"mp3","width":null,"height":null,"extra":null,"streams":[]}}})");
    Entry reserved = f;
    reserved.id = 2;
    EXPECT_EQ(update_media_metadata(ctx(), reserved, m).error().kind(), ErrorKind::UnsupportedEntryOperation);
}

// ---- move

TEST_F(EntryOpsTest, MoveRefusals) {
    folder(20001, 1, "top");
    folder(20002, 20001, "child");
    file(20003, 1, "f.txt");
    committed();
    // A folder moved into itself is not an error: the result is ok and empty, and nothing is done.
    EXPECT_FALSE(move_entry(ctx(), false, 20001, 20001, std::nullopt, NameConflictAction::Rename)->has_value());
    // 20001 into 20002 would put a folder below its own child and cut both off from the root. 0 is
    // refused as a place to move to, and 99999 because no such folder was added.
    struct Case {
        std::int64_t id, to;
        std::string text;
    } cases[] = {
        {10000, 20001, "Unsupported entry operation"},
        {2, 20001, "Unsupported entry operation"},
        {20003, 0, "无法移到此位置"},
        {20001, 20002, "无法将父文件夹移到子文件夹"},
        {20003, 99999, "Folder not exists: 'ID: 99999'"},
    };
    for (const auto& c : cases) {
        auto r = move_entry(ctx(), false, c.id, c.to, std::nullopt, NameConflictAction::Rename);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().to_user_message(), c.text);
    }
    // To its own folder without a ranking: the entry, unchanged.
    auto same = move_entry(ctx(), false, 20003, 1, std::nullopt, NameConflictAction::Rename);
    ASSERT_TRUE(same.ok() && same->has_value());
    // Equal revisions show that the row was not written. Unlike the move of a folder into itself,
    // this one hands the entry back.
    EXPECT_EQ((*same)->revision, read(20003)->revision);
    EXPECT_TRUE(committed().empty());
    EXPECT_TRUE(stdfs::exists(root() / "top" / "child"));
}

TEST_F(EntryOpsTest, MoveFollowsTheDiskAndNeverOverwritesUnknownFiles) {
    folder(20001, 1, "dest");
    Entry a = file(20002, 1, "a.png", "mine");
    add_flags(a, EntryFlags::REMOTE);
    write_file(root() / "dest" / "a.png", "unknown");  // not in the library
    committed();
    // No row in dest is named a.png, so the library sees no clash and the entry keeps its name. It
    // is the unknown file on disk that steps aside, to a-(1).png.
    auto r = move_entry(ctx(), false, 20002, 20001, std::nullopt, NameConflictAction::Rename);
    ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(read_file(root() / "dest" / "a.png"), "mine");
    EXPECT_EQ(read_file(root() / "dest" / "a-(1).png"), "unknown");
    EXPECT_FALSE(stdfs::exists(root() / "a.png"));
    EXPECT_EQ((*r)->parent_id, 20001);
    EXPECT_EQ(kinds(committed()), (std::vector<std::string>{"EntryUpdated", "RemoteEventAdded"}));
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    // `name` is null because the move did not change it, and `ranking` because none was given. A
    // move that has to rename the entry sends the new name, as the name clash test shows.
    EXPECT_EQ(rows[0].data, R"({"type":"move_entry","data":{"id":"20002","to_parent_id":"20001","name":null,"ranking":null,"updated_at":")" +
                                stamp(**r) + "\"}}");
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

// Replace where the entry found holds the name in another letter case: this
// file system keeps the two files apart, so nothing overwrites the found
// entry's file, and dropping its row would leave that file without one.
// Both are kept, as with Rename.
TEST_F(EntryOpsTest, ReplacingANameInAnotherCaseKeepsBoth) {
    folder(20001, 1, "dest");
    file(20002, 20001, "readme.TXT", "theirs");
    file(20003, 1, "README.txt", "mine");
    committed();
    std::vector<std::int64_t> dropped;
    // With this handler set, a dropped entry would show up in the list, so an empty `dropped`
    // means that no entry was given up.
    drop_replaced_into(dropped);
    auto r = move_entry(ctx(), false, 20003, 20001, std::nullopt, NameConflictAction::Replace);
    ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error().message());
    EXPECT_TRUE(dropped.empty());
    EXPECT_TRUE(read(20002).has_value());
    EXPECT_EQ(read_file(root() / "dest" / "readme.TXT"), "theirs");
    // README.txt would be free on this disk, but rows clash with case ignored. So the incoming
    // file gets the suffix and keeps its own letters.
    EXPECT_EQ((*r)->name, "README-(1).txt");
    EXPECT_EQ(read_file(root() / "dest" / "README-(1).txt"), "mine");
}

TEST_F(EntryOpsTest, MoveNameClashes) {
    folder(20001, 1, "dest");
    file(20002, 20001, "a.png", "old");
    Entry a = file(20003, 1, "A.PNG", "new");
    add_flags(a, EntryFlags::REMOTE);
    committed();
    auto abort = move_entry(ctx(), false, 20003, 20001, std::nullopt, NameConflictAction::Abort);
    ASSERT_FALSE(abort.ok());
    EXPECT_EQ(abort.error().kind(), ErrorKind::EntryAlreadyExists);
    // The error carries the full path the entry would have had, in the moved entry's spelling
    // A.PNG and not in that of the a.png it met.
    EXPECT_EQ(abort.error().text(), (root() / "dest" / "A.PNG").string());
    EXPECT_TRUE(committed().empty());

    // a.png in dest takes the name with case ignored, so A.PNG becomes A-(1).PNG. The ranking 77
    // is a number in the row and a string in the event.
    auto renamed = move_entry(ctx(), false, 20003, 20001, 77, NameConflictAction::Rename);
    ASSERT_TRUE(renamed.ok() && renamed->has_value()) << (renamed.ok() ? "" : renamed.error().message());
    EXPECT_EQ((*renamed)->name, "A-(1).PNG");
    EXPECT_EQ((*renamed)->ranking, 77);
    EXPECT_EQ(read_file(root() / "dest" / "A-(1).PNG"), "new");
    EXPECT_EQ(read_file(root() / "dest" / "a.png"), "old");
    EXPECT_EQ(remote_rows().back().data,
              R"({"type":"move_entry","data":{"id":"20003","to_parent_id":"20001","name":"A-(1).PNG","ranking":"77","updated_at":")" +
                  stamp(**renamed) + "\"}}");

    // Replace: the old entry leaves the library (the file-system side's
    // handler). A file the library never recorded is kept aside.
    file(20004, 1, "a.png", "newest");
    // A handler that fails. The move depends on it: if the old entry cannot be dropped, both files
    // and the moved entry's row have to stay as they were, or two entries would want one name.
    ctx().local_entry_missing = [](Context&, const Entry&) -> ApiResult<void> {
        return err(Error::with_text(ErrorKind::Trash, "kept"));
    };
    auto kept = move_entry(ctx(), false, 20004, 20001, std::nullopt, NameConflictAction::Replace);
    ASSERT_FALSE(kept.ok());  // the old entry could not be dropped: no move
    EXPECT_EQ(read_file(root() / "a.png"), "newest");
    EXPECT_EQ(read_file(root() / "dest" / "a.png"), "old");
    EXPECT_EQ(read(20004)->parent_id, db::ROOT_ID);
    std::vector<std::int64_t> dropped;
    drop_replaced_into(dropped);
    // No inode or size was recorded here for 20002, so its file does not count as the recorded one
    // and goes aside as a-(1).png. A-(1).PNG from the step before is not in the way, as this disk
    // keeps the two names apart.
    auto replaced = move_entry(ctx(), false, 20004, 20001, std::nullopt, NameConflictAction::Replace);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message();
    EXPECT_EQ(dropped, std::vector<std::int64_t>{20002});
    EXPECT_FALSE(read(20002).has_value());
    EXPECT_EQ(read_file(root() / "dest" / "a.png"), "newest");
    EXPECT_EQ(read_file(root() / "dest" / "a-(1).png"), "old");

    // The old entry's own file, as recorded, is what the user chose to
    // replace: it is overwritten. One changed since it was recorded is kept.
    struct Case {
        std::string name;
        bool changed_since;
    };
    for (const Case& c : {Case{"b.png", false}, Case{"c.png", true}}) {
        SCOPED_TRACE(c.name);
        // b.png uses ids 20005 and 20006, c.png 20007 and 20008: the old entry first, the incoming
        // one right after it.
        const Entry old = file(20005 + (c.changed_since ? 2 : 0), 20001, c.name, "old one");
        struct stat st {};
        ASSERT_EQ(::stat((root() / "dest" / c.name).c_str(), &st), 0);
        // Puts the file's real inode and size in the row, so that the row describes the file on
        // disk. Both cases record the 7 bytes of "old one".
        ASSERT_TRUE(exec_raw("UPDATE entries SET inode = " + std::to_string(st.st_ino) + ", size = " +
                             std::to_string(st.st_size) + " WHERE id = " + std::to_string(old.id))
                        .ok());
        // 14 bytes now against the 7 recorded: the file no longer matches its row, and its new
        // content is not what the user agreed to replace.
        if (c.changed_since) write_file(root() / "dest" / c.name, "edited on disk");
        file(old.id + 1, 1, c.name, "new one");
        committed();
        auto r = move_entry(ctx(), false, old.id + 1, 20001, std::nullopt, NameConflictAction::Replace);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_FALSE(read(old.id).has_value());
        EXPECT_EQ(read_file(root() / "dest" / c.name), "new one");
        const auto aside = root() / "dest" / (c.name.substr(0, 1) + "-(1).png");
        // No b-(1).png may exist, as the recorded file was overwritten, while the edited file has
        // to turn up as c-(1).png.
        EXPECT_EQ(stdfs::exists(aside), c.changed_since);
        if (c.changed_since) {
            EXPECT_EQ(read_file(aside), "edited on disk");
        }
    }
}

TEST_F(EntryOpsTest, MoveTakesTheSyncModeOfTheNewParent) {
    folder(20001, 1, "local");
    ASSERT_TRUE(db::fe::fe_inner::update_entry_only_local(*db_, 20001).ok());
    // The call before this one is given the database alone, so the cache has to be marked in a
    // step of its own for the two to agree.
    store_->cache->set_subtree_only_local(20001);
    folder(20002, 1, "cloud");
    Entry f = file(20003, 1, "a.png");
    add_flags(f, EntryFlags::REMOTE);
    committed();
    auto r = move_entry(ctx(), false, 20003, 20001, std::nullopt, NameConflictAction::Rename);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->is_hidden, SyncMode::OnlyLocal);
    EXPECT_EQ(read(20003)->is_hidden, SyncMode::OnlyLocal);
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    // For the cloud, an entry that becomes local-only is gone, so the event is a deletion and not
    // a move.
    EXPECT_EQ(rows[0].data, R"({"type":"delete_entry","data":{"id":"20003"}})");

    // Into a cloud-only folder: only a fully uploaded tree, and then only the
    // entries' files leave the disk.
    ASSERT_TRUE(db::fe::fe_impl::set_entry_only_online(*store_, 20002).ok());
    Entry d = folder(20010, 1, "d");
    Entry g = file(20011, 20010, "g.png");
    record_file(*db_, g, root() / "d" / "g.png");
    write_file(root() / "d" / "unknown.txt", "only here");
    // Just the folder is flagged. g.png inside it is not, so the tree does not count as uploaded
    // and the first try is refused.
    add_flags(d, EntryFlags::REMOTE);
    committed();
    auto refused = move_entry(ctx(), false, 20010, 20002, std::nullopt, NameConflictAction::Rename);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_user_message(), "无法将未同步的文件项移动到仅云端文件夹");
    // The file needs REMOTE_BLOB as well, for its content; folder d gets through with REMOTE
    // alone.
    add_flags(g, EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB);
    auto moved = move_entry(ctx(), false, 20010, 20002, std::nullopt, NameConflictAction::Rename);
    ASSERT_TRUE(moved.ok() && moved->has_value()) << (moved.ok() ? "" : moved.error().message());
    EXPECT_EQ((*moved)->is_hidden, SyncMode::OnlyOnline);
    EXPECT_EQ(store_->cache->get(20010)->entry.is_hidden, SyncMode::OnlyOnline);
    // The child was not moved by itself, yet its row has to take the new mode too: the mode goes
    // to the whole subtree.
    EXPECT_EQ(read(20011)->is_hidden, SyncMode::OnlyOnline);
    EXPECT_FALSE(stdfs::exists(root() / "d" / "g.png"));
    // unknown.txt has no row, so nothing says the cloud has a copy. It stays where it was, and
    // with it the directory d on disk.
    EXPECT_EQ(read_file(root() / "d" / "unknown.txt"), "only here");
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);

    // A file saved over since its upload holds what the cloud lacks: it does
    // not go, whether moved or trashed into the cloud-only folder.
    Entry e = file(20020, 1, "e.png");
    write_file(root() / "e.png", "uploaded");
    // Recorded at the 8 bytes of "uploaded", then saved again at 19. The flags still say that the
    // content is in the cloud, so the refusal has to come from comparing the file with what was
    // recorded.
    record_file(*db_, e, root() / "e.png");
    add_flags(e, EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB);
    write_file(root() / "e.png", "saved since, longer");
    committed();
    auto kept = move_entry(ctx(), false, 20020, 20002, std::nullopt, NameConflictAction::Rename);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().to_user_message(), "无法将未同步的文件项移动到仅云端文件夹");
    EXPECT_EQ(read_file(root() / "e.png"), "saved since, longer");
    EXPECT_EQ(read(20020)->is_hidden, SyncMode::Normal);
    EXPECT_EQ(read(20020)->parent_id, 1);
}

TEST_F(EntryOpsTest, MoveReportedByTheWatcherAndInjectedFailure) {
    folder(20001, 1, "dest");
    file(20002, 1, "a.png", "A");
    write_file(root() / "dest" / "a.png", "unknown");
    committed();
    // By the time the row write fails, the move has changed the disk twice: the unknown file went
    // aside and the entry's file took its place. Both changes have to be undone, so a-(1).png may
    // not remain.
    fail_writes("BEFORE UPDATE OF parent_id ON entries");
    auto r = move_entry(ctx(), false, 20002, 20001, std::nullopt, NameConflictAction::Rename);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(root() / "a.png"), "A");
    EXPECT_EQ(read_file(root() / "dest" / "a.png"), "unknown");
    EXPECT_FALSE(stdfs::exists(root() / "dest" / "a-(1).png"));
    EXPECT_EQ(read(20002)->parent_id, db::ROOT_ID);
    EXPECT_TRUE(committed().empty());
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
    ASSERT_TRUE(exec_raw("DROP TRIGGER injected").ok());

    // `source`: the disk already changed; only the row follows.
    stdfs::rename(root() / "a.png", root() / "dest" / "b.png");
    // With no disk step no room is made either: the unknown a.png keeps its name, and b.png stays
    // where the rename above put it.
    auto seen = move_entry(ctx(), true, 20002, 20001, std::nullopt, NameConflictAction::Rename);
    ASSERT_TRUE(seen.ok() && seen->has_value());
    EXPECT_EQ(read_file(root() / "dest" / "a.png"), "unknown");
    EXPECT_EQ(read_file(root() / "dest" / "b.png"), "A");
}

// This file system keeps two names that differ only in letter case apart:
// a rename or move the disk already made takes the name the disk holds
// beside such a twin, as a file created there does, or the row would stay
// under the old name with no row for the file. A rename the user asks for
// still keeps such names apart.
TEST_F(EntryOpsTest, ChangesMadeOnDiskTakeNamesBesideTwinsInAnotherCase) {
    // `twin` already sits in y and differs from `new_name` in letter case alone. A move keeps the
    // name, so `name` and `new_name` are equal there.
    struct Case {
        std::string what;
        bool on_disk;  // the disk made the change; else the user asks for it
        bool folder;
        bool move;     // from folder x into y; else a rename inside y
        std::string twin, name, new_name;
    } cases[] = {
        {"file renamed onto a twin", true, false, false, "photo.jpg", "other.jpg", "PHOTO.jpg"},
        {"folder renamed onto a twin", true, true, false, "Dir", "other_dir", "dir"},
        {"file moved beside a twin", true, false, true, "PHOTO.jpg", "photo.jpg", "photo.jpg"},
        {"folder moved beside a twin", true, true, true, "Sub", "sub", "sub"},
        {"user's file rename onto a twin", false, false, false, "photo.jpg", "other.jpg", "PHOTO.jpg"},
        {"user's folder rename onto a twin", false, true, false, "Dir", "other_dir", "dir"},
    };
    std::int64_t base = 21000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ten ids per case, the first from 21010: +0 is the case's folder, +1 x, +2 y, +3 the
        // twin, +4 the entry under change, and +5 and +6 the files inside the entry and the twin
        // when they are folders.
        base += 10;
        const stdfs::path top = "case" + std::to_string(base);
        folder(base, 1, top.string());
        folder(base + 1, base, "x");
        folder(base + 2, base, "y");
        const std::int64_t from = c.move ? base + 1 : base + 2, id = base + 4;
        if (c.folder) {
            folder(base + 3, base + 2, c.twin);
            file(base + 6, base + 3, "in.txt", "twin's");
            folder(id, from, c.name);
            file(base + 5, id, "o.txt", "mine");
        } else {
            file(base + 3, base + 2, c.twin, "twin's");
            file(id, from, c.name, "mine");
        }
        committed();
        const stdfs::path x = root() / top / "x", y = root() / top / "y";
        // For a change the disk made, the rename happens before the operation is called, as the
        // watcher would find it. For a user's change the disk is left for the operation to act on.
        if (c.on_disk) stdfs::rename((c.move ? x : y) / c.name, y / c.new_name);
        auto r = c.move ? move_entry(ctx(), c.on_disk, id, base + 2, std::nullopt, NameConflictAction::Rename)
                        : update_entry_name(ctx(), c.on_disk, id, c.new_name);
        if (c.on_disk) {
            EXPECT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "none" : r.error().message());
            if (r.ok() && r->has_value()) {
                EXPECT_EQ((*r)->name, c.new_name);
                EXPECT_EQ((*r)->parent_id, base + 2);
            }
        } else {
            EXPECT_FALSE(r.ok());
            if (!r.ok()) {
                EXPECT_EQ(r.error().to_user_message(), "名称修改失败 当前目录下已存在重复文件（文件名不区分大小写）");
            }
            // PHOTO.jpg is free on this disk, so it is the twin's row that stops the user's
            // rename, and the file has to be under its old name still.
            EXPECT_TRUE(stdfs::exists(y / c.name));
        }
        // The rows name what the disk holds, in both folders.
        EXPECT_EQ(names_in_db(base + 2), names_on_disk(y));
        // x ends up empty in each case: the entry was moved out of it, or nothing was put there.
        EXPECT_EQ(names_in_db(base + 1), names_on_disk(x));
        if (c.folder) {
            // The folder's children are found where the disk has them.
            for (auto [child, text] : {std::pair{base + 5, "mine"}, std::pair{base + 6, "twin's"}}) {
                // The two folders have one name when case is ignored, so a lookup that mixed them
                // up would read the other one's file. "mine" and "twin's" tell which was reached.
                auto at = db::fe::fe_impl::entry_path(*store_, *read(child));
                ASSERT_TRUE(at.ok());
                EXPECT_EQ(read_file(at->to_path_buf()), text);
            }
        }
    }
    // A row of the very name the disk reports is still refused: a folder
    // holds one row per name.
    file(21900, 1, "same.txt", "a");
    file(21901, 1, "Same.txt", "b");
    committed();
    // This rename replaces its target, so same.txt now holds "b" and Same.txt is gone from the
    // disk.
    stdfs::rename(root() / "Same.txt", root() / "same.txt");
    auto same = update_entry_name(ctx(), true, 21901, "same.txt");
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().to_user_message(), "名称修改失败 当前目录下已存在重复文件（文件名不区分大小写）");
    EXPECT_EQ(read(21901)->name, "Same.txt");
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

// ---- delete

TEST_F(EntryOpsTest, DeleteFolderRemovesTreeRowsAndQueuesOneRemoteDeletion) {
    Entry d = folder(20001, 1, "d");
    folder(20002, 20001, "sub");
    file(20003, 20002, "f.png");
    add_flags(d, EntryFlags::REMOTE);
    // Read again after add_flags, so that the flags and the revision handed to the delete are
    // those of the row.
    auto stored = read(20001);
    committed();
    auto r = delete_entry(ctx(), false, *stored);
    ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error().message());
    EXPECT_FALSE(stdfs::exists(root() / "d"));
    EXPECT_FALSE(read(20003).has_value());
    EXPECT_FALSE(store_->cache->get(20002).has_value());
    // Depth first: each child before its folder's folder row and entry row.
    EXPECT_EQ(kinds(committed()), (std::vector<std::string>{"EntryDeleted", "FolderDeleted", "EntryDeleted", "FolderDeleted",
                                                            "EntryDeleted", "RemoteEventAdded"}));
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data, R"({"type":"delete_entry","data":{"id":"20001"}})");
    // The deletion is numbered one above the last stored revision; no row is left afterwards to
    // read a number from.
    EXPECT_EQ(rows[0].revision, stored->revision + 1);
    EXPECT_TRUE(stdfs::is_empty(dir_ / "trash"));
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

TEST_F(EntryOpsTest, DeleteInTheTrashIgnoredAndReportedEntries) {
    // Files of entries in the trash lie in the trash folder beside root, not under it, so this one
    // is written there by hand.
    Entry t = add(20001, db::TRASH_ID, "t.png");
    write_file(dir_ / "trash" / "t.png", "t");
    ASSERT_TRUE(delete_entry(ctx(), false, t).ok());
    EXPECT_FALSE(stdfs::exists(dir_ / "trash" / "t.png"));

    ctx().ignores = testing::ignore_rules({"**/*.tmp"});
    // The row is deleted, but a file that an ignore rule covers stays on disk, even when the user
    // asks for the delete.
    Entry ignored = file(20002, 1, "keep.tmp");
    ASSERT_TRUE(delete_entry(ctx(), false, ignored).ok());
    EXPECT_TRUE(stdfs::exists(root() / "keep.tmp"));
    EXPECT_FALSE(read(20002).has_value());

    Entry seen = file(20003, 1, "seen.png");
    ASSERT_TRUE(delete_entry(ctx(), true, seen).ok());
    EXPECT_TRUE(stdfs::exists(root() / "seen.png"));  // the watcher's word, the disk untouched
    EXPECT_FALSE(read(20003).has_value());

    add(20004, 1, "cloud.png");
    ASSERT_TRUE(db::fe::fe_inner::update_entry_only_online(*db_, 20004).ok());
    // A missing file is the normal state of a cloud-only entry, so the report is passed over, ok
    // but empty. Otherwise such entries would drop out of the library.
    auto online = delete_entry(ctx(), true, *read(20004));
    ASSERT_TRUE(online.ok());
    EXPECT_FALSE(online->has_value());
    EXPECT_TRUE(read(20004).has_value());

    Entry gone = add(20005, 1, "gone.png");  // no file on disk
    // A file that is already missing does not stop a delete the user asked for; the row still
    // goes.
    ASSERT_TRUE(delete_entry(ctx(), false, gone).ok());
    EXPECT_FALSE(read(20005).has_value());
    auto reserved = delete_entry(ctx(), false, *read(db::TRASH_ID));
    ASSERT_FALSE(reserved.ok());
    EXPECT_EQ(reserved.error().kind(), ErrorKind::UnsupportedEntryOperation);
    // None of the entries here was flagged REMOTE, so no deletion is queued for the cloud.
    EXPECT_TRUE(remote_rows().empty());
}

TEST_F(EntryOpsTest, DeleteKeepsTheDiskWhenTheRowDeleteFails) {
    folder(20001, 1, "d");
    file(20002, 20001, "f.png", "F");
    committed();
    // The trigger stops the first row that is to go. Rows and cache must then be complete, and
    // f.png back at its place with nothing left over in the trash folder.
    fail_writes("BEFORE DELETE ON entries");
    auto r = delete_entry(ctx(), false, *read(20001));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(root() / "d" / "f.png"), "F");
    EXPECT_TRUE(read(20002).has_value());
    EXPECT_TRUE(store_->cache->get(20001).has_value());
    EXPECT_TRUE(stdfs::is_empty(dir_ / "trash"));
    EXPECT_TRUE(committed().empty());
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
}

// ---- attributes

TEST_F(EntryOpsTest, LinkChecks) {
    Entry f = add(20001, 1, "a.png");
    add_flags(f, EntryFlags::REMOTE);
    committed();
    struct Bad {
        std::string link;
        std::string message;
    } bads[] = {
        {"ftp://x", "请输入以 http 开头的网址"},
        {"HTTP://x", "请输入以 http 开头的网址"},
        {"http://" + std::string(994, 'x'), "网址过长，需少于 1000 字符"},
    };
    for (const auto& b : bads) {
        auto r = update_entry_link(ctx(), 20001, b.link);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_user_message(), b.message);
    }
    EXPECT_TRUE(committed().empty());
    const std::string longest = "http://" + std::string(993, 'x');
    ASSERT_TRUE(update_entry_link(ctx(), 20001, longest)->has_value());
    auto r = update_entry_link(ctx(), 20001, "  https://a.example  ");
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->link, "https://a.example");
    EXPECT_EQ(remote_rows().back().data,
              R"({"type":"update_entry_link","data":{"id":"20001","link":"https://a.example","updated_at":")" + stamp(**r) + "\"}}");
    // Blanks trim to an empty link, which clears the field and is not held to the http rule. The
    // call after it finds the link empty already and does nothing.
    auto empty = update_entry_link(ctx(), 20001, "   ");
    ASSERT_TRUE(empty.ok() && empty->has_value());
    EXPECT_EQ((*empty)->link, "");
    EXPECT_FALSE(update_entry_link(ctx(), 20001, "")->has_value());
    // Three writes give three pairs: the longest link, the trimmed one and the cleared one. The
    // repeated empty link adds none.
    EXPECT_EQ(kinds(committed()), (std::vector<std::string>{"EntryUpdated", "RemoteEventAdded", "EntryUpdated",
                                                            "RemoteEventAdded", "EntryUpdated", "RemoteEventAdded"}));
}

TEST_F(EntryOpsTest, DescriptionRatingAndFolders) {
    Entry f = add(20001, 1, "a.png");
    add_flags(f, EntryFlags::REMOTE);
    add(20002, 1, "dir", EntryKind::Folder);
    std::string text;
    // This character takes three bytes in UTF-8. Of the 6000 characters 5000 are kept, or 15000
    // bytes, so the cut counts characters and does not split one.
    for (int i = 0; i < 6000; ++i) text += "中";
    auto d = update_entry_description(ctx(), 20001, text);
    ASSERT_TRUE(d.ok() && d->has_value());
    EXPECT_EQ((*d)->description->size(), 5000u * 3);
    EXPECT_FALSE(update_entry_description(ctx(), 20001, text)->has_value());  // equal once cut
    auto rated = update_entry_rating(ctx(), 20001, 4);
    ASSERT_TRUE(rated.ok() && rated->has_value());
    // An equal rating hands back the stored entry, while an equal description gives an empty
    // result, so a caller cannot treat the two alike.
    auto again = update_entry_rating(ctx(), 20001, 4);
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ((*again)->revision, (*rated)->revision);  // the stored entry, nothing written
    auto rows = remote_rows();
    // One event for the description and one for the first rating; neither repeat queued anything.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].data, R"({"type":"update_entry_rating","data":{"id":"20001","rating":4,"updated_at":")" + stamp(**rated) + "\"}}");
    EXPECT_EQ(rows[1].revision, (*rated)->revision);

    Entry dir = *read(20002);
    // Folders take none of these attributes. Each call is ok and empty, not an error, and 20002 is
    // left as it was.
    EXPECT_FALSE(update_entry_description(ctx(), 20002, "x")->has_value());
    EXPECT_FALSE(update_entry_link(ctx(), 20002, "http://x")->has_value());
    EXPECT_FALSE(update_entry_rating(ctx(), 20002, 3)->has_value());
    EXPECT_FALSE(update_entry_metadata(ctx(), dir, "image/png", db::Metadata{R"({"a":1})"})->has_value());
    EXPECT_FALSE(update_entry_metadata_ops::add_entry_metadata(ctx(), dir, db::Metadata{R"({"a":1})"})->has_value());
    // The root is refused with an error where an ordinary folder gets an empty result, so the id
    // is checked ahead of the kind.
    for (std::int64_t id : {10000LL, 1LL}) {
        EXPECT_EQ(update_entry_rating(ctx(), id, 1).error().kind(), ErrorKind::UnsupportedEntryOperation);
        EXPECT_EQ(update_entry_link(ctx(), id, "").error().kind(), ErrorKind::UnsupportedEntryOperation);
    }
}

TEST_F(EntryOpsTest, MetadataGoesToTheCloudWithoutThumbnailKeysUntilTheThumbnailIsThere) {
    Entry f = add(20001, 1, "a.png");
    // The flagged entry is kept in `f`, because the metadata calls are handed the entry itself,
    // flags included, and not its id.
    f = add_flags(f, EntryFlags::REMOTE);
    auto thumbs = update_entry_metadata_ops::add_entry_metadata(ctx(), f, db::Metadata{R"({"has_thumb":true,"thumb_width":3})"});
    ASSERT_TRUE(thumbs.ok() && thumbs->has_value());
    EXPECT_NE((*thumbs)->metadata.json.find("thumb_width"), std::string::npos);
    // Both keys are about the thumbnail, so nothing is left to send and no event is queued, while
    // the row has them.
    EXPECT_TRUE(remote_rows().empty());
    auto mixed = update_entry_metadata_ops::add_entry_metadata(ctx(), f, db::Metadata{R"({"thumb_hash":"h","width":2})"});
    ASSERT_TRUE(mixed.ok() && mixed->has_value());
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    // thumb_hash is taken out and width goes through, so a mixed set is sent in part and not held
    // back as a whole.
    EXPECT_EQ(rows[0].data, R"({"type":"add_entry_metadata","data":{"id":"20001","metadata":{"width":2}}})");
    EXPECT_EQ(rows[0].revision, (*mixed)->revision);

    // The replacing form needs the content in the cloud too.
    ASSERT_TRUE(update_entry_metadata(ctx(), f, "image/png", db::Metadata{R"({"w":1})"})->has_value());
    // The row was written, yet the count stays at one: REMOTE without REMOTE_BLOB does not queue
    // an event for this form.
    EXPECT_EQ(remote_rows().size(), 1u);
    f = add_flags(f, EntryFlags::REMOTE_BLOB);
    auto full = update_entry_metadata(ctx(), f, "image/webp", db::Metadata{R"({"thumb_width":3,"w":1})"});
    ASSERT_TRUE(full.ok() && full->has_value());
    EXPECT_EQ((*full)->content_type, "image/webp");
    // The content type goes out along with the metadata, and thumb_width is left out here too.
    EXPECT_EQ(remote_rows().back().data,
              R"({"type":"update_entry_metadata","data":{"id":"20001","content_type":"image/webp","metadata":{"w":1}}})");
}

}  // namespace
}  // namespace vellora::core::api
