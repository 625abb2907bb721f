// The files page on a real library: loading and sorting, the task results it
// takes, its requests and tasks, its page and window events, and the
// database's changes made through the library's operations.
#include "vellora_uix/pages/pages_harness.h"

#include <map>

#include "tests/support/sqlite_rows.h"
#include "vellora_uix/pages/page_tasks.h"

namespace vellora::uix::pages {
namespace {

using namespace testing;
namespace pe = protocol::page;
using core::db::SortBy;
using core::db::SortOrder;

// Adds nothing to the harness; it only gives these tests their own suite name. Tests that need the
// search index use the IndexedFilesPageTest alias further down instead.
class FilesPageTest : public PagesHarness {};

// Builds an entry without touching the library. Tests put it into app_.entries so that its id
// counts as cached and a batch naming it can be applied without an entries task. The thumbnail
// height matters where a test measures how tall a cell becomes.
core::records::UiEntry cached_entry(std::int64_t id, std::uint64_t thumb_h = 100) {
    core::records::UiEntry e;
    e.id = id;
    e.parent_id = 1;
    e.thumb_width = 100;
    e.thumb_height = thumb_h;
    return e;
}

TEST_F(FilesPageTest, ListingsSortByKindOrByTheFolder) {
    // Only a folder listing takes its order from stored settings. Name ascending differs from the
    // other orders in the table, so a folder that ignored its settings would be noticed.
    const auto shown = add_folder(1, "by name");
    ASSERT_TRUE(library_->update_folder_sort_by(shown, SortBy::Name).ok());
    ASSERT_TRUE(library_->update_folder_sort_order(shown, SortOrder::Asc).ok());
    // The sort settings reach the sidebar through the database events, so these have to be taken
    // before the folder's page is opened. The assertion below confirms that they arrived.
    take_db_events();
    ASSERT_TRUE(app_.sidebar.find_folder(shown) && app_.sidebar.find_folder(shown)->sort_by == SortBy::Name);
    struct Case {
        protocol::RouteMatch target;
        SortBy by;
        SortOrder order;
        bool reverse;
    } cases[] = {
        {rm::FilesAll{}, SortBy::Id, SortOrder::Desc, true},
        {rm::FilesTrash{}, SortBy::DeletedAt, SortOrder::Desc, false},
        {rm::FilesFolder{shown, {}}, SortBy::Name, SortOrder::Asc, false},
        {rm::FilesUncategorized{}, SortBy::Ranking, SortOrder::Asc, false},
    };
    for (const auto& c : cases) {
        push(c.target);
        auto* page = current_page<FilesPage>();
        ASSERT_TRUE(page) << protocol::debug_text(c.target);
        const auto q = page->loader()->query();
        EXPECT_EQ(q.sort_by, c.by) << protocol::debug_text(c.target);
        EXPECT_EQ(q.sort_order, c.order) << protocol::debug_text(c.target);
        EXPECT_EQ(q.reverse, c.reverse) << protocol::debug_text(c.target);
        EXPECT_FALSE(q.filtering) << "a listing without filters goes through the database";
    }
}

TEST_F(FilesPageTest, AllFilesListsTheNewestFirst) {
    std::vector<std::int64_t> made;
    for (int i = 0; i < 5; ++i) made.push_back(add_file(1, "f" + std::to_string(i) + ".png"));
    // The files are written before the counters catch up. The header check below expects exactly
    // 5, so the page is opened only once the count has been reached.
    ASSERT_TRUE(wait_for([&] { return library_->fe_folder_counts(1) == 5; })) << "the folder counters";
    // Going by way of another listing makes the next push a real change of route, so all files is
    // opened after the five files exist.
    push(rm::FilesUncategorized{});
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    ASSERT_TRUE(page);
    // Ids were collected in the order of creation, so walking them backwards gives the expected
    // order: the last file made comes first.
    const std::vector<std::uint64_t> newest_first(made.rbegin(), made.rend());
    EXPECT_EQ(page->cells(), newest_first);
    const auto info = at(page_pointer(page->id()) + "/info");
    EXPECT_EQ(info.find("file_count")->as_uint(), 5u);
    EXPECT_TRUE(info.find("loaded")->as_bool());
    // An entry is keyed in the state by "~n" and its number, while its own id field holds the
    // number as a string.
    EXPECT_EQ(at("/~:entries|all/~n" + std::to_string(made[0])).find("id")->as_string(), std::to_string(made[0]));
    EXPECT_FALSE(at(page_pointer(page->id()) + "/have_more").as_bool());
    EXPECT_FALSE(at(page_pointer(page->id()) + "/filter_bar/filtering").as_bool());
}

TEST_F(FilesPageTest, CachedBatchesApplyAtOnceAndUncachedOnesWaitForOneTask) {
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    ASSERT_TRUE(page);
    // Neither id has a row in the library. If the page asked the library for them they would be
    // lost, so seeing them listed shows that the cache was enough.
    for (std::int64_t id : {901, 902}) app_.entries[id] = cached_entry(id);
    const auto tasks_before = count_outcomes(kEntriesResult);
    result(outcome::AppendCells{{901, 902}});
    // Waits for the pool, so that an entries task, had one been started, would be counted by the
    // check below.
    pool_barrier();
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{901, 902}));
    EXPECT_EQ(count_outcomes(kEntriesResult), tasks_before) << "no entries task for cached ids";

