// The router, the dispatch of interface events and the palette, driven as
// the engine drives them: a real state synchroniser, the engine's channels,
// and the posts the router makes drained and applied as the engine would.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/dynamic_thread_pool.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/event.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/nav/navigation.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/initial_state.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix::nav {
namespace {

namespace rm = protocol::route_match;
using protocol::Route;

// A page kind that records what reaches it; only for the cases the blank
// page cannot show (reenter, delivery order).
struct Journal {
    // Lines stand in call order, so a test can check who was reached first. Tests clear the list
    // after their setup so that only the calls under test remain.
    std::vector<std::string> lines;
};

// Shares the journal with its test through a shared_ptr, so the lines can still be read after the
// router has dropped the page. Only the overridden operations leave a line; refresh(), for one,
// keeps its empty default and stays silent.
class RecordingPage : public Page {
public:
    RecordingPage(std::uint64_t id, std::shared_ptr<Journal> j) : id_(id), j_(std::move(j)) {}
    std::uint64_t id() const override { return id_; }
    bool can_reuse(const protocol::Route&) const override { return true; }
    void reenter(RouteContext& ctx, const protocol::RouteMatch&) override {
        j_->lines.push_back("reenter " + std::to_string(id_) + " route " + std::to_string(ctx.route.id));
    }
    void page_event(RouteContext& ctx, protocol::PageEvent) override {
        j_->lines.push_back("page " + std::to_string(id_) + " route " + std::to_string(ctx.route.id));
    }
    void window_event(RouteContext& ctx, const protocol::WindowEvent&) override {
        // The window state is already updated when a page sees the event.
        j_->lines.push_back("window " + std::to_string(ctx.app.app_state.kv_state.layout().window_x));
    }
    void remove_state(RouteContext&) override { j_->lines.push_back("remove " + std::to_string(id_)); }
    void handle_data_event(RouteContext& ctx, PageResult r) override {
        // index() is the position of the result's alternative in the PageResult variant.
        // Reordering that variant changes the number the tests expect, such as 4 for AppendCells.
        j_->lines.push_back("result " + std::to_string(r.index()) + " page " + std::to_string(id_) + " route " +
                            std::to_string(ctx.route.id));
    }

private:
    std::uint64_t id_;
    std::shared_ptr<Journal> j_;
};

// Ignores the target and takes ids from the base counter, which starts at 0. The first page made
// is therefore page 0, the next page 1, and the expected journal lines rely on those numbers.
class RecordingFactory : public PageFactory {
public:
    explicit RecordingFactory(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
    std::unique_ptr<Page> create_page(const protocol::Route&) override {
        return std::make_unique<RecordingPage>(next_page_id(), j_);
    }

private:
    std::shared_ptr<Journal> j_;
};

core::records::UiFolder nav_folder(std::int64_t id, std::int64_t parent, std::string name, std::int64_t ranking = 0) {
    core::records::UiFolder f;
    f.id = id;
    f.parent_id = parent;
    f.name = std::move(name);
    f.ranking = ranking;
    return f;
}

// Leaves the route id at its default: the ids the tests expect are those the router hands out, not
// those of the pushed route.
Route route_of(protocol::RouteMatch target, bool modal = false) {
    Route r;
    r.target = std::move(target);
    r.modal = modal;
    return r;
}

// Members are built in declaration order, whatever the initialiser list says: the channels, pool,
// app state and synchroniser have to be declared before senders_ and ctx_, which are built from
// them. nav_ comes after ctx_ and so is destroyed before it.
class NavTest : public ::testing::Test {
protected:
    NavTest()
        : channels_(Channel<Message>::unbounded()),
          relay_(Channel<Message>::unbounded()),
          out_(Channel<Message>::unbounded()),
          pool_(core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(1).min_threads(1).build()),
          sync_([] {}, out_.first),
          senders_{channels_.first, relay_.first},
          ctx_{nullptr, nullptr, senders_, out_.first, pool_, app_, sync_, std::make_shared<state::ActionState>(), 1} {
        sync_.set_connected(false);
        state::Shortcut all{state::kAllShortcut, "~:title|all-files", rm::FilesAll{}, false, 0};
        state::Shortcut trash{state::kTrashShortcut, "~:title|trash", rm::FilesTrash{2}, false, 0};
        // The order matters: the tests read the All shortcut at index 0 and the Trash shortcut at
        // index 1.
        app_.sidebar.shortcuts = {all, trash};
        // Two top folders, 1 and 2, with parent -1, and one chain 1 > 10001 > 10002 > 10003. Seen
        // from 10003 the ancestors are 10002, 10001, 1, and with the root as level one it lies on
        // level 4.
        app_.sidebar.set_folders({nav_folder(1, -1, "root"), nav_folder(2, -1, "trash"),
                                  nav_folder(10001, 1, "a"), nav_folder(10002, 10001, "b"),
                                  nav_folder(10003, 10002, "c")});
    }

