// The action families built so far, run by the real manager against a real
// library: attributes, sync modes, create-entry with its prompts, create-folder,
// the clipboard, trash and tags.
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "libs/system_api/clipboard_formats.h"
#include "libs/system_api/pasteboard.h"
#include "libs/system_api/services.h"
#include "platform/clipboard.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/unfit_tag_names.h"
#include "vellora_uix/actions/actions_harness.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {
namespace {

using testing::ActionsHarness;
namespace pa = protocol::action;

// Fixture of the action tests. It adds readers that turn a missing entry or JSON field into a
// value the checks can compare, and a driver that sends several actions at once and waits for the
// whole round. Ids 1 and 2 in the tests are the library root and the trash.
class ActionsTest : public ActionsHarness {
protected:
    // A failed lookup and an entry that does not exist both come back as nullopt.
    std::optional<core::db::Entry> entry(std::int64_t id) {
        auto e = library_->fetch_entry(id);
        return e.ok() ? e.value() : std::nullopt;
    }
    std::uint64_t uint_at(const codec::Value& v, const char* key) {
        // 9999 stands for a missing field, so a check for 0 does not pass merely because the count
        // is absent.
        const auto* f = v.find(key);
        return f ? f->as_uint() : 9999;
    }
    bool bool_at(const codec::Value& v, const char* key) {
        const auto* f = v.find(key);
        return f && f->as_bool();
    }
    std::string str_at(const codec::Value& v, const char* key) {
        const auto* f = v.find(key);
        return f && f->is_string() ? f->as_string() : std::string();
    }
    core::api::EntrySource source_of(const std::filesystem::path& p, std::int64_t parent = 1) {
        return core::api::EntrySource::make(parent, "file://" + p.string());
    }