    const auto a = add_file(1, "a.png");
    // The file has a row in the library but no longer an entry in the cache, so the next batch has
    // to wait for a task.
    app_.entries.erase(a);
    // While this is set, results collect in held instead of reaching the page. That makes the
    // moment between asking for the entries and getting them observable.
    hold_results = true;
    result(outcome::AppendCells{{static_cast<std::uint64_t>(a), 903}});
    pool_barrier();
    EXPECT_EQ(count_outcomes(kEntriesResult), tasks_before + 1) << "exactly one entries task";
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{901, 902})) << "nothing applied before the entries come";
    hold_results = false;
    // Holding is switched off first, and held is emptied by the exchange before the loop runs, so
    // results that follow from these deliveries go to the page and do not alter the list being
    // walked.
    for (auto& o : std::exchange(held, {})) deliver(std::move(o));
    pump();
    // 903 is no entry of the library: the task answers for the one it found
    // and the batch is applied without 903.
    EXPECT_TRUE(app_.entries.count(a));
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{901, 902, static_cast<std::uint64_t>(a)}));
    // A page that overlaps what is listed adds only the new ids.
    app_.entries[904] = cached_entry(904);
    // 902 is already listed and 904 comes twice in the same batch, so duplicates are dropped both
    // against the cells and within the batch: one new cell is left of three ids.
    result(outcome::AppendCells{{902, 904, 904}});
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{901, 902, static_cast<std::uint64_t>(a), 904}));
    // One that adds nothing while more remain: the cells asked for are still
    // missing and no scroll would ask again, so the next page is loaded.
    page->loader()->reset(page->loader()->query());
    const auto pages = count_outcomes(kAppendCells);
    // Both ids are listed already, so the batch adds no cell. The loader was just reset and
    // expects more pages, which is what makes the page go on by itself.
    result(outcome::AppendCells{{901, 904}});
    pool_barrier();
    EXPECT_EQ(count_outcomes(kAppendCells), pages + 1) << "the next page";
}

