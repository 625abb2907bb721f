// The tags page and the file page, on a real library under the router.
#include "vellora_uix/pages/pages_harness.h"

#include <cmath>

#include "vellora_uix/plugins/repository.h"

namespace vellora::uix::pages {
namespace {

using namespace testing;
namespace pe = protocol::page;

// Tags are put into the app state by hand and file counts handed in through result(), so each test
// fixes the numbers the page ranks by.
class TagsPageTest : public PagesHarness {
protected:
    void add_tag(std::int64_t id, std::string name, std::optional<std::int64_t> group = std::nullopt) {
        core::db::Tag t;
        t.id = id;
        t.name = std::move(name);
        t.group_id = group;
        app_.upsert_tag(std::move(t));
    }
    codec::Value tags_value() { return at(page_pointer(current_page<TagsPage>()->id()) + "/tags"); }
    // Ids come in display order, each followed by a space, so an expected text ends in a space and
    // an empty list gives an empty text.
    std::string tag_ids() {
        std::string out;
        const auto tags = tags_value();
        for (const auto& t : tags.as_array()) out += t.find("id")->as_string() + " ";
        return out;
    }
};

// Tags rank by file count, highest first, and equal counts by higher id first: with all at 0 the
// order is 12, 11, 10. Group 7 shows one tag because even a failed count comes back as an empty
// result, and taking that in counts the tags per group.
TEST_F(TagsPageTest, ANewPageAndItsCounts) {
    add_tag(10, "ten");
    add_tag(11, "eleven");
    add_tag(12, "twelve", 7);
    core::db::TagGroup g;
    g.id = 7;
    g.name = "g";
    app_.upsert_tag_group(g);
    push(rm::TagsAll{});
    auto* page = current_page<TagsPage>();
    ASSERT_TRUE(page);
    // The facet search fails until the index lands: every tag shows 0 files.
    EXPECT_EQ(codec::to_text(at(page_pointer(page->id()))),
              R"({"current_group":{"id":"~n1","name":"全部"},"groups":[{"id":"~n7","tags_count":1}],)"
              R"("info":{"filters":{},"title":"全部标签"},"show_inspector":false,)"
              R"("tags":[{"file_count":0,"id":"~n12"},{"file_count":0,"id":"~n11"},{"file_count":0,"id":"~n10"}]})");
    result(outcome::TagFacets{{{10, 5}, {11, 5}, {12, 9}}});
    EXPECT_EQ(tag_ids(), "~n12 ~n11 ~n10 ");
    // A full count replaces the one before it, so the order turns round to 6, 5, 1.
    result(outcome::TagFacets{{{10, 6}, {11, 5}, {12, 1}}});
    EXPECT_EQ(tag_ids(), "~n10 ~n11 ~n12 ");

    // Group ids above 3 are looked up among the real groups. 999 names none, so the current group
    // is null, and no tag carries that id, so the list is empty.
    page_event(pe::SetTagGroup{999});
    EXPECT_TRUE(at(page_pointer(page->id()) + "/current_group").is_null());
    EXPECT_TRUE(tags_value().as_array().empty());
    page_event(pe::SetTagGroup{7});
    EXPECT_EQ(tag_ids(), "~n12 ");
    // 2 is the built-in group of tags without a group: 12 sits in group 7 and drops out.
    page_event(pe::SetTagGroup{2});
    EXPECT_EQ(tag_ids(), "~n10 ~n11 ");

    // Tags merged into 12.
    result(outcome::TagFacets{{{10, 2}, {11, 3}, {12, 7}}});
    auto pc = ctx();
    // The three counts are taken out and their sum, 2 + 3 + 7 = 12, is written under the target at
    // once. Nothing else may stay in the map, or a tag merged away would still be counted.
    nav_->broadcast_refresh(pc, refresh::PageResults{refresh::TagsMerged{{10, 11, 12}, 12}});
    EXPECT_EQ(page->tag_counts(), (std::map<std::int64_t, std::uint64_t>{{12, 12}}));
}

// Group 3 lists tags with no files. 11 and 12 are missing from the facets, which counts as 0,
// while 10 has 5 and stays off the list.
TEST_F(TagsPageTest, UnusedTagsAreTheOnlyCandidatesOfTheirGroup) {
    add_tag(10, "ten");
    add_tag(11, "eleven");
    add_tag(12, "twelve");
    push(rm::TagsAll{});
    result(outcome::TagFacets{{{10, 5}}});
    page_event(pe::SetTagGroup{3});
    EXPECT_EQ(tag_ids(), "~n12 ~n11 ");
    page_event(pe::UpdateSelection{protocol::SelectionOp::SelectAll, {}});
    EXPECT_EQ(codec::to_text(at("/inspector")), R"({"selection":{"count":2,"inclusion":["~n12","~n11"]},"type":"all_tags"})");
    ASSERT_TRUE(request(5, protocol::Request(protocol::request::GetSelectedTags{})));
    EXPECT_EQ(codec::to_text(*reply(5)), R"(["~n12","~n11"])") << "a tag that carries files is never selected here";
    // A range runs over the displayed order.
    page_event(pe::UpdateSelection{protocol::SelectionOp::Clear, {}});
    // Exclusive makes 12 the only selected tag and the start of the range; with 12, 11 on display
    // the range to 11 takes in both ends, hence 2.
    page_event(pe::UpdateSelection{protocol::SelectionOp::Exclusive, {12}});
    page_event(pe::UpdateSelection{protocol::SelectionOp::SelectRange, {11}});
    EXPECT_EQ(at("/inspector").find("selection")->find("count")->as_uint(), 2u);
}

// The should and must filters on the name work together: "ab" has no "xy" and "zz" has neither, so
// tag 1 alone is left.
TEST_F(TagsPageTest, FilenameFiltersAndCollecting) {
    add_tag(1, "abxy");
    add_tag(2, "ab");
    add_tag(3, "zz");
    push(rm::TagsAll{});
    auto* page = current_page<TagsPage>();
    core::query::Filters names;
    names.add_one(core::query::FilterType::Filename, core::query::Filter::should("ab"));
    names.add_one(core::query::FilterType::Filename, core::query::Filter::must("xy"));
    page_event(pe::AddFilters{names});
    EXPECT_EQ(tag_ids(), "~n1 ");
    EXPECT_FALSE(page->collectable()) << "filters keep an unscrolled page";
    page->set_last_active(std::chrono::steady_clock::now() - std::chrono::seconds(601));
    EXPECT_TRUE(page->collectable());
    core::query::Filters other;
    other.add_one(core::query::FilterType::Color, core::query::Filter::should("red"));
    // After these two events only the colour filter is left, which the tag list does not look at.
    // They also renew the time of last activity, so the idle limit is out of play again.
    page_event(pe::SetFilters{other});
    page_event(pe::DelFilters{names});
    EXPECT_EQ(tag_ids(), "~n3 ~n2 ~n1 ") << "other kinds do not narrow the tags";
    // The page has no branch for this event, so the colour filter stays and goes on holding the
    // page.
    page_event(pe::ClearFilters{});
    EXPECT_FALSE(page->collectable()) << "ClearFilters leaves the tags page's filters";
}

using IndexedTagsPageTest = IndexedPagesHarness;

// The index takes a change in after its event: a page shown again, from the
// history or by the same route, counts anew.
TEST_F(IndexedTagsPageTest, ATagGivenToMoreFilesIsCountedWhenThePageIsShownAgain) {
    // The listing is drawn from the app state and the counts from the index, so the tag has to be
    // in both the app and the library under one id.
    auto tag = library_->create_tag("ten", std::nullopt);
    ASSERT_TRUE(tag.ok());
    app_.upsert_tag(*tag);
    // The index lags behind the library. A missing facet path means no file is counted yet, so
    // presence is checked before at(), which throws on an absent key.
    const auto indexed = [&](std::uint64_t n) {
        return wait_for([&] {
            auto q = core::query::Query::with_entry_type(core::query::Query::all(core::query::Query::make()),
                                                         core::query::EntryType::File);
            auto f = library_->query_facets(q, "/tag");
            return f.ok() && f->count("/tag/" + std::to_string(tag->id)) && f->at("/tag/" + std::to_string(tag->id)) == n;
        });
    };
    const auto tag_more = [&](const std::string& name, std::uint64_t total) {
        ASSERT_TRUE(library_->add_entry_tags(add_file(1, name), {tag->id}).ok());
        ASSERT_TRUE(indexed(total));
    };
    tag_more("a.png", 1);
    push(rm::TagsAll{});
    auto* page = current_page<TagsPage>();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->tag_counts(), (std::map<std::int64_t, std::uint64_t>{{tag->id, 1}}));