    // Call this before the first event. Later it would replace the whole navigation, and the
    // router with its history and pages would go with it.
    void use(std::unique_ptr<PageFactory> factory) { nav_ = std::make_unique<RouterNavigation>(std::move(factory)); }
    // Built on first use, so a test that never calls use() gets the default factory and its blank
    // pages.
    RouterNavigation& nav() {
        if (!nav_) nav_ = std::make_unique<RouterNavigation>();
        return *nav_;
    }

    // Applies what the handlers posted to the engine, as the engine loop does.
    void pump() {
        while (true) {
            auto m = channels_.second.try_recv();
            // try_recv does not wait: a failed receive means the queue is drained, which ends the
            // loop.
            if (!m.ok()) break;
            if (auto* in = std::get_if<protocol::message::Internal>(&*m)) {
                auto* own = dynamic_cast<InternalMessage*>(in->message.get());
                // An internal message of some other type yields null from the cast and is skipped.
                if (!own) continue;
                // Changes are applied in the order they were posted, so a later write to the same
                // path wins, as the assertions on the final state expect.
                if (auto* change = std::get_if<state::StateChange>(&own->value)) sync_.update(std::move(*change));
                // The batch is only recorded and no route is removed here. A test that wants the
                // collection to happen calls collect_routes itself.
                if (auto* gc = std::get_if<internal::GcBatch>(&own->value)) gc_.push_back(*gc);
            } else if (auto* e = std::get_if<protocol::Event>(&*m)) {
                // Events posted back to the engine are kept aside and not dispatched, so one
                // event() call handles exactly one event.
                posted_.push_back(std::move(*e));
            }
        }
    }
    // Pumps after the handler, because its state changes are posted and would otherwise not show
    // in at(). A test that calls nav() directly, as with commander_result, has to pump by itself
    // before it reads the state.
    void event(protocol::Event e) {
        nav().handle_event(ctx_, std::move(e));
        pump();
    }
    void router(protocol::RouterEvent e) { event(protocol::Event(std::move(e))); }
    void push(Route r) { router(protocol::RouterEvent(protocol::router::Push{std::move(r)})); }
    void view(protocol::ViewEvent e) { event(protocol::Event(std::move(e))); }
    void window(protocol::WindowEvent e) { event(protocol::Event(std::move(e))); }

    // Walks the snapshot one key per path segment. For "/router/current" the first key is
    // characters 1 to 6, "router"; the search resumes at 8 and takes "current", then from is 16,
    // past the length of 15, and the loop ends. A missing key gives null, so the result does not
    // tell an absent value from a stored null. Lists are not indexed by the path; tests go through
    // as_array().
    codec::Value at(const std::string& path) const {
        codec::Value v = sync_.snapshot();
        std::size_t from = 1;
        while (from <= path.size() && !v.is_null()) {
            auto to = path.find('/', from);
            if (to == std::string::npos) to = path.size();
            const auto* next = v.find(path.substr(from, to - from));
            v = next ? *next : codec::Value();
            from = to + 1;
        }
        return v;
    }
    std::string text(const std::string& path) const { return codec::to_text(at(path)); }
    // Empties the outgoing channel and drops whatever is not a command. Each call therefore
    // returns what was sent since the previous one, and a call with its result discarded serves as
    // a reset.
    std::vector<protocol::Command> commands() {
        std::vector<protocol::Command> got;
        while (true) {
            auto m = out_.second.try_recv();
            if (!m.ok()) break;
            if (auto* c = std::get_if<protocol::Command>(&*m)) got.push_back(std::move(*c));
        }
        return got;
    }

