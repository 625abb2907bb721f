// The core event loop and its reactions to committed changes, to the cloud
// connection and to the block fetcher, on a real main.db, with recording
// stand-ins for the task runner, the syncer worker and the entry pipeline.
#include "vellora_core/event/reactions.h"
#include "vellora_core/event/event_loop.h"

#include <gtest/gtest.h>

#include "libs/codec/codec.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/db/fe/store_fixture.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/records/library_event.h"

namespace vellora::core::event {
namespace {

using namespace std::chrono_literals;
using db::Entry;
using db::EntryKind;
using db::SyncMode;
using testing::RecordingProcessor;
using testing::RecordingScheduler;
using testing::RecordingSyncer;
using htc = HashTreeEvent;

// With every flag set an entry counts as processed, so a test entry reaches the pipeline only when
// the test clears its status or changes its mode.
constexpr std::int64_t kAll = db::EntryFlags::ALL;

// Gives each test a library on disk, a real store and a context whose services only record. The
// tests call a handler, then take what the recorders got and compare it, order included.
class ReactionsTest : public db::fe::testing::StoreTest {
protected:
    void SetUp() override {
        // The base fixture comes first: it provides `dir_` and the store used below.
        StoreTest::SetUp();
        root_ = dir_ / "lib";
        std::filesystem::create_directories(root_ / ".vellora" / "trash");
        auto md = metadata::LibraryMetadata::open(root_, keystore::KeySetting::builtin(), platform::linux_file_system());
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // `ctx_`.
        ASSERT_TRUE(md.ok()) << md.error().message();
        meta_ = std::make_shared<const metadata::LibraryMetadata>(std::move(md).value());
        auto flake = db::Flake::create(1);
        ASSERT_TRUE(flake.ok());
        // The cache folder lies beside the library root, not inside it; the clean-up paths
        // expected below start there.
        auto cfg = config::Config::make(true, config::Locale::Zh, std::nullopt, std::nullopt, std::nullopt, false,
                                        dir_ / "cache", 0, {});
        // The sender captures the fixture and appends to a plain vector, which is fine while the
        // handlers run on the test's thread. The loop test puts a channel in its place.
        ctx_.emplace(Context{EventSink{.event_sender = [this](records::LibraryEvent e) {
                                 events.push_back(std::move(e));
                                 return true;
                             }},
                             CloudSide{.syncer = syncer},
                             LocalSide{Stores{.metadata = meta_,
                                              .config = cfg,
                                              .store = *store_,
                                              .flake = flake.value()},
                                       FileSide{.ignores = *fs_watch::IgnoreRules::make_empty()}},
                             Workers{.scheduler = sched,
                                     .entry_state = proc}});
    }
    void TearDown() override {
        // The context goes before the base fixture takes down the store it was built from.
        ctx_.reset();
        StoreTest::TearDown();
    }

    // A processed file "a.png" in folder 20001 with content hash "h1"; the tests change just the
    // fields they are about.
    static Entry entry(std::int64_t id, EntryKind kind = EntryKind::File, SyncMode mode = SyncMode::Normal) {
        Entry e = Entry::make_new();
        e.id = id;
        e.parent_id = 20001;
        e.name = "a.png";
        e.kind = kind;
        e.is_hidden = mode;
        e.content_hash = "h1";
        e.status.bits = kAll;  // processed
        return e;
    }
    // Builds the request as schedule() does, with the same defaults: priority 1 and no delay.
    // Whole requests are compared, so the two have to stay in step.
    static JobRun run(Job job, std::int32_t priority = 1, std::optional<std::chrono::milliseconds> delay = {}) {
        return JobRun{std::move(job), priority, delay, false, {}};
    }
    using Requests = std::vector<std::pair<std::uint8_t, JobRun>>;

