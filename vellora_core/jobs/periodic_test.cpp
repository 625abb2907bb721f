// The periodic job on a real library, its hosts refresh against a local
// stand-in of the cloud on 127.0.0.1, and the road of a task from a created
// entry through the library's own runner.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "libs/codec/codec.h"
#include "tests/fakes/http_listener.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/jobs/library_fixture.h"

namespace vellora::core::task::jobs {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using db::testing::LogCapture;

// Sets an environment variable for one scope.
struct PeriodicEnv {
    std::string name;
    // Empty when the variable was not set before. The destructor then unsets it again instead of
    // leaving an empty string.
    std::optional<std::string> old;
    PeriodicEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
        // The text is copied before setenv or unsetenv runs, as either may invalidate the pointer
        // getenv returned.
        if (const char* v = ::getenv(name.c_str())) old = v;
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~PeriodicEnv() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

// The scheduler requests of one run, DeleteSuspended included.
struct PeriodicScheduler : TaskScheduler {
    // Held only while a request is appended. The tests read both vectors without it, after
    // periodic::run has returned.
    std::mutex mu;
    std::vector<std::pair<std::uint8_t, JobRun>> runs;
    std::vector<std::chrono::system_clock::time_point> cutoffs;
    // Recorded under kScheduleUnique, so in names() such a run looks the same as one sent through
    // send_command with that kind.
    Result<void, Error> schedule(JobRun run) override { return send_command(kScheduleUnique, std::move(run)); }
    Result<void, Error> send_command(std::uint8_t kind, JobRun run) override {
        std::lock_guard l(mu);
        runs.emplace_back(kind, std::move(run));
        return {};
    }
    // Only notes the cutoff and deletes nothing, so a test can check both how often it was asked
    // and from what time.
    Result<void, Error> delete_suspended(std::chrono::system_clock::time_point cutoff) override {
        std::lock_guard l(mu);
        cutoffs.push_back(cutoff);
        return {};
    }
};

struct PeriodicTest : testing::LibraryFixture {
    std::shared_ptr<PeriodicScheduler> sched = std::make_shared<PeriodicScheduler>();
    std::shared_ptr<core::testing::RecordingSyncer> syncer = std::make_shared<core::testing::RecordingSyncer>();
    // Built with the fixture, so the variable is already unset when SetUp opens the library. A
    // derived fixture's own PeriodicEnv is destroyed first, and this one then puts back the value
    // from outside the test.
    PeriodicEnv no_endpoint{"VL_ENDPOINT", std::nullopt};
    void SetUp() override {
        // The recorders go in after the library is open and before any test calls periodic::run,
        // so the job's requests land in them.
        open_library();
        ctx->scheduler = sched;
        ctx->syncer = syncer;
    }
    std::int64_t now_secs() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    }
    std::optional<std::int64_t> stored(const std::string& key) {
        // Stamps may still wait in the writer's batch. Without this commit the read could miss
        // what the run has just written.
        EXPECT_TRUE(ctx->database().commit().ok());
        auto t = vellora::core::db::kv::get_time(ctx->database(), key);
        // A failed read and a missing key both give nullopt, which compares unequal to any
        // expected time.
        return t.ok() && *t ? std::optional<std::int64_t>((*t)->ts) : std::nullopt;
    }
    // Gives each run as name/kind/priority, so "periodic/0/2" is kind 0 with priority 2, and
    // empties the list. A call whose result is dropped therefore serves as a reset. The cutoffs
    // are left alone.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& [kind, run] : sched->runs) out.push_back(std::string(job_name(run.job)) + "/" + std::to_string(kind) + "/" + std::to_string(run.priority));
        sched->runs.clear();
        return out;
    }
};

TEST_F(PeriodicTest, AFreshLibraryGetsEveryMaintenance) {
    ASSERT_TRUE(periodic::run(*ctx).ok());
    auto folders = ctx->cache().all_folder_ids();
    // The counter runs are expected in ascending folder id, so the ids are sorted before they are
    // compared by position.
    std::sort(folders.begin(), folders.end());
    // Copied because names() clears the list, and the jobs, delays and transient flag are still
    // checked after it.
    const auto runs = sched->runs;
    std::vector<std::string> expected = {"recycling/0/0"};
    for (std::size_t i = 0; i < folders.size(); ++i) expected.push_back("update_folder_counters/2/9");
    expected.insert(expected.end(), {"index_rebuild/2/0", "check_entry_state/2/1", "periodic/0/2"});
    EXPECT_EQ(names(), expected);
    EXPECT_TRUE(runs.front().second.transient);
    EXPECT_EQ(runs.back().second.delay, std::optional<std::chrono::milliseconds>(3600s));
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Index 0 is the recycling run, so folder i is found at 1 + i.
        EXPECT_EQ(runs[1 + i].second.job, Job(job::UpdateFolderCounters{folders[i]}));
    }
    ASSERT_EQ(sched->cutoffs.size(), 1u);
    // Exact equality works because the test's clock stands still between the run and this check.
    EXPECT_EQ(sched->cutoffs[0], clock.now() - 86400s);
    for (const char* k : {"last_update.hashtree_rebuild", "last_update.folder_counter", "last_update.index_rebuild",
                          "last_update.entry_state_check"}) {
        EXPECT_EQ(stored(k), now_secs()) << k;
    }
    EXPECT_EQ(syncer->take_hash_tree().size(), 1u);
}