    std::pair<Sender<Message>, Receiver<Message>> channels_;
    std::pair<Sender<Message>, Receiver<Message>> relay_;
    std::pair<Sender<Message>, Receiver<Message>> out_;
    core::task::DynamicThreadPool pool_;
    state::AppState app_;
    state::StateSync sync_;
    EngineSenders senders_;
    PageContext ctx_;
    std::unique_ptr<RouterNavigation> nav_;
    std::vector<internal::GcBatch> gc_;
    std::vector<protocol::Event> posted_;
};

TEST_F(NavTest, ConnectReplacesTheBlankRouteWithAllFiles) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    // Compared as whole text, so the key order and the null forms are pinned too. Route id 0 with
    // null prev and next shows that the blank route was replaced and not pushed over.
    EXPECT_EQ(text("/router"),
              R"({"current":0,"next":null,"prev":null,"routes":[{"active":true,"blurred":false,"closing":false,)"
              R"("id":0,"modal":false,"page":"files_all","page_id":0,"params":{"filters":null},"scroll_x":0,)"
              R"("scroll_y":0}]})");
    // A second connect only writes the state again.
    router(protocol::RouterEvent(protocol::router::Connect{}));
    EXPECT_EQ(nav().router().current_route()->id, 0u);
    EXPECT_EQ(at("/router/routes").as_array().size(), 1u);
}

TEST_F(NavTest, ModalRouteOverFolderAndItsTwoStepClose) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    push(route_of(rm::FilesFolder{10001, {}}));
    protocol::route_match::FilesFile file;
    file.entry_id = 77;
    file.context = protocol::file_context::Folder{10001, {1}};
    push(route_of(file, true));
    // The list holds what is visible, the current route first. Under a modal the route behind it
    // follows as the second entry, marked blurred.
    auto routes = at("/router/routes").as_array();
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].find("page")->as_string(), "files_file");
    EXPECT_FALSE(routes[0].find("blurred")->as_bool());
    EXPECT_EQ(routes[1].find("page")->as_string(), "files_folder");
    EXPECT_TRUE(routes[1].find("blurred")->as_bool());

    router(protocol::RouterEvent(protocol::router::CloseModal{}));
    // The first step only marks the modal as closing and leaves it in the list; the second step,
    // DoCloseModal, takes it out.
    EXPECT_TRUE(at("/router/routes").as_array()[0].find("closing")->as_bool());
    router(protocol::RouterEvent(protocol::router::DoCloseModal{}));
    ASSERT_EQ(at("/router/routes").as_array().size(), 1u);
    EXPECT_FALSE(at("/router/routes").as_array()[0].find("closing")->as_bool());
    // The closed modal does not stay behind as forward history, so going forward cannot reopen it.
    EXPECT_TRUE(at("/router/next").is_null());
    EXPECT_EQ(at("/router/routes").as_array()[0].find("page")->as_string(), "files_folder");
}

