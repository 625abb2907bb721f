// The jobs on a real library: initialize, the entry-state check, delete-entry,
// indexing on the absent index, the thumbnail remake, cleanup and recycling.
#include "vellora_core/jobs/jobs.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <limits>
#include <set>

#include "libs/codec/codec.h"
#include "lumidex/src/core/error.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/database.h"
#include "vellora_core/jobs/library_fixture.h"
#include "vellora_core/db/tags.h"

namespace vellora::core::task::jobs {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using db::testing::LogCapture;

// Matches the whole message under one target. For lines that carry a duration or a size use
// find_record, which compares just the beginning and looks at every target.
bool has_message(const LogCapture& logs, const std::string& target, const std::string& m) {
    for (const auto& x : logs.messages(target))
        if (x == m) return true;
    return false;
}
// Gives a copy of the first record whose message starts with `prefix`, or nullopt. rfind with
// position 0 can match only at the start, so a prefix that turns up later in a message does not
// count.
std::optional<log::Record> find_record(const LogCapture& logs, const std::string& prefix) {
    for (const auto& r : logs.sink->records())
        if (r.message.rfind(prefix, 0) == 0) return r;
    return std::nullopt;
}

// A processor that counts the thumbnail fetches asked of it.
struct FetchingProcessor : core::testing::RecordingProcessor {
    std::atomic<int> fetches{0};
    Result<bool, Error> fetch_file_thumbnail(const Context&, const db::Entry&) override {
        ++fetches;
        // The error makes each fetch fail, which lets a test count the attempts and also look for
        // the line the job logs about a failure.
        return err(Error::user("the cloud is not here"));
    }
};

// Keeps the keys the jobs remove from the thumbnail store.
struct RemovedKeys : ThumbnailStore {
    // Guards `removed` while note() appends to it. The tests read the vector directly, after the
    // job they called has returned.
    std::mutex mu;
    std::vector<std::string> removed;
    Result<db::ThumbRecord, Error> put_thumb(const std::string&, const std::string&, std::int32_t, std::int32_t,
                                             const std::vector<std::uint8_t>&) override {
        return err(Error::user("not kept here"));
    }
    Result<db::ThumbRecord, Error> put_icon(const std::string&, const std::string&, std::int32_t, std::int32_t,
                                            const std::vector<std::uint8_t>&) override {
        return err(Error::user("not kept here"));
    }
    Result<std::optional<db::ThumbRecord>, Error> get_thumb(const std::string&) override { return std::nullopt; }
    Result<std::optional<db::ThumbRecord>, Error> get_icon(const std::string&) override { return std::nullopt; }
    Result<std::optional<db::ThumbRecord>, Error> get_avatar(const std::string&) override { return std::nullopt; }
    // The prefix tells the two kinds of removal apart in one vector, in the order they were asked
    // for: delete_icon("application/folder") is kept as "icon/application/folder".
    Result<int, Error> delete_thumb(const std::string& key) override { return note("thumb/" + key); }
    Result<int, Error> delete_icon(const std::string& key) override { return note("icon/" + key); }

private:
    // Answers 1 for a repeated key too and appends it again, so a job that removed one key twice
    // would show up as an extra element.
    int note(std::string key) {
        std::lock_guard l(mu);
        removed.push_back(std::move(key));
        return 1;
    }
};

struct JobsTest : testing::LibraryFixture {
    // Made with the fixture object, before SetUp runs, so open_library hands the library the very
    // processor the test looks at afterwards. GoogleTest builds a new fixture for each test, so
    // its counts and queue start empty.
    std::shared_ptr<FetchingProcessor> processor = std::make_shared<FetchingProcessor>();
    void SetUp() override { open_library(false, processor); }

