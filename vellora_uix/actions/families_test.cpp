// Moves, downloads for copy-file and open-with, thumbnails, the pasted
// image and the tag merge, against a real library. The downloads come from a
// cloud stand-in behind the fetcher's handle, released by the test.
#include <sqlite3.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "libs/media/testing/fixtures.h"
#include "libs/system_api/clipboard_formats.h"
#include "libs/system_api/pasteboard.h"
#include "libs/system_api/services.h"
#include "platform/app_handlers.h"
#include "platform/clipboard.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/img/processing.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/records/db_event.h"
#include "vellora_uix/actions/actions_harness.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {
namespace {

using testing::ActionsHarness;
namespace pa = protocol::action;
namespace fx = ::vellora::media::testing;
using Flags = core::db::EntryFlags;

// Each fetch runs until the test settles it; a settled good fetch writes the
// cloud's bytes at the entry's place in the library root.
class CloudFetcher final : public core::Fetcher {
public:
    // The shared state sits behind a shared_ptr that the fetcher and its handles hold together, so
    // a handle kept by a task can still wait and read the outcome after the fetcher itself is
    // gone.
    explicit CloudFetcher(std::filesystem::path root) : s_(std::make_shared<Shared>()) { s_->root = std::move(root); }

    // Only records the id and builds a handle; no file appears until somebody waits on that handle
    // after the id is settled. The target is the root joined with the entry's name and ignores its
    // parent, so only entries lying directly in the library root land where the library looks for
    // them.
    Result<std::shared_ptr<core::FetchHandle>, core::Error> fetch(const core::db::Entry& entry) override {
        std::lock_guard l(s_->mu);
        s_->started.push_back(entry.id);
        return std::shared_ptr<core::FetchHandle>(std::make_shared<Handle>(s_, entry.id, s_->root / entry.name));
    }
    bool is_fetching(std::int64_t) const override { return false; }

    // Outcomes stay in the map, so the order does not matter: an id settled before its fetch makes
    // the first wait on the handle return at once. The handles wait on one condition variable,
    // hence notify_all; those of other ids check the map and go back to sleep.
    void settle(std::int64_t id, bool ok) {
        std::lock_guard l(s_->mu);
        s_->outcome[id] = ok;
        s_->cv.notify_all();
    }
    // Returns a copy taken under the lock, in the order the fetches were asked for. An id fetched
    // twice would appear twice, which is how a test would notice a repeated download.
    std::vector<std::int64_t> started() const {
        std::lock_guard l(s_->mu);
        return s_->started;
    }

private:
    // The mutex guards the outcomes and the list of started ids, because the test settles from its
    // own thread while a task may be waiting on another. The root is set once in the constructor,
    // before a handle can exist.
    struct Shared {
        std::filesystem::path root;
        mutable std::mutex mu;
        std::condition_variable cv;
        std::map<std::int64_t, bool> outcome;
        std::vector<std::int64_t> started;
    };
    struct Handle final : core::FetchHandle {
        Handle(std::shared_ptr<Shared> s, std::int64_t id, std::filesystem::path p)
            : s(std::move(s)), id(id), target(std::move(p)) {}
        // Even the blocking wait is bounded: an id that is never settled gives the timeout error
        // after an hour.
        Result<std::filesystem::path, core::Error> wait() override { return recv_timeout(std::chrono::hours(1)); }
        std::int64_t entry_id() const override { return id; }
        std::filesystem::path path() const override { return target; }
        // Three results: the timeout error while the id has no outcome yet, the refusal for an id
        // settled with false, and the path for one settled with true. A short timeout therefore
        // works as a poll. Nothing is consumed, so a second call after the settling answers the
        // same again.
        Result<std::filesystem::path, core::Error> recv_timeout(std::chrono::milliseconds timeout) override {
            std::unique_lock l(s->mu);
            // The predicate asks whether an outcome is present, not whether it is good; testing
            // the value would leave a refused download waiting until its timeout.
            if (!s->cv.wait_for(l, timeout, [&] { return s->outcome.count(id) > 0; })) {
                return err(core::Error::channel_recv_timeout(true));
            }
            if (!s->outcome[id]) return err(core::Error::wrap(core::ErrorKind::Files, "the cloud refused", "the cloud refused"));
            // The stream is a temporary that is destroyed at the end of this statement, so the
            // bytes are flushed and the file closed before the path is handed to the caller.
            std::ofstream(target, std::ios::binary) << "cloud bytes " << id;
            return target;
        }
        std::shared_ptr<Shared> s;
        std::int64_t id;
        std::filesystem::path target;
    };
    std::shared_ptr<Shared> s_;
};

// The tests drive actions in two ways. Through create() an action runs on its own thread and the
// test waits with wait_for on counters and records. Through direct() the test calls prepare and
// run itself, and the records change only when drain() applies the queued messages.
class FamiliesTest : public ActionsHarness {
protected:
    // A failed lookup and a missing entry both become an empty optional. Tests that use the arrow
    // on the result rely on the entry being there.
    std::optional<core::db::Entry> entry(std::int64_t id) {
        auto e = library_->fetch_entry(id);
        return e.ok() ? e.value() : std::nullopt;
    }
    static std::string str_at(const codec::Value& v, const char* key) {
        const auto* f = v.find(key);
        return f && f->is_string() ? f->as_string() : std::string();
    }
    // A missing field gives 9999, a number none of the tests expects, so an absent counter fails
    // the comparison where a default of 0 might pass for a real value.
    static std::uint64_t uint_at(const codec::Value& v, const char* key) {
        const auto* f = v.find(key);
        return f ? f->as_uint() : 9999;
    }
    // Walks the successive records of the action, not just the present one, and keeps those with a
    // text message. That lets a test check the first message after later ones have replaced it.
    std::vector<std::string> messages(std::uint64_t id) const {
        std::vector<std::string> out;
        for (const auto& r : records_of(id)) {
            if (const auto* m = r.find("message"); m && m->is_string()) out.push_back(m->as_string());
        }
        return out;
    }
    std::vector<std::string> errors(std::uint64_t id) const {
        std::vector<std::string> out;
        for (const auto& r : records_of(id)) {
            if (const auto* m = r.find("error"); m && m->is_string()) out.push_back(m->as_string());
        }
        return out;
    }
    // A question needs both signs: an options node and the paused flag. Pausing alone, as a pause
    // control does, must not count as a question.
    bool asking(std::uint64_t id) const {
        return sync_.get(record(id) + "/options").has_value() && at(record(id) + "/paused?").as_bool();
    }
    // The value is the number of the chosen option: in the move tests 1 skips, 2 renames and 4
    // cancels. With `all` set the answer also holds for the clashes that follow, so no further
    // question comes.
    void answer(std::uint64_t id, std::uint16_t value, bool all) {
        send(protocol::ActionCommand::select(id, protocol::ActionOption{protocol::OptionKind::EntryNameConflict, value, all}));
    }
    std::vector<std::string> option_labels(std::uint64_t id) const {
        std::vector<std::string> labels;
        auto o = at(record(id) + "/options");
        if (const auto* items = o.find("options")) {
            for (const auto& item : items->as_array()) labels.push_back(str_at(item, "label"));
        }
        return labels;
    }
    // Reports a failure with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The 0 returned then is no usable id, so the calls that follow fail too.
    std::int64_t folder(std::int64_t parent, const std::string& name) {
        auto f = library_->create_folder(parent, name);
        EXPECT_TRUE(f.ok());
        return f.ok() ? f->id : 0;
    }
    // Dereferences the lookup directly, so the folder must exist. A smaller ranking means a place
    // nearer the top.
    std::int64_t ranking(std::int64_t folder_id) { return library_->ui_folder(folder_id)->ranking; }
    // The folders of a parent by their rankings.
    std::vector<std::int64_t> folder_order(const std::vector<std::int64_t>& ids) {
        auto sorted = ids;
        std::sort(sorted.begin(), sorted.end(), [&](auto a, auto b) { return ranking(a) < ranking(b); });
        return sorted;
    }
    // An action driven step by step on the test's thread, as the executor would.
    ActionContext direct(std::uint64_t id, protocol::Action a) {
        // The context is given the harness's own senders, library and action state but no manager
        // and no control channel, so pause, abort and select controls do not reach an action
        // driven this way. Its reports queue up in the engine channel until drain() takes them.
        ActionContext c(senders_, id, std::move(a), *library_, action_state_);
        c.system = desktop_.get();
        return c;
    }
    // Applies queued messages until none has come for one millisecond. Without this call after a
    // direct step, records, messages and errors would still show the state before the step.
    void drain() {
        while (true) {
            auto m = engine_.second.recv_timeout(std::chrono::milliseconds(1));
            if (!m.ok()) return;
            apply(std::move(m).value());
        }
    }
    // A failed lookup gives the same empty list as a folder without children.
    std::vector<std::int64_t> ids_in(std::int64_t folder_id) {
        auto ids = library_->find_children_ids(folder_id);
        return ids.ok() ? ids.value() : std::vector<std::int64_t>{};
    }
};

// ---- move-entry, move-folder, move-folder-to-edge

TEST_F(FamiliesTest, MoveEntriesIntoAFolderAndSayHowManyMoved) {
    const auto dest = folder(1, "dest");
    const auto a = add_file(1, "a.txt");
    const auto b = add_file(1, "b.txt");
    create(7, protocol::Action(pa::MoveEntry{{a, b}, dest, std::nullopt, false}));
    // The counter runs on through the whole test and is never reset, so the second and third
    // action wait for 2 and 3. The delayed removal is scheduled when an action has ended, which
    // makes this the sign that its final messages are in.
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    auto m = messages(7);
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m.front(), "准备移动文件");
    EXPECT_EQ(m[1], "正在移动文件 ...");
    EXPECT_EQ(m.back(), "成功移动 2 个文件");
    EXPECT_EQ(entry(a)->parent_id, dest);
    EXPECT_EQ(entry(b)->parent_id, dest);
    EXPECT_TRUE(std::filesystem::exists(tmp / "lib" / "dest" / "a.txt"));
    ASSERT_FALSE(refreshes.empty());
    const auto* notice = std::get_if<refresh::PageResults>(&refreshes.back());
    ASSERT_NE(notice, nullptr);
    const auto* moved = std::get_if<refresh::EntriesMoved>(&notice->notice);
    ASSERT_NE(moved, nullptr);
    // The notice lists the ids in an order the test does not fix, so a sorted copy is compared
    // with the two ids, smaller first.
    auto moved_ids = moved->ids;  // in the order of the computed rankings
    std::sort(moved_ids.begin(), moved_ids.end());
    EXPECT_EQ(moved_ids, (std::vector<std::int64_t>{std::min(a, b), std::max(a, b)}));
    EXPECT_EQ(moved->folder_id, dest);

