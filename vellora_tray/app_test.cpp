/*
 * Tests the tray against a fake desktop by feeding events straight into the app instead of running
 * its message loop. Most tests look at three stages: the state changed at once, the follow-up
 * events left in the queue, and the popover's controls after a drain. The thumbnail test adds a
 * local HTTP listener and the real pool, and the dispatcher test uses two extra threads. Looking
 * at the queued names does not remove the events, so a test can check them and drain afterwards.
 */
#include "vellora_tray/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "libs/system_api/test_png.h"
#include "libs/settings/app_dirs.h"
#include "platform/file_system.h"
#include "tests/fakes/http_listener.h"
#include "vellora_tray/server_control.h"
#include "vellora_tray/test_support.h"

namespace vellora::tray {
namespace {

using testing::TrayFixture;
namespace r = core::records;
using CS = r::ConnectionState;
using K = TrayStatus::Kind;

// Handles the queue and returns the statuses that reached the popover, in order.
std::vector<TrayStatus> shown(TrayFixture& f) {
    std::vector<TrayStatus> out;
    // Events queued by a handler during the loop are popped too, so the queue is empty on return.
    while (auto e = f.dispatcher->pop()) {
        // The status is copied before the event is moved into the handler below.
        if (auto* s = std::get_if<tray_event::StatusUpdated>(&*e)) out.push_back(s->status);
        f.app->handle_event(std::move(*e));
    }
    return out;
}

// The event state matters only when the block state is Finished, so the other cases can leave it
// at the default.
r::SyncState sync(r::BlockSyncState block, r::EventSyncState ev = r::EventSyncState::Syncing) {
    return r::sync_state::Sync{std::move(block), ev};
}

TEST(TrayStatusMachine, SyncStatesMapToTheStatusLine) {
    struct Case { r::SyncState state; TrayStatus want; };
    // The order matters. Each case must give a different status from the one before, or nothing
    // would be queued and the size check would fail. Init and the finished sync both give Synced,
    // so a Syncing case stands between them.
    std::vector<Case> cases;
    cases.push_back({r::sync_state::Disabled{}, TrayStatus::of(K::SyncDisabled)});
    cases.push_back({r::sync_state::NotEnoughSpace{}, TrayStatus::of(K::RemoteSpaceFull)});
    cases.push_back({r::sync_state::Paused{}, TrayStatus::of(K::Paused)});
    cases.push_back({sync(r::block_sync::RemoteSyncFailed{"boom"}), TrayStatus::error("boom")});
    cases.push_back({sync(r::block_sync::NotEnoughRemoteSpace{}), TrayStatus::of(K::RemoteSpaceFull)});
    cases.push_back({sync(r::block_sync::NotEnoughDiskSpace{}), TrayStatus::of(K::DiskFull)});
    cases.push_back({sync(r::block_sync::Syncing{3}), TrayStatus::of(K::Syncing)});
    cases.push_back({sync(r::block_sync::Finished{}, r::EventSyncState::Finished), TrayStatus::of(K::Synced)});
    cases.push_back({sync(r::block_sync::Finished{}, r::EventSyncState::Syncing), TrayStatus::of(K::Syncing)});
    cases.push_back({r::sync_state::Init{}, TrayStatus::of(K::Synced)});
    // Failed events still show as syncing, since only Finished counts as synced.
    cases.push_back({sync(r::block_sync::Finished{}, r::EventSyncState::Failed), TrayStatus::of(K::Syncing)});

    TrayFixture f;
    for (auto& c : cases) {
        f.app->handle_event(tray_event::Core{r::LibraryEvent(c.state)});
        auto got = shown(f);
        // Stops the test here when nothing arrived, because the next line reads the first element.
        ASSERT_EQ(got.size(), 1u) << c.want.display();
        EXPECT_EQ(got[0], c.want);
        EXPECT_EQ(f.app->sync_status, c.want);
        // Both fields agree because no connection problem hides the sync status in this test.
        EXPECT_EQ(f.app->shown_status, c.want);
        f.app->handle_event(tray_event::Core{r::LibraryEvent(c.state)});  // the same again: nothing
        EXPECT_TRUE(shown(f).empty());
    }
    // The last case leaves Syncing on show, and its repeat must not have changed the text.
    EXPECT_EQ(f.desktop.control(f.popover(), 1007)->text, "正在同步 ...");
}

// The tray opens its port file and lock through the process's file system,
// the one main composes, and holds them until it goes.
TEST(TrayPortFile, OpenedThroughTheGivenFileSystem) {
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    TrayFixture f({"vellora-tray", "--agent-mode"}, faulty);
    const auto port = settings::port_file::port_file_location();
    const auto calls = faulty->calls();
    // The lock file sits in the same directory as the port file. Each call is searched for on its
    // own, so neither their order nor other file access matters.
    for (const std::string& call : {"open " + port.string(), "open " + (port.parent_path() / "server.port.lock").string()})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
}

TEST(TrayStatusMachine, ConnectionProblemsOverrideTheSyncStatus) {
    TrayFixture f;
    f.app->handle_event(tray_event::Core{r::LibraryEvent(sync(r::block_sync::Syncing{1}))});
    // Called only to empty the queue, so that the next check sees the connection error alone.
    shown(f);
    f.app->handle_event(tray_event::Core{r::LibraryEvent(CS::Failed)});
    EXPECT_EQ(shown(f), (std::vector<TrayStatus>{TrayStatus::error("服务器连接异常")}));
    EXPECT_EQ(f.desktop.control(f.popover(), 1007)->text, "服务器连接异常");
    EXPECT_EQ(f.desktop.control(f.popover(), 1008)->image->resource, 305);
    // The same state a second time is dropped before anything is queued.
    f.app->handle_event(tray_event::Core{r::LibraryEvent(CS::Failed)});
    EXPECT_TRUE(shown(f).empty());
    // A sync change while disconnected is kept but the connection error stays on show.
    f.app->handle_event(tray_event::Core{r::LibraryEvent(r::SyncState(r::sync_state::Paused{}))});
    // The error is queued again because the sync status underneath it changed.
    EXPECT_EQ(shown(f), (std::vector<TrayStatus>{TrayStatus::error("服务器连接异常")}));
    EXPECT_EQ(f.app->sync_status, TrayStatus::of(K::Paused));
    f.app->handle_event(tray_event::Core{r::LibraryEvent(CS::Connected)});
    // The Paused status that arrived during the failure comes back without a new sync event.
    EXPECT_EQ(shown(f), (std::vector<TrayStatus>{TrayStatus::of(K::Paused)}));
    // Each of these differs from the state before it, so each queues a status although the text is
    // the same both times.
    for (CS s : {CS::Closed, CS::Disconnected}) {
        f.app->handle_event(tray_event::Core{r::LibraryEvent(s)});
        EXPECT_EQ(shown(f), (std::vector<TrayStatus>{TrayStatus::error("服务器连接异常")}));
    }
    // Connecting already lifts the error, before the connection is up.
    f.app->handle_event(tray_event::Core{r::LibraryEvent(CS::Connecting)});
    EXPECT_EQ(shown(f), (std::vector<TrayStatus>{TrayStatus::of(K::Paused)}));
}

std::unique_ptr<r::UiEntry> entry(std::int64_t id, std::string name, bool thumb) {
    auto e = std::make_unique<r::UiEntry>();
    e->id = id;
    e->name = std::move(name);
    e->has_thumb = thumb;
    // The hash is always set, so the thumb flag alone decides between the icon and the thumbnail
    // path.
    e->content_hash = "c0ffee";
    return e;
}

TEST(EntryChanges, BecomeActivitiesAtOnce) {
    TrayFixture f;
    f.app->on_entry_change(r::DbEvent(r::db_event::EntryCreated{entry(11, "a.png", false)}));
    f.app->on_entry_change(r::DbEvent(r::db_event::EntryCreated{entry(12, "b.png", true)}));
    // Checked without a drain: the rows are already in the list, and only the count updates are
    // still queued.
    ASSERT_EQ(f.app->activities->len(), 2u);
    EXPECT_EQ(f.app->activities->records()[0].picture, "icons/11");
    EXPECT_EQ(f.app->activities->records()[1].picture, "thumbs/c0ffee");
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"SetActivityCount", "SetActivityCount"}));
    f.app->drain();
    EXPECT_EQ(f.app->window->popover()->list().count(), 2u);

    // The activity's picture is taken by the first paint; a rename brings none back,
    // the first thumbnail does.
    (void)f.app->activities->image(0);
    // Drops whatever the image request queued, so that the later check sees only the refreshes.
    f.clear_queue();
    // The new entry comes first and the old one second. Neither has a thumbnail, so the update
    // carries no picture.
    f.app->on_entry_change(r::DbEvent(r::db_event::EntryUpdated{entry(11, "renamed.png", false), entry(11, "a.png", false)}));
    EXPECT_EQ(f.app->activities->records()[0].name, "renamed.png");
    EXPECT_EQ(f.app->activities->records()[0].picture, std::nullopt);
    // The thumb flag goes from false to true here, the one change that sends a picture path again.
    f.app->on_entry_change(r::DbEvent(r::db_event::EntryUpdated{entry(11, "renamed.png", true), entry(11, "renamed.png", false)}));
    EXPECT_EQ(f.app->activities->records()[0].picture, "thumbs/c0ffee");
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"RefreshActivityList", "RefreshActivityList"}));
    f.app->drain();

    f.app->on_entry_change(r::DbEvent(r::db_event::EntryDeleted{entry(11, "renamed.png", true)}));
    EXPECT_EQ(f.app->activities->len(), 1u);
    // Holds without a drain, since a removal sets the row count directly and queues only the
    // repaint.
    EXPECT_EQ(f.app->window->popover()->list().count(), 1u);
    // A database event that is neither a creation, an update nor a deletion leaves the list alone.
    f.app->on_entry_change(r::DbEvent(r::db_event::LogFlag{"x", 1}));
    EXPECT_EQ(f.app->activities->len(), 1u);
}