TEST_F(NavTest, TaskResultsReachThePageOfTheirRouteOnly) {
    auto journal = std::make_shared<Journal>();
    use(std::make_unique<RecordingFactory>(journal));
    router(protocol::RouterEvent(protocol::router::Connect{}));
    push(route_of(rm::FilesFolder{10001, {}}));
    // Results are addressed by route id, not page id, so the id is taken here while the folder
    // route is current.
    const auto folder_route = nav().router().current_id();
    journal->lines.clear();
    nav().page_result(ctx_, folder_route, outcome::AppendCells{{1, 2}});
    nav().page_result(ctx_, folder_route + 50, outcome::AppendCells{{3}});  // no such route
    ASSERT_EQ(journal->lines.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The page
    // id after the prefix is left open.
    EXPECT_EQ(journal->lines[0].rfind("result 4 page ", 0), 0u) << journal->lines[0];
    EXPECT_NE(journal->lines[0].find(" route " + std::to_string(folder_route)), std::string::npos);

    // The palette's results land in "/commander" and at no page.
    nav().commander_result(ctx_, commander_result::FolderFacets{{{10001, 4}}});
    // commander_result was called directly and not through event(), so its posted state change has
    // to be applied here.
    pump();
    EXPECT_EQ(journal->lines.size(), 1u);
    EXPECT_FALSE(at("/commander").is_null());
}

TEST_F(NavTest, RouterEdgeCases) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    // Backward at the oldest route writes nothing.
    sync_.update(state::StateChange::set("/router", codec::Value("mark")));
    router(protocol::RouterEvent(protocol::router::Backward{}));
    // Any write by the router would have replaced the marker string, so finding it again proves
    // that nothing was written.
    EXPECT_EQ(at("/router").as_string(), "mark");
    // CloseModal on a route that is not modal writes nothing either.
    router(protocol::RouterEvent(protocol::router::CloseModal{}));
    EXPECT_EQ(at("/router").as_string(), "mark");

    push(route_of(rm::TagsAll{}));
    push(route_of(rm::FilesUncategorized{}));
    router(protocol::RouterEvent(protocol::router::Backward{}));
    // The history is 0, 1, 2 here, and one step back from 2 makes 1 current with a neighbour on
    // either side.
    EXPECT_EQ(at("/router/current").as_uint(), 1u);
    EXPECT_EQ(at("/router/prev").as_uint(), 0u);
    EXPECT_EQ(at("/router/next").as_uint(), 2u);
    // A push after going back drops the forward history.
    push(route_of(rm::Index{}));
    // Route 2 was dropped and the new route got id 3, leaving 0, 1, 3: the id of a dropped route
    // is not handed out again.
    EXPECT_EQ(nav().router().history().size(), 3u);
    EXPECT_TRUE(at("/router/next").is_null());
    // A push of what the current route shows is a replace, keeping the id.
    push(route_of(rm::Index{}));
    EXPECT_EQ(nav().router().current_id(), 3u);
}

TEST_F(NavTest, RemoveCurrentAtTheOldestRouteKeepsACurrentRoute) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    push(route_of(rm::TagsAll{}));
    router(protocol::RouterEvent(protocol::router::Backward{}));
    ASSERT_EQ(nav().router().current_id(), 0u);
    router(protocol::RouterEvent(protocol::router::RemoveCurrent{}));
    // There is no older route to fall back to from route 0, so the next newer one, 1, becomes
    // current.
    EXPECT_EQ(nav().router().current_id(), 1u);
    EXPECT_EQ(at("/router/current").as_uint(), 1u);
    // The last route goes: a new blank route becomes current.
    router(protocol::RouterEvent(protocol::router::RemoveCurrent{}));
    ASSERT_NE(nav().router().current_route(), nullptr);
    EXPECT_TRUE(std::holds_alternative<rm::Blank>(nav().router().current_route()->target));
    EXPECT_EQ(nav().router().history().size(), 1u);
}

TEST_F(NavTest, RoutesOverTheLimitAreCollectedOldestFirstNeverTheCurrent) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    // The folder ids differ, so each push adds a route instead of replacing the current one. With
    // the route from Connect that makes 101, with ids 0 to 100.
    for (std::int64_t i = 0; i < 100; ++i) push(route_of(rm::FilesTrash{10001 + i}));
    ASSERT_EQ(nav().router().history().size(), 101u);
    ASSERT_FALSE(gc_.empty());
    // With 101 routes the history is one over the limit, so the last batch names just the oldest
    // route, 0.
    EXPECT_EQ(gc_.back().route_ids, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(gc_.back().entry_ids.empty());

    // Gone back to the oldest route: it is kept, though it is the oldest.
    for (int i = 0; i < 100; ++i) router(protocol::RouterEvent(protocol::router::Backward{}));
    ASSERT_EQ(nav().router().current_id(), 0u);
    // The one route in excess is the current one. It is held back, and route 1 is not offered in
    // its place.
    EXPECT_TRUE(nav().router().excess_routes(kRouteLimit).empty());
    // Even when named explicitly, the current route survives. A batch can be carried out after the
    // user has navigated, so the check has to be made again at collection time.
    nav().collect_routes(ctx_, {0});
    EXPECT_EQ(nav().router().history().size(), 101u);
    // Makes route 1 current, after which the same call may remove route 0.
    nav().router().forward(ctx_);
    nav().collect_routes(ctx_, {0});
    EXPECT_EQ(nav().router().history().size(), 100u);
}

