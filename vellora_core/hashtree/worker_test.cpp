// The syncer worker of a real library owns the tree in "hashtree.db": its
// events reach the feeders, and a store that cannot open stops the worker only.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/geometry.h"
#include "vellora_core/hashtree/hashing.h"
#include "vellora_core/hashtree/store.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/worker/install.h"
#include "vellora_core/syncer/worker/remote_steps.h"
#include "vellora_core/syncer/worker/worker.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::hashtree {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class WorkerTree : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
    }
    void TearDown() override {
        close();
        log::set_sinks({});
    }
    void open() {
        library::Providers p;
        core::syncer::install(p);
        p.start_watcher = nullptr;
        library::LibraryOptions o;
        o.library_path = tmp.root() / "lib";
        o.local_mode = true;
        stdfs::create_directories(o.library_path);
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        lib.emplace(std::move(opened).value());
    }
    void close() {
        if (lib) lib->shutdown();
        lib.reset();
    }
    stdfs::path db_path() { return tmp.root() / "lib" / ".vellora" / "database" / "hashtree.db"; }
    template <class F>
    bool eventually(F f) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Asks the worker for a rebuild and waits until the tree is built.
    void build_tree() {
        ASSERT_TRUE(context_of(*lib).syncer->send_hash_tree(HashTreeEvent::Rebuild{}));
        ASSERT_TRUE(eventually([&] {
            auto v = db::kv::get_i64(context_of(*lib).database(), "hashtree_version");
            return v.ok() && *v == std::optional<std::int64_t>(1);
        }));
    }
    test_support::TempDir tmp;
    std::shared_ptr<log::CaptureSink> sink;
    std::optional<library::Library> lib;
};

TEST_F(WorkerTree, EventsReachTheWorkersTree) {
    open();
    ASSERT_TRUE(context_of(*lib).syncer);
    ASSERT_NO_FATAL_FAILURE(build_tree());
    auto tag = lib->create_tag("seen", std::nullopt);
    ASSERT_TRUE(tag.ok());
    auto store = HashTreeStore::open(db_path(), *platform::linux_file_system());
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE(eventually([&] {
        auto l = (*store)->get_leaf(leaf_bytes(leaf_id(LeafKind::Tag, tag->id)));
        return l.ok() && l->has_value();
    }));
    EXPECT_TRUE((*(*store)->get_leaf(leaf_bytes(leaf_id(LeafKind::Folder, 1)))).has_value());
}

// A folder in the file's place cannot be set aside as a damaged file: the
// error is logged and the library goes on, the tree kept in memory.
TEST_F(WorkerTree, AStoreThatCannotOpenIsLoggedAndTheLibraryGoesOn) {
    open();
    close();
    stdfs::remove(db_path());
    stdfs::create_directories(db_path() / "not-a-file");
    open();
    EXPECT_TRUE(eventually([&] { return sink->contains("Error open hashtree database"); }));
    auto tag = lib->create_tag("still", std::nullopt);
    EXPECT_TRUE(tag.ok());
}

