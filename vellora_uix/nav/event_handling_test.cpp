// Library events, the database change queue, the tick and the idle
// collection, driven as the engine drives them.
#include <gtest/gtest.h>

#include <thread>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "libs/system_api/services.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/event.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/nav/event_handling.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix::nav {
namespace {

namespace de = core::records::db_event;
namespace le = core::records::library_event;
using core::records::DbEvent;
using core::records::LibraryEvent;
using namespace std::chrono_literals;

// By default a file directly under the root folder, id 1, named after its id: 5 gives "e5".
core::records::UiEntry ev_entry(std::int64_t id, std::int64_t parent = 1, bool folder = false) {
    core::records::UiEntry e;
    e.id = id;
    e.parent_id = parent;
    e.name = "e" + std::to_string(id);
    e.is_folder = folder;
    return e;
}
DbEvent ev_created(std::int64_t id, std::string name = "") {
    auto e = ev_entry(id);
    if (!name.empty()) e.name = std::move(name);
    return DbEvent(de::EntryCreated{std::make_unique<core::records::UiEntry>(e)});
}
// Both records share id and parent and differ in name. The event takes the new record first and
// the old one second.
DbEvent ev_updated(std::int64_t id, std::string old_name, std::string new_name) {
    auto o = ev_entry(id);
    o.name = std::move(old_name);
    auto n = ev_entry(id);
    n.name = std::move(new_name);
    return DbEvent(de::EntryUpdated{std::make_unique<core::records::UiEntry>(n), std::make_unique<core::records::UiEntry>(o)});
}
// Only file_count differs between the two records, which is enough for the handler to request a
// counts reload.
DbEvent ev_folder_updated(std::int64_t id, std::int32_t old_files, std::int32_t new_files) {
    core::db::Folder o;
    o.entry_id = id;
    o.file_count = old_files;
    core::db::Folder n = o;
    n.file_count = new_files;
    return DbEvent(de::FolderUpdated{std::make_unique<core::db::Folder>(n), std::make_unique<core::db::Folder>(o)});
}
// One helper makes both ends of a tag's life, so a create and a delete with the same id share one
// log in the queue.
DbEvent ev_tag(bool created, std::int64_t id) {
    core::db::Tag t;
    t.id = id;
    t.name = "t";
    if (created) return DbEvent(de::TagCreated{std::make_unique<core::db::Tag>(t)});
    return DbEvent(de::TagDeleted{std::make_unique<core::db::Tag>(t)});
}

// The engine's own operations, with a reset that can be made to fail.
class EvEngine : public EngineFace {
public:
    bool fail_reset = false;
    int switches = 0;
    // Mutable because clock() is const but has to hand out a clock the tests can advance.
    mutable ManualClock clock_;
    Result<void, Error> switch_library(const std::filesystem::path&, bool) override {
        // Counting the calls lets a test tell a failed exit, with no switch, from a completed one.
        ++switches;
        return {};
    }
    void send_state_changed() const override {}
    void init_state() override {}
    Result<std::filesystem::path, Error> reset_roaming_library(bool) const override {
        if (fail_reset) return err(Error::io(std::make_error_code(std::errc::permission_denied)));
        return std::filesystem::path("/tmp/roaming");
    }
    const system_api::Services& system() const override { return *desktop_; }
    std::shared_ptr<const system_api::Services> desktop_ = system_api::linux_services(platform::linux_file_system());
    Clock& clock() const override { return clock_; }
};

// Runs the handler without an engine loop: the test calls library_event(), tick() and
// collect_garbage() itself, and pump() stands in for the loop that handles posted messages.
class EventsTest : public ::testing::Test {
protected:
    EventsTest()
        : first_(Channel<Message>::unbounded()),
          relay_(Channel<Message>::unbounded()),
          out_(Channel<Message>::unbounded()),
          pool_(core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(1).min_threads(1).build()),
          sync_([] {}, out_.first),
          senders_{first_.first, relay_.first},
          ctx_{nullptr, nullptr, senders_, out_.first, pool_, app_, sync_, std::make_shared<state::ActionState>(), 1, &engine_},
          nav_(std::make_shared<RouterNavigation>()),
          events_(nav_) {
        // The handler updates the count of an existing Tags shortcut and does not add one, so the
        // fixture has to supply it.
        state::Shortcut tags{state::kTagsShortcut, "~:title|all-tags", protocol::route_match::TagsAll{}, false, 0};
        app_.sidebar.shortcuts = {tags};
        core::records::UiFolder root;
        root.id = 1;
        root.parent_id = -1;
        root.name = "root";
        app_.sidebar.set_folders({root});
        // Connecting gives the router its first route, on which the history sizes checked later
        // build. The pump then clears the messages this caused, so tests start with an empty
        // channel.
        nav_->handle_event(ctx_, protocol::Event(protocol::RouterEvent(protocol::router::Connect{})));
        pump();
    }

