// The operations that write users' data under file-system faults: each
// operation runs once to count its file calls, then again with each of those
// calls failing in turn (EIO, and ENOSPC on writes). After every round the
// operation has either failed or done all of its work, the rows and the disk
// agree, and every file the user had is still somewhere; at the end main.db
// reopens and passes its integrity check.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "platform/file_system.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/delete.h"
#include "vellora_core/api/move.h"
#include "vellora_core/api/ops_fixture.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/test_support.h"
#include "vellora_core/api/trash.h"

namespace vellora::core::api {
namespace {

namespace stdfs = std::filesystem;
using db::EntryKind;
using testing::OpsTest;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One round: builds its own entries and files, then runs the operation.
struct FaultRound {
    std::function<bool()> run;              // true when the operation succeeded
    std::vector<std::string> user_content;  // what must survive whatever happens
};

class FaultTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        faulty_ = std::make_shared<platform::FaultyFileSystem>();
        ctx().file_system = faulty_;
        ctx().sources = std::make_shared<const create_entry::SourceServices>(
            create_entry::SourceServices{nullptr, {}, temp_.root(), {}});
        stdfs::create_directories(outside());
    }
    stdfs::path root() const { return dir_ / "root"; }
    stdfs::path trash() const { return dir_ / "trash"; }
    stdfs::path outside() const { return dir_ / "outside"; }

    // A folder entry of its own for each round, so rounds never meet.
    Entry round_folder(int round, const std::string& tag) {
        std::int64_t id = next_id_++;
        Entry f = add(id, db::ROOT_ID, tag + std::to_string(round), EntryKind::Folder);
        stdfs::create_directories(root() / f.name);
        return f;
    }
    Entry file_in(const Entry& folder, const std::string& name, const std::string& text) {
        Entry e = add(next_id_++, folder.id, name);
        write_file(root() / folder.name / name, text);
        return e;
    }

    // Every regular file and folder on disk below the root and the trash,
    // but for what a delete parked in the trash folder after its rows went
    // (the trash recycling removes those).
    std::set<std::string> on_disk() {
        std::set<std::string> out;
        for (const auto& top : {root(), trash()})
            for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it) {
                std::string p = it->path().lexically_normal().string();
                if (p.find("/.deleting-") == std::string::npos) out.insert(p);
            }
        return out;
    }
    // The path of every entry the library has below the root and the trash.
    std::set<std::string> in_rows() {
        EXPECT_TRUE(db_->commit().ok());
        auto ids = db_->with_connection<std::vector<std::int64_t>>(
            [](db::sqlite::Connection& c) -> Result<std::vector<std::int64_t>, Error> {
                std::vector<std::int64_t> out;
                auto st = c.prepare("SELECT id FROM entries WHERE id > 10000");
                if (!st.ok()) return err(Error::with_text(ErrorKind::Sql, "prepare"));
                for (;;) {
                    auto more = st.value().step();
                    if (!more.ok() || !more.value()) break;
                    out.push_back(st.value().get_int64(0));
                }
                return out;
            });
        EXPECT_TRUE(ids.ok());
        std::set<std::string> out;
        for (std::int64_t id : ids.ok() ? *ids : std::vector<std::int64_t>{}) {
            auto e = read(id);
            if (!e) continue;
            auto p = db::fe::fe_impl::entry_path(*store_, *e);
            EXPECT_TRUE(p.ok()) << id;
            if (p.ok()) out.insert(p->to_path_buf().lexically_normal().string());
        }
        return out;
    }
    // Whether some file below the test folder holds exactly `text`.
    bool somewhere(const std::string& text) {
        for (auto it = stdfs::recursive_directory_iterator(dir_); it != stdfs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file() && !it->is_symlink() && read_file(it->path()) == text) return true;
        return false;
    }
    std::size_t files_in(const stdfs::path& dir) {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
             it.increment(ec))
            n += it->is_regular_file() ? 1 : 0;
        return n;
    }

    void check_agree(const std::string& where) {
        EXPECT_EQ(in_rows(), on_disk()) << where;
        EXPECT_EQ(files_in(dir_ / "cache"), 0u) << where << ": a file in the cache no entry owns";
        EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u) << where;
    }

    // Runs `make` once cleanly, then once for each of its file calls failing.
    // `must_refuse`: some failing call is reported (a delete gets by on a
    // second way and need not be).
    void each_call_failing(const std::string& what, const std::function<FaultRound(int)>& make,
                           bool must_refuse = true) {
        check_agree(what + " before");
        int round = 0;
        FaultRound clean = make(round++);
        faulty_->reset();
        ASSERT_TRUE(clean.run()) << what << " without faults";
        const auto calls = faulty_->calls();
        faulty_->reset();
        ASSERT_FALSE(calls.empty()) << what;
        check_agree(what + " without faults");
        std::size_t refused = 0;
        for (int error : {EIO, ENOSPC}) {
            for (std::size_t n = 1; n <= calls.size(); ++n) {
                FaultRound r = make(round++);
                faulty_->reset();
                faulty_->fail_call(n, error);
                const bool ok = r.run();
                const bool hit = faulty_->failures() > 0;
                faulty_->reset();
                const std::string where = what + ", call " + std::to_string(n) + " (" + calls[n - 1] + ") failing with " +
                                          std::to_string(error);
                if (!ok) ++refused;
                EXPECT_TRUE(ok || hit) << where << ": failed without a fault";
                check_agree(where);
                for (const auto& text : r.user_content) EXPECT_TRUE(somewhere(text)) << where << ": lost " << text;
            }
        }
        if (must_refuse) {
            EXPECT_GT(refused, 0u) << what << ": no failing call was ever reported";
        }
        // The library reopens on a sound database.
        ctx_.reset();
        open();
        auto check = db_->with_connection<std::string>([](db::sqlite::Connection& c) -> Result<std::string, Error> {
            auto st = c.prepare("PRAGMA integrity_check");
            if (!st.ok() || !st.value().step().ok()) return err(Error::with_text(ErrorKind::Sql, "integrity_check"));
            return st.value().get_text(0);
        });
        ASSERT_TRUE(check.ok());
        EXPECT_EQ(*check, "ok");
    }

    ApiResult<Entry> from_source(const std::string& url, const std::string& name, std::int64_t parent, bool is_move) {
        CreateEntryArgs a;
        a.parent = ParentId{parent};
        a.source = EntrySource::make(parent, url);
        a.source.is_move = is_move;
        a.name = name;
        a.conflict_action = NameConflictAction::Abort;
        return create_entry::create_from_source(ctx(), std::move(a));
    }

    std::shared_ptr<platform::FaultyFileSystem> faulty_;
    TempDir temp_;
    std::int64_t next_id_ = 20001;
};