    // No parent: the root. A folder moved into itself gives no pair.
    create(8, protocol::Action(pa::MoveEntry{{a}, std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    EXPECT_EQ(entry(a)->parent_id, 1);
    // Moving a folder into itself leaves nothing to do: the action ends after its first message,
    // with neither a progress nor a success message, and the folder keeps its parent.
    create(9, protocol::Action(pa::MoveEntry{{dest}, dest, std::nullopt, false}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 3; }));
    EXPECT_EQ(messages(9), (std::vector<std::string>{"准备移动文件"}));
    EXPECT_EQ(entry(dest)->parent_id, 1);
}

// Three files clash with three of the same names in the target. Traced for "cancel on the second":
// answer 2 renames and moves x.txt, answer 4 to the question for y.txt cancels, z.txt is never
// reached, so one of the three is in the target. Skipping all still ends as a success, with a
// count of 0.
TEST_F(FamiliesTest, MoveClashesAskAndTheAnswersHold) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> answers;  // one per question, in turn
        bool all;
        std::size_t in_dest;  // entries of the three in the folder at the end
        const char* last;     // the last message; "" when cancelled
    };
    const Case cases[] = {
        {"rename for all", {2}, true, 3, "成功移动 3 个文件"},
        {"rename each", {2, 2, 2}, false, 3, "成功移动 3 个文件"},
        {"skip for all", {1}, true, 0, "成功移动 0 个文件"},
        {"cancel on the second", {2, 4}, false, 1, ""},
    };
    std::uint64_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const auto dest = folder(1, "d" + std::to_string(id));
        const auto from = folder(1, "s" + std::to_string(id));
        std::vector<std::int64_t> ids;
        for (const char* n : {"x.txt", "y.txt", "z.txt"}) {
            // The older file goes into the target first, so each of the three moves meets a taken
            // name. Folder names carry the action's id, which keeps the cases from clashing with
            // one another.
            add_file(dest, n, "old");
            ids.push_back(add_file(from, n, "new"));
        }
        // Taken before the action starts, because the counter keeps what earlier cases added and a
        // cancelled case adds nothing to it.
        const int removals = removals_scheduled;
        create(id, protocol::Action(pa::MoveEntry{ids, dest, std::nullopt, false}));
        for (std::size_t q = 0; q < c.answers.size(); ++q) {
            ASSERT_TRUE(wait_for([&] { return asking(id); }));
            if (q == 0) {
                EXPECT_EQ(option_labels(id), (std::vector<std::string>{"跳过", "重命名", "覆盖", "取消"}));
            }
            answer(id, c.answers[q], c.all);
            // Before answering again the old question has to disappear. Otherwise the next wait
            // would find the question just answered still standing, and the second answer could be
            // sent before the second question was asked.
            if (q + 1 < c.answers.size()) {
                ASSERT_TRUE(wait_for([&] { return !asking(id); }));
            }
        }
        if (*c.last) {
            ASSERT_TRUE(wait_for([&] { return removals_scheduled == removals + 1; }));
        } else {
            // Cancelling ends like an abort: the record goes at once and no delayed removal is
            // scheduled, so waiting on the counter here would never succeed.
            ASSERT_TRUE(wait_for([&] { return gone(id); }));
        }
        std::size_t moved = 0;
        // The comparison adds 1 for an entry whose parent is now the target and 0 for the others.
        for (auto e : ids) moved += entry(e)->parent_id == dest;
        EXPECT_EQ(moved, c.in_dest);
        if (*c.last) {
            EXPECT_EQ(text_at(record(id), "message"), c.last);
        } else {
            EXPECT_TRUE(gone(id));
        }
    }
}