TEST_F(PeriodicTest, AnHourLaterOnlyTheHourlyWorkAndVersionsOrMarkersAskAgain) {
    // Both versions are stored before the first run, so that in the second run neither of them is
    // a reason to rebuild.
    ASSERT_TRUE(db::kv::set_json_value(ctx->database(), "hashtree_version", "1").ok());
    ASSERT_TRUE(db::kv::set_json_value(ctx->database(), "index_version", std::to_string(kIndexDocumentVersion)).ok());
    ASSERT_TRUE(periodic::run(*ctx).ok());
    names();
    (void)syncer->take_hash_tree();
    // The writes without a forced commit reach the file with the writer's next batch.
    ASSERT_TRUE(ctx->database().commit().ok());
    clock.advance(1h);
    ASSERT_TRUE(periodic::run(*ctx).ok());
    // The whole list is compared, which also shows that no counter, index rebuild or entry check
    // was asked for after one hour.
    EXPECT_EQ(names(), (std::vector<std::string>{"recycling/0/0", "periodic/0/2"}));
    // One cutoff from each of the two runs, as names() does not clear them.
    EXPECT_EQ(sched->cutoffs.size(), 2u);
    EXPECT_TRUE(syncer->take_hash_tree().empty());

    // Another hash-tree version asks for a rebuild at every run.
    ASSERT_TRUE(db::kv::set_json_value(ctx->database(), "hashtree_version", "2").ok());
    // Two rounds show that asking does not settle the matter: the stored version still differs at
    // the next run, and the request comes again.
    for (int i = 0; i < 2; ++i) {
        clock.advance(1h);
        ASSERT_TRUE(periodic::run(*ctx).ok());
        EXPECT_EQ(syncer->take_hash_tree().size(), 1u);
    }
    names();
    // A leftover rebuild marker asks for an index rebuild, file or folder.
    for (bool folder : {false, true}) {
        const stdfs::path marker = ctx->metadata->index_dir() / "rebuild";
        stdfs::create_directories(ctx->metadata->index_dir());
        if (folder) stdfs::create_directories(marker);
        else std::ofstream(marker) << "";
        clock.advance(1h);
        ASSERT_TRUE(periodic::run(*ctx).ok());
        auto got = names();
        EXPECT_NE(std::find(got.begin(), got.end(), "index_rebuild/2/0"), got.end());
        // Removes a file as well as a folder. If the first round's file stayed, the second could
        // not create a folder of the same name.
        stdfs::remove_all(marker);
    }
}

TEST_F(PeriodicTest, StoredTimesInTheFuture) {
    // Stamps all the maintenance times with the current clock, so that afterwards only the two
    // times changed below can make a difference.
    ASSERT_TRUE(periodic::run(*ctx).ok());
    names();
    ASSERT_TRUE(ctx->database().commit().ok());
    // Far ahead (more than a day): due; a little ahead: waits.
    ASSERT_TRUE(db::kv::set_json_time(ctx->database(), "last_update.entry_state_check", db::Time{now_secs() + 2 * 86400}).ok());
    ASSERT_TRUE(db::kv::set_json_time(ctx->database(), "last_update.folder_counter", db::Time{now_secs() + 3600}).ok());
    ASSERT_TRUE(ctx->database().commit().ok());
    // The clock has not moved since the first run. The entry check, 172800 seconds ahead, is past
    // the one-day limit and runs; the counters, 3600 ahead, are not.
    ASSERT_TRUE(periodic::run(*ctx).ok());
    auto got = names();
    EXPECT_NE(std::find(got.begin(), got.end(), "check_entry_state/2/1"), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), "update_folder_counters/2/9"), got.end());
}