TEST_F(FilesPageTest, ShortContentWithMorePagesScrollsElseSyncs) {
    // A window 600 high with a 52-pixel bar leaves 548 pixels; one column.
    auto& layout = app_.kv_state.layout_mut();
    layout.window_height = 600;
    layout.navbar_height = 52;
    layout.window_width = 700;
    // The two heights lie on either side of the limit. 418 + 62 + 20 = 500 is less than 548, so
    // more is loaded; 466 + 62 + 20 = 548 fills the view exactly, and that already counts as
    // enough.
    struct Case {
        std::uint64_t image;  // cell = image + 62 caption + 20 spacing
        bool loads_more;
    } cases[] = {{418, true}, {466, false}};
    for (const auto& c : cases) {
        push(rm::FilesUncategorized{});
        push(rm::FilesAll{});
        // The refresh starts the listing over, so cell 950 of the first case is gone before the
        // second case adds it again with another height.
        event(protocol::Event(protocol::RouterEvent(protocol::router::Refresh{})));
        settle();
        auto* page = current_page<FilesPage>();
        ASSERT_TRUE(page);
        auto pc = ctx();
        auto rc = nav_->router().context_for(pc, *nav_->router().current_route(), page->id());
        // Confirms that the page derives 548 from the window and the bar. Without this, a wrong
        // viewport could make the cases below pass or fail for another reason.
        ASSERT_EQ(page->layout_options(rc).find("viewport_height")->as_uint(), 548u);
        page->loader()->reset(page->loader()->query());  // more pages to come
        // Replaces the entry of the case before under the same id. The library of this test has no
        // files, so this one cell makes up the whole content height.
        app_.entries[950] = cached_entry(950, c.image);
        const auto appends = count_outcomes(kAppendCells);
        const auto syncs = changes.size();
        result(outcome::AppendCells{{950}});
        pool_barrier();
        EXPECT_EQ(page->layout().content_height(), c.image + 62 + 20);
        // The batch handed in by result() is not part of this count, as the second case shows by
        // expecting no rise. A rise therefore means a page the loader fetched itself.
        EXPECT_EQ(count_outcomes(kAppendCells) > appends, c.loads_more) << c.image;
        EXPECT_GT(changes.size(), syncs);
    }
}

TEST_F(FilesPageTest, RefreshEmptiesTheCellsAndReloads) {
    std::vector<std::uint64_t> first_page;
    // Each id is inserted at the front, so the list ends up newest first, the order in which all
    // files are listed.
    for (int i = 0; i < 3; ++i) first_page.insert(first_page.begin(), static_cast<std::uint64_t>(add_file(1, "r" + std::to_string(i) + ".png")));
    // Takes the changes of the three new files before the page opens, so they are not still
    // waiting when its cells are counted.
    take_db_events();
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    std::vector<std::uint64_t> ids;
    // These 300 ids exist only in the cache. Together with the three real files they make 303
    // cells, and since the library has no rows for them a reload cannot bring them back.
    for (std::int64_t id = 2000; id < 2300; ++id) {
        app_.entries[id] = cached_entry(id);
        ids.push_back(static_cast<std::uint64_t>(id));
    }
    result(outcome::AppendCells{ids});
    ASSERT_EQ(page->cells().size(), 303u);
    const auto mine = page_pointer(page->id());
    // Held results keep the reloaded first page from arriving, so the emptied listing can be seen
    // right after the refresh.
    hold_results = true;
    const auto before = changes.size();
    event(protocol::Event(protocol::RouterEvent(protocol::router::Refresh{})));
    EXPECT_TRUE(page->cells().empty());
    std::size_t page_writes = 0;
    for (std::size_t i = before; i < changes.size(); ++i) {
        // Counts only writes to the page's own path that carry have_more, which marks a sync of
        // the whole page. Writes to paths below it are left out. Each match adds 1.
        page_writes += changes[i].path == mine && changes[i].value.find("have_more");
    }
    EXPECT_EQ(page_writes, 1u) << "one sync, at the end of the refresh";
    pool_barrier();
    hold_results = false;
    for (auto& o : std::exchange(held, {})) deliver(std::move(o));
    settle();
    EXPECT_EQ(page->cells(), first_page) << "the listing again from its first page";
}