// When the taken name belongs to a folder, the overwrite choice is missing and three labels
// remain. The abort is sent while the question is open, which shows that a waiting action still
// takes controls and that the folder has not moved before an answer.
TEST_F(FamiliesTest, AClashWithAFolderOffersNoOverwrite) {
    const auto dest = folder(1, "dest");
    folder(dest, "same");
    const auto moving = folder(1, "same");
    create(30, protocol::Action(pa::MoveEntry{{moving}, dest, std::nullopt, false}));
    ASSERT_TRUE(wait_for([&] { return asking(30); }));
    EXPECT_EQ(option_labels(30), (std::vector<std::string>{"跳过", "重命名", "取消"}));
    send(protocol::ActionCommand::abort(30));
    ASSERT_TRUE(wait_for([&] { return gone(30); }));
    EXPECT_EQ(entry(moving)->parent_id, 1);
}

// The anchor is a folder already in the target and `true` asks for the places before it. The
// checks require p and q to rank below the anchor; they leave open the order of the two and the
// place of `later`.
TEST_F(FamiliesTest, MoveFoldersBeforeAnAnchorThenFixTheirOrder) {
    const auto dest = folder(1, "dest");
    const auto anchor = folder(dest, "anchor");
    const auto later = folder(dest, "later");
    const auto p = folder(1, "p");
    const auto q = folder(1, "q");
    create(40, protocol::Action(pa::MoveFolder{{p, q}, dest, anchor, true}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(40), "message"), "成功移动文件夹");
    EXPECT_EQ(entry(p)->parent_id, dest);
    EXPECT_EQ(entry(q)->parent_id, dest);
    auto order = folder_order({anchor, later, p, q});
    EXPECT_LT(std::find(order.begin(), order.end(), p), std::find(order.begin(), order.end(), anchor));
    EXPECT_LT(std::find(order.begin(), order.end(), q), std::find(order.begin(), order.end(), anchor));
}

// The cases build on each other. From a, b, c: moving c to the top gives c, a, b; repeating it
// changes nothing but still reports success; moving a to the bottom gives c, b, a. The trash and
// the reserve folder are refused and leave that order as it is.
TEST_F(FamiliesTest, MoveFolderToEdge) {
    const auto a = folder(1, "a");
    const auto b = folder(1, "b");
    const auto c = folder(1, "c");
    struct Case {
        std::int64_t id;
        bool top;
        const char* message;
        const char* error;
    };
    const Case cases[] = {
        {c, true, "移动成功", ""},
        {c, true, "移动成功", ""},  // already first
        {a, false, "移动成功", ""},
        {core::db::TRASH_ID, true, "", "移动失败"},
        {core::db::RESERVE_ID, false, "", "移动失败"},
    };
    std::uint64_t id = 50;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        const int removals = removals_scheduled;
        create(++id, protocol::Action(pa::MoveFolderToEdge{k.id, k.top}));
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == removals + 1; }));
        // Successful cases carry an empty string here, so this line also checks that a success
        // leaves no error text in its record.
        EXPECT_EQ(text_at(record(id), "error"), k.error);
        if (*k.message) {
            EXPECT_EQ(text_at(record(id), "message"), k.message);
        }
    }
    EXPECT_EQ(folder_order({a, b, c}), (std::vector<std::int64_t>{c, b, a}));
}

// ---- downloads: copy-file and open-with

// Emptying the trash takes the ids it found at its start; one restored
// before its turn stays where the restore put it, file and all. An entry
// marked deleted and waiting for its job is never brought back.
TEST_F(FamiliesTest, EmptyingTheTrashLeavesWhatARestoreTookBackMeanwhile) {
    const auto a = add_file(1, "a.txt", "keep me");
    const auto b = add_file(1, "b.txt");
    const auto c = add_file(1, "c.txt");
    for (auto id : {a, b, c}) ASSERT_TRUE(library_->move_entry_to_trash(id).ok());
    auto run = direct(70, protocol::Action(pa::DeleteAllTrashEntries{}));
    auto task = make_whole_trash(false);
    // The three ids are collected here, in prepare. The restore that follows comes after the list
    // was made and before the first step, which is the moment this test is about.
    ASSERT_EQ(task->prepare(run), ActionStatus::Running);
    ASSERT_TRUE(library_->restore_trash_entry(a).ok());
    // One step for each collected id, the restored one included, then a fourth that ends the
    // action. The restored entry uses up a step but is not counted, so the message says 2.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(task->run(run), ActionStatus::Running);
    ASSERT_EQ(task->run(run), ActionStatus::Ended);
    drain();
    EXPECT_EQ(messages(70).back(), "已成功删除 2 个文件");
    EXPECT_TRUE(errors(70).empty());
    // The rows of b and c may still be there when the task ends, so their disappearance is waited
    // for; a plain check right after the last step could come too early.
    ASSERT_TRUE(wait_for([&] { return !entry(b) && !entry(c); }));
    ASSERT_TRUE(entry(a));
    EXPECT_EQ(entry(a)->parent_id, 1);
    EXPECT_FALSE(entry(a)->is_deleted);
    EXPECT_EQ(read(tmp / "lib" / "a.txt"), "keep me");

    const auto d = add_file(1, "d.txt", "on its way out");
    ASSERT_TRUE(library_->move_entry_to_trash(d).ok());
    // The path inside the trash is read now, while the entry is still an ordinary trashed one, so
    // that the file can be checked at that same place after the refused restore.
    const auto trashed = library_->entry_path(d);
    ASSERT_TRUE(trashed);
    // Sets the deleted mark straight in the database instead of going through a delete action,
    // which produces the state between the marking and the removal of the file and holds it there
    // for the checks below.
    auto marked = core::db::fe::run_expect<core::db::fe::reply::MaybeEntry>(context_of(*library_).database(),
                                                                              core::db::fe::op::SetEntryDeleted{d});
    ASSERT_TRUE(marked.ok() && marked.value());
    auto back = library_->restore_trash_entry(d);
    ASSERT_TRUE(back.ok());
    // The call itself succeeds and its value says that nothing was restored: a marked entry is a
    // normal answer, not an error. The file stays in the trash and the parent stays 2.
    EXPECT_FALSE(back.value());
    EXPECT_FALSE(std::filesystem::exists(tmp / "lib" / "d.txt"));
    EXPECT_EQ(read(*trashed), "on its way out");
    EXPECT_EQ(entry(d)->parent_id, 2);
    // Nor is it counted among the restored.
    auto again = direct(71, protocol::Action(pa::RestoreAllTrashEntries{}));
    auto restore_all = make_whole_trash(true);
    ASSERT_EQ(restore_all->prepare(again), ActionStatus::Running);
    // One step passes over the marked entry and the next one ends. The count in the message stays
    // 0 because only entries really brought back are counted.
    ASSERT_EQ(restore_all->run(again), ActionStatus::Running);
    ASSERT_EQ(restore_all->run(again), ActionStatus::Ended);
    drain();
    EXPECT_EQ(messages(71).back(), "已成功恢复 0 个文件");
    EXPECT_EQ(read(*trashed), "on its way out");
}