r::Auth auth(std::int64_t id, std::string name) {
    r::Auth a;
    a.account.user_id = id;
    a.account.name = std::move(name);
    return a;
}

TEST(StateChanged, ClearsOnANewLibraryAndTracksTheUser) {
    TrayFixture f;
    f.app->handle_event(tray_event::NewActivity{"x", 1, "icons/1"});
    f.app->drain();
    // Builds the event with the path and account as the only variables, so each step below changes
    // just what it tests.
    auto state = [](std::string path, std::optional<r::Auth> a) {
        return tray_event::App{protocol::AppEvent(
            protocol::app_event::StateChanged{std::move(path), r::LibraryStatus{}, "http://127.0.0.1:9", std::move(a)})};
    };
    f.app->handle_event(state("/lib", auth(5, "Ann")));
    // Both the path and the user are new, and the clearing is queued ahead of the user update.
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"ClearActivityList", "UserUpdated"}));
    f.app->drain();
    EXPECT_EQ(f.app->activities->len(), 0u);
    EXPECT_EQ(f.desktop.control(f.popover(), 1001)->text, "Ann");
    EXPECT_EQ(f.app->file_server_endpoint, "http://127.0.0.1:9");
    // The same path and account again must queue nothing, or each state message would wipe the
    // list.
    f.app->handle_event(state("/lib", auth(5, "Ann")));
    EXPECT_TRUE(f.queued().empty());
    f.app->handle_event(state("/lib", std::nullopt));
    // Signing out keeps the library, so the activities are not cleared.
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"UserUpdated"}));
    f.app->drain();
    EXPECT_EQ(f.app->user, std::nullopt);
    EXPECT_EQ(f.desktop.control(f.popover(), 1001)->text, "Vellora 用户");
}