// A filter set or a refresh starts the listing over: what was loaded for the
// listing before, still waiting for its entries or still on its way, is dropped.
TEST_F(FilesPageTest, IdsOfAListingARefreshReplacesAreDropped) {
    const auto kept = static_cast<std::uint64_t>(add_file(1, "kept.png"));
    take_db_events();
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    ASSERT_TRUE(page);
    settle();
    ASSERT_EQ(page->cells(), (std::vector<std::uint64_t>{kept}));
    // A batch of the listing as it was (a filter set since, say) waits for an entry.
    hold_results = true;
    // 905 is not cached, so the batch stays pending until its entries come, and the answer of that
    // task is being held.
    result(outcome::AppendCells{{905}});
    pool_barrier();
    event(protocol::Event(protocol::RouterEvent(protocol::router::Refresh{})));
    app_.entries[905] = cached_entry(905);
    // With 905 now cached, an entries result is what would complete the waiting batch. The refresh
    // has dropped that batch, so there must be nothing left to apply.
    result(outcome::Entries{});
    hold_results = false;
    for (auto& o : std::exchange(held, {})) deliver(std::move(o));
    settle();
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{kept})) << "only the refreshed listing";

    // Results loaded before a refresh and handled after it.
    const std::uint64_t before = page->loader()->epoch();
    event(protocol::Event(protocol::RouterEvent(protocol::router::Refresh{})));
    settle();
    app_.entries[906] = cached_entry(906);
    result(outcome::AppendCells{{906}, before});
    // Both kinds of result are tried with the old epoch. A late append would add 906, and a late
    // replace would also remove the file that belongs to the current listing.
    result(outcome::ReplaceCells{{906}, before});
    settle();
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{kept})) << "no ids of the listing before the refresh";
    result(outcome::AppendCells{{906}, page->loader()->epoch()});
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{kept, 906})) << "the current listing's ids still apply";
}

TEST_F(FilesPageTest, TaskResultsTable) {
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    const auto mine = page_pointer(page->id());
    for (std::int64_t id : {31, 32}) app_.entries[id] = cached_entry(id);
    result(outcome::AppendCells{{31, 32}});
    // Selects 31 now so that the error case further down can show that a failure leaves the
    // selection alone.
    page_event(pe::UpdateSelection{protocol::SelectionOp::Exclusive, {31}});

    // The same cells again: nothing is posted.
    auto before = changes.size();
    result(outcome::ReplaceCells{{31, 32}});
    EXPECT_EQ(changes.size(), before);

    // An empty page still marks the listing loaded.
    sync_.update(state::StateChange::set(mine + "/info/loaded", false));
    // No ids come with this result, so the flag cannot depend on a cell being added. It was set to
    // false just above, which makes the change visible.
    result(outcome::AppendCells{});
    EXPECT_TRUE(at(mine + "/info/loaded").as_bool());

    // A header that arrives after the cells keeps the listing loaded.
    FilesHeader later;
    later.type = "all_files";
    later.file_count = 2;
    result(outcome::FilesInfo{later});
    EXPECT_TRUE(at(mine + "/info/loaded").as_bool());
    EXPECT_EQ(at(mine + "/info/file_count").as_uint(), 2u);

    // Folder facets: "~s" for the special value, "~n" for an id, short paths skipped.
    result(outcome::Facets{"/folder", {{"/folder/__uncategorized__", 3}, {"/folder/12", 4}, {"/folder", 9}, {"/x", 1}}});
    const auto facets = at(mine + "/filter_bar/facets/folder");
    // The key is the part of the path after the folder prefix. "/folder" has no such part and "/x"
    // is too short as well, so two of the four remain. They are written with "~n12" first, not in
    // the order given.
    EXPECT_EQ(codec::to_text(facets), R"({"~n12":4,"~s__uncategorized__":3})");
    EXPECT_EQ(page->filter_bar().facets().size(), 1u);

    // A failure becomes a notification; cells, header and selection stay.
    const auto header = page->header().header.file_count;
    result(outcome::Error{"disk on fire"});
    const auto notes = at("/notifications");
    ASSERT_TRUE(notes.is_array());
    EXPECT_EQ(codec::to_text(notes.as_array().back()), R"({"message":"disk on fire","type":"error"})");
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{31, 32}));
    EXPECT_EQ(page->header().header.file_count, header);
    EXPECT_TRUE(page->page_selection().contains(31));

    // Results for a route that is gone are dropped.
    auto c = ctx();
    nav_->page_result(c, 9999, outcome::AppendCells{{31}});
    EXPECT_EQ(page->cells().size(), 2u);
}