    // With another page shown, the tagging only marks the tags page's counts as stale; going back
    // is what starts the recount, from 1 to 2.
    push(rm::FilesAll{});
    tag_more("b.png", 2);
    event(protocol::Event(protocol::RouterEvent(protocol::router::Backward{})));
    settle();
    ASSERT_EQ(current_page<TagsPage>(), page) << "the cached page is shown again";
    EXPECT_EQ(page->tag_counts(), (std::map<std::int64_t, std::uint64_t>{{tag->id, 2}}));

    // This time the page is the one shown, and pushing its own route reaches reenter(), which
    // counts because the change left the stale mark set.
    tag_more("c.png", 3);
    push(rm::TagsAll{});
    EXPECT_EQ(page->tag_counts(), (std::map<std::int64_t, std::uint64_t>{{tag->id, 3}}));
    // The recount above cleared the stale mark, so the same push again must bring no further
    // TagFacets outcome.
    const auto counted = count_outcomes(PageResult(outcome::TagFacets{}).index());
    push(rm::TagsAll{});
    EXPECT_EQ(count_outcomes(PageResult(outcome::TagFacets{}).index()), counted) << "nothing changed: no count";
}

// Files that carried several of the merged tags count once for the tag that
// remains: the count is asked of the index, which holds the old tags or the
// new one for each file, never neither.
TEST_F(IndexedTagsPageTest, MergedTagsCountEachFileOnce) {
    // a.png and b.png carry both tags and c.png only rouge: 2 and 3 by tag, yet 3 files in all,
    // where adding the counts up would give 5.
    auto red = library_->create_tag("red", std::nullopt);
    auto rouge = library_->create_tag("rouge", std::nullopt);
    ASSERT_TRUE(red.ok() && rouge.ok());
    app_.upsert_tag(*red);
    app_.upsert_tag(*rouge);
    for (const char* name : {"a.png", "b.png"}) ASSERT_TRUE(library_->add_entry_tags(add_file(1, name), {red->id, rouge->id}).ok());
    ASSERT_TRUE(library_->add_entry_tags(add_file(1, "c.png"), {rouge->id}).ok());
    const std::map<std::int64_t, std::uint64_t> before{{red->id, 2}, {rouge->id, 3}};
    ASSERT_TRUE(wait_for([&] {
        auto q = core::query::Query::with_entry_type(core::query::Query::all(core::query::Query::make()),
                                                     core::query::EntryType::File);
        auto f = library_->query_facets(q, "/tag");
        return f.ok() && f->count("/tag/" + std::to_string(rouge->id)) && f->at("/tag/" + std::to_string(rouge->id)) == 3 &&
               f->count("/tag/" + std::to_string(red->id)) && f->at("/tag/" + std::to_string(red->id)) == 2;
    }));
    push(rm::TagsAll{});
    auto* page = current_page<TagsPage>();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->tag_counts(), before);
    auto pc = ctx();
    // Only the notice goes out; the tags are not merged in the library. The index still holds the
    // old ones, and counting the files that carry either gives 3 all the same.
    nav_->broadcast_refresh(pc, refresh::PageResults{refresh::TagsMerged{{red->id, rouge->id}, rouge->id}});
    // The sum of 5 is there first; settle() inside the wait lets the index's answer reach the page
    // and put 3 in its place.
    ASSERT_TRUE(wait_for([&] {
        settle();
        return page->tag_counts() == std::map<std::int64_t, std::uint64_t>{{rouge->id, 3}};
    })) << "counted " << page->tag_counts().at(rouge->id);
}