    // Writes the row straight through fe_inner, so `status` is stored as given without any of the
    // work its bits stand for having been done. It calls no commit itself; a test that needs the
    // row committed at a certain point does that on its own.
    db::Entry add_entry(std::int64_t parent, std::string name, db::EntryKind kind, std::string content_type = "unknown",
                        std::int64_t status = 0, std::optional<std::string> tags = std::nullopt,
                        std::optional<std::string> hash = std::nullopt) {
        db::Entry e = db::Entry::make_new();
        e.id = *ctx->flake->next_id();
        e.parent_id = parent;
        e.name = std::move(name);
        e.kind = kind;
        e.content_type = std::move(content_type);
        e.status = db::EntryFlags{status};
        e.tags = std::move(tags);
        e.content_hash = std::move(hash);
        auto made = db::fe::fe_inner::create_entry(ctx->database(), e);
        // EXPECT and not ASSERT, because ASSERT returns from the function without a value and
        // cannot be used where one is returned. When the insert fails the test is marked failed
        // and goes on with the unsaved entry.
        EXPECT_TRUE(made.ok()) << made.error().debug();
        return made.ok() ? *made : e;
    }
    // Gives -1 when the read fails or the row is gone. As -1 has every bit set, a test of a single
    // bit would pass on it, so compare the whole value first, as RemakeClearsTheStepsToRedo does.
    std::int64_t status_of(std::int64_t id) {
        auto e = lib->fetch_entry(id);
        return e.ok() && *e ? (*e)->status.bits : -1;
    }
};

TEST_F(JobsTest, InitializeDoesNothingUnlessTheImportHasFinished) {
    LogCapture logs;
    EXPECT_TRUE(initialize(*ctx).ok());  // no status stored
    // FinishImport, the status mark_import_finished leaves, is the one kept out of this list. Each
    // status here must end the job with Done before it logs a line or starts the processor; the
    // capture opened above covers all five calls.
    for (auto s : {config::LibraryStatus::Ready, config::LibraryStatus::Init, config::LibraryStatus::FinishLogin,
                   config::LibraryStatus::FinishSetting}) {
        ASSERT_TRUE(library::set_status(*ctx, *ctx, s).ok());
        auto r = initialize(*ctx);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(std::holds_alternative<outcome::Done>(*r));
    }
    EXPECT_TRUE(logs.messages("vellora_core::task::jobs::initialize").empty());
    EXPECT_FALSE(processor->started());
}

TEST_F(JobsTest, InitializeOfAnImportedLibrary) {
    const auto folder = add_entry(1, "f", db::EntryKind::Folder);
    add_entry(folder.id, "a.png", db::EntryKind::File, "image/png");
    add_entry(1, "b.png", db::EntryKind::File, "image/png");
    ASSERT_TRUE(lib->mark_import_finished().ok());
    // Empties the channel of what opening the library, adding the rows and ending the import
    // published, so the ready event looked for below can come only from initialize.
    while (events.try_recv().ok()) {
    }
    LogCapture logs;
    auto r = initialize(*ctx);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    std::vector<std::string> lines;
    // The failed fetches log under the same target, in between the job's own lines. Leaving them
    // out keeps the five remaining lines at fixed indexes; that a failure was logged at all is
    // checked separately below.
    for (const auto& m : logs.messages("vellora_core::task::jobs::initialize"))
        if (m != "Failed to fetch thumbnail") lines.push_back(m);
    // Has to stop the test on another count, since lines[4] below would otherwise read past the
    // end.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Initialize ...");
    EXPECT_EQ(lines[1], "Updating all folder counters ...");
    EXPECT_EQ(lines[2], "Start tasks: IndexRebuild, HashTreeRebuild");
    EXPECT_EQ(lines[3], "Start fetching thumbnails for files");
    EXPECT_EQ(lines[4].rfind("Finish fetching all file thumbnails in ", 0), 0u);
    // Root, trash, the folder and both files are visited; two files counted.
    EXPECT_NE(lines[4].find(", 5 / 2"), std::string::npos) << lines[4];
    // One fetch for each of the two files, the nested one included. The root, the trash and the
    // folder are visited but never fetched for.
    EXPECT_EQ(processor->fetches.load(), 2);
    EXPECT_TRUE(has_message(logs, "vellora_core::task::jobs::initialize", "Failed to fetch thumbnail"));
    EXPECT_TRUE(processor->started());
    EXPECT_EQ(lib->status(), config::LibraryStatus::Ready);
    bool ready = false;
    // Other events may arrive before or after the one looked for, so the loop reads until the
    // channel gives nothing more and `|=` keeps a match once found.
    while (auto e = events.try_recv()) {
        if (!e.ok()) break;
        // Compares the encoded text, so the names, the order of the keys and the spelling of the
        // status are checked along with the value.
        ready |= codec::write(*e) == R"({"type":"library_status","data":{"status":"ready"}})";
    }
    EXPECT_TRUE(ready);
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, kScheduleUnique);
    // The fields follow the arguments of send_run: the job, priority 1, no delay, not transient.
    // The log line above names HashTreeRebuild as well, yet one request is all that is sent here.
    EXPECT_EQ(*requests[0].run, (JobRun{job::IndexRebuild{}, 1, std::nullopt, false, {}}));
}

// A library that talks to the cloud is initialised only while logged in: a
// login that ended after the import leaves it as it is, off the cloud.
struct CloudJobsTest : JobsTest {
    void SetUp() override {
        // Set before the base SetUp, because that call opens the library; a change made afterwards
        // would come too late for the opening.
        local_mode = false;
        JobsTest::SetUp();
    }
};

TEST_F(CloudJobsTest, InitializeOnlyWithALogin) {
    // The logged-out pass has to come first. Both passes share one library and one processor, and
    // once the logged-in pass has started the processor and made the library Ready, the checks for
    // the logged-out case could no longer hold.
    for (const bool logged_in : {false, true}) {
        SCOPED_TRACE(logged_in ? "logged in" : "logged out");
        auto auth = std::make_shared<core::testing::FixedAuth>();
        if (logged_in) auth->auth = records::Auth{};
        ctx->authenticator = auth;
        // A new connection for each pass, so `starts` counts from zero and shows what this one
        // call of initialize did.
        auto connection = std::make_shared<core::testing::CountingConnection>();
        ctx->connection = connection;
        ASSERT_TRUE(lib->mark_import_finished().ok());
        ASSERT_TRUE(initialize(*ctx).ok());
        EXPECT_EQ(lib->status(), logged_in ? config::LibraryStatus::Ready : config::LibraryStatus::FinishImport);
        EXPECT_EQ(connection->starts, logged_in ? 1 : 0);
        EXPECT_EQ(processor->started(), logged_in);
    }
}

// The connection may come up while the job runs, before the library is
// ready: the reaction to it then checks nothing, so the job does, and an
// entry processed while the connection was down still gets uploaded.
struct UpConnection : CloudConnection {
    void start() override {}
    void stop() override {}
    // Reports Connected whether or not start() was called, which stands for a connection that is
    // already up when the job reaches its end.
    records::ConnectionState state() const override { return records::ConnectionState::Connected; }
};

TEST_F(JobsTest, InitializeOfAConnectedLibraryChecksTheEntriesOnceReady) {
    for (const bool connected : {false, true}) {
        ctx->connection = connected ? std::make_shared<UpConnection>() : nullptr;
        // Puts the status back to FinishImport for each pass. The first pass leaves the library
        // Ready, and initialize does nothing on a Ready library, so without this the second pass
        // would test nothing.
        ASSERT_TRUE(lib->mark_import_finished().ok());
        ASSERT_TRUE(initialize(*ctx).ok());
        EXPECT_EQ(lib->status(), config::LibraryStatus::Ready);
        std::vector<JobRun> checks;
        // initialize also asks for an index rebuild, so the requests are filtered by job. `run` is
        // tested before it is read because a request need not carry one.
        for (auto& r : sent())
            if (r.run && std::holds_alternative<job::CheckEntryState>(r.run->job)) checks.push_back(*r.run);
        if (!connected) {
            EXPECT_TRUE(checks.empty());
            continue;
        }
        ASSERT_EQ(checks.size(), 1u);
        // The check is sent with a delay: 10s becomes 10000 ms, the unit send_run takes. The other
        // fields are the same as those of the rebuild request.
        EXPECT_EQ(checks[0], (JobRun{job::CheckEntryState{}, 1, std::chrono::milliseconds(10s), false, {}}));
    }
}