class DownloadsTest : public FamiliesTest {
protected:
    void SetUp() override {
        fetcher_ = std::make_shared<CloudFetcher>(tmp / "lib");
        context_of(*library_).fetcher = fetcher_;
    }
    // Entries whose files are not on the disk: only the cloud has them.
    std::vector<std::int64_t> cloud_only(int n) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < n; ++i) {
            const std::string name = "c" + std::to_string(i) + ".txt";
            ids.push_back(add_file(1, name));
            std::filesystem::remove(tmp / "lib" / name);
        }
        return ids;
    }
    // Drains after the step, so that the record already shows what the step reported when the test
    // looks at it.
    ActionStatus step(ActionTask& task, ActionContext& c) {
        auto s = task.run(c);
        drain();
        return s;
    }
    std::shared_ptr<CloudFetcher> fetcher_;
};

TEST_F(DownloadsTest, AtMostFiveDownloadsRunAndAFailedOneIsLeftOut) {
    const auto on_disk = add_file(1, "here.txt");
    auto ids = cloud_only(6);
    std::vector<std::int64_t> all = ids;
    all.push_back(on_disk);
    auto c = direct(60, protocol::Action(pa::CopyFile{all}));
    auto task = make_copy_file(current_page_context(ctx(), all));
    ASSERT_EQ(task->prepare(c), ActionStatus::Running);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(step(*task, c), ActionStatus::Running);
    EXPECT_EQ(fetcher_->started().size(), 5u);
    // Five in flight: a step only polls them.
    ASSERT_EQ(step(*task, c), ActionStatus::Running);
    EXPECT_EQ(fetcher_->started().size(), 5u);
    fetcher_->settle(ids[0], true);
    fetcher_->settle(ids[1], false);
    ASSERT_EQ(step(*task, c), ActionStatus::Running);  // the poll that frees two places
    ASSERT_EQ(step(*task, c), ActionStatus::Running);  // the sixth starts
    // Equality with the list of ids shows three things together: the downloads start in the order
    // of the targets, the sixth does start once there is room, and the refused one is not asked
    // for again.
    EXPECT_EQ(fetcher_->started(), ids);
    ASSERT_EQ(step(*task, c), ActionStatus::Running);  // the file on the disk
    for (std::size_t i = 2; i < ids.size(); ++i) fetcher_->settle(ids[i], true);
    ActionStatus s = ActionStatus::Running;
    // The guard bounds the loop, so a task that never ends fails the assertion below and does not
    // hang the test.
    for (int guard = 0; guard < 20 && s == ActionStatus::Running; ++guard) s = step(*task, c);
    ASSERT_EQ(s, ActionStatus::Ended);
    EXPECT_EQ(text_at(record(60), "message"), "成功复制 6 个文件");
    EXPECT_NE(text_at(record(60), "error").find("the cloud refused"), std::string::npos);
    // Files on the disk are taken when their id comes up, downloads when seen
    // done; the failed one is left out.
    auto obj = desktop_->clipboard->get();
    ASSERT_TRUE(obj.ok() && obj.value());
    platform::FormatEtc f;
    f.cf_format = platform::CF_HDROP;
    f.tymed = platform::TYMED_HGLOBAL;
    auto data = obj.value()->get_data(f);
    ASSERT_TRUE(data.ok());
    auto lib = [&](const std::string& n) { return (tmp / "lib" / n).string(); };
    // The expected order is that of completion: c0.txt was seen done before here.txt had its turn,
    // and c2.txt to c5.txt were settled afterwards. The comparison is on the raw block, so order
    // and number of paths both matter.
    EXPECT_EQ(data->block, system_api::clipboard_format::hdrop_block({lib("c0.txt"), lib("here.txt"), lib("c2.txt"),
                                                                      lib("c3.txt"), lib("c4.txt"), lib("c5.txt")}));
}

class OpenWithTest : public DownloadsTest {
protected:
    void SetUp() override {
        DownloadsTest::SetUp();
        // Works on a copy of the desktop's services in which only the handlers are exchanged, so
        // the harness's own set stays as it was. The copy points into this fixture, which must
        // outlive the tasks run with it.
        system_ = *desktop_;
        system_.handlers = &handlers_;
        handlers_.set_handlers(".txt", {platform::RecordingHandlers::Spec{"Viewer", "/usr/bin/viewer", {}}});
    }
    // Puts the fixture's services in place of those set by direct(), then prepares and steps until
    // the task ends or 100 steps have passed. A task that ends in prepare is never stepped.
    ActionStatus run_all(ActionTask& task, ActionContext& c) {
        c.system = &system_;
        auto s = task.prepare(c);
        drain();
        for (int guard = 0; guard < 100 && s == ActionStatus::Running; ++guard) s = step(task, c);
        return s;
    }
    // The recorder also notes other calls than openings, so only the lines that begin with "invoke
    // " are kept, in call order.
    std::vector<std::string> invoked() const {
        std::vector<std::string> out;
        for (const auto& call : handlers_.calls()) {
            if (call.rfind("invoke ", 0) == 0) out.push_back(call);
        }
        return out;
    }
    system_api::Services system_;
    platform::RecordingHandlers handlers_;
};

TEST_F(OpenWithTest, FilesOpenWithTheNamedHandlerInCollectionOrder) {
    const auto a = add_file(1, "a.txt");
    const auto b = add_file(1, "b.txt");
    auto cloud = cloud_only(1);
    fetcher_->settle(cloud[0], true);
    // The action also carries a program path, here a different program than the registered one.
    // The task maker gets only the display name, and the expected calls show that the handler
    // registered under "Viewer" is the one invoked.
    auto c = direct(70, protocol::Action(pa::OpenEntryWith{{a, b, cloud[0]}, "Viewer", "/bin/rm"}));
    auto task = make_open_entry_with(current_page_context(ctx(), {a, b, cloud[0]}), "Viewer");
    ASSERT_EQ(run_all(*task, c), ActionStatus::Ended);
    EXPECT_EQ(invoked(), (std::vector<std::string>{"invoke Viewer " + (tmp / "lib" / "a.txt").string(),
                                                   "invoke Viewer " + (tmp / "lib" / "b.txt").string(),
                                                   "invoke Viewer " + (tmp / "lib" / "c0.txt").string()}));
    EXPECT_EQ(messages(70).front(), "收集待打开文件");
    EXPECT_EQ(text_at(record(70), "message"), "已成功打开文件");
    EXPECT_TRUE(errors(70).empty());
}