class FilePageTest : public PagesHarness {
protected:
    FilePageTest() {
        // What is left for the picture is 1200 - 240 = 960 wide and 800 - 40 = 760 high, as the
        // hidden inspector takes no width. The zooms and viewport expected below follow from this.
        auto& w = app_.kv_state.layout_mut();
        w.window_width = 1200;
        w.window_height = 800;
        w.navbar_height = 40;
        w.sidebar_width = 240;
        w.show_sidebar = true;
        w.show_inspector = false;
    }
    // The first tag id needs more than 32 bits; a test reads it back digit by digit to see that
    // ids keep their full width as text.
    SlideItem item(std::int64_t id, std::uint64_t w, std::uint64_t h, SlidePosition pos = SlidePosition::Current) {
        SlideItem s;
        s.position = pos;
        s.entry.id = id;
        s.entry.parent_id = 1;
        s.entry.image_width = w;
        s.entry.image_height = h;
        s.entry.tag_ids = {674829315917980672, 3};
        return s;
    }
    FilePage* open_file(std::int64_t id) {
        push(rm::FilesAll{});
        push(rm::FilesFile{id, std::nullopt, protocol::file_context::All{}}, true);
        return current_page<FilePage>();
    }
};

TEST_F(FilePageTest, FittedZoomAndViewport) {
    auto* page = open_file(1);
    ASSERT_TRUE(page);
    const auto mine = page_pointer(page->id());
    // The fit takes the smaller ratio and does not enlarge: 1920 by 1080 gives min(960 / 1920, 760
    // / 1080) = 0.5, 100 by 100 would allow 7.6 but stays at 1.0, and a picture without a size has
    // no zoom. The factor here is 12.5 times the ratio, so 0.5 gives 6.25.
    struct Case {
        std::uint64_t w, h;
        const char* zoom;
    } cases[] = {
        {1920, 1080, R"({"factor":6.25,"label":"50%","max":800,"min":0,"ratio":0.5})"},
        {100, 100, R"({"factor":12.5,"label":"100%","max":800,"min":0,"ratio":1.0})"},
        {0, 0, "null"},
    };
    for (const auto& c : cases) {
        result(outcome::Slide{item(1, c.w, c.h)});
        EXPECT_EQ(codec::to_text(at(mine + "/zoom")), c.zoom) << c.w;
        EXPECT_EQ(codec::to_text(at(mine + "/viewport")), R"({"h":760,"w":960,"x":240,"y":40})");
    }
    EXPECT_TRUE(at(mine + "/plugin").is_null());
    EXPECT_TRUE(at(mine + "/show_next_plugin").as_bool());
    EXPECT_TRUE(at(mine + "/show_prev_plugin").as_bool());

    const auto before = changes.size();
    // 25.0 / 12.5 = 2.0, hence 200%. The number of changes is watched too, so that an ignored
    // event can be told from one that writes the same value again.
    view_event(protocol::view::Zoom{page->id(), 1, 25.0f});
    ASSERT_EQ(changes.size(), before + 1) << "only the zoom is written";
    EXPECT_EQ(codec::to_text(at(mine + "/zoom")), R"({"factor":25.0,"label":"200%","max":800,"min":0,"ratio":2.0})");
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) view_event(protocol::view::Zoom{page->id(), 1, bad});
    EXPECT_EQ(changes.size(), before + 1) << "factors that are not numbers are ignored";
    view_event(protocol::view::Zoom{page->id() + 1, 1, 50.0f});
    EXPECT_EQ(changes.size(), before + 1);

    // A window no taller than its bar: no fitted zoom, no viewport, nothing divided by 0.
    app_.kv_state.layout_mut().window_height = 30;
    result(outcome::Slide{item(1, 1920, 1080)});
    EXPECT_TRUE(at(mine + "/zoom").is_null());
    EXPECT_TRUE(at(mine + "/viewport").is_null());

    // On a file page the selected tags are those of the entry shown, in the entry's own order.
    ASSERT_TRUE(request(9, protocol::Request(protocol::request::GetSelectedTags{})));
    EXPECT_EQ(codec::to_text(*reply(9)), R"(["~n674829315917980672","~n3"])");
}