// An entry written while the import keeps the change events off reaches no
// reaction; the initialize job queues it before it starts the processor.
TEST_F(JobsTest, InitializeQueuesWhatWasWrittenWhileTheEventsWereOff) {
    using F = db::EntryFlags;
    ctx->database().disable_events();
    const auto late = add_entry(1, "late.png", db::EntryKind::File, "image/png");
    // Its three bits say the steps are done, so the job has no reason to queue it, whereas
    // late.png has status 0 and must be queued.
    add_entry(1, "done.png", db::EntryKind::File, "image/png", F::LOCAL_BLOB | F::LOCAL_THUMB | F::COLOR_PALETTE);
    add_entry(1, "folder", db::EntryKind::Folder);
    ASSERT_TRUE(ctx->database().commit().ok());  // committed while off: nothing is published
    // Has to follow the commit. With the events on before it, the commit would publish the rows
    // and the library's ordinary reaction could queue late.png, so the test would pass without the
    // job doing anything.
    ctx->database().enable_events();
    ASSERT_TRUE(lib->mark_import_finished().ok());
    ASSERT_TRUE(initialize(*ctx).ok());
    // The root and the trash, made at open, may be queued as well.
    std::vector<std::int64_t> files;
    for (auto id : processor->take())
        if (db::model::is_regular_id(id)) files.push_back(id);
    EXPECT_EQ(files, std::vector<std::int64_t>{late.id});
    EXPECT_TRUE(processor->started());
}

TEST_F(JobsTest, EntryStateCheckWithoutUploadRights) {
    using F = db::EntryFlags;
    const std::int64_t done = F::LOCAL_BLOB | F::LOCAL_THUMB | F::COLOR_PALETTE;
    add_entry(1, "done.png", db::EntryKind::File, "image/png", done);
    // Carries COLOR_PALETTE and COLOR_PALETTE_FAIL together. It differs from done.png by the fail
    // bit alone, so that bit is what gets it queued.
    const auto failed = add_entry(1, "fail.png", db::EntryKind::File, "image/png", done | F::COLOR_PALETTE_FAIL);
    add_entry(1, "folder", db::EntryKind::Folder);
    // What the library's own reactions queue for the new rows comes first.
    std::size_t before = 0;
    // take() empties the queue, so the ids are added up over the polls until five have come, two
    // more than the rows added here. Without the wait a late reaction could put its ids into the
    // queue that is compared after the check.
    EXPECT_TRUE(core::testing::eventually([&] {
        before += processor->take().size();
        return before >= 5;
    }));
    LogCapture logs;
    // One Context serves as each of the narrower types a job asks for (Stores, CloudSide, Workers
    // and, elsewhere, LocalSide), which is why the same object is passed several times here and in
    // the tests below.
    ASSERT_TRUE(check_entry_state(*ctx, *ctx, *ctx).ok());
    EXPECT_EQ(processor->take(), std::vector<std::int64_t>{failed.id});
    const auto last = find_record(logs, "Finish checking all entry states in ");
    ASSERT_TRUE(last);
    EXPECT_NE(last->message.find(", enqueued 1 entries"), std::string::npos) << last->message;
}