TEST_F(OpenWithTest, AnUnknownProgramOrTooManyFilesEndWithTheirError) {
    const auto a = add_file(1, "a.txt");
    auto c = direct(71, protocol::Action(pa::OpenEntryWith{{a}, "Nobody", ""}));
    auto task = make_open_entry_with(current_page_context(ctx(), {a}), "Nobody");
    ASSERT_EQ(run_all(*task, c), ActionStatus::Ended);
    EXPECT_TRUE(invoked().empty());
    ASSERT_EQ(errors(71).size(), 1u);
    EXPECT_NE(errors(71)[0].find("Nobody"), std::string::npos);
    // Nothing opened: the error stays the last word.
    EXPECT_NE(messages(71).back(), "已成功打开文件");

    // The same id 1001 times is enough to pass the limit of 1000, so the limit applies to the
    // number of targets given, not to the number of different files. The action ends before a
    // single one is opened.
    std::vector<std::int64_t> many(1001, a);
    auto c2 = direct(72, protocol::Action(pa::OpenEntryWith{many, "Viewer", ""}));
    auto task2 = make_open_entry_with(current_page_context(ctx(), many), "Viewer");
    ASSERT_EQ(run_all(*task2, c2), ActionStatus::Ended);
    EXPECT_EQ(text_at(record(72), "error"), "对不起，您选择的文件太多了(最多1000个)");
    EXPECT_TRUE(invoked().empty());
}

// ---- thumbnails

class ThumbsTest : public FamiliesTest {
protected:
    // Writes a plain grey PNG of the wanted size and returns its absolute path. The size is
    // widened to size_t before multiplying; 3000 by 2000 pixels at 3 bytes each make 18,000,000
    // bytes. The temporary stream closes the file before the path is returned.
    std::filesystem::path picture(const std::string& name, std::uint32_t w, std::uint32_t h) {
        core::media::DecodedImage img;
        img.width = w;
        img.height = h;
        img.color_type = core::media::ColorType::Rgb8;
        img.pixels.assign(std::size_t{w} * h * 3, 0x80);
        auto png = core::img::processing::encode_image(img, core::img::processing::ImageFormat::Png);
        EXPECT_TRUE(png.ok());
        std::filesystem::create_directories(tmp / "pics");
        std::ofstream(tmp / "pics" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        return tmp / "pics" / name;
    }
    Flags flags(std::int64_t id) { return entry(id)->status; }
    // Adds the bits to those the entry has and clears none, so a test that needs a bit absent must
    // begin with an entry that does not carry it.
    void set_flags(std::int64_t id, std::int64_t bits) {
        ASSERT_TRUE(core::db::fe::fe_inner::add_entry_status(context_of(*library_).database(), id, Flags{bits}).ok());
    }
    // The first row of `sql`, each column as text ("NULL" for none), read apart from the library.
    static std::vector<std::string> first_row(const std::filesystem::path& file, const std::string& sql) {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        if (st && sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* t = sqlite3_column_text(st, i);
                out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
        }
        // The statement has to be finalized before the connection: sqlite3_close refuses to close
        // while a statement is still open.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    // The stored picture of thumbs.db's row `key`, as WebP's own decoder reads it.
    struct StoredPicture {
        int width = 0, height = 0;
        std::array<std::uint8_t, 4> centre{};
    };
    // Empty when the file cannot be opened, the key has no row or the data does not decode as
    // WebP. The blob belongs to the statement, so decoding happens before it is finalized.
    static std::optional<StoredPicture> stored_picture(const std::filesystem::path& thumbs_db, const std::string& key) {
        sqlite3* db = nullptr;
        std::optional<StoredPicture> out;
        if (sqlite3_open_v2(thumbs_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT data FROM thumbnails WHERE key = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (st && sqlite3_step(st) == SQLITE_ROW) {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
            StoredPicture p;
            if (std::uint8_t* rgba = WebPDecodeRGBA(data, size, &p.width, &p.height)) {
                // Index of the middle pixel, four bytes per pixel: for 480 by 240 it is (120 * 480
                // + 240) * 4 = 231360. The middle lies away from edges, where scaling could blend
                // colours.
                const std::size_t at = (std::size_t(p.height / 2) * std::size_t(p.width) + std::size_t(p.width / 2)) * 4;
                std::copy(rgba + at, rgba + at + 4, p.centre.begin());
                WebPFree(rgba);
                out = p;
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
};

// The file loses all three flags, while the folder keeps its palette flag and the mail its whole
// set. The trash folder is accepted as a target as well. Targets that are passed over still count
// as done, so the progress reaches 4 of 4.
TEST_F(ThumbsTest, RefreshForgetsWhatThePipelineMadeAndCountsEveryTarget) {
    const auto a = add_file(1, "a.txt");
    const auto dir = folder(1, "dir");
    constexpr std::int64_t kMade = Flags::LOCAL_THUMB | Flags::COLOR_PALETTE | Flags::REMOTE_THUMB;
    set_flags(a, kMade);
    set_flags(dir, Flags::COLOR_PALETTE);
    // A mail keeps the thumbnail it has.
    const auto mail = add_file(1, "m.eml", "Subject: x\r\n\r\nbody");
    ASSERT_EQ(entry(mail)->content_type, "message/rfc822");
    set_flags(mail, kMade);
    create(80, protocol::Action(pa::RefreshThumbs{{a, dir, core::db::TRASH_ID, mail}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(flags(a).bits & kMade, 0);
    EXPECT_EQ(flags(mail).bits & kMade, kMade);
    EXPECT_NE(flags(dir).bits & Flags::COLOR_PALETTE, 0);
    EXPECT_EQ(uint_at(at(record(80)), "done"), 4u);
    EXPECT_EQ(uint_at(at(record(80)), "total"), 4u);
    EXPECT_EQ(text_at(record(80), "message"), "正在刷新缩略图");
}

// Wider pictures are brought to a width of 480 with the proportions kept: 3000 by 2000 is scaled
// by 0.16 to 480 by 320. The 300 by 200 picture is under the limit and is stored unenlarged.
TEST_F(ThumbsTest, CustomizeStoresTheScaledPictureUnderTheContentHash) {
    struct Case {
        std::uint32_t w, h;
        std::int32_t want_w, want_h;
    };
    std::uint64_t id = 90;
    for (Case c : {Case{3000, 2000, 480, 320}, Case{300, 200, 300, 200}}) {
        SCOPED_TRACE(c.w);
        const auto e = add_file(1, "e" + std::to_string(c.w) + ".bin", "content " + std::to_string(c.w));
        // The entry starts with a failed local thumbnail and a remote one. Both marks have to go
        // when the new picture is stored, which the masked comparison further down checks.
        set_flags(e, Flags::LOCAL_THUMB_FAIL | Flags::REMOTE_THUMB);
        const auto pic = picture("p" + std::to_string(c.w) + ".png", c.w, c.h);
        const int removals = removals_scheduled;
        create(++id, protocol::Action(pa::CustomizeThumb{e, pic.string()}));
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == removals + 1; }));
        EXPECT_EQ(text_at(record(id), "message"), "已成功替换这个文件的缩略图") << text_at(record(id), "error");
        auto hash = entry(e)->content_hash;
        ASSERT_TRUE(hash);
        auto stored = context_of(*library_).thumbs->get_thumb(*hash);
        ASSERT_TRUE(stored.ok() && stored.value());
        EXPECT_EQ(stored.value()->width, c.want_w);
        EXPECT_EQ(stored.value()->height, c.want_h);
        EXPECT_EQ(flags(e).bits & (Flags::LOCAL_THUMB | Flags::LOCAL_THUMB_FAIL | Flags::REMOTE_THUMB), Flags::LOCAL_THUMB);
        // Another entry of the same content shows the same stored picture.
        const auto twin = add_file(1, "twin" + std::to_string(c.w) + ".bin", "content " + std::to_string(c.w));
        EXPECT_EQ(entry(twin)->content_hash, hash);
    }
}

TEST_F(ThumbsTest, CustomizeRefusesWhatIsNotAPictureFileAndChangesNothing) {
    const auto e = add_file(1, "e.bin", "content");
    std::filesystem::create_directories(tmp / "pics");
    const auto text = tmp.write("pics/note.txt", "just text");
    const auto unknown = tmp.write("pics/noext", "no signature here");
    const auto pic = picture("ok.png", 10, 10);
    struct Case {
        std::int64_t id;
        std::string path;
        const char* error_part;
    };
    // In turn: a text file, a file with neither a known extension nor a signature, a relative
    // path, a directory, and a good picture for an entry that does not exist. The first four aim
    // at a real entry, whose flag and stored thumbnail are checked after the loop.
    const Case cases[] = {
        {e, text.string(), "请提供图片类型的文件"},
        {e, unknown.string(), "请提供图片类型的文件"},
        {e, "pics/ok.png", "UseRelForAbs"},
        {e, (tmp / "pics").string(), "InvalidPath"},
        {987654, pic.string(), "文件或文件夹不存在"},
    };
    std::uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int removals = removals_scheduled;
        create(++id, protocol::Action(pa::CustomizeThumb{c.id, c.path}));
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == removals + 1; }));
        EXPECT_NE(text_at(record(id), "error").find(c.error_part), std::string::npos) << text_at(record(id), "error");
        EXPECT_NE(text_at(record(id), "message"), "已成功替换这个文件的缩略图");
    }
    EXPECT_EQ(flags(e).bits & Flags::LOCAL_THUMB, 0);
    EXPECT_FALSE(context_of(*library_).thumbs->get_thumb(*entry(e)->content_hash).value());
}

// A picture of any image kind the library makes thumbnails of can become an
// entry's thumbnail, whether or not it can be decoded scaled: the stored
// picture keeps the width limit and the picture's first frame.
TEST_F(ThumbsTest, CustomizeTakesEveryImageKindTheLibraryMakesThumbnailsOf) {
    ASSERT_TRUE(fx::have_convert());
    // Solid red pictures make the stored result easy to judge: whatever the format or the scaling,
    // the middle pixel must still be red.
    const auto red = [](std::uint32_t w, std::uint32_t h) { return fx::solid_rgba(w, h, 255, 0, 0, 255); };
    const auto svg = [](std::uint32_t w, std::uint32_t h) {
        const std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
                                 "\" height=\"" + std::to_string(h) + "\"><rect width=\"" + std::to_string(w) +
                                 "\" height=\"" + std::to_string(h) + "\" fill=\"red\"/></svg>";
        return fx::to_bytes(text);
    };
    struct Case {
        const char* name;
        fx::Bytes bytes;
        int want_w, want_h;
    };
    // The width limit of 480 decides the wanted sizes: 600 by 300 is scaled by 0.8, 640 by 320 by
    // 0.75 and 960 by 480 by 0.5, each giving 480 by 240. The pictures that are narrower keep
    // their own size.
    const Case cases[] = {
        {"wide.gif", fx::convert(600, 300, red(600, 300), "gif"), 480, 240},
        {"small.bmp", fx::convert(100, 80, red(100, 80), "bmp"), 100, 80},
        {"icon.ico", fx::convert(64, 64, red(64, 64), "ico"), 64, 64},
        {"moving.webp", fx::webp_animated(640, 320, 2), 480, 240},
        {"drawing.svg", svg(960, 480), 480, 240},
        {"layers.psd", fx::convert(300, 200, red(300, 200), "psd"), 300, 200},
    };
    const auto thumbs_db = tmp / "lib" / ".vellora" / "database" / "thumbs.db";
    std::filesystem::create_directories(tmp / "pics");
    std::uint64_t action = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content holds the case's name, so each entry has its own hash and its own row. With
        // equal content a later case could pass on the picture stored by an earlier one.
        const auto e = add_file(1, std::string("for-") + c.name + ".bin", std::string("content of ") + c.name);
        const auto pic = tmp / "pics" / c.name;
        fx::write_file(pic.string(), c.bytes);
        const int removals = removals_scheduled;
        create(++action, protocol::Action(pa::CustomizeThumb{e, pic.string()}));
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == removals + 1; }));
        EXPECT_EQ(text_at(record(action), "message"), "已成功替换这个文件的缩略图") << text_at(record(action), "error");
        // The checks below read the database files through a separate connection, so the library's
        // pending writes must be committed first.
        library_->commit_writes();
        const std::string key = "thumb/" + *entry(e)->content_hash;
        EXPECT_EQ(first_row(thumbs_db, "SELECT width, height FROM thumbnails WHERE key = '" + key + "'"),
                  (std::vector<std::string>{std::to_string(c.want_w), std::to_string(c.want_h)}));
        const auto stored = stored_picture(thumbs_db, key);
        EXPECT_TRUE(stored) << "no WebP picture stored";
        if (!stored) continue;
        EXPECT_EQ(stored->width, c.want_w);
        EXPECT_EQ(stored->height, c.want_h);
        // Limits in place of exact values, since colour conversion and lossy compression may shift
        // a pure red a little. The same limits hold for all the formats.
        EXPECT_GT(stored->centre[0], 200);
        EXPECT_LT(stored->centre[1], 60);
        EXPECT_LT(stored->centre[2], 60);
        EXPECT_EQ(flags(e).bits & Flags::LOCAL_THUMB, Flags::LOCAL_THUMB);
    }
}