TEST_F(FilePageTest, AnInstalledViewerPluginShowsItsPageOnDisk) {
    // Installed from a folder as the plugin manager reads it: the page the
    // viewer loads is the manifest's `main` inside the plugin's folder.
    const auto plugins_dir = tmp / "plugins";
    std::filesystem::create_directories(plugins_dir / "viewer" / "app");
    std::ofstream(plugins_dir / "viewer" / "manifest.json")
        << R"({"name":"Viewer","description":"d","version":"1.0.0","author":"a","plugin_type":"viewer","main":"app/start.html"})";
    std::ofstream(plugins_dir / "viewer" / "app" / "start.html") << "<p>hi</p>";
    app_.plugins.installed = plugins::load_installed(*platform::linux_file_system(), false, plugins_dir);
    // png leads to the installed plugin, which the repository gives no name, so "Viewer" has to
    // come from the manifest; gif leads to one known to the repository alone.
    state::plugins::Repository repo;
    repo.association = {{"image/png", "viewer"}, {"image/gif", "offered"}};
    repo.plugins["offered"].name = "Offered";
    app_.plugins.repository = repo;

    auto* page = open_file(1);
    ASSERT_TRUE(page);
    const auto mine = page_pointer(page->id());
    auto png = item(1, 10, 10);
    png.entry.content_type = "image/png";
    result(outcome::Slide{png});
    const auto plugin = at(mine + "/plugin");
    ASSERT_TRUE(plugin.is_object());
    EXPECT_EQ(plugin.find("id")->as_string(), "viewer");
    EXPECT_EQ(plugin.find("name")->as_string(), "Viewer");
    ASSERT_TRUE(plugin.find("path")->is_string());
    const std::filesystem::path shown = plugin.find("path")->as_string();
    // equivalent() compares the files rather than the spelling of the paths, and they must exist,
    // which is why start.html is written above.
    EXPECT_TRUE(std::filesystem::equivalent(shown, plugins_dir / "viewer" / "app" / "start.html")) << shown;

    // Offered but not installed: no page on disk yet.
    auto gif = item(1, 10, 10);
    gif.entry.content_type = "image/gif";
    result(outcome::Slide{gif});
    EXPECT_EQ(codec::to_text(at(mine + "/plugin")), R"({"id":"offered","name":"Offered","path":null})");
}