TEST_F(JobsTest, DeleteEntryJob) {
    // Two ids this test made no entry for end differently: 10000 is refused with an error, while
    // 999999999 counts as done. A delete job whose entry has already gone therefore does not fail.
    auto r = delete_entry(*ctx, 10000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedEntryOperation);
    auto missing = delete_entry(*ctx, 999999999);
    ASSERT_TRUE(missing.ok());
    auto made = lib->create_entry_from_data(1, "note.txt", std::nullopt, std::nullopt, std::nullopt, {'h', 'i'}, std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error().debug();
    auto path = lib->entry_path(made->id);
    // Checks that the file is there before the job runs, so that its absence afterwards is the
    // work of delete_entry. The optional is tested first because the right side reads it.
    ASSERT_TRUE(path && stdfs::exists(*path));
    ASSERT_TRUE(delete_entry(*ctx, made->id).ok());
    EXPECT_FALSE(stdfs::exists(*path));
    auto gone = lib->fetch_entry(made->id);
    EXPECT_TRUE(gone.ok() && !*gone);
}

TEST_F(JobsTest, IndexingOnTheAbsentIndex) {
    LogCapture logs;
    // indexing_fetch finds no row for this id, and index_add then returns Done before it touches
    // the index or asks for a commit.
    auto missing = indexing::index_add(*ctx, *ctx, 123456789);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(sent().empty());
    const auto e = add_entry(1, "a.png", db::EntryKind::File, "image/png");
    // Nothing was written, so nothing waits for a commit.
    ASSERT_TRUE(indexing::index_add(*ctx, *ctx, e.id).ok());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(indexing::index_commit(*ctx, *ctx).ok());
    EXPECT_TRUE(indexing::index_update_all(*ctx, *ctx, 1).ok());
    auto rebuild = indexing::index_rebuild(*ctx, *ctx);
    ASSERT_FALSE(rebuild.ok());
    EXPECT_EQ(rebuild.error().kind(), ErrorKind::IndexingNotExists);
    // index_rebuild logs this line after it takes the rebuild lock and before it calls rebuild()
    // on the index, so it appears although the job fails right after.
    EXPECT_TRUE(has_message(logs, "vellora_core::task::jobs::indexing", "Rebuilding fulltext index ..."));
}

// A damaged tree whose folders hold each other ends the subtree walk; it
// recursed until the thread's stack ran out.
TEST_F(JobsTest, SubtreeIndexingEndsOnFoldersHoldingEachOther) {
    const auto x = add_entry(1, "x", db::EntryKind::Folder);
    const auto y = add_entry(x.id, "y", db::EntryKind::Folder);
    add_entry(y.id, "a.png", db::EntryKind::File, "image/png");
    // Moves x into y while y still lies in x, which gives the loop x, y, x. It is written through
    // fe_inner directly, like the rows themselves.
    db::fe::EntryChanges loop;
    loop.parent_id = y.id;
    ASSERT_TRUE(db::fe::fe_inner::update_entry(ctx->database(), x.id, loop).ok());
    // The walk starts with x pending and seen. The children of x bring in y, the children of y are
    // a.png and x again, and as x is already in `seen` nothing is pushed and the walk ends after
    // two folders.
    EXPECT_TRUE(indexing::index_update_all(*ctx, *ctx, x.id).ok());
}

// An index whose rebuild waits until the test lets it go.
struct HeldRebuild : SearchIndex {
    // Set when rebuild() is entered. A promise takes a value once and throws on a second try, so
    // one HeldRebuild serves for one rebuild.
    std::promise<void> entered;
    // Must be given before rebuild() runs, as waiting on a shared_future without a state is
    // undefined. The indexes derived from this one leave it empty, because index_commit only sends
    // a rebuild request and never calls rebuild() itself.
    std::shared_future<void> release;
    Result<query::QueryResult, Error> search(const query::Query&) override { return err(Error::make(ErrorKind::IndexingNotExists)); }
    Result<std::map<std::string, std::uint64_t>, Error> facets(const query::Query&, std::string_view) override {
        return err(Error::make(ErrorKind::IndexingNotExists));
    }
    Result<std::uint64_t, Error> count(const query::Query&) override { return err(Error::make(ErrorKind::IndexingNotExists)); }
    void close() override {}
    std::uint64_t index_entry(const EntryDoc&) override { return 0; }
    void index_entries(const std::vector<EntryDoc>&) override {}
    std::uint64_t delete_entries(std::int64_t) override { return 0; }
    Result<std::uint64_t, Error> commit() override { return std::uint64_t{0}; }
    Result<void, Error> rebuild() override {
        entered.set_value();
        release.wait();
        // Ending with an error makes index_rebuild return right after the wait, before it loads
        // tags or reads a single entry row.
        return err(Error::make(ErrorKind::IndexingNotExists));
    }
    Result<void, Error> finish_rebuild() override { return {}; }
    void clear_rebuild_mark() override {}
    bool needs_rebuild() const override { return false; }
};

TEST_F(JobsTest, ASecondRebuildWhileOneRunsIsSkipped) {
    std::promise<void> go;
    auto held = std::make_shared<HeldRebuild>();
    held->release = go.get_future().share();
    // A copy, so that `held` is the index of this context alone. The fixture's own context still
    // has none, and a second rebuild that wrongly went ahead would fail with IndexingNotExists
    // instead of waiting as well.
    Context first = *ctx;
    first.search = held;
    // std::launch::async is needed: a deferred call would not begin before get(), and the wait on
    // `entered` below would never end.
    auto running = std::async(std::launch::async, [&] { return indexing::index_rebuild(first, first); });
    // index_rebuild takes the rebuild lock before it calls rebuild(), so once `entered` is set the
    // lock is surely held. The capture opens after that, which keeps the first run's own
    // "Rebuilding" line out of it.
    held->entered.get_future().wait();
    LogCapture logs;
    auto second = indexing::index_rebuild(*ctx, *ctx);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(std::holds_alternative<outcome::Skipped>(*second));
    EXPECT_FALSE(has_message(logs, "vellora_core::task::jobs::indexing", "Rebuilding fulltext index ..."));
    // Must come before get(), since the first rebuild returns only after `release` is ready.
    go.set_value();
    EXPECT_FALSE(running.get().ok());
}

// The index files refused a write for lack of permission: a rebuild is asked
// for at once. The error is as the search index hands on the engine's.
TEST_F(JobsTest, ACommitRefusedForLackOfPermissionAsksForARebuild) {
    struct Refused : HeldRebuild {
        Result<std::uint64_t, Error> commit() override {
            // index_commit searches the debug text for "kind: permission denied". Making the error
            // from EACCES with the engine's own types, and not from a typed-in string, ties the
            // test to the words the engine really uses.
            const auto e = lumidex::LumidexError::from_io_error(lumidex::common::IoError::from_errno(EACCES));
            return err(Error::wrap(ErrorKind::Indexing, e.to_string(), e.debug()));
        }
    };
    Context refused = *ctx;
    refused.search = std::make_shared<Refused>();
    LogCapture logs;
    // The job still returns the commit's error; the rebuild request is sent in addition and does
    // not turn the failure into success.
    EXPECT_FALSE(indexing::index_commit(refused, refused).ok());
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(*requests[0].run, (JobRun{job::IndexRebuild{}, 1, std::nullopt, false, {}}));
    EXPECT_TRUE(has_message(logs, "vellora_core::task::jobs::indexing",
                            "Failed to commit index without permission, try rebuilding ..."));
}

// A commit that failed (a full or read-only disk) lost what it held: once
// one goes through again, a rebuild brings that back from main.db.
TEST_F(JobsTest, TheFirstCommitThatGoesThroughAfterFailedOnesAsksForARebuild) {
    struct Full : HeldRebuild {
        // The test switches `full` to let commits through. `dropped` is set by a refused commit
        // and stays set until take_dropped_writes reads it.
        bool full = true, dropped = false;
        Result<std::uint64_t, Error> commit() override {
            if (!full) return std::uint64_t{7};
            dropped = true;
            // ENOSPC, so that the error is not of the permission kind; that kind would make
            // index_commit ask for a rebuild on each failure.
            const auto e = lumidex::LumidexError::from_io_error(lumidex::common::IoError::from_errno(ENOSPC));
            return err(Error::wrap(ErrorKind::Indexing, e.to_string(), e.debug()));
        }
        // std::exchange hands out the flag and clears it in one step. Two refused commits followed
        // by a good one therefore give one rebuild request, and the next good commit finds false
        // and sends none.
        bool take_dropped_writes() override { return std::exchange(dropped, false); }
    };
    auto index = std::make_shared<Full>();
    Context c = *ctx;
    c.search = index;
    EXPECT_FALSE(indexing::index_commit(c, c).ok());
    EXPECT_FALSE(indexing::index_commit(c, c).ok());
    EXPECT_TRUE(sent().empty()) << "no rebuild while the disk refuses";
    index->full = false;
    LogCapture logs;
    ASSERT_TRUE(indexing::index_commit(c, c).ok());
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(*requests[0].run, (JobRun{job::IndexRebuild{}, 1, std::nullopt, false, {}}));
    EXPECT_TRUE(has_message(logs, "vellora_core::task::jobs::indexing",
                            "Index commit done after failed ones, rebuilding to bring back what they held"));
    ASSERT_TRUE(indexing::index_commit(c, c).ok());
    // sent() gives each request out once, so the rebuild taken above is gone and an empty list
    // means this second commit asked for nothing.
    EXPECT_TRUE(sent().empty()) << "asked once";
}

TEST_F(JobsTest, TagNamesOfAnEntry) {
    ASSERT_TRUE(vellora::core::db::tags::create_tag(ctx->database(), db::Tag{5, 1, std::nullopt, "five", "five", ""}).ok());
    ASSERT_TRUE(vellora::core::db::tags::create_tag(ctx->database(), db::Tag{7, 1, std::nullopt, "seven", "seven", ""}).ok());
    ASSERT_TRUE(ctx->database().commit().ok());
    indexing::TagNames tags;
    db::Entry e = db::Entry::make_new();
    e.parent_id = 1;
    // Splits into "5", "", "x" and "7". The empty piece and the one that is no number are passed
    // over, which leaves 5 and 7. `tags` is still empty, so both names are loaded from the
    // database and kept in the map for the calls after this one.
    e.tags = "5||x|7";
    auto in = indexing::entry_index_input(*ctx, tags, e);
    EXPECT_EQ(in.tag_names, (std::optional<std::vector<std::string>>{{"five", "seven"}}));
    EXPECT_EQ(in.folder_ids, std::vector<std::int64_t>{1});
    e.tags = std::nullopt;
    EXPECT_FALSE(indexing::entry_index_input(*ctx, tags, e).tag_names);
    // An entry with no tags value and one with an empty value differ: the first leaves tag_names
    // unset, the second gives a list with nothing in it, since the single empty piece is skipped.
    e.tags = "";
    EXPECT_EQ(indexing::entry_index_input(*ctx, tags, e).tag_names, (std::optional<std::vector<std::string>>{std::vector<std::string>{}}));
}

TEST_F(JobsTest, RemakeOfRootAndTrashOnly) {
    LogCapture logs;
    ASSERT_TRUE(thumbs::remake_thumbs(*ctx).ok());
    const auto last = find_record(logs, "Finish making all thumbnails in ");
    ASSERT_TRUE(last);
    // The duration in the middle of the message varies, so just its last seven characters are
    // compared: two entries visited, none of them remade.
    EXPECT_EQ(last->message.substr(last->message.size() - 7), ", 2 / 0") << last->message;
}

TEST_F(JobsTest, RemakeClearsTheStepsToRedo) {
    using F = db::EntryFlags;
    auto removed = std::make_shared<RemovedKeys>();
    ctx->thumbs = removed;
    // With every flag set, whatever the job clears is visible as a difference from `all`.
    const std::int64_t all = F::ALL;
    const auto file = add_entry(1, "a.png", db::EntryKind::File, "image/png", all);
    const auto mail = add_entry(1, "m.eml", db::EntryKind::File, "message/rfc822", all);
    const auto mail_no_thumb = add_entry(1, "n.eml", db::EntryKind::File, "message/rfc822", all & ~F::LOCAL_THUMB);
    const auto folder = add_entry(1, "f", db::EntryKind::Folder, "unknown", all);
    ASSERT_TRUE(thumbs::remake_thumbs(*ctx).ok());
    // The mask is written out instead of using thumbs::kResetMask, so a change to the constant
    // alone makes this test fail. COLOR_PALETTE_FAIL lies outside it and has to survive, as the
    // next line checks.
    EXPECT_EQ(status_of(file.id), all & ~0x1C1C);
    EXPECT_TRUE(status_of(file.id) & F::COLOR_PALETTE_FAIL);
    // A mail that has its thumbnail keeps every bit; the one without LOCAL_THUMB is reset like an
    // ordinary file. The folder is left alone too.
    EXPECT_EQ(status_of(mail.id), all);
    EXPECT_EQ(status_of(mail_no_thumb.id), all & ~0x1C1C);
    EXPECT_EQ(status_of(folder.id), all);
    EXPECT_EQ(removed->removed, std::vector<std::string>{"icon/application/folder"});
}

TEST_F(JobsTest, CleanupOfLeftovers) {
    auto removed = std::make_shared<RemovedKeys>();
    ctx->thumbs = removed;
    {
        LogCapture logs;
        // With neither a hash nor a path given, the job logs its opening line and ends without
        // removing anything.
        ASSERT_TRUE(cleanup::cleanup(*ctx, *ctx, std::nullopt, std::nullopt).ok());
        EXPECT_EQ(logs.messages("vellora_core::task::jobs::cleanup"), std::vector<std::string>{"Cleanup staled data for file"});
    }
    add_entry(1, "used.png", db::EntryKind::File, "image/png", 0, std::nullopt, std::string(64, 'a'));
    const stdfs::path cache = ctx->config.cache_path();
    stdfs::create_directories(cache);
    std::ofstream(cache / "10001.png") << "x";
    {
        LogCapture logs;
        // The two arguments are judged apart: an entry still uses this hash, so its thumbnail
        // stays, while the cache file is removed all the same.
        ASSERT_TRUE(cleanup::cleanup(*ctx, *ctx, std::string(64, 'a'), cache / "10001.png").ok());
        EXPECT_TRUE(removed->removed.empty());
        EXPECT_FALSE(stdfs::exists(cache / "10001.png"));
        EXPECT_TRUE(has_message(logs, "vellora_core::task::jobs::cleanup", "Remove cache file: " + (cache / "10001.png").string()));
    }
    // No entry has this hash, so its thumbnail is a leftover and is removed.
    ASSERT_TRUE(cleanup::cleanup(*ctx, *ctx, std::string(64, 'b'), std::nullopt).ok());
    EXPECT_EQ(removed->removed, std::vector<std::string>{"thumb/" + std::string(64, 'b')});
    // Paths outside the cache folder stay, also through a link or "..".
    const stdfs::path outside = tmp.write("precious.txt", "keep");
    stdfs::create_symlink(tmp.root(), cache / "up");
    for (const stdfs::path& p : {outside, cache / ".." / ".." / "precious.txt", cache / "up" / "precious.txt"}) {
        // A path that is refused is no error: the job succeeds and leaves the file where it is.
        ASSERT_TRUE(cleanup::cleanup(*ctx, *ctx, std::nullopt, p).ok());
        EXPECT_TRUE(stdfs::exists(outside)) << p;
    }
}

void recycling_touch(const stdfs::path& p, std::int64_t atime_secs) {
    // Changes the access time, by which recycling picks the oldest file, and leaves the
    // modification time as it is through UTIME_OMIT. The file must already exist.
    timespec times[2] = {{static_cast<time_t>(atime_secs), 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// What a file takes on disk, as the system reports it.
std::uint64_t on_disk(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Linux counts st_blocks in units of 512 bytes whatever the block size of the file system. A
    // 10-byte file that takes one 4 KiB block has 8 of them, so it counts as 4096.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The cache is measured by what its files take on disk, through a cache
// folder that is a link to a folder elsewhere, and by both the job and the
// library's cache size; a link inside the cache counts nothing.
TEST_F(JobsTest, CacheUsageIsTheSizeOnDiskBelowALinkedCacheFolder) {
    using F = db::EntryFlags;
    const stdfs::path cache = ctx->config.cache_path();
    const stdfs::path elsewhere = tmp / "elsewhere";
    stdfs::create_directories(elsewhere / "sub");
    // The link made next needs the name to be free, so the folder that may stand there is removed
    // first.
    stdfs::remove_all(cache);
    stdfs::create_directory_symlink(elsewhere, cache);
    // 100 MiB long, one 4 KiB block written in its middle.
    const auto entry = add_entry(1, "s.bin", db::EntryKind::File, "unknown", F::LOCAL_THUMB | F::REMOTE_BLOB);
    // Named after the entry's id, because recycling removes no file that it cannot match to an
    // entry.
    const stdfs::path sparse = elsewhere / (std::to_string(entry.id) + ".bin");
    {
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length to 104857600 bytes without writing any, so on a file system that keeps
        // sparse files the block written below is the only data that takes space.
        ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
        const std::string block(4096, 's');
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 50 << 20), 4096);
        ::close(fd);
    }
    std::ofstream(elsewhere / "small.bin") << std::string(10, 'x');
    std::ofstream(elsewhere / "sub" / "inner") << std::string(3000, 'y');
    // One MiB outside the cache. If the link to it were followed, the measured size would exceed
    // the expected one by at least what this file takes.
    std::ofstream(tmp / "outside.bin") << std::string(1 << 20, 'z');
    stdfs::create_symlink(tmp / "outside.bin", elsewhere / "outside-link");
    const std::uint64_t expected = on_disk(sparse) + on_disk(elsewhere / "small.bin") + on_disk(elsewhere / "sub" / "inner");
    // The test rests on this: were the holes stored in full, size on disk and length would agree
    // and nothing below could tell which one is measured.
    ASSERT_LT(expected, 1u << 20) << "the temporary folder keeps no sparse files";

    auto size = lib->cache_size();
    ASSERT_TRUE(size.ok()) << size.error().debug();
    EXPECT_EQ(*size, expected);
    // Between the usage and the sparse file's length: nothing is over.
    const std::uint64_t max = 50 << 20;
    // The sixth argument is the cache maximum in bytes, the number after the slash in the usage
    // line below.
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, max, {});
    LogCapture logs;
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    EXPECT_TRUE(find_record(logs, "Current cache usage: " + std::to_string(expected) + "/" + std::to_string(max)));
    EXPECT_FALSE(find_record(logs, "Recycled cache size "));
    EXPECT_TRUE(stdfs::exists(sparse));
    // Over the maximum the job lists and empties the linked folder itself.
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, 1, {});
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    EXPECT_FALSE(stdfs::exists(sparse));
    // Emptying goes through the link: the file behind it is removed, while the link and the target
    // of the link inside the folder stay.
    EXPECT_TRUE(stdfs::is_symlink(cache));
    EXPECT_TRUE(stdfs::exists(tmp / "outside.bin"));
}

TEST_F(JobsTest, RecyclingTheCache) {
    using F = db::EntryFlags;
    const stdfs::path cache = ctx->config.cache_path();
    stdfs::create_directories(cache);
    // The access times are small numbers of seconds, all far in the past; what matters is their
    // order, not their distance from now.
    auto put = [&](const std::string& name, std::size_t size, std::int64_t atime) {
        std::ofstream(cache / name) << std::string(size, 'x');
        recycling_touch(cache / name, atime);
    };
    // Below the maximum nothing goes. Files the program caches are named
    // after their entries' ids.
    const auto first = add_entry(1, "f.bin", db::EntryKind::File, "unknown", F::LOCAL_THUMB | F::REMOTE_BLOB);
    const auto second = add_entry(1, "s.bin", db::EntryKind::File, "unknown", F::LOCAL_THUMB | F::REMOTE_BLOB);
    const std::string first_file = std::to_string(first.id) + ".bin", second_file = std::to_string(second.id) + ".bin";
    put(first_file, 40, 1000);
    put(second_file, 60, 2000);
    const std::uint64_t second_size = on_disk(cache / second_file);
    // Taken from the disk and not from the lengths 40 and 60, since the job compares the maximum
    // with the space the files take.
    const std::uint64_t usage = on_disk(cache / first_file) + second_size;
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, usage + 1, {});
    {
        LogCapture logs;
        ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
        EXPECT_FALSE(find_record(logs, "Recycled cache size "));
        EXPECT_TRUE(stdfs::exists(cache / first_file) && stdfs::exists(cache / second_file));
    }
    // At exactly the maximum the oldest removable file goes.
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, usage, {});
    // A usage equal to the maximum already counts as too much. The file read at 1000 goes before
    // the one read at 2000, and its removal brings the usage below the maximum, so the second one
    // stays.
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    EXPECT_FALSE(stdfs::exists(cache / first_file));
    EXPECT_TRUE(stdfs::exists(cache / second_file));

    // Over the maximum: files of live entries lacking a bit stay, the others go.
    const auto lacking = add_entry(1, "l.png", db::EntryKind::File, "image/png", F::LOCAL_THUMB);
    const auto both = add_entry(1, "b.png", db::EntryKind::File, "image/png", F::LOCAL_THUMB | F::REMOTE_BLOB);
    put(std::to_string(lacking.id) + ".png", 10, 3000);
    put(std::to_string(both.id) + ".png", 10, 3001);
    const std::uint64_t both_size = on_disk(cache / (std::to_string(both.id) + ".png"));
    // The user's, in a folder chosen as the cache: never removed.
    put("20240101.png", 10, 3002);  // named as an id no entry has
    // With access time 2 it is older than every cached copy and would be the first to go if age
    // alone decided.
    put("thesis.docx", 10, 2);
    stdfs::create_directories(cache / "sub");
    std::ofstream(cache / "sub" / "inner") << std::string(10, 'y');
    // Touched after the file inside is written. Access time 1 makes the folder the oldest thing in
    // the cache, and it must stay with its contents.
    recycling_touch(cache / "sub", 1);
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, 1, {});
    LogCapture logs;
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    EXPECT_TRUE(stdfs::exists(cache / (std::to_string(lacking.id) + ".png")));
    EXPECT_FALSE(stdfs::exists(cache / (std::to_string(both.id) + ".png")));
    EXPECT_TRUE(stdfs::exists(cache / "20240101.png"));
    EXPECT_FALSE(stdfs::exists(cache / second_file));
    EXPECT_TRUE(stdfs::exists(cache / "thesis.docx"));
    EXPECT_TRUE(stdfs::exists(cache / "sub" / "inner"));
    const auto total = find_record(logs, "Recycled cache size ");
    ASSERT_TRUE(total);
    // The sum covers the two copies this run removed, by their size on disk; the first file went
    // in the run before and is not counted again.
    EXPECT_EQ(total->message, "Recycled cache size " + std::to_string(second_size + both_size) + " bytes");
}