TEST_F(FilesPageTest, SelectedEntriesAndTagsOfTheSelection) {
    std::vector<std::int64_t> made;
    for (int i = 0; i < 3; ++i) made.push_back(add_file(1, "s" + std::to_string(i) + ".png"));
    auto tag = library_->create_tag("t", std::nullopt);
    ASSERT_TRUE(tag.ok());
    // The tagged file is one that stays selected below, so its tag has to appear in the answer
    // about the selection's tags.
    ASSERT_TRUE(library_->add_entry_tags(made[0], {tag->id}).ok());
    push(rm::FilesUncategorized{});
    push(rm::FilesAll{});
    // With nothing selected the request is still taken and answered with an empty list, not left
    // without a reply.
    ASSERT_TRUE(request(1, protocol::Request(protocol::request::GetSelectedEntries{})));
    EXPECT_EQ(codec::to_text(*reply(1)), "[]");
    page_event(pe::UpdateSelection{protocol::SelectionOp::SelectAll, {}});
    // Taking one file out after selecting all leaves a selection that is kept as everything but
    // that file. The reply must resolve it to the actual entries, here the first and the third.
    page_event(pe::UpdateSelection{protocol::SelectionOp::Deselect, {made[1]}});
    ASSERT_TRUE(request(2, protocol::Request(protocol::request::GetSelectedEntries{})));
    auto all = reply(2);
    ASSERT_TRUE(all && all->is_array());
    std::vector<std::string> ids;
    for (const auto& e : all->as_array()) ids.push_back(e.find("id")->as_string());
    // Both sides are sorted as strings, so the order of the reply is not checked. Sorting one side
    // by number would not do, since "10" comes before "9" as text.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want{std::to_string(made[0]), std::to_string(made[2])};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    ASSERT_TRUE(request(3, protocol::Request(protocol::request::GetSelectedTags{})));
    EXPECT_EQ(codec::to_text(*reply(3)), "[\"~n" + std::to_string(tag->id) + "\"]");
    // The return value tells whether the page takes the request. A ping is not one of the page's
    // requests, so it is turned down.
    EXPECT_FALSE(request(4, protocol::Request(protocol::request::Ping{})));
}