TEST_F(NavTest, SamePushReentersThePageAndNeverTheRouter) {
    auto journal = std::make_shared<Journal>();
    use(std::make_unique<RecordingFactory>(journal));
    router(protocol::RouterEvent(protocol::router::Connect{}));
    // The marker goes in after Connect, which writes the sidebar itself. A later sidebar write
    // would replace it.
    sync_.update(state::StateChange::set("/sidebar", codec::Value("mark")));
    Route again = route_of(rm::FilesAll{});
    again.id = 42;
    again.modal = true;  // id and modal are not compared
    push(again);
    ASSERT_EQ(journal->lines.size(), 1u);
    // The page is told about the existing route 0; the 42 sent with the push is not taken over.
    EXPECT_EQ(journal->lines[0], "reenter 0 route 0");
    EXPECT_EQ(nav().router().history().size(), 1u);
    EXPECT_EQ(at("/sidebar").as_string(), "mark");  // no sidebar update after a same-route push

    // Different filters, or filters on one side only, go to the router.
    core::query::Filters f;
    f.insert(core::query::FilterType::Keyword, {core::query::Filter::should("x")});
    // The current route has no filters at all and this one has a keyword, so the targets differ
    // and a route is added.
    push(route_of(rm::FilesAll{f}));
    EXPECT_EQ(nav().router().history().size(), 2u);
    // Compares an empty filter set with the keyword set of the current route, which again counts
    // as a different target.
    push(route_of(rm::FilesAll{core::query::Filters{}}));
    EXPECT_EQ(nav().router().history().size(), 3u);
}

TEST_F(NavTest, FolderPushCompletesAncestorsAndExpandsThem) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    Route deep = route_of(rm::FilesFolder{10003, {999}});  // whatever the client sent
    push(deep);
    auto cur = nav().router().current_route();
    const auto& f = std::get<rm::FilesFolder>(cur->target);
    // The list is rebuilt from the folder tree, nearest parent first and ending at the root; the
    // 999 sent along is gone.
    EXPECT_EQ(f.ancestor_ids, (std::vector<std::int64_t>{10002, 10001, 1}));
    // Neither the root, 1, nor the opened folder, 10003, is recorded as expanded, only the folders
    // between them.
    EXPECT_EQ(app_.kv_state.expanded_folders().ids, (std::vector<std::int64_t>{10002, 10001}));
    EXPECT_TRUE(app_.kv_state.expanded_folders().dirty);
    EXPECT_TRUE(at("/sidebar/folder_nodes/10003").is_object());
    EXPECT_TRUE(at("/sidebar/folder_nodes/10003/selected").as_bool());
    EXPECT_EQ(at("/sidebar/folder_nodes/10003/depth").as_uint(), 4u);
    const auto routes = at("/router/routes");
    // In the JSON form the folder ids are strings, while in memory they are 64-bit integers.
    EXPECT_EQ(codec::to_text(*routes.as_array()[0].find("params")->find("ancestor_ids")), R"(["10002","10001","1"])");

    // A second push of that folder adds nothing to the list.
    app_.kv_state.expanded_folders_mut().dirty = false;
    // Another route in between makes the next push a real navigation. Straight after the first it
    // would count as a push of the same route.
    push(route_of(rm::TagsAll{}));
    push(route_of(rm::FilesFolder{10003, {}}));
    EXPECT_EQ(app_.kv_state.expanded_folders().ids.size(), 2u);
    EXPECT_FALSE(app_.kv_state.expanded_folders().dirty);
}