// Downloads the cloud answers for: the ids given run until the test ends.
struct RunningFetches : Fetcher {
    std::set<std::int64_t> ids;
    Result<std::shared_ptr<FetchHandle>, Error> fetch(const db::Entry&) override {
        return err(Error::user("the cloud is not here"));
    }
    bool is_fetching(std::int64_t id) const override { return ids.count(id) != 0; }
};

// A fetched copy of a cloud-only entry goes under the same rule whether or not
// a thumbnail was made of it, oldest first; a copy the cloud lacks, one of an
// entry kept on disk, one a download is writing and one a thumbnail is still
// to be made from stay.
TEST_F(JobsTest, RecyclingCopiesOfCloudOnlyEntriesWithAndWithoutThumbnails) {
    using F = db::EntryFlags;
    using M = db::SyncMode;
    struct Case {
        std::string what;
        std::string name;
        std::string content_type;
        std::int64_t status;
        M mode;
        bool fetching;
        std::int64_t atime;
        // Whether the copy may be removed at all. Which of these goes in a given run depends on
        // `atime` and the maximum.
        bool gone;
    };
    // The copies that must stay have the lowest access times, 100 to 140, and those that may go
    // have 2000 to 3000. A rule that forgot one of the exceptions would thus take the wrong file
    // first.
    const std::vector<Case> cases{
        {"thumbnail made", "p.png", "image/png", F::LOCAL_THUMB | F::REMOTE_BLOB, M::OnlyOnline, false, 3000, true},
        {"thumbnail failed", "notes.txt", "text/plain", F::LOCAL_THUMB_FAIL | F::REMOTE_BLOB, M::OnlyOnline, false, 2000,
         true},
        {"no waveform", "song.mp3", "audio/mpeg", F::LOCAL_THUMB_FAIL | F::REMOTE_BLOB | F::LOCAL_METADATA,
         M::OnlyOnline, false, 2500, true},
        {"not uploaded", "draft.txt", "text/plain", F::LOCAL_THUMB_FAIL, M::OnlyOnline, false, 100, false},
        {"upload given up", "big.dat", "unknown", F::LOCAL_THUMB_FAIL | F::REMOTE_BLOB_FAIL, M::OnlyOnline, false, 110,
         false},
        {"kept on disk", "disk.txt", "text/plain", F::LOCAL_THUMB_FAIL | F::REMOTE_BLOB | F::LOCAL_BLOB, M::Normal, false,
         120, false},
        {"being fetched", "open.txt", "text/plain", F::LOCAL_THUMB_FAIL | F::REMOTE_BLOB, M::OnlyOnline, true, 130, false},
        {"thumbnail to make", "new.dat", "unknown", F::REMOTE_BLOB, M::OnlyOnline, false, 140, false},
    };
    const stdfs::path cache = ctx->config.cache_path();
    stdfs::create_directories(cache);
    auto fetches = std::make_shared<RunningFetches>();
    ctx->fetcher = fetches;
    std::vector<db::Entry> made;
    std::vector<stdfs::path> copies;
    std::uint64_t usage = 0;
    for (const Case& c : cases) {
        db::Entry e = db::Entry::make_new();
        e.id = *ctx->flake->next_id();
        e.parent_id = 1;
        e.name = c.name;
        e.kind = db::EntryKind::File;
        e.content_type = c.content_type;
        e.status = db::EntryFlags{c.status};
        e.is_hidden = c.mode;
        // `made` grows by one with each case, so the first hash is 64 times 'a', the next 64 times
        // 'b', and no two entries share one.
        e.content_hash = std::string(64, 'a' + static_cast<char>(made.size()));
        auto row = db::fe::fe_inner::create_entry(ctx->database(), e);
        ASSERT_TRUE(row.ok()) << row.error().debug();
        made.push_back(*row);
        if (c.fetching) fetches->ids.insert(row->id);
        // Asks the program's own function for the path, so the copy has the name under which
        // recycling looks for its entry.
        const auto at = db::fe::fe_impl::entry_cache_path(ctx->store, row->id, row->name);
        ASSERT_TRUE(at.ok());
        copies.push_back(at->to_path_buf());
        std::ofstream(copies.back()) << std::string(50, 'x');
        recycling_touch(copies.back(), c.atime);
        usage += on_disk(copies.back());
    }
    // The rows are read below through the path of main.db, apart from the library's own
    // connection, and would not be seen there before a commit.
    ASSERT_TRUE(ctx->database().commit().ok());
    const stdfs::path main_db = ctx->metadata->database_dir() / "main.db";
    std::string ids;
    for (const auto& e : made) ids += (ids.empty() ? "" : ",") + std::to_string(e.id);
    const std::string rows_sql =
        "SELECT id || '/' || status || '/' || is_hidden FROM entries WHERE id IN (" + ids + ") ORDER BY id";
    const auto rows_before = db::testing::column(main_db.string(), rows_sql);
    ASSERT_EQ(rows_before.size(), cases.size());

    // Below the maximum every copy stays.
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, usage + 1, {});
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(stdfs::exists(copies[i])) << cases[i].what;
    // At the maximum only the oldest copy that may go goes, thumbnail or not.
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, usage, {});
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    // Of the removable copies, read at 3000, 2000 and 2500, the one at 2000 is the oldest, so
    // notes.txt alone must be gone. Losing one copy is enough to bring the usage under the
    // maximum.
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (const Case& c : cases)
        if (c.gone) oldest = std::min(oldest, c.atime);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(stdfs::exists(copies[i]), !(cases[i].gone && cases[i].atime == oldest)) << cases[i].what;
    // Far over it every copy that may go goes.
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, 1, {});
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(stdfs::exists(copies[i]), !cases[i].gone) << cases[i].what;
    // The job removes files only: every row reads as it did.
    EXPECT_EQ(db::testing::column(main_db.string(), rows_sql), rows_before);
}