TEST_F(FilesPageTest, ReloadKeepsTheCountAndTheSelectAllInspectorCounts) {
    for (int i = 0; i < 40; ++i) add_file(1, "k" + std::to_string(i) + ".png", 8, 8);
    library_->commit_writes();
    // A reload fetches as many cells as were shown, but at least one page of 20. 37 stays 37 and
    // is not rounded up to 40, while 5 becomes 20.
    struct Case {
        std::uint64_t cells;
        std::size_t reloaded;
    } cases[] = {{37, 37}, {5, 20}};
    for (const auto& c : cases) {
        auto loader = std::make_shared<Loader>(
            core::query::Query::with_entry_type(core::query::Query::all(core::query::Query::set_filtering({}, false)),
                                                core::query::EntryType::File),
            20);
        auto pc = ctx();
        // The task is started directly with a route id of its own, without a page, so its result
        // is read from held instead of from any cells.
        spawn_reload(pc, loader, c.cells, 77, true);
        hold_results = true;
        pool_barrier();
        hold_results = false;
        ASSERT_FALSE(held.empty());
        auto* replaced = std::get_if<outcome::ReplaceCells>(&held.back().value);
        ASSERT_TRUE(replaced);
        EXPECT_EQ(replaced->ids.size(), c.reloaded) << c.cells;
        // Empties the list so that the next case finds its own result at the back and not this
        // one.
        held.clear();
    }
    // 10 files and 2 folders with 3 excluded: 9 selected.
    FilesHeader header;
    // The header's numbers are made up and differ from the 40 files in the library. The expected
    // 10 + 2 - 3 = 9 can therefore only come from the header.
    header.type = "all_files";
    header.file_count = 10;
    header.folder_count = 2;
    protocol::Route route;
    route.id = 78;
    route.target = rm::FilesAll{};
    auto first = library_->run_query(core::query::Query::set_filtering({}, false));
    ASSERT_TRUE(first.ok() && !first->ids.empty());
    auto pc = ctx();
    // Each selection gets a new loader, because a loader keeps its position and one already read
    // to the end could not serve a second count.
    const auto every_file = [] {
        return std::make_shared<Loader>(
            core::query::Query::with_entry_type(core::query::Query::all(core::query::Query::set_filtering({}, false)),
                                                core::query::EntryType::File),
            20);
    };
    spawn_select_all_inspector(pc, header, route, {1, 2, 3}, first->ids.front(),
                               EntrySelection::all_except({1, 2, 3}, every_file()), std::nullopt);
    hold_results = true;
    pool_barrier();
    hold_results = false;
    auto* inspector = std::get_if<outcome::Inspector>(&held.back().value);
    ASSERT_TRUE(inspector);
    EXPECT_EQ(inspector->value.find("selection")->find("count")->as_uint(), 9u);
    EXPECT_EQ(inspector->value.find("selection")->find("exclusion")->as_array().size(), 3u);
    held.clear();
    // More excluded than listed: never below 0.
    spawn_select_all_inspector(pc, header, route, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, first->ids.front(),
                               EntrySelection::all_except({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, every_file()),
                               std::nullopt);
    hold_results = true;
    pool_barrier();
    hold_results = false;
    // 12 listed less 13 excluded would be -1. The count is unsigned, so a plain subtraction would
    // wrap round to a huge number instead.
    EXPECT_EQ(std::get<outcome::Inspector>(held.back().value).value.find("selection")->find("count")->as_uint(), 0u);
    held.clear();
}

// Files imported while the page opens: its first page lists the newest, the
// changes of the others put them at its front as they come, and a reload that
// keeps the count puts the listing in order. The next page follows the
// reloaded ids, not the pages loaded before them.
TEST_F(FilesPageTest, TheNextPageFollowsAReloadThatKeepsTheCount) {
    // Opened only to learn the page size, so that the number of files can be chosen to fill
    // exactly three pages.
    push(rm::FilesUncategorized{});
    const auto page_size = current_page<FilesPage>()->loader()->page_size();
    ASSERT_GT(page_size, 0u);
    const std::size_t first_rows = 3 * page_size, later_rows = 5;
    for (std::size_t i = 0; i < first_rows; ++i) add_file(1, "i" + std::to_string(i) + ".png", 8, 8);
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->cells().size(), page_size);
    // One page is loaded so far. The events of the files it does not list yet add those cells, so
    // the page shows three pages' worth while its loader has read just one.
    take_db_events();
    ASSERT_EQ(page->cells().size(), first_rows) << "the created files at the front";
    // The events of these five are not taken before the reload, so it is the reload that has to
    // find them.
    for (std::size_t i = 0; i < later_rows; ++i) add_file(1, "j" + std::to_string(i) + ".png", 8, 8);
    library_->commit_writes();
    // The page's own query with a limit well above the number of files gives the full order to
    // compare with. The size check below shows that nothing was cut off.
    auto every = library_->run_query(core::query::Query::with_limit(page->loader()->query(), 1000));
    ASSERT_TRUE(every.ok());
    std::vector<std::uint64_t> newest_first;
    for (auto id : every->ids) newest_first.push_back(static_cast<std::uint64_t>(id));
    ASSERT_EQ(newest_first.size(), first_rows + later_rows);

    auto pc = ctx();
    auto rc = nav_->router().context_for(pc, *nav_->router().current_route(), page->id());
    // Passing true keeps the count. The five later files now come first, so the five oldest drop
    // off the end and are what remains to be loaded.
    page->reload_cells(rc, true);
    settle();
    ASSERT_EQ(page->cells(), std::vector<std::uint64_t>(newest_first.begin(), newest_first.begin() + first_rows));
    EXPECT_TRUE(page->loader()->has_more());
    const auto pages = count_outcomes(kAppendCells);
    // Loading has to go on after the last reloaded id. Continuing after the single page read at
    // first would fetch ids already listed and need further pages to reach the last five.
    page->load_more(rc);
    settle();
    EXPECT_EQ(page->cells(), newest_first);
    EXPECT_EQ(count_outcomes(kAppendCells), pages + 1) << "one page brings the rest";
    EXPECT_FALSE(page->loader()->has_more());
    EXPECT_FALSE(at(page_pointer(page->id()) + "/have_more").as_bool());
}

using IndexedFilesPageTest = IndexedPagesHarness;