    // Also the number of files in the tagging test, where the k-th action of a round works on the
    // k-th file.
    static constexpr int kAsks = 8;
    // Twenty rounds of kAsks actions sent at once under the ids after `id`,
    // each round about the name `name_of(round)`; `make(name, k, id)` is a
    // round's k-th action, sent under `id`. Once all of a round's actions have
    // ended, `check(name, ids)` looks at them. A fatal failure ends the rounds.
    template <class NameOf, class Make, class Check>
    void rounds_at_once(std::uint64_t id, NameOf name_of, Make make, Check check) {
        for (int round = 0; round < 20; ++round) {
            const std::string name = name_of(round);
            // The counter is never reset, so each round waits for the count at its start plus
            // kAsks.
            const int ended = removals_scheduled;
            std::vector<std::uint64_t> ids;
            for (int k = 0; k < kAsks; ++k) {
                // The id is raised before use: a start of 700 gives the first round 701 to 708,
                // and the last round ends at 860.
                ids.push_back(++id);
                create(id, make(name, k, id));
            }
            ASSERT_TRUE(wait_for([&] { return removals_scheduled == ended + kAsks; })) << name;
            check(name, ids);
            // An ASSERT that fails inside `check` returns only from `check`; without this test the
            // next round would still run.
            if (HasFatalFailure()) return;
        }
    }
};

TEST_F(ActionsTest, DescriptionOfTwoEntriesReportsProgressAndSuccess) {
    auto a = add_file(1, "a.txt");
    auto b = add_file(1, "b.txt");
    create(7, protocol::Action(pa::UpdateEntryDescription{{a, b}, "x"}));
    ASSERT_TRUE(wait_for([&] { return finished(7) && removals_scheduled == 1; }));
    auto records = records_of(7);
    // Two targets give three merges: one count per target and the closing success message.
    ASSERT_EQ(records.size(), 3u);
    // Comparing the text fixes the keys, their order and the value types of a progress record, not
    // just its counts.
    EXPECT_EQ(codec::to_text(records[0]),
              R"({"action_id":7,"name":"update-entry-description","total":2,"done":1,"message":"正在修改文件描述","started?":true,"finished?":false})");
    EXPECT_EQ(str_at(at(record(7)), "message"), "已成功修改 2 个文件描述");
    EXPECT_EQ(uint_at(at(record(7)), "total"), 2u);
    EXPECT_EQ(entry(a)->description.value_or(""), "x");
    EXPECT_EQ(entry(b)->description.value_or(""), "x");
}

TEST_F(ActionsTest, AFailedTargetIsReportedAndTheSuccessCountsOnlyTheOthers) {
    auto a = add_file(1, "a.txt");
    auto c = add_file(1, "c.txt");
    // The library root is reserved: its rating is refused.
    create(9, protocol::Action(pa::UpdateEntryRating{{a, 1, c}, 4}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    auto records = records_of(9);
    // Three targets and the closing message make four merges. The refused root writes an error in
    // place of a count, yet it is included in the next one: done goes from 1 to 3, while the final
    // message speaks of 2 files.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(uint_at(records[0], "done"), 1u);
    EXPECT_FALSE(str_at(records[1], "error").empty());
    EXPECT_EQ(uint_at(records[2], "done"), 3u);
    EXPECT_EQ(str_at(records[3], "message"), "已成功修改 2 个文件评分");
    // The merged record keeps the error beside the later counts.
    EXPECT_FALSE(str_at(at(record(9)), "error").empty());
    EXPECT_EQ(entry(a)->rating, 4);
    EXPECT_EQ(entry(c)->rating, 4);
}

// Three renames, each on its own action id: an entry that does not exist, a name already taken in
// the folder, and a free name. Only the last may change the stored name.
TEST_F(ActionsTest, RenameOfAnUnknownIdAndARefusedRename) {
    auto a = add_file(1, "a.txt");
    add_file(1, "b.txt");
    create(11, protocol::Action(pa::UpdateEntryName{987654, "z"}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(11), "error"), "文件或文件夹不存在");

    // b.txt already exists beside a.txt, so this rename is refused and the entry keeps its name.
    create(12, protocol::Action(pa::UpdateEntryName{a, "b.txt"}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    EXPECT_FALSE(text_at(record(12), "error").empty());
    // The stored record goes back to the client.
    ASSERT_EQ(refreshes.size(), 1u);
    // The single refresh counted above also shows that the rename of the unknown id sent none,
    // since refreshes collects from the start of the test.
    auto* back = std::get_if<refresh::EntryRecord>(&refreshes[0]);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->entry.name, "a.txt");
    EXPECT_EQ(entry(a)->name, "a.txt");

    create(13, protocol::Action(pa::UpdateEntryName{a, "renamed.txt"}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 3; }));
    EXPECT_EQ(text_at(record(13), "message"), "成功修改文件名");
    EXPECT_EQ(entry(a)->name, "renamed.txt");
}

// This action reports nothing when it succeeds, so finished(14) would never hold; the scheduled
// removal is the sign to wait for.
TEST_F(ActionsTest, OnlyLocalThatSucceedsLeavesNoRecord) {
    auto a = add_file(1, "a.txt");
    create(14, protocol::Action(pa::UpdateEntryOnlyLocal{a}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_FALSE(sync_.get(record(14)).has_value());
}

TEST_F(ActionsTest, CreateFolderWithoutANameTakesTheNextFreeName) {
    create(20, protocol::Action(pa::CreateFolder{std::nullopt, std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(20), "message"), "成功创建文件夹：未命名文件夹");
    // The default name is taken by now, so the folder must get that name with something added: the
    // message differs from the first but still begins with it.
    create(21, protocol::Action(pa::CreateFolder{std::nullopt, std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    const std::string second = text_at(record(21), "message");
    EXPECT_NE(second, "成功创建文件夹：未命名文件夹");
    EXPECT_EQ(second.rfind("成功创建文件夹：未命名文件夹", 0), 0u);
    // Each asks to edit the new folder's name; no expand in the root.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        const auto* view = std::get_if<protocol::ViewEvent>(&e);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(std::holds_alternative<protocol::view::StartEditingFolderName>(*view));
    }
    // A name given outright is not adjusted to a free one: when taken, it is an error.
    create(22, protocol::Action(pa::CreateFolder{"未命名文件夹", std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 3; }));
    EXPECT_EQ(text_at(record(22), "error"), "文件夹 \"未命名文件夹\" 已经存在");
}

// The id names a file, not a folder. The action still ends with its success message, without an
// error, and the file stays in the root.
TEST_F(ActionsTest, MoveFolderToEdgeOfAFileChangesNothing) {
    auto a = add_file(1, "a.txt");
    create(30, protocol::Action(pa::MoveFolderToEdge{a, true}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(30), "message"), "移动成功");
    EXPECT_EQ(text_at(record(30), "error"), "");
    EXPECT_EQ(entry(a)->parent_id, 1);
}

TEST_F(ActionsTest, TrashRestoreAndDeleteCountWhatHappened) {
    auto a = add_file(1, "a.txt");
    auto b = add_file(1, "b.txt");
    // The root cannot go to the trash: two of three.
    create(31, protocol::Action(pa::MoveEntryToTrash{{a, 1, b}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    auto records = records_of(31);
    // Five merges for three targets: the preparing message, one for each target with the error of
    // the root at index 2, and the closing message that counts the two that moved.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(str_at(records[0], "message"), "准备移动文件");
    EXPECT_FALSE(str_at(records[2], "error").empty());
    EXPECT_EQ(str_at(records[4], "message"), "已将 2 个文件移到废纸篓");
    // Moving to the trash changes the parent to entry 2; the restore below brings a back to its
    // old parent 1.
    EXPECT_EQ(entry(a)->parent_id, 2);
    EXPECT_EQ(entry(b)->parent_id, 2);

    create(32, protocol::Action(pa::RestoreTrashEntry{{a}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    EXPECT_EQ(text_at(record(32), "message"), "已成功恢复 1 个文件");
    EXPECT_EQ(entry(a)->parent_id, 1);

    // Reserved folders are never marked.
    create(33, protocol::Action(pa::DeleteEntry{{1, 2}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 3; }));
    // The action still closes with its success message, counting neither reserved folder.
    EXPECT_EQ(text_at(record(33), "message"), "成功删除 0 个文件");
    EXPECT_FALSE(entry(1)->is_deleted);
    EXPECT_FALSE(entry(2)->is_deleted);
}

TEST_F(ActionsTest, DeleteAllOfAnEmptyTrash) {
    create(34, protocol::Action(pa::DeleteAllTrashEntries{}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    auto records = records_of(34);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(str_at(records[0], "message"), "收集待删除文件");
    EXPECT_EQ(str_at(records[1], "message"), "正在删除文件");
    // With nothing to delete the middle record has a total of 0, and it must not count as finished
    // because of that; the closing record follows it.
    EXPECT_EQ(uint_at(records[1], "total"), 0u);
    EXPECT_FALSE(bool_at(records[1], "finished?"));
    EXPECT_EQ(str_at(records[2], "message"), "已成功删除 0 个文件");
}

// All of a folder selected, one left out, the page holding only its first
// window: the action's own changes move the entries it met to the end of the
// listing or out of it, and still every other listed entry is met once.
TEST_F(ActionsTest, SelectAllMeetsEveryListedEntryWhileTheActionReordersTheListing) {
    // The two cases move entries in different ways: a rating of 5 changes the sort key, and
    // trashing takes the entry out of the folder.
    struct Case {
        const char* folder;
        core::db::SortBy key;
        bool trash;
    } cases[] = {{"rated by rating", core::db::SortBy::Rating, false}, {"trashed by name", core::db::SortBy::Name, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto folder = library_->create_folder(1, c.folder);
        ASSERT_TRUE(folder.ok());
        std::vector<std::int64_t> made;
        // Names run from f100.txt to f122.txt, all of one length, so order by name is order of
        // creation and made[7] is f107.txt.
        for (int i = 0; i < 23; ++i) made.push_back(add_file(folder->id, "f" + std::to_string(100 + i) + ".txt"));
        library_->commit_writes();
        auto q = core::query::Query::set_filtering(core::query::Query::in_folder({}, folder->id), false);
        // In the rating case the sort field is the one the action changes: an entry just rated 5
        // sorts behind the ones still unrated.
        q.sort_by = c.key;
        q.sort_order = core::db::SortOrder::Asc;
        Loader page_loader(q, 5);
        // load_next runs a single time, so the page knows only the start of the 23 entries; the
        // task has to reach the others by itself.
        ASSERT_TRUE(page_loader.load_next(run_query_of(*library_)).ok());
        auto targets = EntrySelection::from_page_selection(page_loader, true, {made[7]});
        auto task = c.trash ? make_trash_targets(TrashKind::ToTrash, std::move(targets))
                            : make_update_rating(std::move(targets), 5);
        // No manager takes part here: the test gives the task a context of its own and steps it by
        // hand. Both cases use the same rating action in the context, while the task made above
        // decides the work.
        ActionContext actx(senders_, 200, protocol::Action(pa::UpdateEntryRating{{}, 5}), *library_, action_state_);
        ASSERT_EQ(task->prepare(actx), ActionStatus::Running);
        // The cap turns a task that keeps meeting the same entries into a failure instead of an
        // endless loop.
        for (int steps = 0; task->run(actx) == ActionStatus::Running; ++steps) ASSERT_LT(steps, 1000);
        library_->commit_writes();

        // Asks for the entries the action did not touch. NULL has to be tested separately, because
        // in SQL NULL != 5 is not true and an unrated entry would be missed.
        const std::string sql = "SELECT id FROM entries WHERE parent_id = " + std::to_string(folder->id) +
                                (c.trash ? "" : " AND (rating IS NULL OR rating != 5)") + " ORDER BY id";
        EXPECT_EQ(test_support::column_rows(tmp / "lib" / ".vellora" / "database" / "main.db", sql),
                  std::vector<std::string>{std::to_string(made[7])});
        if (c.trash) {
            std::size_t left = 0;
            // The disk has to agree with the database: a single regular file remains in the
            // folder, matching the one row above.
            for (const auto& f : std::filesystem::directory_iterator(tmp / "lib" / c.folder)) left += f.is_regular_file();
            EXPECT_EQ(left, 1u);
        }
    }
}

// ---- the clipboard (the program's in-process model)

std::optional<std::vector<std::uint8_t>> clipboard_block(std::uint16_t cf) {
    auto* clip = system_api::linux_services(platform::linux_file_system())->clipboard;
    auto obj = clip->get();
    // An empty clipboard and one that cannot be read give nullopt alike, as does a format the
    // object does not offer.
    if (!obj.ok() || !obj.value()) return std::nullopt;
    platform::FormatEtc f;
    f.cf_format = cf;
    f.tymed = platform::TYMED_HGLOBAL;
    auto data = obj.value()->get_data(f);
    if (!data.ok()) return std::nullopt;
    return data->block;
}

TEST_F(ActionsTest, CopyFileTakesAtMostAThousandAndPutsTheFilesOnTheClipboard) {
    auto a = add_file(1, "a.txt");
    auto b = add_file(1, "b.txt");
    create(50, protocol::Action(pa::CopyFile{{a, b}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(50), "message"), "成功复制 2 个文件");
    // The block names the library's copies under lib/, not the source files under src/ they were
    // imported from.
    const auto want = system_api::clipboard_format::hdrop_block(
        {(tmp / "lib" / "a.txt").string(), (tmp / "lib" / "b.txt").string()});
    EXPECT_EQ(clipboard_block(platform::CF_HDROP), want);

    struct Case {
        std::size_t targets;
        const char* error;
    };
    for (Case c : {Case{1000, ""}, Case{1001, "对不起，您选择的文件太多了（最多 1000 个），请分批复制"}}) {
        SCOPED_TRACE(c.targets);
        // Unknown ids are passed over; the clipboard keeps its list on a refusal.
        std::vector<std::int64_t> ids(c.targets, 987654);
        ids[0] = a;
        const int before = removals_scheduled;
        // The clipboard's content is kept from before the action, so a refusal can be shown to
        // have left it alone.
        const auto held = clipboard_block(platform::CF_HDROP);
        create(51 + c.targets, protocol::Action(pa::CopyFile{ids}));
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == before + 1; }));
        EXPECT_EQ(text_at(record(51 + c.targets), "error"), c.error);
        if (*c.error) {
            EXPECT_EQ(clipboard_block(platform::CF_HDROP), held);
        } else {
            EXPECT_EQ(text_at(record(51 + c.targets), "message"), "成功复制 1 个文件");
        }
    }
}

TEST_F(ActionsTest, CopyFilePathJoinsThePathsOfFilesOnTheDisk) {
    auto a = add_file(1, "a.txt");
    auto b = add_file(1, "b.txt");
    create(60, protocol::Action(pa::CopyFilePath{{a, 987654, b}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(60), "message"), "成功复制 2 个文件路径");
    // The unknown id in the middle leaves no gap: two paths with one CR LF between them and none
    // at the end.
    EXPECT_EQ(clipboard_block(platform::CF_UNICODETEXT),
              system_api::clipboard_format::utf16z_text((tmp / "lib" / "a.txt").string() + "\r\n" +
                                                        (tmp / "lib" / "b.txt").string()));
}

TEST_F(ActionsTest, PasteImportsTheClipboardsFilesAndIgnoresText) {
    const auto& sys = *desktop_;
    std::filesystem::create_directories(tmp / "outside");
    auto x = tmp.write("outside/x.bin", "bytes of x");
    auto y = tmp.write("outside/y.bin", "bytes of y");
    // Goes through the same desktop services the manager was built with, so the action finds these
    // files on its clipboard.
    ASSERT_TRUE(system_api::pasteboard::copy_files(sys, {x.string(), y.string()}).ok());
    create(70, protocol::Action(pa::Paste{}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(70), "message"), "成功导入 2 个文件");
    EXPECT_EQ(text_at(record(70), "name"), "page");
    EXPECT_EQ(read(tmp / "lib" / "x.bin"), "bytes of x");
    EXPECT_EQ(read(tmp / "lib" / "y.bin"), "bytes of y");
    EXPECT_TRUE(std::filesystem::exists(x));  // copied, not moved

    ASSERT_TRUE(system_api::pasteboard::copy_text(sys, {"only text"}).ok());
    create(71, protocol::Action(pa::Paste{}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    // Text replaced the files on the clipboard. The paste still ends, as the wait shows, but
    // writes no record.
    EXPECT_FALSE(sync_.get(record(71)).has_value());
}

// ---- entry tags

TEST_F(ActionsTest, EntryTagsWithTemporaryIds) {
    auto e = add_file(1, "a.txt");
    auto name_ref = [](const char* temp, const char* name) {
        return protocol::TagRef(protocol::tag_ref::Name{temp, name});
    };
    // The tag is named by a temporary id and a name; no tag called red exists yet, so the action
    // has to make it.
    create(110, protocol::Action(pa::AddEntryTags{{e}, {name_ref("t1", "red")}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(110), "message"), "已成功添加文件标签");
    auto red = library_->find_tags_by_name("red");
    ASSERT_TRUE(red.ok() && red->size() == 1);
    const auto red_id = red->front().id;
    // The temporary id now leads to the real one, written as text after ~n; the removal below
    // names the tag by t1 alone.
    EXPECT_EQ(at("/tempids/~st1").as_string(), "~n" + std::to_string(red_id));
    EXPECT_EQ(entry(e)->tags.value_or(""), std::to_string(red_id));

    create(111, protocol::Action(pa::RemoveEntryTags{{e}, {protocol::Id::temp("t1")}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    EXPECT_EQ(text_at(record(111), "message"), "已成功删除文件标签");
    EXPECT_EQ(entry(e)->tags.value_or(""), "");

    // One target: its tags are replaced.
    auto c = library_->create_tag("C", std::nullopt);
    auto a = library_->create_tag("A", std::nullopt);
    auto b = library_->create_tag("B", std::nullopt);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // C is put on the file first, so the later result of A and B alone shows that the update
    // replaces tags instead of adding.
    ASSERT_TRUE(library_->add_entry_tags(e, {c->id}).ok());
    create(112, protocol::Action(pa::UpdateEntryTags{{e}, {protocol::TagRef(a->id), protocol::TagRef(b->id)}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 3; }));
    EXPECT_EQ(entry(e)->tags.value_or(""), std::to_string(a->id) + "|" + std::to_string(b->id));

    // A temporary id that is not one plain segment makes no tag at all.
    for (const char* bad : {"", "a/b"}) {
        const int before = removals_scheduled;
        // The good name comes before the bad one, so a check made tag by tag would already have
        // created green. Neither tag may exist afterwards.
        create(113, protocol::Action(pa::AddEntryTags{{e}, {name_ref("t2", "green"), name_ref(bad, "blue")}}));
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == before + 1; }));
        EXPECT_EQ(text_at(record(113), "error").rfind("InvalidName", 0), 0u) << text_at(record(113), "error");
        EXPECT_TRUE(library_->find_tags_by_name("green")->empty());
        EXPECT_TRUE(library_->find_tags_by_name("blue")->empty());
    }

    // A name typed with blanks around it is the tag stored without them.
    const int before = removals_scheduled;
    // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks.
    create(114, protocol::Action(pa::AddEntryTags{{e}, {name_ref("t3", " red\u3000")}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == before + 1; }));
    EXPECT_EQ(text_at(record(114), "message"), "已成功添加文件标签");
    // Adding keeps the tags that are there and appends red to A and B, using the tag made by
    // action 110.
    EXPECT_EQ(entry(e)->tags.value_or(""),
              std::to_string(a->id) + "|" + std::to_string(b->id) + "|" + std::to_string(red_id));
    EXPECT_EQ(library_->find_tags_by_name("red")->size(), 1u);
}

TEST_F(ActionsTest, ReUploadOfNothingAndSortSubfoldersByName) {
    // An empty list still gives a record, with total and done both 0 and the preparing message as
    // its last one.
    create(120, protocol::Action(pa::ReUploadFiles{{}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(120), "message"), "正在准备上传");
    EXPECT_EQ(uint_at(at(record(120)), "total"), 0u);
    EXPECT_EQ(uint_at(at(record(120)), "done"), 0u);

    auto parent = library_->create_folder(1, "p");
    ASSERT_TRUE(parent.ok());
    std::vector<std::int64_t> kids;
    // Created in the order c, a, b, so that creation order cannot pass for name order.
    for (const char* n : {"c", "a", "b"}) kids.push_back(library_->create_folder(parent->id, n)->id);
    create(121, protocol::Action(pa::SortSubfoldersByName{parent->id, false}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    // A successful sort writes no record, so the outcome is read from the database.
    EXPECT_FALSE(sync_.get(record(121)).has_value());
    // The check below opens its own connection, which sees only what has been committed.
    library_->commit_writes();
    std::vector<std::pair<std::string, std::int64_t>> got;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((tmp / "lib" / ".vellora" / "database" / "main.db").c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    // Waits up to ten seconds for a lock instead of failing at once when the library holds the
    // file.
    sqlite3_busy_timeout(db, 10000);
    const std::string sql = "SELECT e.name, f.ranking FROM folders f JOIN entries e ON e.id = f.entry_id WHERE e.parent_id = " +
                            std::to_string(parent->id) + " ORDER BY e.name";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        got.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Rankings are spaced 1000000000 apart, counted from one step: a gets the first, b the second
    // and c the third.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"a", 1000000000}, {"b", 2000000000}, {"c", 3000000000}}));
}

// ---- tag groups

TEST_F(ActionsTest, TagGroupsAreCreatedRefusedAndSorted) {
    auto c = library_->create_tag_group("C", std::nullopt);
    auto a = library_->create_tag_group("A", std::nullopt);
    auto b = library_->create_tag_group("B", std::nullopt);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());

    create(80, protocol::Action(pa::CreateTagGroup{"A", std::nullopt}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(80), "error"), "标签组 'A' 已经存在");
    create(81, protocol::Action(pa::CreateTagGroup{"D", std::nullopt}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    EXPECT_EQ(text_at(record(81), "message"), "成功创建标签组：D");
    // Names as typed, blanks around them: the same look-up as the name stored.
    create(78, protocol::Action(pa::CreateTagGroup{" A ", std::nullopt}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 3; }));
    EXPECT_EQ(text_at(record(78), "error"), "标签组 ' A ' 已经存在");
    create(79, protocol::Action(pa::UpdateTagGroupName{a->id, "A "}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 4; }));
    EXPECT_EQ(text_at(record(79), "message"), "成功修改标签组名") << "a group that keeps its name is there";

    // An id no group has.
    const std::vector<protocol::Action> unknown{protocol::Action(pa::DeleteTagGroup{987654}),
                                                protocol::Action(pa::UpdateTagGroupName{987654, "n"}),
                                                protocol::Action(pa::UpdateTagGroupColor{987654, "#fff"}),
                                                protocol::Action(pa::MoveTagsToGroup{{}, 987654})};
    // The four actions take the ids 82 to 85. Moving no tags at all is refused as well, so the
    // group is looked up even for an empty list.
    std::uint64_t id = 82;
    for (const auto& act : unknown) {
        const int before = removals_scheduled;
        create(id, act);
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == before + 1; }));
        EXPECT_EQ(text_at(record(id), "error"), "标签组不存在") << id;
        ++id;
    }

    const int before = removals_scheduled;
    // A and B are moved next to C, with false placing them behind it: C, A, B by ranking.
    create(90, protocol::Action(pa::SortTagGroups{{a->id, b->id}, c->id, false}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == before + 1; }));
    EXPECT_EQ(text_at(record(90), "message"), "成功移动标签组");
    auto groups = library_->load_all_tag_groups();
    ASSERT_TRUE(groups.ok());
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& g : groups.value()) {
        // D was made by action 81 and takes no part in the sort, so its place is left open.
        if (g.name != "D") order.emplace_back(g.ranking, g.name);
    }
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].second + order[1].second + order[2].second, "CAB");
    ASSERT_FALSE(refreshes.empty());
    // A changed order ends with a refresh of the page's results, the last refresh sent.
    EXPECT_TRUE(std::holds_alternative<refresh::PageResults>(refreshes.back()));
}

TEST_F(ActionsTest, CreateTagCountsOnlyItsOwnGroupAndTagActionsReadMainDb) {
    auto g = library_->create_tag_group("G", std::nullopt);
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(library_->create_tag("x", std::nullopt).ok());
    // An x without a group exists already; the create in G succeeds all the same, and only the
    // second one in G is refused.
    create(100, protocol::Action(pa::CreateTag{"x", g->id}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_FALSE(sync_.get(record(100)).has_value());  // made without a report
    create(101, protocol::Action(pa::CreateTag{"x", g->id}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 2; }));
    EXPECT_EQ(text_at(record(101), "error"), "标签 'x' 已经存在");
    auto tags = library_->find_tags_by_name("x");
    ASSERT_TRUE(tags.ok());
    ASSERT_EQ(tags->size(), 2u);

    // Without a search index the entries carrying a tag still come from
    // main.db: the index may lag behind what was committed just before.
    const auto tagged = add_file(1, "tagged.txt");
    ASSERT_TRUE(library_->add_entry_tags(tagged, {tags->front().id, tags->back().id}).ok());
    create(102, protocol::Action(pa::DeleteTags{{tags->front().id}}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 3; }));
    EXPECT_EQ(text_at(record(102), "message"), "成功删除 1 个标签, 共更新 1 个文件");
    // The file carried both x tags. Deleting one takes just its id out of the file's list.
    EXPECT_EQ(entry(tagged)->tags.value_or(""), std::to_string(tags->back().id));
    create(103, protocol::Action(pa::RenameTags{{tags->back().id}, "y"}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 4; }));
    EXPECT_EQ(text_at(record(103), "message"), "更新成功");
    EXPECT_TRUE(library_->find_tags_by_name("x")->empty());
    EXPECT_EQ(library_->find_tags_by_name("y")->size(), 1u);
    // Entries hold tag ids, not names, so the rename leaves the file's list as it was.
    EXPECT_EQ(entry(tagged)->tags.value_or(""), std::to_string(tags->back().id));
    create(104, protocol::Action(pa::RenameTags{{}, "y"}));
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 5; }));
    EXPECT_EQ(text_at(record(104), "error"), "标签不存在");
}

// A tag action and another one changing the same files' tags at the same
// time: every file ends with both changes.
// A blank name, or one holding a line feed or a NUL, is the user's mistake,
// answered as a refused name (never as a database failure), and leaves the
// tags and groups as they were.
TEST_F(ActionsTest, UnfitTagAndGroupNamesAreRefusedAsNames) {
    auto g = library_->create_tag_group("G", std::nullopt);
    auto t = library_->create_tag("T", std::nullopt);
    ASSERT_TRUE(g.ok() && t.ok());
    library_->commit_writes();
    auto rows = [&] {
        // Names are read as hex, so a line feed or NUL in a stored name could not be hidden by the
        // conversion to text. The prefixes t: and g: keep tags and groups apart.
        return test_support::column_rows((tmp / "lib" / ".vellora" / "database" / "main.db"),
                                         "SELECT 't:' || hex(name) FROM tags UNION ALL SELECT 'g:' || hex(name) "
                                         "FROM tag_groups ORDER BY 1");
    };
    const auto before = rows();
    ASSERT_EQ(before, (std::vector<std::string>{"g:47", "t:54"}));  // "G" and "T" as bytes
    using namespace std::string_literals;
    auto refused = test_support::unfit_tag_names();
    // The s suffix keeps the bytes after the NUL: three characters, not the one that a plain C
    // string would give. An action that stopped at the NUL would see the existing name T.
    refused.push_back({"T\0x"s, "标签名不合法：T\\u{0}x"});  // the existing tag's name, cut short
    std::uint64_t id = 300;
    for (const auto& [blank, text] : refused) {
        // Five ways a name can arrive: a tag without and with a group, a new group, a group rename
        // and a tag rename.
        const std::vector<protocol::Action> asks{protocol::Action(pa::CreateTag{blank, std::nullopt}),
                                                 protocol::Action(pa::CreateTag{blank, g->id}),
                                                 protocol::Action(pa::CreateTagGroup{blank, std::nullopt}),
                                                 protocol::Action(pa::UpdateTagGroupName{g->id, blank}),
                                                 protocol::Action(pa::RenameTags{{t->id}, blank})};
        for (const auto& act : asks) {
            const int was = removals_scheduled;
            create(id, act);
            ASSERT_TRUE(wait_for([&] { return removals_scheduled == was + 1; }));
            const std::string said = text_at(record(id), "error");
            EXPECT_NE(said.find("InvalidName"), std::string::npos) << id << " answered " << said;
            EXPECT_NE(said.find(text), std::string::npos) << id << " answered " << said;
            ++id;
        }
    }
    library_->commit_writes();
    // The same two rows as before show that no refused action created or renamed anything.
    EXPECT_EQ(rows(), before);
}

// Creates of one new name at once: one makes the tag, and each other one is
// answered as a create of a name already taken, never with a database error.
TEST_F(ActionsTest, CreatesOfOneTagNameAtOnceLoseAsASecondCreate) {
    rounds_at_once(
        700, [](int round) { return "once" + std::to_string(round); },
        [](const std::string& name, int, std::uint64_t) { return protocol::Action(pa::CreateTag{name, std::nullopt}); },
        [&](const std::string& name, const std::vector<std::uint64_t>& ids) {
            // A create that succeeds leaves no record, so a missing record counts as the one that
            // made the tag. Of eight asks, seven must carry the error.
            int made = 0;
            for (auto a : ids) {
                if (!sync_.get(record(a)).has_value()) {
                    ++made;
                    continue;
                }
                EXPECT_EQ(text_at(record(a), "error"), "标签 '" + name + "' 已经存在") << name << ", action " << a;
            }
            EXPECT_EQ(made, 1) << name;
            // The answers alone are not enough: the table must hold a single row of this name too.
            library_->commit_writes();
            const auto rows = test_support::column_rows(tmp / "lib" / ".vellora" / "database" / "main.db",
                                                        "SELECT COUNT(*) FROM tags WHERE name = '" + name + "'");
            EXPECT_EQ(rows, std::vector<std::string>{"1"}) << name;
        });
}

// Creates of one new group name at once: one makes the group, and each other
// one is answered as a create of a group name already taken.
TEST_F(ActionsTest, CreatesOfOneGroupNameAtOnceLoseAsASecondCreate) {
    rounds_at_once(
        1100, [](int round) { return "grp" + std::to_string(round) + "-"; },
        [](const std::string& name, int, std::uint64_t) {
            return protocol::Action(pa::CreateTagGroup{name, std::nullopt});
        },
        [&](const std::string& name, const std::vector<std::uint64_t>& ids) {
            int made = 0;
            for (auto a : ids) {
                // Unlike a new tag, a new group is reported, so the winner is known by its message
                // and not by a missing record.
                if (text_at(record(a), "message") == "成功创建标签组：" + name) {
                    ++made;
                    continue;
                }
                EXPECT_EQ(text_at(record(a), "error"), "标签组 '" + name + "' 已经存在") << name << ", action " << a;
            }
            EXPECT_EQ(made, 1) << name;
            library_->commit_writes();
            // The dash at the end of the name keeps rounds apart: grp1-% does not match grp10-.
            const auto rows = test_support::column_rows(tmp / "lib" / ".vellora" / "database" / "main.db",
                                                        "SELECT name FROM tag_groups WHERE name LIKE '" + name + "%'");
            EXPECT_EQ(rows, std::vector<std::string>{name}) << name;
        });
}

// Taggings that name one new tag at once: each one tags its file with the
// one tag made, whichever of them made it.
TEST_F(ActionsTest, TaggingsNamingOneNewTagAtOnceAllUseTheOneTag) {
    // The same eight files serve all rounds and keep the tags of earlier ones, so the check looks
    // for one id among several.
    std::vector<std::int64_t> files;
    for (int k = 0; k < kAsks; ++k) files.push_back(add_file(1, "named" + std::to_string(k) + ".txt"));
    rounds_at_once(
        900, [](int round) { return "named" + std::to_string(round); },
        [&](const std::string& name, int k, std::uint64_t id) {
            return protocol::Action(
                pa::AddEntryTags{{files[k]}, {protocol::TagRef(protocol::tag_ref::Name{"n" + std::to_string(id), name})}});
        },
        [&](const std::string& name, const std::vector<std::uint64_t>& ids) {
            for (auto a : ids)
                EXPECT_EQ(text_at(record(a), "message"), "已成功添加文件标签")
                    << name << ", action " << a << ": " << text_at(record(a), "error");
            library_->commit_writes();
            const auto main_db = tmp / "lib" / ".vellora" / "database" / "main.db";
            const auto made = test_support::column_rows(main_db, "SELECT id FROM tags WHERE name = '" + name + "'");
            ASSERT_EQ(made.size(), 1u) << name;
            for (auto f : files) {
                const auto tags =
                    test_support::column_rows(main_db, "SELECT tags FROM entries WHERE id = " + std::to_string(f));
                ASSERT_EQ(tags.size(), 1u);
                // The added bars make the search match whole ids: |2| is not found in |12|.
                EXPECT_NE(("|" + tags[0] + "|").find("|" + made[0] + "|"), std::string::npos) << name << ": " << tags[0];
            }
        });
}

TEST_F(ActionsTest, TagActionsAtOnceKeepEachOthersChanges) {
    struct Tags {
        std::int64_t a, b, n, m, k;
    };
    using Pair = std::pair<protocol::Action, protocol::Action>;
    using Files = std::vector<std::int64_t>;
    struct Case {
        const char* name;
        std::function<Pair(const Tags&, const Files&)> actions;
        // What every file carries afterwards; the files carried a, b and n before.
        std::function<std::set<std::int64_t>(const Tags&)> after;
    };
    auto add = [](const Files& files, std::int64_t tag) { return pa::AddEntryTags{files, {protocol::TagRef(tag)}}; };
    // The merged name contains the id of the first tag, so it is new in each round.
    auto merge = [](const Tags& t) { return pa::RenameTags{{t.a, t.b}, "merged-" + std::to_string(t.a)}; };
    auto survivor = [&](const Tags& t) {
        // Either tag may be the one the merge keeps, so the library is asked; this gives the right
        // answer only after the actions have ended.
        auto kept = library_->fetch_tag(t.a);
        return kept.ok() && kept.value() ? t.a : t.b;
    };
    // Each expected set is what both actions give together, in whichever order they run. In delete
    // and add, {a, b, n} loses a and gains m, which leaves b, n and m.
    const std::vector<Case> cases{
        {"add and add", [&](const Tags& t, const Files& f) { return Pair{add(f, t.m), add(f, t.k)}; },
         [](const Tags& t) { return std::set<std::int64_t>{t.a, t.b, t.n, t.m, t.k}; }},
        {"delete and delete", [](const Tags& t, const Files&) { return Pair{pa::DeleteTags{{t.a}}, pa::DeleteTags{{t.b}}}; },
         [](const Tags& t) { return std::set<std::int64_t>{t.n}; }},
        {"delete and add", [&](const Tags& t, const Files& f) { return Pair{pa::DeleteTags{{t.a}}, add(f, t.m)}; },
         [](const Tags& t) { return std::set<std::int64_t>{t.b, t.n, t.m}; }},
        {"delete and remove",
         [](const Tags& t, const Files& f) {
             return Pair{pa::DeleteTags{{t.a}}, pa::RemoveEntryTags{f, {protocol::Id::real(t.b)}}};
         },
         [](const Tags& t) { return std::set<std::int64_t>{t.n}; }},
        {"merge and delete", [&](const Tags& t, const Files&) { return Pair{merge(t), pa::DeleteTags{{t.n}}}; },
         [&](const Tags& t) { return std::set<std::int64_t>{survivor(t)}; }},
        {"merge and add", [&](const Tags& t, const Files& f) { return Pair{merge(t), add(f, t.m)}; },
         [&](const Tags& t) { return std::set<std::int64_t>{survivor(t), t.n, t.m}; }},
    };
    // Six cases of two rounds, each with 200 files to change, which gives the two actions a long
    // stretch in which to overlap.
    constexpr int kFiles = 200;
    constexpr int kRounds = 2;
    std::vector<std::int64_t> files;
    for (int i = 0; i < kFiles; ++i) files.push_back(add_file(1, "race" + std::to_string(i) + ".txt"));
    const std::set<std::int64_t> file_set(files.begin(), files.end());
    std::uint64_t action_id = 300;
    int fresh = 0;
    for (const auto& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            auto tag = [&] { return library_->create_tag("race-" + std::to_string(++fresh), std::nullopt)->id; };
            const Tags t{tag(), tag(), tag(), tag(), tag()};
            // Puts every file back to a, b and n, since the files still carry tags from the round
            // before.
            for (auto f : files) ASSERT_TRUE(library_->update_entry_tags(f, {t.a, t.b, t.n}, false).ok());
            library_->commit_writes();
            const int ended = removals_scheduled;
            auto [first, second] = c.actions(t, files);
            // Nothing is received between the two creates, so the second is sent without waiting
            // for the first to end.
            create(++action_id, std::move(first));
            create(++action_id, std::move(second));
            ASSERT_TRUE(wait_for([&] { return removals_scheduled == ended + 2; })) << c.name;
            library_->commit_writes();

            const auto want = c.after(t);
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open_v2((tmp / "lib" / ".vellora" / "database" / "main.db").c_str(), &db,
                                      SQLITE_OPEN_READONLY, nullptr),
                      SQLITE_OK);
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, tags FROM entries", -1, &st, nullptr), SQLITE_OK);
            int seen = 0;
            int wrong = 0;
            while (sqlite3_step(st) == SQLITE_ROW) {
                // The table also has rows that are not test files, such as the root.
                if (!file_set.count(sqlite3_column_int64(st, 0))) continue;
                ++seen;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                std::set<std::int64_t> got;
                std::istringstream pieces(text ? text : "");
                // Collected into a set, so the order of the ids in the column does not matter:
                // 5|3|9 and 3|5|9 compare equal.
                for (std::string piece; std::getline(pieces, piece, '|');) got.insert(std::stoll(piece));
                if (got != want) ++wrong;
            }
            sqlite3_finalize(st);
            sqlite3_close(db);
            // Without this count, a query that returned none of the files would pass with no wrong
            // ones.
            EXPECT_EQ(seen, kFiles) << c.name;
            EXPECT_EQ(wrong, 0) << c.name << ", round " << round;
        }
    }
}

// Rename-tags listing a tag deleted just before: the live tag is kept and
// named as asked; with only gone tags listed nothing is deleted.
TEST_F(ActionsTest, MergeWithAGoneTagKeepsTheLiveOne) {
    struct Case {
        const char* name;
        bool live_first;
        bool list_live;
        const char* message;
        const char* error;
    };
    const std::vector<Case> cases{
        {"live then gone", true, true, "更新成功", ""},
        {"gone then live", false, true, "更新成功", ""},
        {"only gone", true, false, "", "标签不存在"},
    };
    std::uint64_t action_id = 400;
    int fresh = 0;
    const auto path = tmp / "lib" / ".vellora" / "database" / "main.db";
    for (const auto& c : cases) {
        const std::string suffix = std::to_string(++fresh);
        auto live = library_->create_tag("live-" + suffix, std::nullopt);
        auto gone = library_->create_tag("gone-" + suffix, std::nullopt);  // the greater id
        ASSERT_TRUE(live.ok() && gone.ok());
        ASSERT_TRUE(library_->delete_tag(gone->id).ok());
        std::vector<std::int64_t> listed{gone->id};
        // This decides whether the live or the deleted tag is listed first, and neither order may
        // change which one is kept.
        if (c.list_live) listed.insert(c.live_first ? listed.begin() : listed.end(), live->id);
        const int ended = removals_scheduled;
        create(++action_id, protocol::Action(pa::RenameTags{listed, "new-" + suffix}));
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == ended + 1; })) << c.name;
        if (*c.message) {
            EXPECT_EQ(text_at(record(action_id), "message"), c.message) << c.name;
        }
        EXPECT_EQ(text_at(record(action_id), "error"), c.error) << c.name;
        library_->commit_writes();

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM tags WHERE id = ?", -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_int64(st, 1, live->id);
        // A row must be there in each case, which shows that the live tag was not deleted along
        // with the gone one.
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << c.name;
        // With the suffixes 1 to 3 the names expected are new-1, new-2 and live-3.
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                  (c.list_live ? "new-" : "live-") + suffix)
            << c.name;
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
}

// ---- create-entry and its name-clash question

class CreateEntryTest : public ActionsTest {
protected:
    // Five files already in the root, and a fresh copy of each to import again.
    std::vector<core::api::EntrySource> five_clashes() {
        // Has a lasting effect on the library: f0.txt to f4.txt are imported into the root with
        // the bytes old, and the sources returned hold new under the same names.
        std::vector<core::api::EntrySource> out;
        for (int i = 0; i < 5; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            add_file(1, name, "old");
            std::filesystem::create_directories(tmp / "again");
            out.push_back(source_of(tmp.write("again/" + name, "new"), 1));
        }
        return out;
    }
    int questions(std::uint64_t id) const {
        int n = 0;
        // Counts the questions written so far, not those still open, because changes keeps them
        // after the options are gone from the tree.
        for (const auto& c : changes) n += c.path == record(id) + "/options" && c.kind == state::ChangeKind::Merge;
        return n;
    }
    bool asking(std::uint64_t id) const {
        // An open question takes two things, the options and the paused flag; the flag is looked
        // at only when options exist.
        return sync_.get(record(id) + "/options").has_value() && at(record(id) + "/paused?").as_bool();
    }
    void answer(std::uint64_t id, std::uint16_t value, bool all) {
        // The tests send 1 to skip, 2 to rename and 4 to cancel, the places of these labels in the
        // list of options counted from 1.
        send(protocol::ActionCommand::select(id, protocol::ActionOption{protocol::OptionKind::EntryNameConflict, value, all}));
    }
    std::size_t root_files() { return library_->folder_file_count(1) >= 0 ? static_cast<std::size_t>(library_->folder_file_count(1)) : 0; }
};

TEST_F(CreateEntryTest, TheClashQuestionAndItsAnswers) {
    struct Case {
        bool apply_all;
        int questions;
    };
    for (Case c : {Case{true, 1}, Case{false, 5}}) {
        SCOPED_TRACE(c.apply_all);
        const std::uint64_t id = c.apply_all ? 40 : 41;
        std::filesystem::remove_all(tmp / "again");
        // The second case builds on the first: its five files are still in the root, because
        // skipping left them there, so only fresh sources are written.
        auto sources = c.apply_all ? five_clashes() : std::vector<core::api::EntrySource>{};
        if (!c.apply_all) {
            for (int i = 0; i < 5; ++i) {
                std::filesystem::create_directories(tmp / "again");
                sources.push_back(source_of(tmp.write("again/f" + std::to_string(i) + ".txt", "new"), 1));
            }
        }
        const int removals = removals_scheduled;
        create(id, protocol::Action(pa::CreateEntry{sources}));
        for (int asked = 0; asked < c.questions; ++asked) {
            // The count is checked too, because the question just answered may still be in the
            // tree; waiting for asking alone could end before the next one.
            ASSERT_TRUE(wait_for([&] { return asking(id) && questions(id) == asked + 1; }));
            if (asked == 0) {
                auto o = at(record(id) + "/options");
                EXPECT_EQ(str_at(o, "title"), "同名文件已存在");
                const std::string msg = str_at(o, "message");
                EXPECT_EQ(msg.rfind("文件已存在：", 0), 0u);
                EXPECT_NE(msg.find((tmp / "lib").string()), std::string::npos);
                EXPECT_EQ(uint_at(o, "default"), 1u);
                EXPECT_TRUE(bool_at(o, "apply_all"));
                const auto* items = o.find("options");
                ASSERT_NE(items, nullptr);
                std::vector<std::string> labels;
                for (const auto& item : items->as_array()) labels.push_back(str_at(item, "label"));
                EXPECT_EQ(labels, (std::vector<std::string>{"跳过", "重命名", "覆盖", "取消"}));
            }
            // Answer 1 skips the file. With apply_all a single answer settles the five clashes;
            // without it each file asks again.
            answer(id, 1, c.apply_all);
        }
        ASSERT_TRUE(wait_for([&] { return removals_scheduled == removals + 1; }));
        EXPECT_EQ(questions(id), c.questions);
        EXPECT_EQ(text_at(record(id), "message"), "成功导入 0 个文件");
        // Once the action has ended, neither the pause nor the question may be left in the record.
        EXPECT_FALSE(at(record(id) + "/paused?").as_bool());
        EXPECT_FALSE(sync_.get(record(id) + "/options").has_value());
    }
}

TEST_F(CreateEntryTest, RenameImportsUnderAFreeNameWithTheSourceBytes) {
    add_file(1, "same.txt", "old");
    std::filesystem::create_directories(tmp / "again");
    auto src = tmp.write("again/same.txt", "fresh bytes");
    create(42, protocol::Action(pa::CreateEntry{{source_of(src)}}));
    ASSERT_TRUE(wait_for([&] { return asking(42); }));
    answer(42, 2, false);
    ASSERT_TRUE(wait_for([&] { return removals_scheduled == 1; }));
    EXPECT_EQ(text_at(record(42), "message"), "成功导入 1 个文件");
    int matching = 0;
    // The free name is chosen by the action, so the test looks for the bytes in the whole folder
    // and expects them exactly once.
    for (const auto& p : std::filesystem::directory_iterator(tmp / "lib")) {
        if (p.is_regular_file() && read(p.path()) == "fresh bytes") ++matching;
    }
    EXPECT_EQ(matching, 1);
    EXPECT_EQ(read(tmp / "lib" / "same.txt"), "old");
}

TEST_F(CreateEntryTest, CancelOnTheSecondKeepsTheFirstAndAbortWhileAskingRemovesAtOnce) {
    add_file(1, "b.txt", "old");
    std::filesystem::create_directories(tmp / "again");
    auto first = tmp.write("again/a.txt", "a");
    auto second = tmp.write("again/b.txt", "b");
    create(43, protocol::Action(pa::CreateEntry{{source_of(first), source_of(second)}}));
    ASSERT_TRUE(wait_for([&] { return asking(43); }));
    answer(43, 4, false);
    // gone would hold for a record never written, but the question was seen above, so here it
    // means that the record was removed.
    ASSERT_TRUE(wait_for([&] { return gone(43) && !changes.empty(); }));
    // A cancel takes the record away at once, without the delayed removal that other endings
    // schedule.
    EXPECT_EQ(removals_scheduled, 0);
    // a.txt had no clash and was imported before the question about b.txt; cancelling does not
    // undo it.
    EXPECT_EQ(read(tmp / "lib" / "a.txt"), "a");
    EXPECT_EQ(read(tmp / "lib" / "b.txt"), "old");

    auto third = tmp.write("again/b.txt", "b2");
    create(44, protocol::Action(pa::CreateEntry{{source_of(third)}}));
    ASSERT_TRUE(wait_for([&] { return asking(44); }));
    // An abort sent while the question is open ends the action like a cancel, without an answer.
    send(protocol::ActionCommand::abort(44));
    ASSERT_TRUE(wait_for([&] { return gone(44); }));
    EXPECT_EQ(removals_scheduled, 0);
    EXPECT_EQ(read(tmp / "lib" / "b.txt"), "old");
}

}  // namespace
}  // namespace vellora::uix::actions