// Leaf rows of the file, read by SQLite itself; -1 when it cannot be read.
std::int64_t leaf_rows_in(const stdfs::path& p, const std::string& where) {
    sqlite3* h = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(p.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT count(*) FROM hashtree_leaves WHERE " + where;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

// A tree file that cannot be read is set aside and made again, the tree is
// rebuilt, and the worker goes on feeding it.
TEST_F(WorkerTree, AnUnreadableTreeFileIsMadeAnewAndRebuilt) {
    open();
    ASSERT_NO_FATAL_FAILURE(build_tree());
    close();
    for (const char* j : {"-wal", "-shm"}) stdfs::remove(db_path().string() + j);
    std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << std::string(5000, 'x');
    ASSERT_EQ(leaf_rows_in(db_path(), "1"), -1);
    open();
    // The reserved folders' leaves come back with the rebuild.
    EXPECT_TRUE(eventually([&] { return leaf_rows_in(db_path(), "hex(leaf_id) = '00010000000000000001'") == 1; }));
    EXPECT_TRUE(sink->contains("Unreadable hash-tree database set aside, a new one is made"));
    EXPECT_FALSE(sink->contains("Error open hashtree database"));
    EXPECT_TRUE(stdfs::exists(db_path().string() + ".damaged"));
    auto tag = lib->create_tag("after", std::nullopt);
    ASSERT_TRUE(tag.ok());
    const std::string tag_leaf = to_hex(leaf_bytes(leaf_id(LeafKind::Tag, tag->id)));
    EXPECT_TRUE(eventually([&] { return leaf_rows_in(db_path(), "lower(hex(leaf_id)) = '" + tag_leaf + "'") == 1; }));
}

// The steps of a running worker that write down each fed event and, as a
// mark between two cycles, each remote import asked for from inside a feed:
// the worker takes commands in only between its cycles. The first import
// holds the worker until the test has queued its events.
class CycleSteps : public core::syncer::RemoteSteps {
public:
    Result<void, Error> handle_hash_tree_event(Stores&, HashTree&, const HashTreeEvent& e) override {
        std::lock_guard l(mu);
        seen.push_back(std::get<HashTreeEvent::Insert>(e.value).id);
        if (!asked) {
            asked = true;
            auto [tx, rx] = oneshot<SyncerReply>();
            replies.push_back(std::move(rx));
            (void)worker->send_request(SyncerCommand::ImportRemote, std::move(tx));
        }
        return {};
    }
    Result<void, Error> import_library(LocalSide&, const CloudSide&) override {
        std::unique_lock l(mu);
        if (!held_once) {
            held_once = true;
            holding = true;
            changed.notify_all();
            changed.wait(l, [&] { return !holding; });
            return {};
        }
        seen.push_back(-1);
        asked = false;
        changed.notify_all();
        return {};
    }
    Result<std::optional<std::int64_t>, Error> get_latest_cursor(const CloudSide&) override {
        return std::optional<std::int64_t>(-1);
    }

    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::int64_t> seen;
    std::vector<OneshotReceiver<SyncerReply>> replies;
    std::shared_ptr<SyncerWorker> worker;
    bool asked = false, held_once = false, holding = false;
};

TEST_F(WorkerTree, ARunningWorkerFeedsHundredTwentyEventsInCyclesOfFiftyFiftyAndTwenty) {
    library::Providers p;
    library::LibraryOptions o;
    o.library_path = tmp.root() / "lib";
    o.local_mode = true;
    stdfs::create_directories(o.library_path);
    auto opened = library::Library::open(std::move(o), p);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    lib.emplace(std::move(opened).value());

    auto steps = std::make_shared<CycleSteps>();
    core::syncer::worker::WorkerOptions options;
    options.idle_wait = 1s;
    options.after_idle_wait = 1s;
    options.remote = steps;
    auto [activity, activity_rx] = Channel<std::uint8_t>::unbounded();
    auto worker = core::syncer::worker::start(std::move(activity), context_of(*lib), options);
    ASSERT_TRUE(worker);
    steps->worker = worker;

    // The worker holds in the first import while the 120 events queue up.
    auto [tx, rx] = oneshot<SyncerReply>();
    ASSERT_TRUE(worker->send_request(SyncerCommand::ImportRemote, std::move(tx)));
    {
        std::unique_lock l(steps->mu);
        ASSERT_TRUE(steps->changed.wait_for(l, 60s, [&] { return steps->holding; }));
    }
    for (std::int64_t i = 0; i < 120; ++i) ASSERT_TRUE(worker->send_hash_tree(HashTreeEvent::Insert{LeafKind::Tag, i}));
    // Past the wait of the pass that took the import in, so that the next
    // pass takes all 120 at once.
    std::this_thread::sleep_for(2 * options.idle_wait + 100ms);
    {
        std::lock_guard l(steps->mu);
        steps->holding = false;
        steps->changed.notify_all();
    }
    std::vector<std::int64_t> seen;
    {
        std::unique_lock l(steps->mu);
        EXPECT_TRUE(steps->changed.wait_for(l, 60s, [&] { return steps->seen.size() >= 123; }));
        seen = steps->seen;
    }
    EXPECT_TRUE(worker->send(SyncerCommand::Shutdown));
    EXPECT_TRUE(worker->wait_finished(60s));
    steps->worker.reset();

    std::vector<std::size_t> per_cycle;
    std::size_t run = 0;
    for (const std::int64_t id : seen) {
        if (id >= 0) {
            ++run;
            continue;
        }
        per_cycle.push_back(run);
        run = 0;
    }
    EXPECT_EQ(per_cycle, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_EQ(run, 0u);
    std::vector<std::int64_t> fed;
    for (const std::int64_t id : seen)
        if (id >= 0) fed.push_back(id);
    ASSERT_EQ(fed.size(), 120u);
    for (std::int64_t i = 0; i < 120; ++i) EXPECT_EQ(fed[static_cast<std::size_t>(i)], i);
}

// Feeds the tree as the worker does, holding on the first Insert until let go.
class HeldFeed : public core::syncer::RemoteSteps {
public:
    Result<void, Error> handle_hash_tree_event(Stores& ctx, HashTree& tree, const HashTreeEvent& e) override {
        if (std::holds_alternative<HashTreeEvent::Insert>(e.value)) {
            std::unique_lock l(mu);
            ++fed;
            if (fed == 1) {
                holding = true;
                changed.notify_all();
                changed.wait(l, [&] { return !holding; });
            }
        }
        return RemoteSteps::handle_hash_tree_event(ctx, tree, e);
    }
    std::mutex mu;
    std::condition_variable changed;
    int fed = 0;
    bool holding = false;
};

// A stop cut short leaves the tree's backlog unfed: the tree is emptied, and
// the next start rebuilds it rather than keep one out of step.
TEST_F(WorkerTree, ATreeWhoseEventsAStopLeftUnfedIsRebuiltAtTheNextStart) {
    open();
    ASSERT_NO_FATAL_FAILURE(build_tree());
    close();
    const std::string reserved = "hex(leaf_id) = '00010000000000000001'";
    ASSERT_EQ(leaf_rows_in(db_path(), reserved), 1);

    library::Providers p;
    library::LibraryOptions o;
    o.library_path = tmp.root() / "lib";
    o.local_mode = true;
    auto opened = library::Library::open(std::move(o), p);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    lib.emplace(std::move(opened).value());
    auto steps = std::make_shared<HeldFeed>();
    core::syncer::worker::WorkerOptions options;
    options.remote = steps;
    auto [activity, activity_rx] = Channel<std::uint8_t>::unbounded();
    auto worker = core::syncer::worker::start(std::move(activity), context_of(*lib), options);
    ASSERT_TRUE(worker);
    constexpr int kEvents = 120;
    for (std::int64_t i = 0; i < kEvents; ++i) ASSERT_TRUE(worker->send_hash_tree(HashTreeEvent::Insert{LeafKind::Tag, 5000 + i}));
    {
        std::unique_lock l(steps->mu);
        ASSERT_TRUE(steps->changed.wait_for(l, 60s, [&] { return steps->holding; }));
    }
    // The library's stop once its wait for the drain is over.
    EXPECT_TRUE(worker->send(SyncerCommand::Shutdown));
    worker->stop_after_current();
    {
        std::lock_guard l(steps->mu);
        steps->holding = false;
        steps->changed.notify_all();
    }
    EXPECT_TRUE(worker->wait_finished(60s));
    worker.reset();
    {
        std::lock_guard l(steps->mu);
        EXPECT_LT(steps->fed, kEvents);
    }
    close();
    EXPECT_EQ(leaf_rows_in(db_path(), "1"), 0);

    open();
    EXPECT_TRUE(eventually([&] { return leaf_rows_in(db_path(), reserved) == 1; }));
    EXPECT_TRUE(sink->contains("Hash tree found empty, rebuilding it"));
}

TEST(WorkerCycles, HundredTwentyEventsTakeThreeCyclesAndAFailureStopsNone) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    std::deque<HashTreeEvent> queue;
    for (std::int64_t i = 0; i < 120; ++i) queue.push_back(HashTreeEvent::Insert{LeafKind::Tag, i});
    std::vector<std::int64_t> fed;
    auto feed = [&](const HashTreeEvent& e) -> Result<void, Error> {
        const auto id = std::get<HashTreeEvent::Insert>(e.value).id;
        fed.push_back(id);
        if (id == 3) return err(Error::user("broken"));
        return {};
    };
    std::vector<std::size_t> per_cycle;
    std::vector<bool> done;
    for (int cycle = 0; cycle < 3; ++cycle) {
        const std::size_t before = fed.size();
        done.push_back(syncer::feed_cycle(queue, 50, feed));
        per_cycle.push_back(fed.size() - before);
    }
    EXPECT_EQ(per_cycle, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_EQ(done, (std::vector<bool>{false, false, true}));  // the sync step only after the third
    EXPECT_EQ(fed.size(), 120u);
    EXPECT_EQ(fed[4], 4);
    EXPECT_TRUE(sink->contains("Failed to handle hashtree event"));
    log::set_sinks({});
}

}  // namespace
}  // namespace vellora::core::hashtree