    std::filesystem::path root_;
    std::shared_ptr<const metadata::LibraryMetadata> meta_;
    // The recorders are shared with the context, so a test can read here what the handlers sent.
    std::shared_ptr<RecordingScheduler> sched = std::make_shared<RecordingScheduler>();
    std::shared_ptr<RecordingSyncer> syncer = std::make_shared<RecordingSyncer>();
    std::shared_ptr<RecordingProcessor> proc = std::make_shared<RecordingProcessor>();
    std::vector<records::LibraryEvent> events;
    std::optional<Context> ctx_;
};

TEST_F(ReactionsTest, EntryCreatedAndDeleted) {
    Entry fresh = entry(30001);
    // No flag set means not processed, which is what sends the new entry to the pipeline.
    fresh.status.bits = 0;
    // One context is passed four times, as it serves as stores, event sink, cloud side and workers
    // at once.
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryCreated{fresh}, true);
    EXPECT_EQ(proc->take(), std::vector<std::int64_t>{30001});
    // take() also empties the recorder, so each check sees only what was sent since the one
    // before.
    EXPECT_EQ(sched->take(), (Requests{{kSchedule, run(job::IndexAdd{30001})},
                                       {kScheduleUnique, run(job::UpdateFolderCounters{20001}, 1, 1s)}}));
    EXPECT_EQ(syncer->take_hash_tree(), (std::vector<HashTreeEvent>{htc::Insert{LeafKind::Entry, 30001}}));
    ASSERT_EQ(events.size(), 1u);

    // A cloud-less entry is indexed and counted but never reaches the hash tree.
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryCreated{entry(30002, EntryKind::File, SyncMode::OnlyLocal)}, true);
    EXPECT_TRUE(proc->take().empty());
    // The index and counter jobs; the empty queue above comes from the processed status, not from
    // the local-only mode.
    EXPECT_EQ(sched->take().size(), 2u);
    EXPECT_TRUE(syncer->take_hash_tree().empty());

    // A file without a content hash, kept locally: a clean-up with both fields absent.
    Entry plain = entry(30003);
    plain.content_hash.reset();
    // The revision has to travel with the deletion: it is the 4 expected in the MarkDelete below.
    plain.revision = 4;
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryDeleted{plain}, true);
    EXPECT_EQ(sched->take(), (Requests{{kSchedule, run(job::IndexDelete{30003})},
                                       {kScheduleUnique, run(job::UpdateFolderCounters{20001}, 1, 1s)},
                                       {kScheduleUnique, run(job::Cleanup{std::nullopt, std::nullopt})}}));
    EXPECT_EQ(syncer->take_hash_tree(), (std::vector<HashTreeEvent>{htc::MarkDelete{LeafKind::Entry, 30003, 4}}));

    // A folder: no clean-up. A cloud-only file: its cached copy goes too.
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryDeleted{entry(30004, EntryKind::Folder)}, true);
    // Index deletion and counters, with no third request.
    EXPECT_EQ(sched->take().size(), 2u);
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryDeleted{entry(30005, EntryKind::File, SyncMode::OnlyOnline)}, true);
    auto reqs = sched->take();
    // Guards the access to the third request; the clean-up is scheduled last.
    ASSERT_EQ(reqs.size(), 3u);
    const auto& cleanup = std::get<job::Cleanup>(reqs[2].second.job);
    EXPECT_EQ(cleanup.file_hash, "h1");
    ASSERT_TRUE(cleanup.cache_path);
    // The id 30005 and the extension of "a.png" make the name.
    EXPECT_EQ(*cleanup.cache_path, dir_ / "cache" / "30005.png");

    // The copy is named with the extension in lower case, as the fetch and the
    // file server name it: that is the file that goes.
    Entry upper = entry(30006, EntryKind::File, SyncMode::OnlyOnline);
    // Stem and upper-case extension both differ from the copy's name, so "Scan.PNG" has to come
    // out as "30006.png".
    upper.name = "Scan.PNG";
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryDeleted{upper}, true);
    reqs = sched->take();
    ASSERT_EQ(reqs.size(), 3u);
    const auto& upper_cleanup = std::get<job::Cleanup>(reqs[2].second.job);
    ASSERT_TRUE(upper_cleanup.cache_path);
    EXPECT_EQ(*upper_cleanup.cache_path, dir_ / "cache" / "30006.png");
}