// All of a filtered listing selected, one excluded: the inspector counts what
// the filter lists, not the whole listing, and adds up the selected sizes.
TEST_F(IndexedFilesPageTest, SelectAllOfAFilteredListingCountsAndSizesWhatItSelects) {
    std::map<std::string, std::int64_t> ids;
    // The images have different sides and "big" occurs in three of the five names, so both the
    // filter and the sum of sizes have something to tell apart.
    for (auto [name, side] : {std::pair{"big_a.png", 60u}, {"big_b.png", 50u}, {"big_c.png", 40u}, {"small_d.png", 10u},
                              {"small_e.png", 12u}})
        ids[name] = add_file(1, name, side, side);
    core::query::Filters big;
    big.add_one(core::query::FilterType::Filename, core::query::Filter::must("big"));
    // The index takes in new files in the background, so the filter is tried until it finds all
    // three. Setting it on the page earlier could list too few.
    ASSERT_TRUE(wait_for([&] {
        core::query::Query q;
        q.filters = big;
        auto r = library_->run_query(q);
        return r.ok() && r->ids.size() == 3;
    }));
    push(rm::FilesAll{});
    page_event(pe::SetFilters{big});
    settle();
    page_event(pe::UpdateSelection{protocol::SelectionOp::SelectAll, {}});
    settle();
    page_event(pe::UpdateSelection{protocol::SelectionOp::Toggle, {ids.at("big_c.png")}});
    settle();
    const auto inspector = at("/inspector");
    ASSERT_TRUE(inspector.find("selection")) << codec::to_text(inspector);
    // Three files match and one was taken out, which leaves 2. Counting from the whole listing
    // would give 5 - 1 = 4.
    EXPECT_EQ(inspector.find("selection")->find("count")->as_uint(), 2u) << codec::to_text(inspector);
    const auto size_of = [&](const char* name) { return std::filesystem::file_size(tmp / "temp" / name); };
    EXPECT_EQ(inspector.find("entry")->find("size")->as_uint(), size_of("big_a.png") + size_of("big_b.png"));
}

// All selected, one taken out again, then files leave the listing: the
// inspector counts what is still selected, once for each file that left,
// whether it was selected or taken out.
TEST_F(IndexedFilesPageTest, SelectAllCountsFilesThatLeftTheListingOnce) {
    const auto folder = add_folder(1, "big");
    std::vector<std::int64_t> made;
    for (int i = 0; i < 6; ++i) made.push_back(add_file(folder, "gone" + std::to_string(i) + ".png"));
    // The files lie in a subfolder, yet the count asked for is that of folder 1, which includes
    // what its subfolders hold.
    ASSERT_TRUE(wait_for([&] { return library_->fe_folder_counts(1) == 6; }));
    take_db_events();
    push(rm::FilesFolder{folder});
    auto* page = current_page<FilesPage>();
    // The comma runs settle() on each try and then tests the count, so header results that arrive
    // late are still handled.
    ASSERT_TRUE(wait_for([&] { return settle(), page->header().header.file_count == 6; }));
    page_event(pe::UpdateSelection{protocol::SelectionOp::SelectAll, {}});
    page_event(pe::UpdateSelection{protocol::SelectionOp::Toggle, {made[0]}});
    settle();
    auto count = [&] {
        const auto inspector = at("/inspector");
        const auto* selection = inspector.find("selection");
        if (!selection) ADD_FAILURE() << codec::to_text(inspector);
        // If the inspector has no selection, a failure is recorded and the largest number is
        // returned. That matches no expected count, so the caller cannot mistake it for a result.
        return selection ? selection->find("count")->as_uint() : ~0ull;
    };
    EXPECT_EQ(count(), 5u);
    // Six files less one taken out are 5 selected. Trashing a selected file gives 4. Trashing the
    // one taken out shortens the listing and the exclusions together, so it stays 4. One more
    // selected file gives 3.
    struct Step {
        std::int64_t trashed;
        std::uint64_t selected;
    } steps[] = {{made[1], 4u}, {made[0], 4u}, {made[2], 3u}};
    for (const auto& step : steps) {
        ASSERT_TRUE(library_->move_entry_to_trash(step.trashed).ok());
        take_db_events();
        settle();
        EXPECT_TRUE(wait_for([&] { return settle(), count() == step.selected; }))
            << "after trashing " << step.trashed << ": " << count();
    }
}

