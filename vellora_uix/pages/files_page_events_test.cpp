// The files page's page, window and action events, its header, and the
// database's changes made through the library's operations.
#include "vellora_uix/pages/pages_harness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "vellora_uix/pages/page_tasks.h"

namespace vellora::uix::pages {
namespace {

using namespace testing;
namespace pe = protocol::page;
using core::query::Filter;
using core::query::Filters;
using core::query::FilterType;

// Each test drives a page through the harness: push opens a route, page_event and event send what
// the window would, result hands in a worker's outcome directly, and take_db_events passes on the
// library's waiting changes. Checks then read both the page object and, with at, the state
// published under its pointer, so the two must stay in step.
class FilesEventsTest : public PagesHarness {
protected:
    // Builds the smallest filter set a test needs: one tag with the occurrence "should". The value
    // is the tag's id as text, so "5" comes out of the published state as "~n5".
    Filters tag_filter(std::string value) {
        Filters f;
        f.add_one(FilterType::Tag, Filter::should(std::move(value)));
        return f;
    }
    // Makes a record for the app's entry cache without a row in the library. Tests put it in
    // app_.entries under the same id before they hand in cells that name it.
    core::records::UiEntry cached(std::int64_t id) {
        core::records::UiEntry e;
        e.id = id;
        e.parent_id = 1;
        return e;
    }
};

TEST_F(FilesEventsTest, FiltersRequeryOnlyWhenTheyChange) {
    // The selection and the cells serve as the probe here: a requery empties both, so whether they
    // survive an event tells whether the event started a new listing.
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    page_event(pe::AddFilters{tag_filter("5")});
    settle();
    EXPECT_TRUE(page->loader()->query().filtering);
    // The search index is not there yet: the filtered listing fails and says so.
    const auto notes = at("/notifications");
    ASSERT_TRUE(notes.is_array() && !notes.as_array().empty());
    EXPECT_EQ(notes.as_array().back().find("type")->as_string(), "error");

    // Two cells are handed in by hand in place of the failed listing, with their records cached
    // first, so that later steps have something a requery would clear.
    for (std::int64_t id : {41, 42}) app_.entries[id] = cached(id);
    result(outcome::AppendCells{{41, 42}});
    page_event(pe::UpdateSelection{protocol::SelectionOp::Exclusive, {41}});
    // The same tag a second time leaves the filter set as it was, so selection and cells must
    // stay.
    page_event(pe::AddFilters{tag_filter("5")});
    EXPECT_TRUE(page->page_selection().contains(41)) << "nothing added: no requery";
    EXPECT_EQ(page->cells().size(), 2u);

    // Color has no filter yet. The occurrence is still kept under "occurs", ready for filters of
    // that kind, and the listing is queried again.
    page_event(pe::SetFilterOccur{FilterType::Color, core::query::Occur::Must});
    EXPECT_FALSE(page->page_selection().contains(41)) << "a requery even for a kind without filters";
    EXPECT_TRUE(page->cells().empty());
    EXPECT_EQ(codec::to_text(at(page_pointer(page->id()) + "/filter_bar/occurs")), R"({"color":"must"})");

    // Tag does have a filter, so the change must reach the existing one as well: tag 5 turns from
    // "should" into "must_not", in the page's filters and in the published text.
    page_event(pe::SetFilterOccur{FilterType::Tag, core::query::Occur::MustNot});
    EXPECT_EQ(page->filter_bar().filters().get(FilterType::Tag)->front().occur, core::query::Occur::MustNot);
    EXPECT_EQ(codec::to_text(at(page_pointer(page->id()) + "/filter_bar/filters")), R"({"tag":[{"must_not":"~n5"}]})");

    // A window whose filter bar is hidden clears the filters and the selection.
    page_event(pe::UpdateSelection{protocol::SelectionOp::SelectAll, {}});
    // The selection was just set to select all, so finding the mode back at OnlyListed shows that
    // hiding the bar reset it.
    protocol::window::Layout hidden;
    hidden.show_filter_bar = false;
    event(protocol::Event(protocol::WindowEvent(hidden)));
    EXPECT_TRUE(page->filter_bar().filters().is_empty());
    EXPECT_EQ(page->page_selection().mode(), state::SelectionMode::OnlyListed);
    EXPECT_FALSE(page->loader()->query().filtering);
    EXPECT_FALSE(at(page_pointer(page->id()) + "/filter_bar/filtering").as_bool());
}

TEST_F(FilesEventsTest, FacetPanelsOpenOnceAndMalformedTextsAreIgnored) {
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    const auto bar = page_pointer(page->id()) + "/filter_bar";
    // Outcomes are counted from here on, because opening the page may already have added some.
    // Later checks compare with this number plus the searches expected.
    const auto errors = count_outcomes(kErrorResult);
    page_event(pe::ToggleFacet{"filters/tag"});
    // The facet search runs on the pool. Without the barrier its outcome could arrive after the
    // count below is read.
    pool_barrier();
    EXPECT_EQ(at(bar + "/active").as_string(), "tag");
    EXPECT_EQ(count_outcomes(kErrorResult), errors + 1) << "one facet search, failing until the index lands";
    // The same facet toggled again closes its panel, which sets "active" back to null.
    page_event(pe::ToggleFacet{"filters/tag"});
    pool_barrier();
    EXPECT_TRUE(at(bar + "/active").is_null());
    EXPECT_EQ(count_outcomes(kErrorResult), errors + 1) << "closing starts no search";
    const auto writes = changes.size();
    for (const char* bad : {"", "tag", "/", "filters"}) page_event(pe::ToggleFacet{bad});
    pool_barrier();
    EXPECT_TRUE(at(bar + "/active").is_null() || at(bar + "/active").as_string() == "keyword");
    // Four ways for an expansion to be malformed: a folder facet without an id, a facet other than
    // the folders, an id that is not a number, and a sign without digits. None may leave an entry
    // in the expanded set.
    for (const char* bad : {"filters/folder", "filters/tag/12", "filters/folder/x1", "filters/folder/-"}) {
        page_event(pe::ExpandFacet{bad, true});
    }
    EXPECT_TRUE(page->filter_bar().expanded().empty());
    // The well-formed counterpart, which shows that the empty set above comes from the texts being
    // refused and not from expansion doing nothing.
    page_event(pe::ExpandFacet{"filters/folder/10001", true});
    EXPECT_EQ(page->filter_bar().expanded().size(), 1u);
    EXPECT_GE(changes.size(), writes);
}

// Counts kept for a closed facet panel go with a change of the library's
// entries: opening the panel again counts anew instead of showing old counts.
TEST_F(FilesEventsTest, AClosedFacetPanelCountsAnewAfterAChange) {
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    const auto bar = page_pointer(page->id()) + "/filter_bar";
    // A search counts whether it ends in facets or in an error, so the numbers hold with or
    // without a search index.
    auto searches = [&] { return count_outcomes(kFacetsResult) + count_outcomes(kErrorResult); };
    // One helper both opens and closes, since the event is a toggle. The calls below must
    // therefore be read in pairs: open, close, open, close, and a last open after the change.
    auto toggle = [&] {
        page_event(pe::ToggleFacet{"/file_type"});
        pool_barrier();
    };
    const auto before = searches();
    toggle();
    ASSERT_EQ(searches(), before + 1);
    result(outcome::Facets{"/file_type", {{"/file_type/PNG", 1}}});  // the counts the panel keeps
    // Closes and reopens the panel with nothing changed in between. The counts handed in above are
    // still kept, so the total stays at one search.
    toggle();
    toggle();
    EXPECT_EQ(at(bar + "/active").as_string(), "file_type");
    EXPECT_EQ(searches(), before + 1) << "reopened without a change: the kept counts";
    // Closes the panel first, so that the new file arrives while no panel shows the counts.
    toggle();
    add_file(1, "new.png");
    take_db_events();
    // The kept counts are dropped as soon as the change is taken in, not at the next opening. That
    // leaves the toggle below nothing to reuse, and it has to search.
    EXPECT_FALSE(page->filter_bar().facets().count(FilterType::FileType));
    toggle();
    EXPECT_EQ(searches(), before + 2) << "reopened after a change: counted anew";
}

TEST_F(FilesEventsTest, SortChangesReloadAndStoreForTheFolder) {
    push(rm::FilesUncategorized{});
    page_event(pe::UpdateSortBy{core::db::SortBy::Name});
    EXPECT_EQ(current_page<FilesPage>()->loader()->query().sort_by, core::db::SortBy::Name);
    // The query changes at once, but the folder's stored order is written in the background, so
    // the test polls the library for it. Folder 1 is the root, which the uncategorized listing
    // shows.
    ASSERT_TRUE(wait_for([&] {
        auto f = library_->ui_folder(1);
        return f && f->sort_by == core::db::SortBy::Name;
    })) << "stored for the root folder";
    page_event(pe::UpdateSortOrder{core::db::SortOrder::Desc});
    ASSERT_TRUE(wait_for([&] {
        auto f = library_->ui_folder(1);
        return f && f->sort_order == core::db::SortOrder::Desc;
    }));
    // All files is a listing across folders, so here the check is on the query alone: ascending
    // order means reverse is false.
    push(rm::FilesAll{});
    page_event(pe::UpdateSortOrder{core::db::SortOrder::Asc});
    EXPECT_FALSE(current_page<FilesPage>()->loader()->query().reverse);
}

// Starts from the cells 1, 3, 2, 4 and moves 1, 2 and 77 next to the anchor 3. Taking out 1 and 2
// leaves 3, 4; placed after the anchor they give 3, 1, 2, 4, placed before it 1, 2, 3, 4. Id 77 is
// not listed here and must not be added by the move.
TEST_F(FilesEventsTest, MovedEntriesAreReorderedInTheirFolder) {
    const auto folder = add_folder(1, "F");
    struct Case {
        bool before;
        std::int64_t folder;
        std::vector<std::uint64_t> want;
    } cases[] = {
        {false, folder, {3, 1, 2, 4}},
        {true, folder, {1, 2, 3, 4}},
        {false, 424242, {1, 3, 2, 4}},  // another folder: nothing moves
    };
    for (const auto& c : cases) {
        push(rm::FilesFolder{folder, {}});
        auto* page = current_page<FilesPage>();
        // The folder has no rows of its own in the library, so the listing is made up: records go
        // into the cache, then the cells replace whatever the query brought.
        for (std::int64_t id : {1, 2, 3, 4}) app_.entries[id] = cached(id);
        result(outcome::ReplaceCells{{1, 3, 2, 4}});
        ASSERT_EQ(page->cells(), (std::vector<std::uint64_t>{1, 3, 2, 4}));
        auto pc = ctx();
        // The move is broadcast as a refresh to the open pages instead of being made in the
        // library, which lets the test name a folder and an id that do not exist.
        nav_->broadcast_refresh(pc, refresh::PageResults{refresh::EntriesMoved{{1, 2, 77}, 3, c.folder, c.before}});
        EXPECT_EQ(page->cells(), c.want) << c.before << " " << c.folder;
        // Leaves the folder again, so that the next case's push is a change of route and not a
        // push of the route already shown.
        push(rm::FilesAll{});
    }
}

// The one file lies in a folder of its own, so it counts for all files and for that folder, while
// the uncategorized listing and the trash count 0. A folder id without a record gives an empty
// type, no title and a count of 0.
TEST_F(FilesEventsTest, HeadersByListing) {
    const auto folder = add_folder(1, "Shown");
    add_file(folder, "in.png");
    // The header takes its count from the folder's stored counter, which is updated after the file
    // is added. Building headers earlier could read 0.
    ASSERT_TRUE(wait_for([&] { return library_->ui_folder(folder) && library_->ui_folder(folder)->file_count == 1; }));
    struct Case {
        protocol::RouteMatch target;
        std::string type;
        std::optional<std::string> title;
        std::uint64_t files;
    } cases[] = {
        {rm::FilesAll{}, "all_files", "~:title|all-files", 1},
        {rm::FilesUncategorized{}, "uncategoried_files", "~:title|uncategorized-files", 0},
        {rm::FilesTrash{folder}, "trash", "~:title|trash", 0},
        {rm::FilesFolder{folder, {}}, "folder", "Shown", 1},
        {rm::FilesFolder{424242, {}}, "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        protocol::Route r;
        r.target = c.target;
        const auto h = build_header(*library_, r);
        EXPECT_EQ(h.type, c.type) << protocol::debug_text(c.target);
        EXPECT_EQ(h.title, c.title) << protocol::debug_text(c.target);
        EXPECT_EQ(h.file_count, c.files) << protocol::debug_text(c.target);
    }
    // The inspector carries the folder's id as text with the prefix "~n", not as a number.
    const auto inspector = header_inspector(build_header(*library_, protocol::Route{0, rm::FilesFolder{folder, {}}, false}));
    EXPECT_EQ(inspector.find("folder_id")->as_string(), "~n" + std::to_string(folder));
}

TEST_F(FilesEventsTest, DatabaseChangesReachTheListings) {
    const auto shown = add_folder(1, "Shown");
    const auto sub = add_folder(shown, "Sub");
    const auto old_file = add_file(1, "old.png");
    // Waits for the root's counter before any page opens, so that the header count taken below as
    // the starting point is already settled.
    ASSERT_TRUE(wait_for([&] { return library_->fe_folder_counts(1) == 1; }));
    push(rm::FilesUncategorized{});
    push(rm::FilesAll{});
    auto* all = current_page<FilesPage>();
    ASSERT_EQ(all->cells(), (std::vector<std::uint64_t>{static_cast<std::uint64_t>(old_file)}));
    const auto count_before = all->header().header.file_count;

    // A created file goes to the top of all files, a created folder never joins.
    const auto fresh = add_file(1, "new.png");
    const auto folder = add_folder(1, "Later");
    // The library's changes wait in a channel until they are taken in. Before this call the page
    // knows neither the new file nor the new folder.
    take_db_events();
    EXPECT_EQ(all->cells().front(), static_cast<std::uint64_t>(fresh));
    EXPECT_FALSE(all->contains_entry(folder));
    EXPECT_EQ(all->header().header.file_count, count_before + 1);
    EXPECT_EQ(at(page_pointer(all->id()) + "/info/file_count").as_uint(), count_before + 1);

    // A file in a sub-folder shows on the folder's page only while it filters.
    push(rm::FilesFolder{shown, {}});
    auto* page = current_page<FilesPage>();
    // The file is added one level below the shown folder. Without filters the page lists direct
    // children, so the sub-folder is there and its file is not.
    const auto hidden = add_file(sub, "deep.png");
    take_db_events();
    EXPECT_FALSE(page->contains_entry(hidden));
    EXPECT_TRUE(page->contains_entry(sub)) << "its own sub-folder is listed";
    // With a filter set, the page also takes files from further down, and the next file added to
    // the same sub-folder joins.
    page_event(pe::AddFilters{tag_filter("9")});
    settle();
    const auto deep = add_file(sub, "deeper.png");
    take_db_events();
    EXPECT_TRUE(page->contains_entry(deep));

    // The shown folder moved into the trash: the route goes, the cells stay.
    deliver_events = false;
    // Delivery is off at this point, so the page's request to leave the route is recorded in
    // posted_events and not carried out. The page stays open and its cells can be compared with
    // those from before the move.
    const auto cells = page->cells();
    ASSERT_TRUE(library_->move_entry_to_trash(shown).ok());
    take_db_events();
    EXPECT_EQ(page->cells(), cells);
    // Looks for the request among everything posted, since its position among the other events
    // does not matter.
    EXPECT_TRUE(std::any_of(posted_events.begin(), posted_events.end(), [](const protocol::Event& e) {
        auto* r = std::get_if<protocol::RouterEvent>(&e);
        return r && std::holds_alternative<protocol::router::RemoveCurrent>(*r);
    }));
    deliver_events = true;

    // The count never goes below 0.
    push(rm::FilesUncategorized{});
    auto* uncategorized = current_page<FilesPage>();
    ASSERT_TRUE(uncategorized->contains_entry(fresh));
    // Puts the header at 0 while the page still lists a file. Taking that file away then has
    // nothing to subtract from, and the count must stay at 0.
    FilesHeader zero;
    zero.type = "uncategoried_files";
    result(outcome::FilesInfo{zero});
    ASSERT_TRUE(library_->move_entry_to_trash(fresh).ok());
    take_db_events();
    EXPECT_FALSE(uncategorized->contains_entry(fresh));
    EXPECT_EQ(uncategorized->header().header.file_count, 0u);
}

// The header counts the whole listing while only its first pages are loaded:
// entries moved out, put in the trash, marked deleted or moved back past the
// loaded pages move the count with them, as the folders' own counters do.
TEST_F(FilesEventsTest, CountsFollowEntriesBeyondTheLoadedPages) {
    const auto shown = add_folder(1, "Shown");
    const auto other = add_folder(1, "Other");
    // Has to exceed what the page loads when it opens, or no entry would lie beyond the loaded
    // part. Two checks below confirm that before the steps begin.
    constexpr std::int64_t kFiles = 60;
    for (int i = 0; i < kFiles; ++i) add_file(shown, "f" + std::to_string(i) + ".png");
    // Gives -1 for a folder without a record, a value that no expected count can match.
    auto stored = [&](std::int64_t folder) { return library_->ui_folder(folder) ? library_->ui_folder(folder)->file_count : -1; };
    ASSERT_TRUE(wait_for([&] { return stored(shown) == kFiles; }));
    push(rm::FilesFolder{shown, {}});
    auto* page = current_page<FilesPage>();
    ASSERT_LT(page->cells().size(), static_cast<std::size_t>(kFiles)) << "the page loads its first pages only";
    // The library knows all children and the page only its loaded cells, so the difference is the
    // set of files the page has to count without having seen them. Three are needed: the first
    // moves out and back, the second goes to the trash and returns, the third is deleted for good.
    auto children = library_->find_children_ids(shown);
    ASSERT_TRUE(children.ok());
    std::vector<std::int64_t> unloaded;
    for (std::int64_t id : *children)
        if (!page->contains_entry(id)) unloaded.push_back(id);
    ASSERT_GE(unloaded.size(), 3u);

    // Each step, then the page's count against the folder's stored counter.
    auto agrees = [&](std::int64_t want) {
        const bool settled = wait_for([&] { return stored(shown) == want && page->header().header.file_count == static_cast<std::uint64_t>(want); });
        EXPECT_EQ(at(page_pointer(page->id()) + "/info/file_count").as_uint(), page->header().header.file_count);
        // Nothing is selected: the inspector shows the same count.
        EXPECT_EQ(at("/inspector/file_count").as_uint(), page->header().header.file_count);
        return settled;
    };
    ASSERT_TRUE(library_->move_entry(false, unloaded[0], other, std::nullopt, core::api::NameConflictAction::Rename).ok());
    EXPECT_TRUE(agrees(kFiles - 1)) << "moved out: " << page->header().header.file_count;
    ASSERT_TRUE(library_->move_entry_to_trash(unloaded[1]).ok());
    EXPECT_TRUE(agrees(kFiles - 2)) << "to the trash: " << page->header().header.file_count;
    ASSERT_TRUE(library_->mark_delete_entry(unloaded[2]).ok());
    EXPECT_TRUE(agrees(kFiles - 3)) << "deleted: " << page->header().header.file_count << " stored " << stored(shown);
    // From here the entries come back. They are still unknown to the page's cells, so the count
    // has to rise from the change itself and the folder's counter.
    ASSERT_TRUE(library_->move_entry(false, unloaded[0], shown, std::nullopt, core::api::NameConflictAction::Rename).ok());
    EXPECT_TRUE(agrees(kFiles - 2)) << "moved back: " << page->header().header.file_count;
    ASSERT_TRUE(library_->restore_trash_entry(unloaded[1]).ok());
    EXPECT_TRUE(agrees(kFiles - 1)) << "restored: " << page->header().header.file_count;
}

// Files moved into a folder whose listing is loaded to its end: the reload
// that keeps the count lists its first entries, and the entries it pushed
// past the end are still to be loaded.
TEST_F(FilesEventsTest, FilesMovedIntoAFullyLoadedFolderAreAllListed) {
    push(rm::FilesUncategorized{});
    // The page size is read from a loader so that the test fits whatever it is. Three files more
    // than one page make a listing that a single further load brings to its end.
    const auto page_size = current_page<FilesPage>()->loader()->page_size();
    const auto shown = add_folder(1, "Shown");
    const auto other = add_folder(1, "Other");
    for (std::size_t i = 0; i < page_size + 3; ++i) add_file(shown, "s" + std::to_string(i) + ".png");
    std::vector<std::int64_t> coming;
    for (int i = 0; i < 5; ++i) coming.push_back(add_file(other, "o" + std::to_string(i) + ".png"));
    // Takes in the changes of the setup before the folder's page opens, so that the page sees only
    // the moves made later.
    take_db_events();
    push(rm::FilesFolder{shown, {}});
    auto* page = current_page<FilesPage>();
    ASSERT_TRUE(page);
    auto pc = ctx();
    // load_more needs a context bound to this page and its route. The same one is used again after
    // the moves.
    auto rc = nav_->router().context_for(pc, *nav_->router().current_route(), page->id());
    page->load_more(rc);
    settle();
    ASSERT_EQ(page->cells().size(), page_size + 3);
    ASSERT_FALSE(page->loader()->has_more());

    // Adds five files to a listing that had nothing left to load. A reload that keeps the old
    // count of page size + 3 cells leaves five of the page size + 8 outside, and has_more must
    // turn true again for them to be reachable.
    for (auto id : coming) {
        ASSERT_TRUE(library_->move_entry(false, id, shown, std::nullopt, core::api::NameConflictAction::Rename).ok());
    }
    take_db_events();
    settle();
    // The layout asks for the rest when the end of the listing shows.
    if (page->loader()->has_more()) {
        page->load_more(rc);
        settle();
    }
    auto children = library_->find_children_ids(shown);
    ASSERT_TRUE(children.ok());
    // Both lists are sorted because the test is about which files are listed, not where they
    // stand.
    std::vector<std::uint64_t> want, listed = page->cells();
    for (auto id : *children) want.push_back(static_cast<std::uint64_t>(id));
    std::sort(want.begin(), want.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, want);
    EXPECT_FALSE(page->loader()->has_more());
    EXPECT_FALSE(at(page_pointer(page->id()) + "/have_more").as_bool());
}

// The files below a folder get no changes of their own when the folder
// moves: the all-files listing and its count lose them with the folder's move
// to the trash and take them back at its restore.
TEST_F(FilesEventsTest, AllFilesFollowAFolderIntoTheTrashAndBack) {
    const auto kept = add_folder(1, "Kept");
    const auto gone = add_folder(1, "Gone");
    const auto deep = add_folder(gone, "Deep");
    for (int i = 0; i < 3; ++i) add_file(kept, "k" + std::to_string(i) + ".png");
    for (int i = 0; i < 2; ++i) add_file(gone, "g" + std::to_string(i) + ".png");
    for (int i = 0; i < 2; ++i) add_file(deep, "d" + std::to_string(i) + ".png");
    // Three files in one folder, two in the other and two in its sub-folder make 7. The root's
    // counter includes files at every depth.
    ASSERT_TRUE(wait_for([&] { return library_->fe_folder_counts(1) == 7; }));
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    const auto info = page_pointer(page->id()) + "/info/file_count";
    // Count and cells are compared in the same poll, since a header that is right over a stale
    // listing would be half an update.
    auto shows = [&](std::size_t files) {
        return wait_for([&] { return page->header().header.file_count == files && page->cells().size() == files; });
    };
    ASSERT_TRUE(shows(7));
    // One move takes away four files, two directly in the folder and two in the sub-folder below
    // it, which leaves 3.
    ASSERT_TRUE(library_->move_entry_to_trash(gone).ok());
    EXPECT_TRUE(shows(3)) << page->header().header.file_count << " counted, " << page->cells().size() << " listed";
    EXPECT_EQ(at(info).as_uint(), 3u);
    // The number alone could hide the wrong files, so each one left is checked to lie in the
    // folder that stayed.
    for (auto id : page->cells()) EXPECT_EQ(library_->fetch_ui_entry(static_cast<std::int64_t>(id))->value().parent_id, kept);
    ASSERT_TRUE(library_->restore_trash_entry(gone).ok());
    EXPECT_TRUE(shows(7)) << page->header().header.file_count << " counted, " << page->cells().size() << " listed";
    EXPECT_EQ(at(info).as_uint(), 7u);
}

// A header built while the folders' counters lagged behind their rows
// (here given as such) takes the stored counts with the next counter change,
// on every page whose header counts a folder's files.
TEST_F(FilesEventsTest, AHeaderBuiltFromLaggingCountersTakesTheStoredCounts) {
    const auto shown = add_folder(1, "Shown");
    add_file(1, "top.png");
    add_file(shown, "in.png");
    const auto stored = [&](std::int64_t folder) {
        return library_->ui_folder(folder) ? library_->ui_folder(folder)->file_count : -1;
    };
    ASSERT_TRUE(wait_for([&] { return stored(1) == 1 && stored(shown) == 1; }));
    struct Case {
        protocol::RouteMatch route;
        std::int64_t into;  // where the next file goes
        std::uint64_t files;  // what the header must count then
    };
    // The cases build on each other. Two files exist at the start, one in the root and one in the
    // folder. The first case adds to the folder, so all files count 3; the second adds to the
    // root, which then holds 2; the third adds to the folder again, which then holds 3. Reordering
    // them changes the expected numbers.
    const std::vector<Case> cases{{rm::FilesAll{}, shown, 3},
                                  {rm::FilesUncategorized{}, 1, 2},
                                  {rm::FilesFolder{shown, {}}, shown, 3}};
    int n = 0;
    for (const auto& c : cases) {
        push(c.route);
        auto* page = current_page<FilesPage>();
        const auto before = library_->fe_folder_counts(1);
        // Copies the real header and changes just the count, to a value far off any real one.
        // Adding 1 for the new file would give 100, so only taking over the stored count reaches
        // the expected number.
        FilesHeader stale = page->header().header;
        stale.file_count = 99;
        result(outcome::FilesInfo{stale});
        ASSERT_EQ(page->header().header.file_count, 99u);
        add_file(c.into, "more" + std::to_string(n++) + ".png");
        ASSERT_TRUE(wait_for([&] { return library_->fe_folder_counts(1) == before + 1; }));
        EXPECT_TRUE(wait_for([&] { return page->header().header.file_count == c.files; }))
            << protocol::debug_text(c.route) << ": " << page->header().header.file_count;
        EXPECT_EQ(at(page_pointer(page->id()) + "/info/file_count").as_uint(), page->header().header.file_count);
    }
}

// The folders' counters run while an import's files still come in, and the
// changes of one tick merge a folder's counter changes into one: every file
// is counted once on each page whose header counts that folder.
TEST_F(FilesEventsTest, FilesACounterCountedWhileTheyCameInAreCountedOnce) {
    const auto shown = add_folder(1, "Shown");
    // The folder's page is opened first and stays in the history below the all-files page, so both
    // receive the changes and both headers can be checked.
    push(rm::FilesFolder{shown, {}});
    auto* folder = current_page<FilesPage>();
    push(rm::FilesAll{});
    auto* all = current_page<FilesPage>();
    take_db_events();
    ASSERT_TRUE(all && folder);
    const auto stored = [&](std::int64_t id) { return library_->ui_folder(id) ? library_->ui_folder(id)->file_count : -1; };
    // The changes wait in the channel meanwhile: the counter's first change
    // comes after the first file, its last after the fifth.
    const auto stored_reaches = [&](std::int64_t want) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (stored(shown) != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return stored(shown) == want;
    };
    add_file(shown, "first.png");
    // Waiting for 1 before adding more forces a counter change between the first file and the
    // rest. The later wait for 5 makes sure the last counter change is queued as well.
    ASSERT_TRUE(stored_reaches(1));
    for (int i = 0; i < 4; ++i) add_file(shown, "more" + std::to_string(i) + ".png");
    ASSERT_TRUE(stored_reaches(5));
    // Takes in five new files together with counter changes that already include them. Adding both
    // up would pass 5 on either page.
    take_db_events();
    EXPECT_EQ(folder->header().header.file_count, 5u);
    EXPECT_EQ(all->header().header.file_count, 5u);
    EXPECT_EQ(at(page_pointer(all->id()) + "/info/file_count").as_uint(), 5u);
    EXPECT_EQ(at(page_pointer(folder->id()) + "/info/file_count").as_uint(), 5u);
}

// Each header write counts the listing and each layout places every cell: a
// tick's batch of changes does both once, not once a change (a filtered count
// over a large library can take a tenth of a second, and an import brings
// thousands of changes).
TEST_F(FilesEventsTest, ABatchOfChangesWritesTheHeaderOnce) {
    const auto shown = add_folder(1, "Shown");
    push(rm::FilesFolder{shown, {}});
    auto* page = current_page<FilesPage>();
    const auto pointer = page_pointer(page->id());
    // Counts the recorded changes made at the page's own path whose value holds the given key. A
    // change that writes several keys at once counts for each of them.
    auto writes_of = [&](const char* key) {
        return std::count_if(changes.begin(), changes.end(), [&](const state::StateChange& c) {
            return c.path == pointer && c.value.find(key);
        });
    };
    auto header_writes = [&] { return writes_of("info"); };
    constexpr int kFiles = 30;
    for (int i = 0; i < kFiles; ++i) add_file(shown, "b" + std::to_string(i) + ".png");
    // Completes the pending writes, so that their changes reach the channel that the loop below
    // reads.
    library_->commit_writes();
    auto c = ctx();
    // Feeds changes in by hand, without a tick, until 60 database events are collected or the
    // channel is silent for 2 seconds. The tick that follows then has them as one batch.
    for (int got = 0; got < 2 * kFiles;) {
        auto m = lib_events_.second.recv_timeout(2s);
        if (!m.ok()) break;
        // The kind is checked before the message is moved into library_event, as it must not be
        // read afterwards.
        if (std::holds_alternative<core::records::DbEvent>(*m)) ++got;
        events_.library_event(c, std::move(m).value());
    }
    // Both baselines are taken after the changes were fed in and before the tick, so the
    // differences cover the tick and what it sets off.
    const auto before = header_writes();
    const auto layouts_before = writes_of("waterfall");
    // Listing results are put aside in held. Otherwise their arrival would write header and layout
    // again and blur the count of what the batch itself did.
    hold_results = true;
    events_.tick(c);  // at most one batch
    pump();
    pool_barrier();
    EXPECT_EQ(header_writes() - before, 1);
    EXPECT_EQ(writes_of("waterfall") - layouts_before, 1) << "the cells placed once";
    EXPECT_LE(held.size(), 1u) << "one listing query for the batch, not one a change";
    hold_results = false;
    // Holding is switched off first, and the list is swapped for an empty one before it is walked,
    // so nothing delivered here ends up in the list being iterated.
    for (auto& o : std::exchange(held, {})) deliver(std::move(o));
    pump();
    EXPECT_TRUE(wait_for([&] { return page->header().header.file_count == kFiles; }));
    EXPECT_EQ(at(pointer + "/info/file_count").as_uint(), static_cast<std::uint64_t>(kFiles));
}

// An engine face that only lends its clock to the idle collection.
class ClockOnlyEngine final : public EngineFace {
public:
    // Switching and resetting libraries fail with an error, so a call made by mistake shows up as
    // a failure and touches no files.
    Result<void, Error> switch_library(const std::filesystem::path&, bool) override {
        return err(Error::peer_disconnected());
    }
    void send_state_changed() const override {}
    void init_state() override {}
    Result<std::filesystem::path, Error> reset_roaming_library(bool) const override {
        return err(Error::peer_disconnected());
    }
    // There are no services to return a reference to, so the process ends if anything asks for
    // them.
    const system_api::Services& system() const override { std::abort(); }
    Clock& clock() const override { return clock_; }
    // Mutable because clock() is const and yet hands out a clock that the test has to move
    // forward.
    mutable ManualClock clock_;
};

// Offers two ids for collection: a file listed by two open pages and a record that exists in the
// cache alone. The first must keep its cached record and its published entry, the second must go.
TEST_F(FilesEventsTest, HeldEntriesSurviveTheIdleCollection) {
    const auto held = add_file(1, "held.png");
    ASSERT_TRUE(wait_for([&] { return library_->fe_folder_counts(1) == 1; }));
    push(rm::FilesUncategorized{});
    push(rm::FilesAll{});
    ASSERT_TRUE(current_page<FilesPage>()->contains_entry(held));
    app_.entries[555] = cached(555);
    ClockOnlyEngine engine;
    auto pc = ctx();
    pc.engine = &engine;
    // Both ids sit in one batch, so the collection has to decide for each id and not for the batch
    // as a whole.
    std::vector<internal::GcBatch> queue{internal::GcBatch{{held, 555}, {}}};
    events_.collect_garbage(pc, queue);
    // The clock is moved one second past the interval by hand, which makes the second call due
    // without any real waiting.
    engine.clock_.advance(nav::kGcInterval + std::chrono::seconds(1));
    events_.collect_garbage(pc, queue);
    pump();
    // The batch is used up even though one of its ids was kept. A held entry does not stay queued
    // for another try.
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(app_.entries.count(held));
    EXPECT_FALSE(at("/~:entries|all/~n" + std::to_string(held)).is_null());
    EXPECT_FALSE(app_.entries.count(555));
}

TEST_F(FilesEventsTest, BadSizesZoomsAndIdsKeepASaneLayout) {
    std::vector<std::int64_t> made;
    // The images are 40, 340 and 640 wide and 30 high, so the layout has to deal with quite
    // different proportions.
    for (int i = 0; i < 3; ++i) made.push_back(add_file(1, "b" + std::to_string(i) + ".png", 40 + i * 300, 30));
    push(rm::FilesUncategorized{});
    push(rm::FilesAll{});
    auto* page = current_page<FilesPage>();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->cells().size(), 3u);
    const auto id = page->id();
    const auto wf = page_pointer(id) + "/waterfall";
    constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
    // Writes the sizes straight into the stored layout and then returns the matching resize event.
    // The panels are shown, so their widths come off the window's; with 100 against 300 and 400 a
    // plain unsigned subtraction would wrap around.
    auto window = [&](std::uint64_t w, std::uint64_t h, std::uint64_t sidebar, std::uint64_t inspector) {
        auto& l = app_.kv_state.layout_mut();
        l.window_width = w;
        l.window_height = h;
        l.show_sidebar = l.show_inspector = true;
        l.sidebar_width = sidebar;
        l.inspector_width = inspector;
        return protocol::Event(protocol::WindowEvent(protocol::window::Resize{w, h}));
    };
    struct Case {
        const char* what;
        // Events are built when their turn comes, not when the table is set up, because window()
        // changes the layout as a side effect.
        std::function<protocol::Event()> event;
    } cases[] = {
        {"view of width and height 0", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Resize{id, 1, 0, 0})); }},
        {"huge view", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Resize{id, 1, kHuge, kHuge})); }},
        {"huge scroll", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Scroll{id, 1, kHuge, kHuge})); }},
        {"NaN zoom", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Zoom{id, 1, std::nanf("")})); }},
        {"infinite zoom", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Zoom{id, 1, INFINITY})); }},
        {"negative infinite zoom", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Zoom{id, 1, -INFINITY})); }},
        {"huge zoom", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Zoom{id, 1, 3.0e38f})); }},
        {"negative zoom", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Zoom{id, 1, -5.0f})); }},
        {"window smaller than its panels", [&] { return window(100, 10, 300, 400); }},
        {"window of size 0", [&] { return window(0, 0, 0, 0); }},
        {"huge window", [&] { return window(kHuge, kHuge, 0, 0); }},
        {"a scroll for another page", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Scroll{id + 7, 1, 5, 5})); }},
        {"a sane view after all", [&] { return protocol::Event(protocol::ViewEvent(protocol::view::Resize{id, 1, 1200, 800})); }},
    };
    // Nothing is reset between the cases, so each one starts from the layout the one before left
    // behind. The last case, with ordinary sizes, shows that the page recovers from all of them.
    for (auto& c : cases) {
        event(c.event());
        settle();
        // Comparing the pointer makes sure that the same page is still shown and was not closed or
        // rebuilt on the way.
        ASSERT_EQ(current_page<FilesPage>(), page) << c.what;
        EXPECT_EQ(page->cells().size(), 3u) << c.what;
        const auto state = at(wf);
        ASSERT_TRUE(state.is_object()) << c.what;
        // At least one column is needed to place cells, and the upper limit keeps huge sizes and
        // tiny zooms from asking for an absurd number of them.
        EXPECT_GE(state.find("cols")->as_uint(), 1u) << c.what;
        EXPECT_LE(state.find("cols")->as_uint(), 10000u) << c.what;
        const auto& b = *state.find("boundary");
        // The boundary marks a range, so it must not be inverted even when scroll position or
        // height are at the top of their type.
        EXPECT_LE(b.find("low")->as_uint(), b.find("high")->as_uint()) << c.what;
    }
    EXPECT_EQ(at(wf + "/viewport_width").as_uint(), 1200u);
    EXPECT_EQ(at(wf + "/cells").as_array().size(), 3u) << "every cell placed again once the view is sane";

    // Unknown ids: selected, asked for and dragged, no record or path is made up.
    page_event(pe::UpdateSelection{protocol::SelectionOp::Exclusive, {987654321}});
    ASSERT_TRUE(request(1, protocol::Request(protocol::request::GetSelectedEntries{})));
    // The unknown id may stay selected, but it has no record, so the reply is an empty list and
    // not an entry with made-up fields.
    EXPECT_EQ(codec::to_text(*reply(1)), "[]");
    page_event(pe::DragEntries{{987654321, -4}, "img"});
    pool_barrier();
    // The drag's result is an event nested two levels deep, so each step passes null on and
    // messages of other kinds are skipped.
    for (auto& m : outgoing()) {
        auto* e = std::get_if<protocol::Event>(&m);
        auto* app = e ? std::get_if<protocol::AppEvent>(e) : nullptr;
        auto* drag = app ? std::get_if<protocol::app_event::StartDrag>(app) : nullptr;
        if (!drag) continue;
        // An item for an unknown or negative id may be sent, but without a path.
        for (const auto& item : drag->items) EXPECT_FALSE(item.path) << item.id;
    }
    EXPECT_EQ(page->cells().size(), 3u);
}

}  // namespace
}  // namespace vellora::uix::pages