// Runs a table of single changes, each against a fresh pair of equal rows, so that whatever is
// sent comes from that change alone.
TEST_F(ReactionsTest, EntryUpdatedCases) {
    // `change` edits the old and the new row, which start out equal. The other members are the
    // complete expected output: an empty list means nothing of that sort may be sent.
    struct Case {
        const char* what;
        std::function<void(Entry& old_, Entry& new_)> change;
        Requests jobs;
        std::vector<HashTreeEvent> tree;
        std::vector<std::int64_t> queued;
    };
    const std::int64_t id = 30010;
    std::vector<Case> cases = {
        {"rename a file",
         [](Entry&, Entry& n) { n.name = "b.png"; },
         {{kScheduleUnique, run(job::IndexAdd{id})}},
         {htc::Insert{LeafKind::Entry, id}},
         {}},
        {"rename a folder in place",
         [](Entry& o, Entry& n) {
             // Set on both sides, so that the kind itself is no difference between the rows.
             o.kind = n.kind = EntryKind::Folder;
             n.name = "b";
         },
         {{kScheduleUnique, run(job::IndexAdd{id})}},
         {htc::Insert{LeafKind::Entry, id}},
         {}},
        {"move a folder",
         [](Entry& o, Entry& n) {
             o.kind = n.kind = EntryKind::Folder;
             // Moving from 20001 to 20002 replaces the single-document job by the one for the
             // whole subtree, then counts the old parent before the new one.
             n.parent_id = 20002;
         },
         {{kScheduleUnique, run(job::IndexUpdateAll{id})},
          {kScheduleUnique, run(job::UpdateFolderCounters{20001}, 1, 1s)},
          {kScheduleUnique, run(job::UpdateFolderCounters{20002}, 1, 1s)}},
         {htc::Insert{LeafKind::Entry, id}},
         {}},
        {"ranking only", [](Entry&, Entry& n) { n.ranking = 7; }, {}, {htc::Insert{LeafKind::Entry, id}}, {}},
        {"source path only", [](Entry&, Entry& n) { n.source_path = "a/b"; }, {}, {htc::Insert{LeafKind::Entry, id}}, {}},
        {"status only, processed", [](Entry& o, Entry&) { o.status.bits = 0; }, {}, {}, {}},
        {"status only, not processed",
         [](Entry&, Entry& n) { n.status.bits = 0; },
         {},
         {},
         {id}},
        // A step that found no file, or another file, at the old place runs
        // again where the row now points.
        {"rename a file not yet processed",
         [](Entry& o, Entry& n) {
             // Equal on both sides, so the name change alone has to queue the entry.
             o.status.bits = n.status.bits = 0;
             n.name = "b.png";
         },
         {{kScheduleUnique, run(job::IndexAdd{id})}},
         {htc::Insert{LeafKind::Entry, id}},
         {id}},
        {"move a file not yet processed",
         [](Entry& o, Entry& n) {
             o.status.bits = n.status.bits = 0;
             // A file that moves gets the single-document job, unlike the folder above, and both
             // parents are counted again.
             n.parent_id = 20002;
         },
         {{kScheduleUnique, run(job::IndexAdd{id})},
          {kScheduleUnique, run(job::UpdateFolderCounters{20001}, 1, 1s)},
          {kScheduleUnique, run(job::UpdateFolderCounters{20002}, 1, 1s)}},
         {htc::Insert{LeafKind::Entry, id}},
         {id}},
        {"another file under a name not yet processed",
         [](Entry& o, Entry& n) {
             o.status.bits = n.status.bits = 0;
             // Only the inode differs. It is no field of the index or the hash tree, so the
             // pipeline run is all that is expected.
             o.inode = 7;
             n.inode = 8;
         },
         {},
         {},
         {id}},
        {"another file under a processed name", [](Entry& o, Entry& n) {
             // The same change on a processed entry does nothing, because no step is waiting for
             // the file.
             o.inode = 7;
             n.inode = 8;
         }, {}, {}, {}},
        {"to local only",
         [](Entry&, Entry& n) {
             n.is_hidden = SyncMode::OnlyLocal;
             // Shows that the MarkDelete carries the new row's revision. The entry is queued
             // although processed, because its mode changed.
             n.revision = 3;
         },
         {},
         {htc::MarkDelete{LeafKind::Entry, id, 3}},
         {id}},
        {"both local only", [](Entry& o, Entry& n) {
             o.is_hidden = n.is_hidden = SyncMode::OnlyLocal;
             // The size is a hash tree field, yet an entry that is local-only on both sides sends
             // nothing.
             n.size = 9;
         }, {}, {}, {}},
    };
    for (auto& c : cases) {
        // Names the failing row of the table in the output.
        SCOPED_TRACE(c.what);
        Entry o = entry(id), n = entry(id);
        c.change(o, n);
        // The new row goes first and the old one second, the reverse of the order `change` takes
        // them in.
        handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryUpdated{n, o}, true);
        EXPECT_EQ(sched->take(), c.jobs);
        EXPECT_EQ(syncer->take_hash_tree(), c.tree);
        EXPECT_EQ(proc->take(), c.queued);
    }

    // A cloud-only file brought back to normal: its cached copy is cleaned up
    // at priority 0.
    Entry o = entry(id, EntryKind::File, SyncMode::OnlyOnline), n = entry(id);
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryUpdated{n, o}, true);
    auto reqs = sched->take();
    // The mode is no index field and the parent is the same, so the clean-up is the single
    // request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].second.priority, 0);
    // No content hash: the content is still the entry's own, and only the cached copy is to go.
    EXPECT_EQ(std::get<job::Cleanup>(reqs[0].second.job).file_hash, std::nullopt);
    // Each update is published once, also those that caused no work; the last one comes on top of
    // the table.
    EXPECT_EQ(events.size(), cases.size() + 1);
}