TEST_F(NavTest, TrashPushSelectsOnlyTheTrashShortcut) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    Route trash = route_of(rm::FilesTrash{2});
    trash.id = 5;
    push(trash);
    auto shortcuts = at("/sidebar/shortcuts").as_array();
    ASSERT_EQ(shortcuts.size(), 2u);
    EXPECT_FALSE(shortcuts[0].find("selected")->as_bool());
    EXPECT_TRUE(shortcuts[1].find("selected")->as_bool());
    EXPECT_EQ(at("/router/routes").as_array()[0].find("page")->as_string(), "files_trash");
    // A folder that lies in the trash marks the Trash shortcut and no folder.
    auto folders = app_.sidebar.folders;
    // set_folders takes the complete list, so the new folder is appended to a copy of the present
    // one.
    folders.push_back(nav_folder(10004, 2, "binned"));
    app_.sidebar.set_folders(folders);
    push(route_of(rm::FilesFolder{10004, {}}));
    EXPECT_TRUE(at("/sidebar/shortcuts").as_array()[1].find("selected")->as_bool());
    EXPECT_TRUE(app_.sidebar.selected.empty());
}

TEST_F(NavTest, PageEventUnderAModalReachesTheBackRouteFirst) {
    auto journal = std::make_shared<Journal>();
    use(std::make_unique<RecordingFactory>(journal));
    router(protocol::RouterEvent(protocol::router::Connect{}));
    push(route_of(rm::FilesFolder{10001, {}}));
    push(route_of(rm::TagsAll{}, true));
    journal->lines.clear();
    event(protocol::Event(protocol::PageEvent(protocol::page::LoadNext{})));
    // Connect made page 0, the folder push page 1 and the modal page 2. Both visible pages get the
    // event, the one behind the modal first.
    EXPECT_EQ(journal->lines, (std::vector<std::string>{"page 1 route 1", "page 2 route 2"}));

    // Router, client and core events never reach a page.
    journal->lines.clear();
    router(protocol::RouterEvent(protocol::router::Refresh{}));
    event(protocol::Event(protocol::ClientEvent(protocol::client::ClearFilters{})));
    EXPECT_TRUE(journal->lines.empty());

    // A window event updates the window state before a page sees it.
    window(protocol::WindowEvent(protocol::window::Move{7, 8}));
    ASSERT_FALSE(journal->lines.empty());
    // RecordingPage writes the x it reads from the window state, not from the event, so 7 here
    // shows that the state was updated first.
    EXPECT_EQ(journal->lines[0], "window 7");
    EXPECT_EQ(at("/settings/layout/x").as_uint(), 7u);
}

TEST_F(NavTest, WindowEvents) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    struct WidthCase {
        std::uint64_t given;
        std::uint64_t kept;
    };
    // A width of 220 is kept while 100 comes back as 221, so the lower bound is not a plain
    // maximum with 221, which would turn 220 into 221 as well.
    for (auto c : {WidthCase{220, 220}, WidthCase{221, 221}, WidthCase{100, 221}}) {
        protocol::window::Resize r;
        r.width = 1000;
        r.height = 700;
        r.sidebar_width = c.given;
        window(protocol::WindowEvent(r));
        EXPECT_EQ(app_.kv_state.layout().sidebar_width, c.kept) << c.given;
    }
    // A window no taller than its bar writes no layout; the engine goes on.
    sync_.update(state::StateChange::set("/settings/layout", codec::Value("mark")));
    window(protocol::WindowEvent(protocol::window::Resize{1000, 0}));
    EXPECT_EQ(at("/settings/layout").as_string(), "mark");
    // The size is still recorded in the app state; only the write to the interface state is left
    // out.
    EXPECT_EQ(app_.kv_state.layout().window_height, 0u);

    // Close sends CloseCurrentWindow, except on the browser route.
    (void)commands();
    // Discards what earlier events sent, so the count below belongs to the Close event alone.
    window(protocol::WindowEvent(protocol::window::Close{}));
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<protocol::command::CloseCurrentWindow>(sent[0]));
    push(route_of(rm::Browser{}));
    window(protocol::WindowEvent(protocol::window::Close{}));
    EXPECT_TRUE(commands().empty());
    // Quit with keep-mini on (its default) sends nothing.
    window(protocol::WindowEvent(protocol::window::Quit{}));
    EXPECT_TRUE(commands().empty());
}