struct HostsTest : PeriodicTest {
    fakes::HttpListener cloud;
    std::optional<PeriodicEnv> endpoint;
    void SetUp() override {
        // Has to come before the base SetUp, which opens the library.
        local_mode = false;
        PeriodicTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // listener.
        ASSERT_TRUE(cloud.ok());
        endpoint.emplace("VL_ENDPOINT", "http://127.0.0.1:" + std::to_string(cloud.port()));
    }
    // A complete document with only https and wss addresses. Each refused case below changes a
    // single field of it, so that field alone explains the refusal.
    config::Hosts secure() const {
        config::Hosts h;
        h.oauth = "https://api.example.com/oauth";
        h.api = "https://api.example.com/api/v1";
        h.ws = "wss://ws.example.com/ws";
        h.release = "https://www.example.com/release";
        h.plugins = "https://download.example.com/plugins";
        h.buckets = {{"vellora", "https://blocks.example.com"}};
        return h;
    }
    void serve(const config::Hosts& h) { cloud.reply("/hosts", fakes::ScriptedReply{200, {{"Content-Type", "application/json"}}, codec::write(h)}); }
    // Reads the channel until it is empty, even after a match, so each call answers only for the
    // events since the last one.
    bool changed_event() {
        bool seen = false;
        while (auto e = events.try_recv()) {
            if (!e.ok()) break;
            seen |= codec::write(*e) == R"({"type":"hosts_changed"})";
        }
        return seen;
    }
};

TEST_F(HostsTest, RefreshTable) {
    // Drops the events left from opening the library, which could otherwise be taken for the
    // refresh's own.
    while (events.try_recv().ok()) {
    }
    // The same document changes nothing.
    serve(ctx->config.hosts());
    // The clock is not advanced anywhere in this test, yet each run fetches the document again:
    // the refresh does not wait for an hour to pass.
    ASSERT_TRUE(periodic::run(*ctx).ok());
    EXPECT_FALSE(changed_event());
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].path, "/hosts");
    EXPECT_EQ(cloud.requests()[0].headers.count("authorization"), 0u);

    // Secure addresses that differ in one bucket are stored.
    config::Hosts h = secure();
    serve(h);
    ASSERT_TRUE(periodic::run(*ctx).ok());
    EXPECT_EQ(ctx->config.hosts(), h);
    EXPECT_TRUE(changed_event());
    // One bucket address is the only difference, which shows that the buckets take part in the
    // comparison.
    h.buckets["vellora"] = "https://blocks2.example.com";
    serve(h);
    ASSERT_TRUE(periodic::run(*ctx).ok());
    EXPECT_EQ(ctx->config.hosts(), h);
    EXPECT_TRUE(changed_event());
    // Read back from the database, to show that the hosts are stored there and not only held in
    // the configuration.
    auto kept = config::get_kv_hosts(ctx->database(), "config.hosts");
    // Fatal, because the next check dereferences both the result and the optional inside it.
    ASSERT_TRUE(kept.ok() && *kept);
    EXPECT_EQ(**kept, h);

    // Refused: a loopback api host, a plain-text or foreign endpoint.
    const config::Hosts stored = h;
    std::vector<config::Hosts> refused;
    for (const char* api : {"http://localhost:1/api", "https://127.0.0.1/api", "https://[::1]:8/api", "http://api.evil.example/api"}) {
        config::Hosts bad = secure();
        bad.api = api;
        refused.push_back(bad);
    }
    config::Hosts plain_ws = secure();
    plain_ws.ws = "ws://ws.evil.example/ws";
    refused.push_back(plain_ws);
    config::Hosts plain_bucket = secure();
    // The "vellora" bucket stays on https, so one plain-text bucket is enough to refuse the whole
    // document.
    plain_bucket.buckets["x"] = "http://blocks.evil.example";
    refused.push_back(plain_bucket);
    LogCapture logs;
    for (const auto& bad : refused) {
        serve(bad);
        ASSERT_TRUE(periodic::run(*ctx).ok());
        EXPECT_EQ(ctx->config.hosts(), stored) << bad.api << " " << bad.ws;
        EXPECT_FALSE(changed_event());
    }
    int failures = 0;
    for (const auto& m : logs.messages("vellora_core::task::jobs::periodic")) failures += m == "failed to update hosts";
    // Six documents are refused: three with a loopback api are silent, while the plain-text api,
    // ws and bucket log one failure each.
    EXPECT_EQ(failures, 3);  // the loopback ones are dropped silently

    // The override's own scheme and host are accepted.
    config::Hosts local = secure();
    // Plain http on loopback passes here because it matches the scheme and host in VL_ENDPOINT.
    local.oauth = "http://127.0.0.1:" + std::to_string(cloud.port()) + "/oauth";
    serve(local);
    ASSERT_TRUE(periodic::run(*ctx).ok());
    EXPECT_EQ(ctx->config.hosts(), local);

    // A body that is no hosts document.
    cloud.reply("/hosts", fakes::ScriptedReply{200, {}, R"({"api":"x"})"});
    // A fresh capture, so the failures logged above cannot satisfy the check below.
    LogCapture more;
    ASSERT_TRUE(periodic::run(*ctx).ok());
    EXPECT_EQ(ctx->config.hosts(), local);
    const auto lines = more.messages("vellora_core::task::jobs::periodic");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "failed to update hosts"), lines.end());
}