TEST_F(ReactionsTest, TagsRemoteEventsAndPublishing) {
    db::Tag t;
    t.id = 40001;
    db::TagGroup g;
    g.id = 50001;
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::TagCreated{t}, true);
    // Deleting a tag also looks up the entries that carry it. The store has none with this tag, so
    // only the hash tree change is left to check.
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::TagDeleted{t}, true);
    // Old and new are the same group, which shows that a group update is passed on without
    // comparing fields.
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::TagGroupUpdated{g, g}, true);
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::TagGroupDeleted{g}, true);
    EXPECT_EQ(syncer->take_hash_tree(),
              (std::vector<HashTreeEvent>{htc::Insert{LeafKind::Tag, 40001}, htc::MarkDelete{LeafKind::Tag, 40001, 0},
                                           htc::Insert{LeafKind::TagGroup, 50001},
                                           htc::MarkDelete{LeafKind::TagGroup, 50001, 0}}));
    // One published event for each of the four changes above.
    EXPECT_EQ(events.size(), 4u);

    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::RemoteEventAdded{}, true);
    EXPECT_EQ(syncer->take_commands(), std::vector<SyncerCommand>{SyncerCommand::Push});
    // Still four: the push signal is not published although publishing is on.
    EXPECT_EQ(events.size(), 4u);

    // Paused: the change is handled but not published; a log flag still is.
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryCreated{entry(30020)}, false);
    // The index and counter jobs are sent as usual, since pausing affects publishing alone.
    EXPECT_EQ(sched->take().size(), 2u);
    EXPECT_EQ(events.size(), 4u);
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::LogFlag{"app-skip-events", 1}, false);
    ASSERT_EQ(events.size(), 5u);
    // The exact text is checked because the interface reads this form, with the event's name as
    // the key inside "data".
    EXPECT_EQ(codec::write(events.back()), R"({"type":"db","data":{"LogFlag":{"name":"app-skip-events","value":1}}})");
}

TEST_F(ReactionsTest, PublishedEntriesAreUiEntries) {
    handle_database_event(*ctx_, *ctx_, *ctx_, *ctx_, db::event::EntryCreated{entry(30030)}, true);
    ASSERT_EQ(events.size(), 1u);
    auto v = codec::parse(codec::write(events[0]));
    ASSERT_TRUE(v.ok());
    auto text = codec::write(events[0]);
    // rfind with position 0 matches only at the start of the text. The id is expected as a string,
    // not as a number.
    EXPECT_EQ(text.rfind(R"({"type":"db","data":{"EntryCreated":{"entry":{"id":"30030",)", 0), 0u) << text;
    const auto* data = v->find("data");
    ASSERT_NE(data, nullptr);
    const auto* created = data->find("EntryCreated");
    ASSERT_NE(created, nullptr);
    const auto* ui = created->find("entry");
    ASSERT_NE(ui, nullptr);
    // Fixes the number of fields the interface gets for an entry; adding or removing one has to be
    // reflected here.
    EXPECT_EQ(ui->as_object().size(), 32u);
}