TEST_F(NavTest, ClientEventsCopyTagsAndColours) {
    core::db::Tag tag;
    tag.id = 10050;
    tag.name = "red";
    // Makes 10050 the one tag the app state knows. CopyTags keeps known ids only: 5 and 6 give an
    // empty list, 5 and 10050 give just 10050.
    app_.tags.emplace(tag.id, tag);
    event(protocol::Event(protocol::ClientEvent(protocol::client::CopyTags{{5, 6}})));
    EXPECT_EQ(text("/~:tags|pasteboard"), "[]");
    event(protocol::Event(protocol::ClientEvent(protocol::client::CopyTags{{5, 10050}})));
    EXPECT_EQ(app_.kv_state.copied_tags().ids, std::vector<std::int64_t>{10050});

    // One colour more than the list holds. The newest goes to the front and the list is cut at 20,
    // so "#20" down to "#1" remain.
    for (int i = 0; i < 21; ++i) {
        event(protocol::Event(protocol::ClientEvent(protocol::client::AddColor{"#" + std::to_string(i)})));
    }
    auto colours = at("/~:colors|recent").as_array();
    ASSERT_EQ(colours.size(), 20u);
    EXPECT_EQ(colours.front().as_string(), "#20");
    EXPECT_EQ(colours.back().as_string(), "#1");  // "#0" dropped
}

TEST_F(NavTest, PaletteOpenInputEscape) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    view(protocol::ViewEvent(protocol::view::CommanderOpen{}));
    view(protocol::ViewEvent(protocol::view::CommanderInput{"ab"}));
    EXPECT_TRUE(at("/commander/active").as_bool());
    EXPECT_EQ(at("/commander/query").as_string(), "ab");
    // Folders are null while files are an empty list: the two forms are distinct in the written
    // state, and the test pins both.
    EXPECT_TRUE(at("/commander/folders").is_null());
    EXPECT_EQ(text("/commander/files"), "[]");
    EXPECT_TRUE(at("/commander/context").is_null());

    view(protocol::ViewEvent(protocol::view::CommanderExecute{protocol::commander::Escape{}}));
    EXPECT_FALSE(at("/commander/active").as_bool());
    EXPECT_EQ(at("/commander/query").as_string(), "");

    // Over the trash the context is the trash folder.
    push(route_of(rm::FilesTrash{std::nullopt}));
    view(protocol::ViewEvent(protocol::view::CommanderToggle{}));
    // The route names no folder, yet the context resolves to the trash folder, 2. Ids are written
    // here with the "~n" prefix, unlike the plain strings in a route's params.
    EXPECT_EQ(text("/commander/context"), R"({"id":"~n2","type":"folder"})");
    view(protocol::ViewEvent(protocol::view::CommanderToggle{}));
    EXPECT_FALSE(at("/commander/active").as_bool());

    // A count for an older text is dropped.
    Commander c;
    c.query = "abc";
    // A count carries the text it was made for and is taken only when that equals the present
    // query, so a late answer for "ab" cannot show up under "abc".
    c.file_name_count(3, "ab");
    EXPECT_FALSE(c.filename_count);
    c.file_name_count(3, "abc");
    EXPECT_EQ(c.filename_count, 3u);
}

TEST_F(NavTest, PaletteFolderOffersByIdAtMostTwenty) {
    std::vector<core::records::UiFolder> list;
    // Ids fall from 20030 to 20001 as the ranking rises from 0 to 29. An offer list ordered by
    // ranking would thus run against the id order and fail the sorted check.
    for (std::int64_t i = 0; i < 30; ++i) list.push_back(nav_folder(20030 - i, 1, "ab" + std::to_string(i), i));
    list.push_back(nav_folder(20100, 1, "zz"));
    auto offers = folder_offers(list, std::nullopt, "ab");
    ASSERT_EQ(offers.size(), 20u);
    EXPECT_TRUE(std::is_sorted(offers.begin(), offers.end()));
    EXPECT_EQ(offers.front(), 20001);
    // The set limits the candidates before the text match counts: of the 30 matching folders only
    // 20005, named "ab25", is in it.
    auto narrowed = folder_offers(list, std::set<std::int64_t>{20005}, "ab");
    EXPECT_EQ(narrowed, std::vector<std::int64_t>{20005});
}