// A copy into the cache that a killed program left half made goes once it
// has not changed for the grace period; names of any other form stay.
TEST_F(JobsTest, AnUnfinishedCopyLeftInTheCacheIsRecycledOnceStale) {
    const stdfs::path cache = ctx->config.cache_path();
    stdfs::create_directories(cache);
    // The form that is recycled is ".vl-copy-" and six letters or digits. These miss it by one
    // character too few, one too many, a hyphen among the six, and a letter in front.
    const std::vector<std::string> kept{".vl-copy-AbC12", ".vl-copy-AbC1234", ".vl-copy-AbC-12", "x.vl-copy-AbC123"};
    for (const auto& n : kept) std::ofstream(cache / n) << "user's";
    std::ofstream(cache / ".vl-copy-AbC123") << std::string(400, 'x');
    // The name has the right form, but it is a folder, and only a file can be an unfinished copy.
    stdfs::create_directories(cache / ".vl-copy-dir123");
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    EXPECT_TRUE(stdfs::exists(cache / ".vl-copy-AbC123"));  // may still be growing
    // Moves the library's clock and not the times of the files, so the copy now looks two hours
    // old, which is past the grace period.
    clock.advance(2h);
    ASSERT_TRUE(recycling::recycle(*ctx, *ctx).ok());
    EXPECT_FALSE(stdfs::exists(cache / ".vl-copy-AbC123"));
    EXPECT_TRUE(stdfs::exists(cache / ".vl-copy-dir123"));
    for (const auto& n : kept) EXPECT_TRUE(stdfs::exists(cache / n)) << n;
}