TEST_F(ReactionsTest, ConnectionStates) {
    handle_remote_event(*ctx_, *ctx_, *ctx_, *ctx_, remote_notification::ConnectionStateChanged{records::ConnectionState::Connected});
    EXPECT_TRUE(syncer->take_commands().empty());  // status init: nothing sent
    // The interface hears of the connection although the syncer was left alone.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codec::write(events[0]), R"({"type":"connection_state_changed","data":"connected"})");

    // A library that has finished its import but is not Ready is still not synced on connecting.
    ASSERT_TRUE(meta_->write_status(config::LibraryStatus::FinishImport).ok());
    handle_remote_event(*ctx_, *ctx_, *ctx_, *ctx_, remote_notification::ConnectionStateChanged{records::ConnectionState::Connected});
    EXPECT_TRUE(syncer->take_commands().empty());
    EXPECT_TRUE(sched->take().empty());

    ASSERT_TRUE(meta_->write_status(config::LibraryStatus::Ready).ok());
    handle_remote_event(*ctx_, *ctx_, *ctx_, *ctx_, remote_notification::ConnectionStateChanged{records::ConnectionState::Connected});
    // The only one of the three connections that starts a sync; the status is read on each
    // notification, so the change takes effect at once.
    EXPECT_EQ(syncer->take_commands(), std::vector<SyncerCommand>{SyncerCommand::SyncNow});
    EXPECT_EQ(sched->take(), (Requests{{kScheduleUnique, run(job::CheckEntryState{}, 1, 10s)}}));
    // One event for each connection, whatever the library's status was.
    EXPECT_EQ(events.size(), 3u);

    handle_remote_event(*ctx_, *ctx_, *ctx_, *ctx_, remote_notification::NewEvent{});
    handle_remote_event(*ctx_, *ctx_, *ctx_, *ctx_, remote_notification::HashtreeChanged{true});
    EXPECT_EQ(syncer->take_commands(),
              (std::vector<SyncerCommand>{SyncerCommand::Pull, SyncerCommand::RemoteHashTreeChanged}));
    // Still three, as these two notifications go to the syncer and not to the interface.
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(ReactionsTest, FetcherReports) {
    add(20001, 1, "f", EntryKind::Folder);
    Entry normal = add(30040, 20001, "a.png");
    Entry online = add(30041, 20001, "b.png");
    // Both entries start alike; this one is made cloud-only so that the same report has a
    // different effect on it.
    ASSERT_TRUE(db::fe::fe_inner::update_entry_only_online(*db_, online.id).ok());
    ASSERT_TRUE(db_->commit().ok());

    // Captures from here on, so the log lines checked at the end are those of the handler calls.
    db::testing::LogCapture logs;
    handle_fetcher_event(*ctx_, *ctx_, *ctx_, fetcher_event::Progress{30040, 100, 10});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(codec::write(events[0]), R"({"type":"file_fetch_progress","data":{"id":"30040","total":100,"done":10}})");

    // No content hash is given in these reports, so the flag does not depend on what the row
    // holds.
    handle_fetcher_event(*ctx_, *ctx_, *ctx_, fetcher_event::Fetched{root_ / "f" / "a.png", normal.id, std::nullopt});
    handle_fetcher_event(*ctx_, *ctx_, *ctx_, fetcher_event::Fetched{dir_ / "cache" / "30041.png", online.id, std::nullopt});
    // No entry has this id. The report must mark nothing and still lead to the clean-up of "old".
    handle_fetcher_event(*ctx_, *ctx_, *ctx_, fetcher_event::Fetched{root_ / "gone.png", 39999, std::string("old")});
    EXPECT_TRUE(read(normal.id)->status.contains(db::EntryFlags::LOCAL_BLOB));
    // The file of a cloud-only entry went to the cache folder, which does not count as having the
    // content locally.
    EXPECT_FALSE(read(online.id)->status.contains(db::EntryFlags::LOCAL_BLOB));
    // Only the third report names content to clean up, so it is the only job.
    EXPECT_EQ(sched->take(), (Requests{{kScheduleUnique, run(job::Cleanup{std::string("old"), std::nullopt})}}));
    auto lines = logs.messages("vellora_core::event::fetcher_event_handler");
    // One line for each fetched file, in order; the progress report logs nothing here.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "entry file fetched to: " + (root_ / "f" / "a.png").string());
}

TEST_F(ReactionsTest, AnArrivalOfContentTheEntryNoLongerHasMarksNothing) {
    add(20001, 1, "f", EntryKind::Folder);
    Entry e = make(30042, 20001, "c.bin", EntryKind::File);
    // Stands for content that changed while the previous one was still being fetched.
    e.content_hash = "new-hash";
    ASSERT_TRUE(db::fe::fe_impl::create_entry(*store_, e).ok());
    ASSERT_TRUE(db_->commit().ok());
    const auto path = root_ / "f" / "c.bin";
    // The last field is the hash of what was fetched. The row says "new-hash", so this arrival
    // must not set the flag.
    handle_fetcher_event(*ctx_, *ctx_, *ctx_,
                         fetcher_event::Fetched{path, e.id, std::nullopt, std::string("old-hash")});
    EXPECT_FALSE(read(e.id)->status.contains(db::EntryFlags::LOCAL_BLOB));
    // The same report with the hash the row holds, which shows that the hash alone made the
    // difference.
    handle_fetcher_event(*ctx_, *ctx_, *ctx_,
                         fetcher_event::Fetched{path, e.id, std::nullopt, std::string("new-hash")});
    EXPECT_TRUE(read(e.id)->status.contains(db::EntryFlags::LOCAL_BLOB));
}

}  // namespace
}  // namespace vellora::core::event