    // Goes in as a library event, so the change is forwarded and queued like a real one. A test
    // has to tick before it is applied.
    void db(DbEvent e) { events_.library_event(ctx_, LibraryEvent(std::move(e))); }

    // Counts the posted requests that pump() does not carry out. State changes are applied instead
    // and do not show up here.
    struct Pumped {
        int reloads = 0;
        int initializes = 0;
        int router_refreshes = 0;
    };
    // Empties the engine's channel and applies state changes in the order they were posted. Until
    // it runs, per-record keys such as "~:folders|all" do not show the latest changes. Each call
    // starts counting from zero.
    Pumped pump() {
        Pumped p;
        while (true) {
            auto m = first_.second.try_recv();
            if (!m.ok()) break;
            if (auto* in = std::get_if<protocol::message::Internal>(&*m)) {
                auto* own = dynamic_cast<InternalMessage*>(in->message.get());
                // Internal messages of another type are skipped, not counted.
                if (!own) continue;
                if (auto* change = std::get_if<state::StateChange>(&own->value)) sync_.update(std::move(*change));
                if (std::holds_alternative<internal::ReloadAppState>(own->value)) ++p.reloads;
                if (std::holds_alternative<internal::InitializeLibrary>(own->value)) ++p.initializes;
            } else if (auto* e = std::get_if<protocol::Event>(&*m)) {
                auto* r = std::get_if<protocol::RouterEvent>(&*e);
                if (r && std::holds_alternative<protocol::router::Refresh>(*r)) ++p.router_refreshes;
            }
        }
        return p;
    }
    // Drains the outbound channel, so a second call reports only what was sent since. The state
    // sync was given the same channel, so anything that is not a library event is passed over.
    std::vector<std::string> forwarded() {
        std::vector<std::string> got;
        while (true) {
            auto m = out_.second.try_recv();
            if (!m.ok()) break;
            if (auto* e = std::get_if<protocol::Event>(&*m)) {
                if (auto* core = std::get_if<LibraryEvent>(&*e)) got.emplace_back(core::records::type_name(*core));
            }
        }
        return got;
    }
    // Returns a copy from a snapshot, or a default Value when the key is missing, so a test can
    // query it without checking first.
    codec::Value at(const std::string& key) const {
        auto snap = sync_.snapshot();
        const auto* v = snap.find(key);
        return v ? *v : codec::Value();
    }