TEST_F(HostsTest, WithoutAnEndpointNothingIsAsked) {
    // Destroying it puts back what it found when SetUp made it, which was an unset variable.
    endpoint.reset();
    PeriodicEnv unset("VL_ENDPOINT", std::nullopt);
    LogCapture logs;
    ASSERT_TRUE(periodic::run(*ctx).ok());
    EXPECT_TRUE(cloud.requests().empty());
    // No address is how the deployment is made, not a failure to report at every start.
    const auto lines = logs.messages("vellora_core::task::jobs::periodic");
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "failed to update hosts"), lines.end());
}

struct LocalHostsTest : PeriodicTest {
    fakes::HttpListener cloud;
    std::optional<PeriodicEnv> endpoint;
};

TEST_F(LocalHostsTest, ALibraryInLocalModeNeverAsksForTheHostsDocument) {
    ASSERT_TRUE(cloud.ok());
    // The endpoint is set and the listener is up, so a request would arrive if local mode did not
    // hold it back.
    endpoint.emplace("VL_ENDPOINT", "http://127.0.0.1:" + std::to_string(cloud.port()));
    LogCapture logs;
    ASSERT_TRUE(periodic::run(*ctx).ok());
    EXPECT_TRUE(cloud.requests().empty());
    const auto lines = logs.messages("vellora_core::task::jobs::periodic");
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "failed to update hosts"), lines.end());
}

// Derives from the plain library fixture, so no recording scheduler takes the tasks and the
// library's runner gets them.
struct RoadTest : testing::LibraryFixture {
    void SetUp() override { open_library(true); }
};

TEST_F(RoadTest, ACreatedEntrysTasksRunAndLeave) {
    LogCapture logs;
    auto made = lib->create_entry_from_data(1, "road.txt", std::nullopt, std::nullopt, std::nullopt, {'x'}, std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error().debug();
    const std::string add = "IndexAdd { id: " + std::to_string(made->id) + " }";
    // Searches all records captured so far, so a job that ran before the call is found too.
    auto ran = [&](const std::string& job) {
        for (const auto& r : logs.sink->records()) {
            if (r.message != "Running task") continue;
            for (const auto& f : r.fields)
                if (f.key == "job" && f.value == job) return true;
        }
        return false;
    };
    // The folder counters are due a second after the change; the runner's clock is the test's.
    EXPECT_TRUE(core::testing::eventually([&] { return ran(add); }));
    // The counters' due time is taken when the runner stores the task, which may
    // come after the index job ran: the clock moves only once the row is there.
    EXPECT_TRUE(core::testing::eventually([&] {
        return tasks_sql("SELECT count(*) FROM tasks WHERE name = 'update_folder_counters' AND "
                         "json_extract(data, '$.id') = '1'") == std::vector<std::string>{"1"};
    }));
    // The row is stored but the clock has not moved, so the task is still a second short of its
    // due time.
    EXPECT_FALSE(ran("UpdateFolderCounters { id: 1 }"));
    clock.advance(2s);
    EXPECT_TRUE(core::testing::eventually([&] { return ran("UpdateFolderCounters { id: 1 }"); }));
    // Waited for separately, as a row is deleted only when the runner handles the job's report,
    // after the "Running task" line.
    EXPECT_TRUE(core::testing::eventually([&] {
        return tasks_sql("SELECT count(*) FROM tasks WHERE name IN ('index_add', 'update_folder_counters', 'index_commit')") ==
               std::vector<std::string>{"0"};
    }));
    lib->shutdown();
}

TEST_F(RoadTest, ImportOfANewLibraryEndsReady) {
    lib->import();
    EXPECT_TRUE(core::testing::eventually([&] { return lib->status() == config::LibraryStatus::Ready; }));
    // Checked after Ready, because the count is also 0 before the task has been stored.
    EXPECT_TRUE(core::testing::eventually(
        [&] { return tasks_sql("SELECT count(*) FROM tasks WHERE name = 'initialize'") == std::vector<std::string>{"0"}; }));
    lib->shutdown();
}

}  // namespace
}  // namespace vellora::core::task::jobs