TEST_F(JobsTest, RecyclingTheTrash) {
    const stdfs::path trash = ctx->metadata->trash_dir();
    // The parent 2 is the trash, so this row is what lets keep.txt stay in the trash folder.
    add_entry(2, "keep.txt", db::EntryKind::File, "text/plain");
    // Keep.TXT differs from the entry's name in case alone. Names are compared exactly, so it
    // belongs to no entry and goes with the orphans.
    for (const char* n : {"keep.txt", "Keep.TXT", "orphan.txt"}) std::ofstream(trash / n) << "x";
    // Holds a folder of its own, so the job has to remove whole trees and not just files and empty
    // folders.
    stdfs::create_directories(trash / "orphan-folder" / "in");
    // Just moved there: a later run decides.
    ASSERT_TRUE(recycling::recycle_trash(*ctx).ok());
    for (const char* n : {"keep.txt", "Keep.TXT", "orphan.txt", "orphan-folder"}) EXPECT_TRUE(stdfs::exists(trash / n)) << n;
    clock.advance(2h);
    LogCapture logs;
    ASSERT_TRUE(recycling::recycle_trash(*ctx).ok());
    EXPECT_TRUE(stdfs::exists(trash / "keep.txt"));
    for (const char* n : {"Keep.TXT", "orphan.txt", "orphan-folder"}) EXPECT_FALSE(stdfs::exists(trash / n)) << n;
    EXPECT_TRUE(find_record(logs, "Recycling trash file: "));
}

}  // namespace
}  // namespace vellora::core::task::jobs