    // Members are initialized in this order. The context refers to the channels, pool, state, sync
    // and engine, so those stand before it, and the handler, which needs the navigation, comes
    // last.
    std::pair<Sender<Message>, Receiver<Message>> first_;
    std::pair<Sender<Message>, Receiver<Message>> relay_;
    std::pair<Sender<Message>, Receiver<Message>> out_;
    core::task::DynamicThreadPool pool_;
    state::AppState app_;
    state::StateSync sync_;
    EngineSenders senders_;
    EvEngine engine_;
    PageContext ctx_;
    std::shared_ptr<RouterNavigation> nav_;
    LibraryEventHandling events_;
};

// Turns an event into one line that EXPECT_EQ can compare and print, such as "FolderUpdated 9
// 1>3". Updates are read through their old record, so they need one here.
std::string ev_describe(const DbEvent& e) {
    std::string s(core::records::kind_name(e));
    if (auto* c = std::get_if<de::EntryCreated>(&e)) s += " " + std::to_string(c->entry->id) + " " + c->entry->name;
    if (auto* u = std::get_if<de::EntryUpdated>(&e)) {
        s += " " + std::to_string(u->entry->id) + " " + u->old->name + ">" + u->entry->name;
    }
    if (auto* f = std::get_if<de::FolderUpdated>(&e)) {
        s += " " + std::to_string(f->new_->entry_id) + " " + std::to_string(f->old->file_count) + ">" +
             std::to_string(f->new_->file_count);
    }
    if (auto* t = std::get_if<de::TagDeleted>(&e)) s += " " + std::to_string(t->old->id);
    return s;
}

TEST(DbEventQueueTest, CoalescesByKindAndId) {
    struct QueueCase {
        const char* name;
        // A function rather than a ready list, because the events own their records and cannot be
        // copied out of the const table of cases.
        std::function<std::vector<DbEvent>()> pushes;
        std::vector<std::string> out;
    };
    const QueueCase cases[] = {
        {"created then two updates", [] {
             // The create comes out with the last update's record, so its name is "c" and neither
             // "a" nor "b" is seen.
             std::vector<DbEvent> v;
             v.push_back(ev_created(5, "a"));
             v.push_back(ev_updated(5, "a", "b"));
             v.push_back(ev_updated(5, "b", "c"));
             return v;
         }, {"EntryCreated 5 c"}},
        {"two folder updates merge", [] {
             // The old side is kept from the first update and the new side taken from the last:
             // 1>2 and 2>3 become 1>3.
             std::vector<DbEvent> v;
             v.push_back(ev_folder_updated(9, 1, 2));
             v.push_back(ev_folder_updated(9, 2, 3));
             return v;
         }, {"FolderUpdated 9 1>3"}},
        {"a folder's merged update comes out at its last push", [] {
             // Folder 9 is pushed second and fourth. Its first pair is passed over, so entry 2
             // goes ahead of it, and the merged 1>3 comes out at the fourth push, before entry 3.
             std::vector<DbEvent> v;
             v.push_back(ev_created(1));
             v.push_back(ev_folder_updated(9, 1, 2));
             v.push_back(ev_created(2));
             v.push_back(ev_folder_updated(9, 2, 3));
             v.push_back(ev_created(3));
             v.push_back(ev_folder_updated(8, 0, 1));
             return v;
         }, {"EntryCreated 1 e1", "EntryCreated 2 e2", "FolderUpdated 9 1>3", "EntryCreated 3 e3", "FolderUpdated 8 0>1"}},
        {"tag created then deleted", [] {
             // The create leaves no trace; the delete is handed out even though no reader saw the
             // tag appear.
             std::vector<DbEvent> v;
             v.push_back(ev_tag(true, 3));
             v.push_back(ev_tag(false, 3));
             return v;
         }, {"TagDeleted 3"}},
        {"A B A C", [] {
             // Entry 1 keeps the place of its first push although its update came after entry 2.
             // Its second pair then finds no log and yields nothing.
             std::vector<DbEvent> v;
             v.push_back(ev_created(1));
             v.push_back(ev_created(2));
             v.push_back(ev_updated(1, "x", "y"));
             v.push_back(ev_created(3));
             return v;
         }, {"EntryCreated 1 y", "EntryCreated 2 e2", "EntryCreated 3 e3"}},
        {"entry and folder of one id", [] {
             // The same id under two kinds must not merge, so both events come out.
             std::vector<DbEvent> v;
             v.push_back(ev_created(10042));
             v.push_back(ev_folder_updated(10042, 0, 1));
             return v;
         }, {"EntryCreated 10042 e10042", "FolderUpdated 10042 0>1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbEventQueue q;
        for (auto& e : c.pushes()) q.push(std::move(e));
        std::vector<std::string> got;
        while (auto e = q.pop()) got.push_back(ev_describe(*e));
        // The order is compared as well as the content, and nothing may stay pending once pop()
        // has returned empty.
        EXPECT_EQ(got, c.out);
        EXPECT_FALSE(q.has_pending());
    }
}

TEST_F(EventsTest, TicksHandleAHundredThenTheCountsReload) {
    for (std::int64_t i = 0; i < 249; ++i) db(ev_created(20000 + i));
    // The 250th event adds no entry, so the table stops at 249, but its changed file count
    // requests the reload.
    db(ev_folder_updated(1, 0, 5));
    std::vector<std::size_t> seen;
    for (int t = 0; t < 3; ++t) {
        events_.tick(ctx_);
        seen.push_back(app_.entries.size());
        // The request is already made in the third tick, yet the reload may not start in a tick
        // that still applied changes.
        EXPECT_NE(app_.counts_refresh, state::CountsRefresh::Running);
    }
    EXPECT_EQ(seen, (std::vector<std::size_t>{100, 200, 249}));
    EXPECT_EQ(app_.counts_refresh, state::CountsRefresh::Requested);
    // The fourth tick finds the queue empty and moves the request on to Running.
    events_.tick(ctx_);
    EXPECT_EQ(app_.counts_refresh, state::CountsRefresh::Running);
    // Every event went out to the client first.
    EXPECT_EQ(forwarded().size(), 250u);
}

TEST_F(EventsTest, SkipEventsForwardsOnlyThenReloads) {
    // The flag works without a tick, so the create that follows is already skipped.
    db(DbEvent(de::LogFlag{"app-skip-events", 1}));
    db(ev_created(30001));
    events_.tick(ctx_);
    EXPECT_TRUE(app_.entries.empty());
    // Skipping affects the engine's own state only: both events still reach the client, under the
    // type name "db".
    EXPECT_EQ(forwarded(), (std::vector<std::string>{"db", "db"}));
    auto p = pump();
    EXPECT_EQ(p.reloads, 0);
    // Another flag name, or 0 while not skipping, does nothing.
    db(DbEvent(de::LogFlag{"app-skip-event", 0}));
    // The flag sent above has a slightly different name, so skipping stays on.
    EXPECT_TRUE(app_.skip_events);
    db(DbEvent(de::LogFlag{"app-skip-events", 0}));
    EXPECT_FALSE(app_.skip_events);
    p = pump();
    // Turning the flag off posts one reload and one router refresh, which make up for the changes
    // passed over.
    EXPECT_EQ(p.reloads, 1);
    EXPECT_EQ(p.router_refreshes, 1);
    // Skipping is already off, so a second 0 must not cause another reload.
    db(DbEvent(de::LogFlag{"app-skip-events", 0}));
    EXPECT_EQ(pump().reloads, 0);
}

TEST_F(EventsTest, DatabaseChangesReachTablesSidebarAndRoutes) {
    // A folder entry shows in the folder list with its 18 keys and in the tree.
    auto folder = ev_entry(10001, 1, true);
    db(DbEvent(de::EntryCreated{std::make_unique<core::records::UiEntry>(folder)}));
    events_.tick(ctx_);
    // The folder record was posted, so it reaches the synced state only through this pump. The
    // sidebar value was written directly by the tick.
    pump();
    auto all = at("~:folders|all");
    ASSERT_TRUE(all.find("~n10001"));
    EXPECT_EQ(all.find("~n10001")->as_object().size(), 18u);
    EXPECT_TRUE(at("sidebar").find("folder_nodes")->find("10001"));

    // Tags keep the Tags shortcut's count.
    db(ev_tag(true, 10100));
    // Both creates fall in one tick, and the count follows the tag table's size, 2.
    db(ev_tag(true, 10101));
    events_.tick(ctx_);
    EXPECT_EQ(app_.sidebar.shortcuts[0].count, 2u);

    // A file moved into the trash closes its file routes but the current one.
    protocol::route_match::FilesFile file;
    file.entry_id = 555;
    protocol::Route r;
    r.target = file;
    nav_->handle_event(ctx_, protocol::Event(protocol::RouterEvent(protocol::router::Push{r})));
    // The second push makes another route current, so the route of file 555 is an older one that
    // may be closed.
    nav_->handle_event(ctx_, protocol::Event(protocol::RouterEvent(protocol::router::Push{protocol::Route{}})));
    // The three are the route from connecting, the file's route and the default route pushed last.
    ASSERT_EQ(nav_->router().history().size(), 3u);
    auto o = ev_entry(555);
    // Parent 2 is the trash. The old record has parent 1, so this is a move into it, not a delete.
    auto n = ev_entry(555, 2);
    db(DbEvent(de::EntryUpdated{std::make_unique<core::records::UiEntry>(n), std::make_unique<core::records::UiEntry>(o)}));
    events_.tick(ctx_);
    // Only the file's route has gone. The entry record stays, as the file still exists in the
    // trash.
    EXPECT_EQ(nav_->router().history().size(), 2u);
    EXPECT_TRUE(app_.entries.count(555));
}

// Changes still queued when the engine opens another library were the
// closed one's: they reach neither the tables nor the folder list.
TEST_F(EventsTest, ChangesQueuedForTheLibraryClosedSinceAreDropped) {
    db(DbEvent(de::EntryCreated{std::make_unique<core::records::UiEntry>(ev_entry(10001, 1, true))}));
    db(ev_created(10002));
    // The fixture starts at generation 1; a higher number is how the handler learns that another
    // library was opened.
    ctx_.generation = 2;
    // The tick compares generations before it pops anything, so both changes are dropped without
    // being applied.
    events_.tick(ctx_);
    pump();
    EXPECT_FALSE(events_.queue().has_pending());
    EXPECT_TRUE(app_.entries.empty());
    EXPECT_FALSE(at("~:folders|all").find("~n10001"));
    // The new library's own changes are applied as ever.
    db(DbEvent(de::EntryCreated{std::make_unique<core::records::UiEntry>(ev_entry(10003, 1, true))}));
    events_.tick(ctx_);
    pump();
    EXPECT_TRUE(at("~:folders|all").find("~n10003"));
}

TEST_F(EventsTest, FetchProgressIsRemovedASecondAfterItsEnd) {
    // Taken before the event is sent, so the measured time covers the whole delay.
    const auto sent = std::chrono::steady_clock::now();
    // 0 of 0 counts as complete, so this single event both writes the record and schedules its
    // removal.
    events_.library_event(ctx_, LibraryEvent(le::FileFetchProgress{7, 0, 0}));
    EXPECT_EQ(codec::to_text(*at("fetching").find("~n7")), R"({"done":0,"file_id":"7","total":0})");
    bool gone = false;
    // Polls for up to about 5 seconds, 100 rounds of 50 ms. The removal arrives as a posted
    // message, so each round has to pump.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::this_thread::sleep_for(50ms);
        pump();
        auto f = at("fetching");
        gone = !f.is_object() || !f.find("~n7");
    }
    EXPECT_TRUE(gone);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);  // never before its second
    EXPECT_EQ(forwarded(), std::vector<std::string>{"file_fetch_progress"});
}

TEST_F(EventsTest, UpdatesPromptAndExit) {
    app_.hosts.release = "https://release.example";
    core::records::Updates u;
    u.current_version = "0.5.2";
    u.new_version = "0.6.0";
    // The fixture's settings do not update automatically, so the prompt is written instead of the
    // updater command.
    events_.library_event(ctx_, LibraryEvent(u));
    auto modal = at("modal");
    ASSERT_TRUE(modal.is_object());
    EXPECT_EQ(modal.find("name")->as_string(), "check-for-updates");
    const auto& url = modal.find("download_url")->as_string();
    // The channel name lies between the two parts checked and is left open. The tail
    // "&platform=windows&arch=x64" is 26 characters long.
    EXPECT_EQ(url.rfind("https://release.example/desktop/latest?channel=", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - 26), "&platform=windows&arch=x64");

    // With the reset failing, the exit must stop with a logged error and no switch of library.
    engine_.fail_reset = true;
    auto seen = std::make_shared<log::CaptureSink>();
    // The capture sink replaces the normal ones just for this event, and the standard error sink
    // is set again right after it.
    log::set_sinks({seen});
    events_.library_event(ctx_, LibraryEvent(le::Exit{}));
    log::set_sinks({log::stderr_sink()});
    EXPECT_EQ(engine_.switches, 0);
    EXPECT_TRUE(seen->contains("failed to exit"));
    engine_.fail_reset = false;
    // The same event with a working reset now goes through to the switch.
    events_.library_event(ctx_, LibraryEvent(le::Exit{}));
    EXPECT_EQ(engine_.switches, 1);
}

TEST_F(EventsTest, LibraryReadyStartsTheLibrary) {
    events_.library_event(ctx_, LibraryEvent(core::config::LibraryStatus::Ready));
    EXPECT_EQ(app_.status, core::config::LibraryStatus::Ready);
    EXPECT_EQ(pump().initializes, 1);
    // Another status is stored but does not start the library again.
    events_.library_event(ctx_, LibraryEvent(core::config::LibraryStatus::FinishLogin));
    EXPECT_EQ(pump().initializes, 0);
}

TEST_F(EventsTest, EntryBatchesAreCollectedOnePerTwoSeconds) {
    std::vector<std::vector<std::int64_t>> parts(3);
    for (std::int64_t i = 0; i < 120; ++i) {
        app_.entries.emplace(40000 + i, ev_entry(40000 + i));
        // i / 50 spreads the 120 files over three parts of 50, 50 and 20. The folder added below
        // makes the last part 21 ids.
        parts[static_cast<std::size_t>(i / 50)].push_back(40000 + i);
    }
    app_.entries.emplace(10001, ev_entry(10001, 1, true));
    parts[2].push_back(10001);  // a folder keeps its record
    // As the engine queues them: first part first, the last one taken first.
    std::vector<internal::GcBatch> queue;
    for (auto& p : parts) queue.push_back(internal::GcBatch{p, {}});

    // The first call merely notes the time, so no batch is taken although three are waiting.
    events_.collect_garbage(ctx_, queue);  // the interval counts from here
    EXPECT_EQ(queue.size(), 3u);
    engine_.clock_.advance(2s);
    events_.collect_garbage(ctx_, queue);  // exactly 2 s is not more than 2 s
    EXPECT_EQ(queue.size(), 3u);
    // One millisecond more passes the strict limit, and the last part is taken first.
    engine_.clock_.advance(1ms);
    events_.collect_garbage(ctx_, queue);
    EXPECT_EQ(queue.size(), 2u);
    // 121 records less the 20 files of the last part leave 101.
    EXPECT_EQ(app_.entries.size(), 101u);  // 20 gone, the folder kept
    EXPECT_TRUE(app_.entries.count(10001));
    events_.collect_garbage(ctx_, queue);
    EXPECT_EQ(queue.size(), 2u);  // not again within 2 s
    // The interval runs anew from each collected batch, so the clock has to pass 2 seconds again
    // for each of the two remaining parts.
    engine_.clock_.advance(2001ms);
    events_.collect_garbage(ctx_, queue);
    engine_.clock_.advance(2001ms);
    events_.collect_garbage(ctx_, queue);
    EXPECT_TRUE(queue.empty());
    // All 120 files are gone, and the one record left is folder 10001.
    EXPECT_EQ(app_.entries.size(), 1u);
}

}  // namespace
}  // namespace vellora::uix::nav