// The index names a file whose row main.db no longer holds (an index older
// than the database): the files that have rows are listed, the other is
// skipped, and the page stops asking for it.
TEST_F(IndexedFilesPageTest, AnIndexHitWithoutARowIsSkipped) {
    const auto kept = add_file(1, "ember_kept.png");
    const auto gone = add_file(1, "ember_gone.png");
    add_file(1, "other.png");
    core::query::Filters ember;
    ember.add_one(core::query::FilterType::Filename, core::query::Filter::must("ember"));
    ASSERT_TRUE(wait_for([&] {
        core::query::Query q;
        q.filters = ember;
        auto r = library_->run_query(q);
        return r.ok() && r->ids.size() == 2;
    }));
    take_db_events();
    // The rows have to be in main.db before a second connection can delete one, and a write
    // transaction left open would keep that connection from writing.
    library_->commit_writes();
    const auto db = tmp / "lib" / ".vellora" / "database" / "main.db";
    {
        // Deleting through SQLite directly goes past the library, so the index is not told and
        // still names the file.
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(h, 5000);
        const auto sql = "DELETE FROM entries WHERE id = " + std::to_string(gone);
        EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        sqlite3_close(h);
    }
    ASSERT_TRUE(test_support::column_rows(db, "SELECT id FROM entries WHERE id = " + std::to_string(gone)).empty());
    // Both entries leave the cache so that the page must ask for them. A cached entry for the
    // deleted file would let it be listed although its row is gone.
    app_.entries.erase(kept);
    app_.entries.erase(gone);

    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    ASSERT_TRUE(page);
    page_event(pe::SetFilters{ember});
    settle();
    EXPECT_EQ(page->cells(), (std::vector<std::uint64_t>{static_cast<std::uint64_t>(kept)}));
    // No batch is left waiting. If the page kept the missing id pending, it would ask for it again
    // and again.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(page->pending_cells()));
    EXPECT_FALSE(at("/~:entries|all/~n" + std::to_string(kept)).is_null());
    const auto tasks = count_outcomes(kEntriesResult);
    pool_barrier();
    // The second wait catches a task that handling a result of the first round might have started.
    pool_barrier();
    EXPECT_EQ(count_outcomes(kEntriesResult), tasks) << "no further entries task once the page is applied";
}

TEST_F(FilesPageTest, DragsSendStartDragOnTheOutgoingChannel) {
    const auto a = add_file(1, "d.png");
    push(rm::FilesUncategorized{});
    push(rm::FilesAll{});
    auto drags = [&] {
        std::vector<protocol::app_event::StartDrag> out;
        for (auto& m : outgoing()) {
            auto* e = std::get_if<protocol::Event>(&m);
            auto* app = e ? std::get_if<protocol::AppEvent>(e) : nullptr;
            // Each step yields null if the message is of another kind, so anything that is not a
            // StartDrag is passed over.
            if (auto* d = app ? std::get_if<protocol::app_event::StartDrag>(app) : nullptr) out.push_back(*d);
        }
        return out;
    };
    page_event(pe::DragEntries{{}, "img"});
    pool_barrier();
    EXPECT_TRUE(drags().empty()) << "an empty selection drags nothing";
    page_event(pe::UpdateSelection{protocol::SelectionOp::SelectAll, {}});
    // The event names no entries, so the page drags its selection. After selecting all, that is
    // the one file in the library.
    page_event(pe::DragEntries{{}, "img"});
    pool_barrier();
    auto sent = drags();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].items.size(), 1u);
    EXPECT_EQ(sent[0].items[0].id, std::to_string(a));
    EXPECT_EQ(sent[0].image, "img");
    ASSERT_TRUE(sent[0].items[0].path);
    // The path is handed to the platform's drag, so it has to point at a file that exists on disk
    // and not just at a name in the library.
    EXPECT_TRUE(std::filesystem::exists(*sent[0].items[0].path));
    EXPECT_TRUE(posted_events.empty() || std::none_of(posted_events.begin(), posted_events.end(), [](auto& e) {
                    return std::holds_alternative<protocol::AppEvent>(e);
                })) << "nothing posted to the engine's own channel";
}

}  // namespace
}  // namespace vellora::uix::pages