// A size starts the query, and the PNG format is added to it when WebP is not supported. Without
// any size and with WebP supported, the URL stays bare.
TEST(ThumbUrl, QueryOnlyWhenThereIsSomethingToAsk) {
    EXPECT_EQ(server::thumb_url("http://h:1", "thumbs/ab", 64, 64, true), "http://h:1/thumbs/ab?width=64&height=64");
    EXPECT_EQ(server::thumb_url("http://h:1", "thumbs/ab", 64, 64, false),
              "http://h:1/thumbs/ab?width=64&height=64&format=png");
    EXPECT_EQ(server::thumb_url("http://h:1", "icons/7", std::nullopt, std::nullopt, true), "http://h:1/icons/7");
    // With no width, the height takes the question mark as the first parameter.
    EXPECT_EQ(server::thumb_url("http://h:1", "icons/7", std::nullopt, 3, false), "http://h:1/icons/7?height=3&format=png");
}

TEST(Thumbnails, DownloadedOnThePoolAndStoredForTheRow) {
    fakes::HttpListener files;
    auto png = system_api::testdata::png_3x2();
    files.reply("/thumbs/c0ffee", fakes::ScriptedReply{200, {{"Content-Type", "image/png"}}, std::string(png.begin(), png.end())});
    // Answers with status 200 but not with an image, so this download must not lead to a loaded
    // thumbnail.
    files.reply("/icons/2", fakes::ScriptedReply{200, {{"Content-Type", "text/html"}}, "<p>"});
    TrayFixture f;
    // Set before the drain that handles the LoadThumb events, because the URL is built from it at
    // that point.
    f.app->file_server_endpoint = "http://127.0.0.1:" + std::to_string(files.port());
    f.app->handle_event(tray_event::NewActivity{"a", 1, "thumbs/c0ffee"});
    f.app->handle_event(tray_event::NewActivity{"b", 2, "icons/2"});
    f.app->drain();
    f.desktop.list_view_paint(f.list_view());  // asks both rows for their images
    f.app->drain();                            // the two LoadThumb
    // Both requests must have reached the listener before the results are judged. The finished
    // thumbnail arrives later from a pool thread, hence the second wait.
    ASSERT_TRUE(files.wait_for(2));
    ASSERT_TRUE(testing::eventually([&] { return f.dispatcher->len() >= 1; }));
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"ThumbLoaded"}));
    f.app->drain();
    // The loaded picture is 3 pixels wide like the test PNG, while the row whose download failed
    // still has its 64-pixel image.
    EXPECT_EQ(f.app->activities->image_list()->image(0).width, 3u);
    EXPECT_EQ(f.app->activities->image_list()->image(1).width, 64u);
    auto reqs = files.requests();
    // The pool may send the two requests in either order, so they are sorted by path before being
    // compared by index.
    std::sort(reqs.begin(), reqs.end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ(reqs[0].path, "/icons/2?width=64&height=64");
    EXPECT_EQ(reqs[1].path, "/thumbs/c0ffee?width=64&height=64");
    EXPECT_FALSE(f.desktop.redraws(f.list_view()).empty());
}