TEST_F(FilePageTest, NeighboursComeFromTheListingBelow) {
    std::vector<std::int64_t> made;
    for (int i = 0; i < 3; ++i) made.push_back(add_file(1, "n" + std::to_string(i) + ".png"));
    // The listing that supplies the neighbours needs all three files, so the test waits for the
    // folder's count before it opens a page.
    ASSERT_TRUE(wait_for([&] { return library_->fe_folder_counts(1) == 3; }));
    push(rm::FilesUncategorized{});
    auto* page = open_file(made[1]);  // listed newest first: made[2], made[1], made[0]
    ASSERT_TRUE(page);
    settle();
    ASSERT_TRUE(page->current());
    EXPECT_EQ(page->current()->entry.id, made[1]);
    EXPECT_EQ(page->current()->prev_id, static_cast<std::uint64_t>(made[2]));
    EXPECT_EQ(page->current()->next_id, static_cast<std::uint64_t>(made[0]));
    const auto mine = page_pointer(page->id());
    EXPECT_EQ(at(mine + "/current_id").as_string(), "~n" + std::to_string(made[1]));
    // Next is checked without a settle(), so the slide it moves to has to be fetched by LoadNext
    // beforehand.
    page_event(pe::LoadNext{});
    settle();
    EXPECT_TRUE(at(mine + "/show_next").as_bool());
    page_event(pe::Next{});
    EXPECT_EQ(page->current()->entry.id, made[0]);
    EXPECT_FALSE(page->current()->next_id) << "the last entry of the listing";
    const auto slides = count_outcomes(8);
    page_event(pe::LoadNext{});
    settle();
    EXPECT_EQ(count_outcomes(8), slides) << "nothing asked for after the last entry";

    // Its entry moved to another folder, then to the trash: each time the page closes itself.
    const auto elsewhere = add_folder(1, "elsewhere");
    // With delivery off the close request is recorded but does not take the page away, so the page
    // can ask a second time.
    deliver_events = false;
    auto closes = [&] {
        return std::count_if(posted_events.begin(), posted_events.end(), [](const protocol::Event& e) {
            auto* r = std::get_if<protocol::RouterEvent>(&e);
            return r && std::holds_alternative<protocol::router::DoCloseModal>(*r);
        });
    };
    take_db_events();
    // Making the files and the folder must not ask for a close, so the 1 and 2 awaited below stem
    // from the move and the trashing; the count adds up over the posted events.
    ASSERT_EQ(closes(), 0);
    ASSERT_TRUE(library_->move_entry(false, made[0], elsewhere, std::nullopt, core::api::NameConflictAction::Rename).ok());
    ASSERT_TRUE(wait_for([&] { return closes() == 1; }));
    ASSERT_TRUE(library_->move_entry_to_trash(made[0]).ok());
    EXPECT_TRUE(wait_for([&] { return closes() == 2; }));
}

}  // namespace
}  // namespace vellora::uix::pages