TEST_F(NavTest, ZoomIsStoredOnlyWhenItChangesAndIsFinite) {
    router(protocol::RouterEvent(protocol::router::Connect{}));
    const float stored = app_.kv_state.layout().cell_zoom_factor;
    struct ZoomCase {
        float factor;
        bool marks;
    };
    // A step of half of 1e-7 is too small to count as a change. NaN fails every ordered
    // comparison, but infinity does differ from the stored factor by more than any threshold, so
    // it has to be rejected by a finite check of its own.
    const ZoomCase cases[] = {{stored + 1e-7f * 0.5f, false},
                              {std::numeric_limits<float>::quiet_NaN(), false},
                              {std::numeric_limits<float>::infinity(), false},
                              {stored + 1.0f, true}};
    for (auto c : cases) {
        // A fresh state clears the dirty flag and restores the default factor, so no case depends
        // on the one before it.
        app_.kv_state = state::KvState{};
        view(protocol::ViewEvent(protocol::view::Zoom{0, 0, c.factor}));
        EXPECT_EQ(app_.kv_state.layout_dirty(), c.marks) << c.factor;
    }
    protocol::route_match::FilesFile file;
    file.entry_id = 3;
    push(route_of(file));
    app_.kv_state = state::KvState{};
    // The same kind of change marks the layout on the all-files route above; with a single file
    // shown it leaves the stored cell zoom alone.
    view(protocol::ViewEvent(protocol::view::Zoom{0, 0, stored + 5}));
    EXPECT_FALSE(app_.kv_state.layout_dirty());
}

TEST_F(NavTest, PagePartsAndRouteJsonForms) {
    state::PageParts parts;
    nav().page_parts(ctx_, parts);
    ASSERT_TRUE(parts.folders_all && parts.sidebar && parts.commander);
    EXPECT_TRUE(parts.folders_all->find("~n10001"));
    // Pins the number of fields written for each folder; adding or removing one in the written
    // form has to be matched here.
    EXPECT_EQ(parts.folders_all->find("~n10001")->as_object().size(), 18u);

    Route index = route_of(rm::Index{});
    index.id = 4;
    // The index target has no parameters, so "params" is left out entirely instead of being
    // written as null or empty.
    EXPECT_EQ((codec::write<Route, protocol::kinds::Route>(index)), R"({"id":4,"page":"index","modal":false})");
    Route trash = route_of(rm::FilesTrash{2});
    trash.id = 3;
    EXPECT_EQ((codec::write<Route, protocol::kinds::Route>(trash)),
              R"({"id":3,"page":"files_trash","params":{"folder_id":"2"},"modal":false})");
    // Equal targets hash alike; a missing and an empty filter map differ.
    rm::FilesAll none{};
    rm::FilesAll empty{core::query::Filters{}};
    EXPECT_FALSE(protocol::RouteMatch(none) == protocol::RouteMatch(empty));
    EXPECT_EQ(protocol::hash_value(rm::FilesFolder{5, {1}}), protocol::hash_value(rm::FilesFolder{5, {1}}));
    // Ancestors take part in equality, so the same folder with an incomplete ancestor list
    // compares as a different target.
    EXPECT_FALSE(protocol::RouteMatch(rm::FilesFolder{5, {1}}) == protocol::RouteMatch(rm::FilesFolder{5, {}}));
    // The optional folder id is printed as the bare number, without a wrapper around it.
    EXPECT_EQ(protocol::debug_text(trash), "Route { id: 3, page: FilesTrash { folder_id: 2 }, modal: false }");
}

}  // namespace
}  // namespace vellora::uix::nav