// Order is guaranteed within each sending thread only. The two threads may interleave freely, so
// their ids are checked apart.
TEST(Dispatcher, EveryEventHandledInDispatchOrderWithinOneDrain) {
    TrayFixture f;
    std::thread a([&] {
        for (int i = 0; i < 5; ++i) f.dispatcher->dispatch(tray_event::NewActivity{"a", i, "icons/a"});
    });
    std::thread b([&] {
        for (int i = 0; i < 5; ++i) f.dispatcher->dispatch(tray_event::NewActivity{"b", 100 + i, "icons/b"});
    });
    a.join();
    b.join();
    std::size_t wakes = f.desktop.pending_messages();
    // Each dispatch posts its own wake message, which gives 2 * 5 = 10.
    EXPECT_EQ(wakes, 10u);
    platform::Message m;
    // Takes a single wake out of the ten, to show that one is enough to handle all the events.
    ASSERT_TRUE(f.desktop.get_message(m));
    EXPECT_EQ(m.msg, WM_TRAY_DISPATCH);
    f.app->drain();  // one wake drains everything, including the SetActivityCount the handlers queued
    EXPECT_EQ(f.dispatcher->len(), 0u);
    ASSERT_EQ(f.app->activities->len(), 10u);
    std::vector<std::int64_t> a_ids, b_ids;
    // Ids below 100 come from the first thread and the rest from the second, so the split recovers
    // each thread's own order.
    for (const auto& r : f.app->activities->records()) (r.id < 100 ? a_ids : b_ids).push_back(r.id);
    EXPECT_EQ(a_ids, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(b_ids, (std::vector<std::int64_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(f.app->window->popover()->list().count(), 10u);
}

TEST(Relays, CommandsLeaveOnTheTrayChannelInTheirForm) {
    TrayFixture f;
    auto [tx, rx] = Channel<TrayCommand>::unbounded();
    // The app sends into this channel and the test reads the other end, so no server is needed.
    f.app->command_tx = tx;
    f.app->handle_event(tray_event::ReloadSettings{});
    f.app->handle_event(tray_event::CloseBrowserView{9});
    f.app->handle_event(tray_event::RevealEntry{42});
    f.app->handle_event(tray_event::RevealLogs{});
    f.app->handle_event(tray_event::App{protocol::AppEvent(protocol::app_event::StartDrag{{{"1", std::nullopt}}, "img"})});
    // Keeps only the receiver and the variant index of each command. The ids 9 and 42 are
    // therefore not compared.
    std::vector<std::pair<TrayCommand::To, std::size_t>> got;
    while (auto c = rx.try_recv()) got.emplace_back(c->to, c->command.index());
    using F = TrayCommand::To;
    // Default-built commands, used only for their variant index.
    protocol::Command reload = protocol::command::ReloadSettings{}, close = protocol::command::CloseBrowserView{},
                      reveal = protocol::command::RevealEntry{}, logs = protocol::command::RevealLogs{},
                      drag = protocol::command::StartDrag{};
    EXPECT_EQ(got, (std::vector<std::pair<F, std::size_t>>{{F::Clients, reload.index()}, {F::Clients, close.index()},
                                                          {F::Engine, reveal.index()}, {F::Engine, logs.index()},
                                                          {F::Clients, drag.index()}}));
    // Without a channel (or with it closed) commands are dropped quietly.
    f.app->command_tx.reset();
    // Passes if the call returns normally with no channel set.
    f.app->handle_event(tray_event::RevealLibrary{});
}

}  // namespace
}  // namespace vellora::tray