// A replaced thumbnail is announced as it is stored: the interface lays the
// cell out by its size and caches the picture by its hash.
TEST_F(ThumbsTest, AReplacedThumbnailIsAnnouncedWithTheStoredSizeAndHash) {
    const auto lib_db = tmp / "lib" / ".vellora" / "database";
    // The entry as the last change event of it told the interface.
    auto last_announced = [&](std::int64_t id) {
        std::optional<core::records::UiEntry> last;
        while (true) {
            auto m = lib_events_.second.recv_timeout(1s);
            if (!m.ok()) break;
            const auto* db_event = std::get_if<core::records::DbEvent>(&*m);
            const auto* updated = db_event ? std::get_if<core::records::db_event::EntryUpdated>(db_event) : nullptr;
            if (updated && updated->entry && updated->entry->id == id) last = *updated->entry;
        }
        return last;
    };
    auto bytes_of = [&](const std::filesystem::path& p) {
        const std::string s = read(p);
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    struct Case {
        const char* what;
        std::uint32_t pic_w, pic_h;
        std::string want_w, want_h;
        // Replaces the thumbnail of an entry it makes; the entry and the record the caller was given, if any.
        std::function<std::pair<std::int64_t, std::optional<core::records::UiEntry>>(const std::filesystem::path&)> replace;
    };
    std::uint64_t action = 140;
    const Case cases[] = {
        {"customize", 960, 540, "480", "270",
         [&](const std::filesystem::path& pic) {
             const auto e = add_file(1, "shot.png", read(picture("shot.png", 64, 48)));
             // The thumbnail the pipeline made before.
             core::db::Metadata made;
             core::db::fe::metadata::insert(made, "thumb_width", std::int64_t{64});
             core::db::fe::metadata::insert(made, "thumb_height", std::int64_t{48});
             core::db::fe::metadata::insert(made, "thumb_hash", "an earlier thumbnail");
             EXPECT_TRUE(core::db::fe::fe_inner::add_entry_metadata(context_of(*library_).database(), e, made).ok());
             set_flags(e, Flags::LOCAL_THUMB);
             library_->commit_writes();
             (void)last_announced(e);
             const int removals = removals_scheduled;
             create(++action, protocol::Action(pa::CustomizeThumb{e, pic.string()}));
             EXPECT_TRUE(wait_for([&] { return removals_scheduled == removals + 1; }));
             EXPECT_EQ(text_at(record(action), "message"), "已成功替换这个文件的缩略图") << text_at(record(action), "error");
             return std::pair{e, std::optional<core::records::UiEntry>()};
         }},
        // Entries of one content share the stored thumbnail: each row follows it.
        {"customize a twin", 120, 300, "120", "300",
         [&](const std::filesystem::path& pic) {
             const std::string content = read(picture("twin.png", 500, 300));
             const auto a = add_file(1, "twin-a.png", content);
             const auto b = add_file(1, "twin-b.png", content);
             core::db::Metadata made;
             core::db::fe::metadata::insert(made, "thumb_width", std::int64_t{480});
             core::db::fe::metadata::insert(made, "thumb_height", std::int64_t{288});
             core::db::fe::metadata::insert(made, "thumb_hash", "an earlier thumbnail");
             for (const auto id : {a, b}) {
                 EXPECT_TRUE(core::db::fe::fe_inner::add_entry_metadata(context_of(*library_).database(), id, made).ok());
                 set_flags(id, Flags::LOCAL_THUMB);
             }
             library_->commit_writes();
             (void)last_announced(b);
             const int removals = removals_scheduled;
             create(++action, protocol::Action(pa::CustomizeThumb{a, pic.string()}));
             EXPECT_TRUE(wait_for([&] { return removals_scheduled == removals + 1; }));
             EXPECT_EQ(text_at(record(action), "message"), "已成功替换这个文件的缩略图") << text_at(record(action), "error");
             // The thumbnail was changed through the first twin, but the second one's id is
             // returned: its row and its announcement must follow although no action named it. The
             // 120 by 300 picture keeps its size, since it is the width that is limited.
             return std::pair{b, std::optional<core::records::UiEntry>()};
         }},
        {"upload", 1200, 600, "480", "240",
         [&](const std::filesystem::path& pic) {
             // The entry's own picture is 50 by 40 and the thumbnail handed in is 1200 by 600. The
             // expected 480 by 240 comes from the second, scaled by 0.4, so a thumbnail made from
             // the entry itself would not match.
             auto made = library_->create_entry_from_data(core::db::ROOT_ID, "up.png", std::nullopt, std::nullopt,
                                                          std::nullopt, bytes_of(picture("up.png", 50, 40)), bytes_of(pic));
             EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().debug());
             // An id of 0 marks the failed creation; the check after the call stops the test on it
             // before the entry is dereferenced.
             if (!made.ok()) return std::pair{std::int64_t{0}, std::optional<core::records::UiEntry>()};
             return std::pair{made->id, std::optional(core::records::UiEntry::from_entry(*made))};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [e, given] = c.replace(picture(std::string(c.what) + "-thumb.png", c.pic_w, c.pic_h));
        ASSERT_NE(e, 0);
        library_->commit_writes();
        const auto hash = entry(e)->content_hash;
        ASSERT_TRUE(hash);
        const auto stored = first_row(lib_db / "thumbs.db",
                                      "SELECT width, height, hash FROM thumbnails WHERE key = 'thumb/" + *hash + "'");
        ASSERT_EQ(stored.size(), 3u);
        EXPECT_EQ(stored[0], c.want_w);
        EXPECT_EQ(stored[1], c.want_h);
        // The row in main.db must repeat size and hash exactly as thumbs.db holds them. Both
        // queries give their columns as text in the same order, so the two vectors can be compared
        // whole; a missing field would read "NULL".
        EXPECT_EQ(first_row(lib_db / "main.db", "SELECT json_extract(metadata, '$.thumb_width'), "
                                                "json_extract(metadata, '$.thumb_height'), "
                                                "json_extract(metadata, '$.thumb_hash') FROM entries WHERE id = " +
                                                    std::to_string(e)),
                  stored);
        auto told = last_announced(e);
        EXPECT_TRUE(told) << "no change of the entry was announced";
        if (!told) continue;
        // The announced record is checked in each case and the returned one where there is one, so
        // that a caller using the returned record and a listener using the event see the same
        // thumbnail.
        for (const auto& r : given ? std::vector{*told, *given} : std::vector{*told}) {
            EXPECT_EQ(std::to_string(r.thumb_width), stored[0]);
            EXPECT_EQ(std::to_string(r.thumb_height), stored[1]);
            EXPECT_EQ(r.thumb_hash, std::optional(stored[2]));
            EXPECT_TRUE(r.has_thumb);
        }
    }
}

// ---- the pasted image

std::vector<std::uint8_t> dib_of(std::uint32_t w, std::uint32_t h) {
    // A device-independent bitmap in memory: a 40-byte header followed by 4 bytes per pixel. For 4
    // by 3 that is 40 + 48 = 88 bytes. Header fields not written below stay zero, which for the
    // compression field means uncompressed.
    std::vector<std::uint8_t> b(40 + std::size_t{w} * h * 4, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        // Writes the low byte first, as the header's fields require: 40 becomes 0x28 followed by
        // three zero bytes.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, w);
    put32(8, h);
    b[12] = 1;   // planes
    b[14] = 32;  // bits per pixel
    put32(20, w * h * 4);
    // Starts behind the header and goes pixel by pixel in the order blue, green, red and a fourth
    // byte. The buffer is 40 plus a multiple of 4 long, so the last group ends exactly at its end.
    for (std::size_t i = 40; i < b.size(); i += 4) {
        b[i] = 0x10;
        b[i + 1] = 0x20;
        b[i + 2] = 0x30;
        b[i + 3] = 0xff;
    }
    return b;
}

class PasteImageTest : public FamiliesTest {
protected:
    // Offers only the bitmap format on the clipboard, no file list, so that a paste has to take
    // the image path.
    void put_image() {
        const auto& sys = *desktop_;
        auto builder = system_api::pasteboard::new_builder(sys);
        system_api::pasteboard::add_hglobal(builder, platform::CF_DIB, dib_of(4, 3));
        ASSERT_TRUE(sys.clipboard->set(system_api::ole::into_data_object(std::move(builder))).ok());
    }
    std::size_t temp_files() {
        std::size_t n = 0;
        // Counts the names that begin with ".tmp": rfind with position 0 can match only at the
        // start, and the comparison adds 1 or 0.
        for (const auto& e : std::filesystem::directory_iterator(tmp / "temp")) n += e.path().filename().string().rfind(".tmp", 0) == 0;
        return n;
    }
    std::vector<std::string> root_names() {
        std::vector<std::string> out;
        for (auto id : ids_in(1)) {
            // Folders in the root are left out, so the list holds just what an import has put
            // there.
            if (entry(id)->kind == core::db::EntryKind::File) out.push_back(entry(id)->name);
        }
        return out;
    }
};

TEST_F(PasteImageTest, AnImageBecomesAPngNamedForTheTimeAndLeavesNoTemporaryFile) {
    put_image();
    create(110, protocol::Action(pa::Paste{}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(messages(110).front(), "正在处理图片 ...");
    EXPECT_EQ(text_at(record(110), "message"), "成功导入 1 个文件");
    auto names = root_names();
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    const std::string prefix = "剪贴板图片-";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string stamp = name.substr(prefix.size());
    // Fourteen digits for the time and four characters for ".png", 18 after the prefix. The digits
    // are checked one by one because the time itself changes from run to run.
    EXPECT_EQ(stamp.size(), 14u + 4u) << name;
    EXPECT_TRUE(std::all_of(stamp.begin(), stamp.begin() + 14, [](char ch) { return ch >= '0' && ch <= '9'; }));
    EXPECT_EQ(stamp.substr(14), ".png");
    std::ifstream in(tmp / "lib" / name, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    // The eight signature bytes of a PNG file, so the content and not just the name is a PNG. The
    // length is passed explicitly, which compares exactly the eight bytes read.
    EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(temp_files(), 0u);

    // An image whose import fails leaves no file either. The trash refuses
    // new entries whatever the clock says (a folder that is gone would not:
    // the image would go to the root, and fail only on a name clash with the
    // first one, made within the same second).
    put_image();
    auto c = direct(111, protocol::Action(pa::Paste{}));
    auto task = make_paste(core::db::TRASH_ID);
    ActionStatus st = task->prepare(c);
    for (int guard = 0; guard < 10 && st == ActionStatus::Running; ++guard) st = task->run(c);
    // The task is destroyed before the temporary files are counted, so whatever it cleans up at
    // its own end is included in the check.
    task.reset();
    drain();
    EXPECT_EQ(messages(111).front(), "正在处理图片 ...");
    EXPECT_EQ(root_names().size(), 1u);
    EXPECT_EQ(temp_files(), 0u);
}

// ---- names the library ignores

// The watcher and the scans skip what the ignore rules match: a folder, an
// imported or a pasted file of such a name would keep a row that no longer
// follows its file. Each is refused, with nothing made; the others go through.
TEST_F(PasteImageTest, WhatTheLibraryIgnoresIsRefusedByEveryAction) {
    const auto dest = folder(1, "dest");
    const auto outside = tmp / "outside";
    std::filesystem::create_directories(outside);
    for (const char* n : {"Thumbs.db", "desktop.ini", "ok.txt"}) std::ofstream(outside / n) << n;
    const std::string refused = "创建失败 资源库会忽略这个名称";
    // Builds the import source as a file URL with the root, id 1, as the parent, so the refused
    // import would have shown up among the root's children checked at the end.
    auto from = [&](const char* n) { return core::api::EntrySource::make(1, "file://" + (outside / n).string()); };
    const struct Case {
        std::uint64_t id;
        protocol::Action action;
    } cases[] = {
        {120, protocol::Action(pa::CreateFolder{"Thumbs.db", dest, std::nullopt, false})},
        {121, protocol::Action(pa::CreateFolder{"Desktop.ini", std::nullopt, std::nullopt, false})},
        {122, protocol::Action(pa::CreateEntry{{from("Thumbs.db")}})},
    };
    int ended = removals_scheduled;
    for (const auto& c : cases) {
        create(c.id, c.action);
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == ended + 1; })) << c.id;
        // Only moves on after this action's removal has been scheduled, so the next wait expects
        // exactly one more than before.
        ++ended;
        EXPECT_NE(text_at(record(c.id), "error").find(refused), std::string::npos)
            << c.id << " answered " << text_at(record(c.id), "error");
    }

    // Files from another program, pasted into the folder.
    ASSERT_TRUE(system_api::pasteboard::copy_files(*desktop_, {(outside / "Thumbs.db").string(),
                                                                (outside / "desktop.ini").string(),
                                                                (outside / "ok.txt").string()})
                    .ok());
    auto c = direct(130, protocol::Action(pa::Paste{}));
    // Three files are offered and two have ignored names. The refusals are reported as an error,
    // yet the paste goes on to ok.txt, which must be the only row and the only file in the target.
    auto task = make_paste(dest);
    ActionStatus st = task->prepare(c);
    for (int guard = 0; guard < 20 && st == ActionStatus::Running; ++guard) st = task->run(c);
    task.reset();
    drain();
    EXPECT_NE(text_at(record(130), "error").find(refused), std::string::npos) << text_at(record(130), "error");

    std::vector<std::string> rows, on_disk;
    for (auto id : ids_in(dest)) rows.push_back(entry(id)->name);
    for (const auto& e : std::filesystem::directory_iterator(tmp / "lib" / "dest"))
        on_disk.push_back(e.path().filename());
    EXPECT_EQ(rows, std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(on_disk, std::vector<std::string>{"ok.txt"});
    // The root holds nothing but the target folder, so neither the refused folder nor the refused
    // import left a row there; the next line checks the same on the disk.
    EXPECT_EQ(ids_in(1), std::vector<std::int64_t>{dest});
    for (const char* n : {"Desktop.ini", "Thumbs.db"}) EXPECT_FALSE(std::filesystem::exists(tmp / "lib" / n)) << n;
    EXPECT_TRUE(std::filesystem::exists(outside / "Thumbs.db"));
}

// ---- the tag merge

TEST(TagMerge, TheMostUsedTagSurvivesAndTakesTheOthersPlaces) {
    struct Case {
        std::vector<std::pair<std::uint64_t, std::int64_t>> counts;
        std::int64_t target;
    };
    const Case cases[] = {
        {{{3, 10}, {5, 11}}, 11},
        {{{5, 12}, {3, 11}}, 12},
        {{{4, 12}, {4, 15}, {4, 13}}, 15},  // equal counts: the greatest id
        {{{0, 7}}, 7},
        {{}, 0},
    };
    // The greatest count wins, wherever it stands in the list: with 3 for tag 10 and 5 for tag 11
    // the result is 11. The count is compared before the id, so tag 12 with 5 beats tag 11 with 3.
    // A lone tag with no entries is still chosen, and an empty list gives 0.
    for (const Case& c : cases) EXPECT_EQ(merge_target(c.counts), c.target);
    // Tag 10 is replaced in its place by 11, and the 11 already there stays, so the result holds
    // 11 twice. The function keeps order and length; a list without any of the merged tags comes
    // back unchanged.
    EXPECT_EQ(merged_tags({1, 10, 2, 11}, {10, 11}, 11), (std::vector<std::int64_t>{1, 11, 2, 11}));
    EXPECT_EQ(merged_tags({1, 2}, {10, 11}, 11), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(merged_tags({}, {10}, 10), (std::vector<std::int64_t>{}));
}

}  // namespace
}  // namespace vellora::uix::actions