TEST_F(FaultTest, UploadUnderFaults) {
    each_call_failing("upload", [&](int round) {
        Entry f = round_folder(round, "up");
        return FaultRound{[&, f] {
                              std::string text = "uploaded bytes";
                              auto r = create_entry::create_from_data(ctx(), f.id, "u.txt", std::nullopt, std::nullopt,
                                                                      std::nullopt, create_entry::Bytes(text.begin(), text.end()),
                                                                      std::nullopt);
                              return r.ok();
                          },
                          {}};
    });
}

// The bytes of an upload are synced before its row is written: a power cut
// right after the reply keeps the user's file whole.
TEST_F(FaultTest, AnUploadSurvivesAPowerCutAfterItsReply) {
    std::string text = "kept through the cut";
    auto r = create_entry::create_from_data(ctx(), db::ROOT_ID, "cut.txt", std::nullopt, std::nullopt, std::nullopt,
                                            create_entry::Bytes(text.begin(), text.end()), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    faulty_->crash();
    EXPECT_EQ(read_file(root() / "cut.txt"), text);
    check_agree("after the cut");
}

TEST_F(FaultTest, FileSourceCopiedUnderFaults) {
    each_call_failing("file source copied", [&](int round) {
        Entry f = round_folder(round, "cp");
        std::string text = "user's copied file " + std::to_string(round);
        stdfs::path src = outside() / ("copy" + std::to_string(round) + ".txt");
        write_file(src, text);
        return FaultRound{[&, f, src] { return from_source("file://" + src.string(), "s.txt", f.id, false).ok(); },
                          {text}};
    });
}

TEST_F(FaultTest, FileSourceMovedUnderFaults) {
    each_call_failing("file source moved", [&](int round) {
        Entry f = round_folder(round, "mv");
        std::string text = "user's moved file " + std::to_string(round);
        stdfs::path src = outside() / ("src" + std::to_string(round) + ".txt");
        write_file(src, text);
        return FaultRound{[&, f, src] { return from_source("file://" + src.string(), "s.txt", f.id, true).ok(); }, {text}};
    });
}

TEST_F(FaultTest, MoveUnderFaults) {
    each_call_failing("move", [&](int round) {
        Entry a = round_folder(round, "a");
        Entry b = round_folder(round, "b");
        std::string text = "moved " + std::to_string(round);
        Entry e = file_in(a, "m.txt", text);
        committed();
        return FaultRound{[&, e, b] { return move_entry(ctx(), false, e.id, b.id, std::nullopt, NameConflictAction::Abort).ok(); },
                          {text}};
    });
}

// A move that replaces the recorded file of an entry, as the user chose,
// with each of its file calls failing in turn: a move that fails leaves the
// moved entry where it was and the replaced one with its row while its file stays.
TEST_F(FaultTest, MoveReplacingUnderFaults) {
    ctx().local_entry_missing = [](Context& c, const Entry& old) -> ApiResult<void> {
        VL_TRY(delete_entry(c, true, old));
        return {};
    };
    std::size_t calls = 0, kept = 0;
    for (std::size_t n = 0, round = 0; n == 0 || n <= calls; ++n, ++round) {
        Entry a = round_folder(static_cast<int>(round), "a");
        Entry b = round_folder(static_cast<int>(round), "b");
        const std::string moving = "moving " + std::to_string(round), replaced = "replaced " + std::to_string(round);
        Entry e = file_in(a, "m.txt", moving);
        Entry old = file_in(b, "m.txt", replaced);
        testing::record_file(*db_, old, root() / b.name / "m.txt");
        committed();
        faulty_->reset();
        if (n > 0) faulty_->fail_call(n, EIO);
        const bool ok = move_entry(ctx(), false, e.id, b.id, std::nullopt, NameConflictAction::Replace).ok();
        if (n == 0) calls = faulty_->calls().size();
        faulty_->reset();
        const std::string where = "call " + std::to_string(n) + " failing";
        if (n == 0) {
            ASSERT_TRUE(ok);
        }
        if (ok) {
            EXPECT_FALSE(read(old.id).has_value()) << where;
            EXPECT_EQ(read(e.id)->parent_id, b.id) << where;
            EXPECT_EQ(read_file(root() / b.name / "m.txt"), moving) << where;
            continue;
        }
        // The old entry stays exactly while its file does: a replace the disk
        // made and took back has lost that file.
        const stdfs::path old_path = root() / b.name / "m.txt";
        const bool old_file = stdfs::exists(old_path);
        if (old_file) ++kept;
        EXPECT_EQ(read(old.id).has_value(), old_file) << where;
        if (old_file) {
            EXPECT_EQ(read_file(old_path), replaced) << where;
        }
        EXPECT_EQ(read(e.id)->parent_id, a.id) << where;
        EXPECT_EQ(read_file(root() / a.name / "m.txt"), moving) << where;
    }
    EXPECT_GT(kept, 0u) << "no failing call was refused with the old entry kept";
}

TEST_F(FaultTest, RenameUnderFaults) {
    each_call_failing("rename", [&](int round) {
        Entry a = round_folder(round, "r");
        std::string text = "renamed " + std::to_string(round);
        Entry e = file_in(a, "old.txt", text);
        committed();
        return FaultRound{[&, e] { return update_entry_name(ctx(), false, e.id, "new.txt").ok(); }, {text}};
    });
}

TEST_F(FaultTest, TrashUnderFaults) {
    each_call_failing("trash", [&](int round) {
        Entry a = round_folder(round, "t");
        std::string text = "trashed " + std::to_string(round);
        Entry e = file_in(a, "t" + std::to_string(round) + ".txt", text);
        committed();
        return FaultRound{[&, e] { return move_entry_to_trash(ctx(), false, e.id, std::nullopt).ok(); }, {text}};
    });
}

TEST_F(FaultTest, RestoreUnderFaults) {
    each_call_failing("restore", [&](int round) {
        Entry a = round_folder(round, "rs");
        std::string text = "restored " + std::to_string(round);
        Entry e = file_in(a, "x" + std::to_string(round) + ".txt", text);
        EXPECT_TRUE(move_entry_to_trash(ctx(), false, e.id, std::nullopt).ok());
        committed();
        return FaultRound{[&, e] { return restore_trash_entry(ctx(), ctx(), e.id).ok(); }, {text}};
    });
}

// A failed delete keeps the rows, and with them (the rows and the disk
// agreeing) every file.
TEST_F(FaultTest, DeleteUnderFaults) {
    each_call_failing("delete", [&](int round) {
        Entry a = round_folder(round, "d");
        file_in(a, "one.txt", "first " + std::to_string(round));
        file_in(a, "two.txt", "second " + std::to_string(round));
        committed();
        return FaultRound{[&, a] {
                              auto stored = read(a.id);
                              return stored && delete_entry(ctx(), false, *stored).ok();
                          },
                          {}};
    }, false);
}

}  // namespace
}  // namespace vellora::core::api