namespace vellora::core::event {
namespace {

// First runs the loop body on the test's own thread with everything queued beforehand, then starts
// a real loop thread to check pause, resume and what follows a stop.
TEST_F(ReactionsTest, TheLoopStopsOnItsCommand) {
    // Published events go to a channel: the loop publishes from its own thread.
    auto [ev_tx, ev_rx] = Channel<records::LibraryEvent>::unbounded();
    // A copy, so that replacing the sender leaves the fixture's context as it was.
    Context ctx = *ctx_;
    ctx.event_sender = [tx = ev_tx](records::LibraryEvent e) mutable { return tx.send(std::move(e)).ok(); };

    auto [db_tx, db_rx] = Channel<db::Event>::unbounded();
    auto [cmd_tx, cmd_rx] = Channel<LoopCommand>::unbounded();
    // Messages and the Stop are all queued before the loop starts, so the outcome does not depend
    // on the timing of another thread.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db_tx.send(db::event::EntryCreated{entry(30100 + i)}).ok());
    auto [fetch_tx, fetch_rx] = Channel<FetcherEvent>::unbounded();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch_tx.send(FetcherEvent{fetcher_event::Progress{30100, 10, 1}}).ok());
    ASSERT_TRUE(cmd_tx.send(LoopCommand::Stop).ok());
    (void)sched->take();
    LoopReceivers rx;
    rx.db = std::move(db_rx);
    rx.fetcher = std::move(fetch_rx);
    db::testing::LogCapture logs;
    // The loop rotates the channel it looks at first, so Stop gets its turn while messages are
    // still waiting. After it, the rest of the database channel is worked off, and of that channel
    // alone.
    event::run(ctx, std::move(rx), std::move(cmd_rx));  // on this thread: returns at Stop
    // Every committed change still asks for its jobs (they are kept for the
    // next start when the runner has stopped); the other channels are left.
    std::size_t index_adds = 0;
    // Each comparison adds 0 or 1, so the sum counts the index jobs among the other requests.
    for (const auto& [kind, r] : sched->take()) index_adds += std::holds_alternative<job::IndexAdd>(r.job);
    EXPECT_EQ(index_adds, 5u);
    std::size_t progress = 0;
    // Ends when the channel is empty; `ev_tx` is still alive, so the channel does not close.
    for (auto m = ev_rx.try_recv(); m.ok(); m = ev_rx.try_recv()) {
        progress += std::holds_alternative<records::library_event::FileFetchProgress>(*m);
    }
    // Fewer than the five sent, because fetch reports still waiting at Stop are not worked off.
    EXPECT_LT(progress, 5u);
    EXPECT_TRUE(logs.sink->contains("Shutting down core event loop ..."));

    // On its own thread: pausing and resuming; a loop that has ended refuses both.
    auto [db2_tx, db2_rx] = Channel<db::Event>::unbounded();
    LoopReceivers rx2;
    rx2.db = std::move(db2_rx);
    EventLoop loop = EventLoop::start(ctx, std::move(rx2));
    EXPECT_TRUE(loop.enabled());
    // enabled() changes as soon as the command is sent, so it can be checked without waiting for
    // the loop to take it.
    ASSERT_TRUE(loop.pause().ok());
    EXPECT_FALSE(loop.enabled());
    // The marker and the Pause travel on different channels, so either may be taken first; a log
    // flag has to come out in both orders.
    ASSERT_TRUE(db2_tx.send(db::event::LogFlag{"marker", 1}).ok());
    // A log flag is published also while paused.
    while (true) {
        // The time limit turns a marker that never arrives into a failure instead of a test that
        // hangs.
        auto m = ev_rx.recv_timeout(std::chrono::seconds(20));
        ASSERT_TRUE(m.ok());
        if (codec::write(*m).find("marker") != std::string::npos) break;
    }
    ASSERT_TRUE(loop.resume().ok());
    // Joins the thread. The command receiver lived in the loop body and is gone by then, which is
    // why the next two sends fail.
    loop.stop();
    EXPECT_FALSE(loop.pause().ok());
    EXPECT_FALSE(loop.resume().ok());
    // The refused pause left the value from the last accepted command, the resume.
    EXPECT_TRUE(loop.enabled());
}

}  // namespace
}  // namespace vellora::core::event
