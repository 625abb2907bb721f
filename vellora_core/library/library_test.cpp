// Opening, initialising and shutting down real library folders (real main.db
// and key store files), the core event loop of an open library, and listings
// through run_query. The context's services are recording stand-ins.
#include "vellora_core/library/library_impl.h"
#include "platform/hidden.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "libs/codec/codec.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/test_support.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/library/runtime.h"

namespace vellora::core::library {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using core::testing::eventually;
using core::testing::FixedAuth;
using core::testing::RecordingProcessor;
using core::testing::RecordingSyncer;
using db::testing::LogCapture;

// A task runner that only keeps the requests it was sent.
struct KeptRequests : TaskRunner {
    // Requests wait in the channel until drain() takes them. Nothing here runs a job, so tests see
    // what was asked for and not what the job would have done.
    Receiver<TaskRequest> rx;
    bool stopped = false;
    explicit KeptRequests(Receiver<TaskRequest> r) : rx(std::move(r)) {}
    // Only notes the call; a test reads the flag after the library's shutdown.
    Result<void, Error> stop() override {
        stopped = true;
        return {};
    }
    // Does not wait: it ends at the first failed receive, whether the channel is empty or closed.
    // A request sent from the loop's thread a moment later is missed, so tests that depend on one
    // call this inside eventually(). Each call takes the requests out, so the next one sees only
    // newer ones.
    std::vector<TaskRequest> drain() {
        std::vector<TaskRequest> out;
        while (true) {
            auto m = rx.try_recv();
            if (!m.ok()) break;
            out.push_back(std::move(m).value());
        }
        return out;
    }
};

// The requests for jobs of type J, leaving out what the loop asked for the
// library's own first rows.
template <class J>
std::vector<TaskRequest> of_job(std::vector<TaskRequest> all) {
    // The list comes in by value because matches are moved out of it. A caller can hand over the
    // result of drain() directly, or pass a named list several times to pick out different job
    // types. Requests without a run are left out.
    std::vector<TaskRequest> out;
    for (auto& r : all)
        if (r.run && std::holds_alternative<J>(r.run->job)) out.push_back(std::move(r));
    return out;
}

// The message must match in full, and the first match wins. The pointer points into the caller's
// vector, so that vector has to be a named one that outlives the use of the record.
const log::Record* find_record(const std::vector<log::Record>& records, std::string_view message) {
    for (const auto& r : records)
        if (r.message == message) return &r;
    return nullptr;
}

// The marker keeps a missing field apart from one that is there but empty: a new library's "name"
// field is expected to be "", which an empty return for a missing key would satisfy by mistake.
std::string field(const log::Record& r, std::string_view key) {
    for (const auto& f : r.fields)
        if (f.key == key) return f.value;
    return "<absent>";
}

// Reads the row from the main.db file by its path, not through the open library, so it shows what
// has reached the database and works just as well after a shutdown. The key goes into the SQL text
// without quoting, which suits only plain literals. No row gives nullopt.
std::optional<std::string> kv(const stdfs::path& root, const std::string& key) {
    auto rows = db::testing::column((root / ".vellora" / "database" / "main.db").string(),
                                    "SELECT v FROM kvs WHERE k = '" + key + "'");
    if (rows.empty()) return std::nullopt;
    return rows[0];
}

// Each test gets its own temporary folder, event channel and set of providers. A test changes the
// providers before it calls open(), since the library takes its services from them while opening.
// Stores, search index, watcher and login are left unset here, so a test that needs one sets it
// itself.
class LibraryTest : public ::testing::Test {
protected:
    // The three services set here let a library open without any real background work, and keep
    // handles to them in the fixture so that a test can look at them from outside.
    LibraryTest() {
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events_tx = std::move(tx);
        events = std::move(rx);
        // The sender that the real syncer would use to report its activity is kept, so a test can
        // report in its place.
        providers.start_syncer = [this](Sender<std::uint8_t> activity, const Context&) {
            activity_tx = std::move(activity);
            return syncer;
        };
        // A new runner is made at each open and replaces the last one in the fixture. Before the
        // first open the pointer is null, and after a second open the requests of the first
        // library can no longer be reached through it.
        providers.start_task_runner = [this](const Context&, std::shared_ptr<TaskStore>, Receiver<TaskRequest> rx) {
            runner = std::make_shared<KeptRequests>(std::move(rx));
            return runner;
        };
        // The same processor is handed out at each open, so its counters add up over all the
        // libraries a test opens.
        providers.make_entry_state_processor = [this] { return processor; };
    }

    // Local mode is the default because it needs no login. Tests about logging in or importing
    // from remote pass false.
    LibraryOptions options(const stdfs::path& root, bool local_mode = true) {
        LibraryOptions o;
        o.event_sender = events_tx;
        o.library_path = root;
        o.local_mode = local_mode;
        return o;
    }

    // The error text is asked for only when the open failed, since a good result has no error to
    // read. Tests that expect a failure call Library::open themselves.
    Library open(const stdfs::path& root, bool local_mode = true) {
        auto lib = Library::open(options(root, local_mode), providers);
        EXPECT_TRUE(lib.ok()) << (lib.ok() ? "" : lib.error().message());
        return std::move(lib).value();
    }

    // Takes what has arrived so far and does not wait. Tests also call it for its side effect
    // alone, to throw away the events of the opening before they look for their own.
    std::vector<records::LibraryEvent> take_events() {
        std::vector<records::LibraryEvent> out;
        while (true) {
            auto m = events.try_recv();
            if (!m.ok()) break;
            out.push_back(std::move(m).value());
        }
        return out;
    }

    // Waits for the next published change of kind K.
    template <class K>
    std::optional<K> next_db_event() {
        // Events of other kinds met on the way are taken out and lost, so changes have to be
        // waited for in the order they were made. The 20 seconds apply to each receive, not to the
        // whole wait: a steady flow of other events can make it longer. A timeout or a closed
        // channel gives nullopt.
        while (true) {
            auto m = events.recv_timeout(20s);
            if (!m.ok()) return std::nullopt;
            if (auto* d = std::get_if<records::DbEvent>(&*m)) {
                if (auto* k = std::get_if<K>(d)) return std::move(*k);
            }
        }
    }

    // Declared first and so destroyed last: the folder is still there while the members below it
    // go away.
    test_support::TempDir tmp;
    Sender<records::LibraryEvent> events_tx;
    Receiver<records::LibraryEvent> events;
    Sender<std::uint8_t> activity_tx;
    Providers providers;
    // Shared with the library, so what they recorded can still be read after the library has shut
    // down or been destroyed.
    std::shared_ptr<RecordingSyncer> syncer = std::make_shared<RecordingSyncer>();
    std::shared_ptr<RecordingProcessor> processor = std::make_shared<RecordingProcessor>();
    std::shared_ptr<KeptRequests> runner;
};

TEST_F(LibraryTest, OpenMakesAMissingLibraryFolder) {
    // Capturing starts before the open, and the records are read after the inner block, so the
    // list holds the messages of the opening and of the shutdown alike.
    LogCapture logs;
    const stdfs::path root = tmp / "new" / "lib";
    {
        Library lib = open(root);
        EXPECT_TRUE(stdfs::is_regular_file(root / ".vellora" / "database" / "main.db"));
        EXPECT_TRUE(stdfs::is_directory(root / ".vellora" / "trash"));
        EXPECT_TRUE(stdfs::is_directory(root / ".vellora.cache"));
        // The library reports its real path with links resolved, even when the temporary folder is
        // reached through a link. The comparisons therefore go against the canonical root.
        EXPECT_EQ(lib.path(), stdfs::canonical(root));
        EXPECT_EQ(lib.cache_path(), stdfs::canonical(root) / ".vellora.cache");
        EXPECT_EQ(lib.status(), config::LibraryStatus::Init);
        EXPECT_FALSE(lib.is_imported());
        EXPECT_FALSE(lib.is_skipping_events());
        EXPECT_FALSE(lib.is_initialized());
        EXPECT_EQ(lib.connection_state(), records::ConnectionState::Closed);
        EXPECT_EQ(processor->starts, 1);
        auto owner = lib.metadata().owner();
        // A library nobody owns is a good result that holds nothing, not an error.
        ASSERT_TRUE(owner.ok());
        EXPECT_FALSE(owner->has_value());
        lib.shutdown();
    }
    auto records = logs.sink->records();
    const log::Record* md = find_record(records, "Start opening metadata");
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(field(*md, "path"), stdfs::canonical(root).string());
    const log::Record* nl = find_record(records, "New library");
    ASSERT_NE(nl, nullptr);
    // The record carries the folder as the caller gave it, while its cache path is built on the
    // resolved one. The two differ when the temporary folder lies behind a link.
    EXPECT_EQ(field(*nl, "library_path"), root.string());
    EXPECT_EQ(field(*nl, "cache_path"), (stdfs::canonical(root) / ".vellora.cache").string());
    EXPECT_EQ(field(*nl, "version"), "0.5.2");
    EXPECT_EQ(field(*nl, "name"), "");
    const log::Record* loop = find_record(records, "Shutting down core event loop ...");
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->thread, "core-event-loop");
    EXPECT_NE(find_record(records, "Shutdown complete."), nullptr);
    // This message comes from another thread that may still be ending when shutdown() returns, so
    // it is polled for instead of looked up in the records taken above.
    EXPECT_TRUE(eventually([&] { return logs.sink->contains("event-loop-spawner stopped."); }));
    ASSERT_TRUE(runner);
    EXPECT_TRUE(runner->stopped);
    EXPECT_EQ(processor->shutdowns, 1);
    // The library was never initialized, so Shutdown is the one command the worker got. An
    // initialized library also sends Resume, as the crash test below shows.
    EXPECT_EQ(syncer->take_commands(), std::vector<SyncerCommand>{SyncerCommand::Shutdown});
}

// A first open stopped before a store's schema was committed leaves that file
// with only its header (journal mode set, no table), or empty: each is made
// anew at the next open instead of being taken for an old version (the
// stores this fixture opens for real; the others have tests of their own).
TEST_F(LibraryTest, StoresLeftWithoutTablesByAStoppedFirstOpenAreMadeAnew) {
    const stdfs::path root = tmp / "lib";
    // A full open and shutdown puts real store files on disk, which the rounds below then empty.
    open(root).shutdown();
    const stdfs::path dir = root / ".vellora" / "database";
    std::vector<stdfs::path> stores;
    // Only names that end in .db are taken. Side files such as main.db-wal have the extension
    // .db-wal and are passed over.
    for (const auto& f : stdfs::directory_iterator(dir))
        if (f.path().extension() == ".db") stores.push_back(f.path());
    // Without this check an empty list would let the loops below pass while testing nothing.
    ASSERT_NE(std::find(stores.begin(), stores.end(), dir / "main.db"), stores.end());
    // The second round starts from the stores that the first one made again, so both kinds of
    // leftover are tried on files that had a full schema just before.
    for (bool header_only : {true, false}) {
        for (const auto& db : stores) db::testing::leave_without_schema(db.string(), header_only);
        auto again = Library::open(options(root, true), providers);
        ASSERT_TRUE(again.ok()) << (header_only ? "header only: " : "empty: ") << again.error().message();
        again->shutdown();
        // A successful open is not enough: each store file must hold at least one table again, or
        // it was opened but not set up.
        for (const auto& db : stores)
            EXPECT_FALSE(db::testing::column(db.string(), "SELECT name FROM sqlite_master WHERE type = 'table'").empty())
                << db;
    }
}

TEST_F(LibraryTest, MetadataOfAMissingRoot) {
    const stdfs::path missing = tmp / "nowhere" / "lib";
    // The two ways of opening treat a missing folder differently: open() fails and names the path,
    // while open_with_auth() succeeds and holds nothing.
    auto md = metadata::LibraryMetadata::open(missing, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_FALSE(md.ok());
    EXPECT_EQ(md.error().message(), "Invalid path: 'The library path does not exist: " + missing.string() + "'");
    auto with_auth = metadata::LibraryMetadata::open_with_auth(missing, keystore::KeySetting::builtin(), {}, platform::linux_file_system());
    ASSERT_TRUE(with_auth.ok());
    EXPECT_FALSE(*with_auth);

    // The same root through a link, a trailing separator or dot components.
    stdfs::create_directories(tmp / "real" / "sub");
    stdfs::create_symlink(tmp / "real", tmp / "link");
    // All three spellings lead to the folder "real". The name is taken from the resolved path too:
    // through the link the library is still called "real" and not "link".
    for (const stdfs::path& p : {tmp / "real" / "", tmp / "real" / "sub" / "..", tmp / "link" / "."}) {
        SCOPED_TRACE(p.string());
        auto m = metadata::LibraryMetadata::open(p, keystore::KeySetting::builtin(), platform::linux_file_system());
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->root(), stdfs::canonical(tmp / "real"));
        EXPECT_EQ(m->name(), "real");
    }
    // Making the folders again changes nothing.
    ASSERT_TRUE(metadata::LibraryMetadata::create(tmp / "real", platform::hidden_attr(), *platform::linux_file_system()).ok());
    // The second call meets the folders the first one made and has to succeed just the same.
    ASSERT_TRUE(metadata::LibraryMetadata::create(tmp / "real", platform::hidden_attr(), *platform::linux_file_system()).ok());
}

// A library folder's path may have at most 232 characters, so that the
// folders the library keeps in it (.vellora/trash, .vellora.cache) stay
// within a folder path's 247. A longer one is refused before anything is made
// in it or above it, with the same text at any length; the length is that of
// the real path, links resolved.
TEST_F(LibraryTest, ALibraryPathOverTheLimitIsRefusedBeforeAnythingIsMade) {
    // The text is compared whole and holds neither the path nor its length, so one constant serves
    // each refused case from 233 to 600 characters.
    const std::string refused =
        "Invalid path: 'The library path is too long: a library folder's path may have at most 232 characters'";
    struct Case {
        // The length of the folder's real path in bytes. The folder names are plain ASCII, so
        // characters and bytes agree for the part added here.
        std::size_t length;
        bool exists;
        bool through_link;
        bool opens;
    };
    // The cases sit closely around the limit: 231 and 232 open, 233 does not. The longer ones
    // check that the refusal comes with the same text where other path limits might have been met
    // first. The last two reach the folder through a short link.
    const Case cases[] = {
        {231, true, false, true},   {232, true, false, true},   {232, false, false, true},
        {233, true, false, false},  {233, false, false, false}, {240, true, false, false},
        {247, true, false, false},  {248, true, false, false},  {300, true, false, false},
        {470, true, false, false},  {600, true, false, false},  {600, false, false, false},
        {233, true, true, false},   {232, true, true, true},
    };
    // Resolved first, so that the lengths counted below are those of real paths. With a link in
    // the temporary folder's path the counted length and the one the library checks could differ.
    const stdfs::path base = stdfs::canonical(tmp.root());
    // The names of everything below a folder at any depth. Comparing two such sets shows whether a
    // refused open made a file or folder anywhere.
    auto listing = [](const stdfs::path& dir) {
        std::set<std::string> names;
        for (const auto& e : stdfs::recursive_directory_iterator(dir)) names.insert(e.path().string());
        return names;
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a folder of its own, so nothing left by an earlier one can be taken for
        // something made by this one.
        const stdfs::path top = base / ("c" + std::to_string(n++));
        // The path is filled up with folder names of at most 200 characters, within the 255 bytes
        // Linux allows a name. With 30 characters to start from and 233 wanted, the first round
        // adds "/" and 200 letters for 231, the second "/" and one letter for 233.
        std::string text = top.string();
        while (text.size() < c.length) text += "/" + std::string(std::min<std::size_t>(200, c.length - text.size() - 1), 'a');
        if (text.size() != c.length) text.back() = 'b';  // a lone "/" would end the path
        const stdfs::path folder(text);
        SCOPED_TRACE(std::to_string(c.length) + (c.exists ? " existing" : " missing") + (c.through_link ? " link" : ""));
        // Stops the test when the path came out at another length, for instance because the
        // temporary folder alone is longer than the case asks for.
        ASSERT_EQ(folder.string().size(), c.length);
        // For a missing library only the parent is made, so a refused open that still created the
        // folder would show up in the listing.
        stdfs::create_directories(c.exists ? folder : folder.parent_path());
        if (c.exists) std::ofstream(folder / "a.png") << "x";
        stdfs::path given = folder;
        // The path handed over is short here and only its target is long. At 233 the open must be
        // refused all the same, and at 232 it must work, which shows that the target's length
        // decides.
        if (c.through_link) {
            given = base / ("l" + std::to_string(n));
            stdfs::create_directory_symlink(folder, given);
        }
        // Taken after the case's own folders, file and link exist, so any difference found later
        // comes from the open.
        const auto before = listing(base);
        auto lib = Library::open(options(given), providers);
        if (c.opens) {
            ASSERT_TRUE(lib.ok()) << lib.error().message();
            EXPECT_TRUE(stdfs::is_regular_file(folder / ".vellora" / "database" / "main.db"));
            lib->shutdown();
            continue;
        }
        ASSERT_FALSE(lib.ok());
        EXPECT_EQ(lib.error().message(), refused);
        EXPECT_EQ(listing(base), before);
    }
}

// What the engine does with library folders that are not open: the owner,
// the stored login, the metadata folders, the key store carried over, the
// removal of an empty one.
TEST_F(LibraryTest, FoldersThatAreNotOpen) {
    platform::FileSystem& files = *platform::linux_file_system();
    const keystore::KeySetting key = keystore::KeySetting::builtin();
    const stdfs::path other = tmp / "other";
    stdfs::create_directories(other);
    // Makes the folders but stores no owner. The owner look-up that follows therefore succeeds
    // with nothing, whereas the same look-up in a folder that does not exist is an error.
    ASSERT_TRUE(make_metadata_folders(other.string(), platform::hidden_attr(), files).ok());
    EXPECT_TRUE(stdfs::is_directory(other / ".vellora" / "trash"));
    EXPECT_TRUE(stdfs::is_directory(other / ".vellora.cache"));
    auto none = folder_owner(other.string(), key, files);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(folder_owner((tmp / "nowhere").string(), key, files).ok());

    const records::Owner owner{7, "Ada", "555"};
    {
        Library lib = open(tmp / "lib");
        // The order matters: the owner is set first, then the store is saved, then copied. Copied
        // any earlier, the other folder would not get the owner.
        ASSERT_TRUE(lib.metadata().keystore().set_json("owner", codec::write(owner)).ok());
        ASSERT_TRUE(lib.save_keystore().ok());
        ASSERT_TRUE(lib.copy_keystore_to(other.string(), key, files).ok());
        lib.shutdown();
    }
    // The source and the copy must both name the owner, read from their files now that the library
    // is shut down.
    for (const stdfs::path& root : {tmp / "lib", other}) {
        auto named = folder_owner(root.string(), key, files);
        ASSERT_TRUE(named.ok()) << root;
        EXPECT_EQ(*named, owner) << root;
    }

    // The login: none without a reader, the reader's answer with one.
    EXPECT_FALSE(*folder_has_login(other.string(), providers));
    // Answers with a login for the folder named "other" and with none for the rest, so the results
    // below show that the reader is asked about the folder in question.
    providers.read_stored_auth = [](const metadata::LibraryMetadata& md) -> Result<std::optional<records::Auth>, Error> {
        if (md.name() != "other") return std::optional<records::Auth>{};
        return std::optional<records::Auth>(records::Auth{});
    };
    EXPECT_TRUE(*folder_has_login(other.string(), providers));
    EXPECT_FALSE(*folder_has_login((tmp / "lib").string(), providers));
    // A folder that does not exist counts as having no login; it is not an error.
    EXPECT_FALSE(*folder_has_login((tmp / "nowhere").string(), providers));

    // The removal takes the tree, links and all, and nothing they point to.
    stdfs::create_directories(tmp / "kept");
    // The linked folder lies outside the tree to be removed and holds a file, so a removal that
    // followed the link would be noticed.
    std::ofstream(tmp / "kept" / "a.txt") << "a";
    stdfs::create_symlink(tmp / "kept", other / ".vellora" / "link");
    ASSERT_TRUE(remove_library_folder(files, other.string()).ok());
    // The status is that of the path itself with no link followed, so even a dangling link left in
    // its place would be found.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(other)));
    EXPECT_TRUE(stdfs::exists(tmp / "kept" / "a.txt"));
    // Removing a folder that is already gone counts as success, so the call can be repeated.
    EXPECT_TRUE(remove_library_folder(files, other.string()).ok());
}

// Four openings of the same folder follow one another, and each depends on the shutdown mark the
// last one left in the database: a first run that is never shut down, a run after that crash, a
// run after a clean stop, and one stopped before it was initialized.
TEST_F(LibraryTest, ShutdownStatusAcrossACrash) {
    const stdfs::path root = tmp / "lib";
    {
        LogCapture logs;
        Library lib = open(root);
        // Local mode would initialize in any status. Ready is set here so that the second opening
        // can show that it was stored, even though this run is never shut down.
        ASSERT_TRUE(set_status(context_of(lib), context_of(lib), config::LibraryStatus::Ready).ok());
        take_events();
        lib.initialize();
        EXPECT_TRUE(lib.is_initialized());
        // The mark says "crashed" for as long as the library runs, and only a shutdown replaces
        // it. A process that just ends leaves the right answer behind without having to do
        // anything.
        EXPECT_EQ(kv(root, "config.library.shutdown"), R"({"status":"crashed"})");
        EXPECT_EQ(kv(root, "last_update.folder_counter"), R"({"ts":0})");
        // A fresh library counts as shut down cleanly: no rebuild.
        EXPECT_FALSE(logs.sink->contains("Scheduling HashTreeRebuild ..."));
        EXPECT_TRUE(processor->started());
        auto reqs = runner->drain();
        auto check = of_job<job::CheckEntryState>(reqs);
        // The library asks for the entry check itself here, because in local mode no initialize
        // job is sent that would do so.
        ASSERT_EQ(check.size(), 1u);
        EXPECT_EQ(check[0].kind, kScheduleUnique);
        auto periodic = of_job<job::Periodic>(reqs);
        ASSERT_EQ(periodic.size(), 1u);
        EXPECT_EQ(periodic[0].kind, kScheduleReplace);
        // Compared whole, so a delay, a repeat setting or any other value added to the periodic
        // run would fail here.
        EXPECT_EQ(*periodic[0].run, (JobRun{job::Periodic{}, 0, 0ms, false, {}}));
        EXPECT_TRUE(of_job<job::Initialize>(reqs).empty());
        {
            // The list is also written by the library's side, so it is read under the syncer's own
            // lock.
            std::lock_guard l(syncer->mu);
            EXPECT_EQ(syncer->requests, std::vector<SyncerCommand>{SyncerCommand::Scan});
        }
        EXPECT_EQ(syncer->take_commands(), std::vector<SyncerCommand>{SyncerCommand::Resume});

        // A second call does nothing more.
        lib.initialize();
        // The earlier requests were drained above, so a request found now could only come from the
        // second call.
        EXPECT_TRUE(of_job<job::CheckEntryState>(runner->drain()).empty());
        // The process ends here without a shutdown.
    }
    // The library object is gone by now, but shutdown() was not called. Its destruction alone must
    // not turn the mark into "graceful", or the rebuild below would be missed.
    EXPECT_EQ(kv(root, "config.library.shutdown"), R"({"status":"crashed"})");
    {
        LogCapture logs;
        Library lib = open(root);
        EXPECT_EQ(lib.status(), config::LibraryStatus::Ready);  // saved when it was set
        lib.initialize();
        EXPECT_TRUE(logs.sink->contains("Scheduling HashTreeRebuild ..."));
        auto tree = syncer->take_hash_tree();
        // Other hash tree events may be among these, so only the rebuilds are counted. Taking the
        // list also empties it, which keeps this rebuild out of the count for the next opening, as
        // the syncer is the same object.
        EXPECT_EQ(std::count(tree.begin(), tree.end(), HashTreeEvent{HashTreeEvent::Rebuild{}}), 1);
        lib.shutdown();
        EXPECT_EQ(kv(root, "config.library.shutdown"), R"({"status":"graceful"})");
    }
    {
        LogCapture logs;
        Library lib = open(root);
        lib.initialize();
        EXPECT_FALSE(logs.sink->contains("Scheduling HashTreeRebuild ..."));
        auto tree = syncer->take_hash_tree();
        EXPECT_EQ(std::count(tree.begin(), tree.end(), HashTreeEvent{HashTreeEvent::Rebuild{}}), 0);
        lib.shutdown();
    }
    {
        // A stop that comes before the initialize task has run: the late
        // initialize must not mark the stopped library as running again.
        Library lib = open(root);
        // The opposite of the usual order. If initialize() did its work here it would write
        // "crashed" over "graceful", and the next opening would rebuild for no reason.
        lib.shutdown();
        lib.initialize();
        EXPECT_FALSE(lib.is_initialized());
        EXPECT_EQ(kv(root, "config.library.shutdown"), R"({"status":"graceful"})");
    }
}

TEST_F(LibraryTest, InitializeWaitsForSetUpAndLogin) {
    const stdfs::path root = tmp / "lib";
    // Holds no login until the test puts one in further down. The library shares the object, so it
    // sees the login without being opened again.
    auto auth = std::make_shared<FixedAuth>();
    auto conn = std::make_shared<core::testing::CountingConnection>();
    providers.load_authenticator = [auth](const metadata::LibraryMetadata&, Sender<AuthEvent>) { return auth; };
    providers.make_connection = [conn](Sender<RemoteNotification>, std::shared_ptr<Authenticator>,
                                       std::shared_ptr<CloudApi>, config::Config, RuntimeHandle) { return conn; };
    LogCapture logs;
    // Not in local mode: only then do the status and the login decide whether initialize() goes
    // on.
    Library lib = open(root, false);
    ASSERT_TRUE(set_status(context_of(lib), context_of(lib), config::LibraryStatus::FinishSetting).ok());
    lib.initialize();
    EXPECT_TRUE(logs.sink->contains("Skip initializing library: not ready"));
    EXPECT_FALSE(lib.is_initialized());
    EXPECT_FALSE(processor->started());
    // A skipped initialize() must not leave a mark. With "crashed" written here, a library that
    // never ran would be rebuilt at its next start.
    EXPECT_EQ(kv(root, "config.library.shutdown"), std::nullopt);

    // Ready but nobody logged in: still not ready.
    ASSERT_TRUE(set_status(context_of(lib), context_of(lib), config::LibraryStatus::FinishImport).ok());
    lib.initialize();
    // FinishImport is far enough as a status, so the missing login is what holds the library back
    // this time.
    EXPECT_FALSE(lib.is_initialized());

    records::Auth a;
    a.device.seq = 77;
    // The third call succeeds on the same library, so the two refused ones left nothing behind
    // that would block it.
    auth->auth = a;
    lib.initialize();
    EXPECT_TRUE(lib.is_initialized());
    // The connection is started by the initialisation itself, once, and not by either of the
    // refused calls.
    EXPECT_EQ(conn->starts, 1);
    auto reqs = runner->drain();
    EXPECT_EQ(of_job<job::Initialize>(reqs).size(), 1u);
    // The initialize job starts the pipeline, not the initialisation.
    EXPECT_FALSE(processor->started());
    EXPECT_TRUE(of_job<job::CheckEntryState>(reqs).empty());
    lib.shutdown();
    // Shutdown stops what initialize() started, once for the one start.
    EXPECT_EQ(conn->stops, 1);
}

TEST_F(LibraryTest, AFailingStoreEndsTheOpen) {
    bool syncer_started = false;
    bool thumbs_opened = false;
    // Succeeds but hands back no store, which the open accepts. The flag shows that this store was
    // asked for, with its proper file name, although another one fails.
    providers.open_thumb_store = [&](platform::FileSystem&, const stdfs::path& p) -> Result<std::shared_ptr<ThumbnailStore>, Error> {
        thumbs_opened = p.filename() == "thumbs.db";
        return std::shared_ptr<ThumbnailStore>();
    };
    providers.open_task_store = [](platform::FileSystem&, const stdfs::path&) -> Result<std::shared_ptr<TaskStore>, Error> {
        return err(Error::with_text(ErrorKind::UserError, "tasks.db is broken"));
    };
    // Replaces the fixture's syncer provider to note whether it is called. With a store missing,
    // the worker must not start at all.
    providers.start_syncer = [&](Sender<std::uint8_t>, const Context&) {
        syncer_started = true;
        return syncer;
    };
    auto lib = Library::open(options(tmp / "lib"), providers);
    ASSERT_FALSE(lib.ok());
    EXPECT_EQ(lib.error().message(), "tasks.db is broken");
    EXPECT_TRUE(thumbs_opened);
    EXPECT_FALSE(syncer_started);
    EXPECT_EQ(processor->starts, 0);
    // main.db was closed again: the next open takes it.
    providers.open_task_store = nullptr;
    // A handle to main.db left over from the failed open could get in the way here, so this open
    // succeeding is the real check.
    Library again = open(tmp / "lib");
    again.shutdown();
}

// The stores and the search index open side by side; a store's failure is
// still the one reported, as when they opened one after the other.
TEST_F(LibraryTest, AFailingStoreIsReportedBeforeAFailingIndex) {
    // Both this store and the index fail at the same open, so the message tells which of the two
    // errors is passed on.
    providers.open_block_store = [](const stdfs::path&, platform::FileSystem&) -> Result<std::shared_ptr<BlockStore>, Error> {
        return err(Error::with_text(ErrorKind::UserError, "blocks.db is broken"));
    };
    providers.open_search_index = [](const stdfs::path&, db::Database&,
                                     std::shared_ptr<platform::FileSystem>) -> Result<std::shared_ptr<SearchIndex>, Error> {
        return err(Error::with_text(ErrorKind::UserError, "the index is broken"));
    };
    auto lib = Library::open(options(tmp / "lib"), providers);
    ASSERT_FALSE(lib.ok());
    EXPECT_EQ(lib.error().message(), "blocks.db is broken");
    // With the store out of the way the same index provider now decides the result. This shows
    // that its error was there the first time as well and was only passed over in favour of the
    // store's.
    providers.open_block_store = nullptr;
    auto second = Library::open(options(tmp / "lib"), providers);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "the index is broken");
}

TEST_F(LibraryTest, TheProxyResolverAsksTheConfiguration) {
    // A system without any proxy, so whatever the resolver answers below can only come from the
    // library's own settings.
    struct NoSystemProxy : config::SystemProxy {
        std::optional<std::string> proxy_for(const std::string&) const override { return std::nullopt; }
    };
    ProxyResolver installed;
    // Catches the resolver that a real provider would install for the whole process, so that the
    // test can call it directly.
    providers.set_proxy_resolver = [&](ProxyResolver r) { installed = std::move(r); };
    auto o = options(tmp / "lib");
    o.http_proxy = "10.0.0.1:8080";
    auto lib = Library::open(std::move(o), providers);
    ASSERT_TRUE(lib.ok());
    ASSERT_TRUE(installed);
    NoSystemProxy none;
    EXPECT_EQ(installed("https://api.example.com/x", none), "PROXY 10.0.0.1:8080");
    // The loopback address gets no proxy although one is set, since the library's own file server
    // is reached there.
    EXPECT_EQ(installed("http://127.0.0.1:22510/", none), std::nullopt);
    // A settings change reaches the installed resolver.
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, 0, {});
    // The same resolver object now gives nothing, so it reads the settings at each call and not a
    // value fixed when the library was opened.
    EXPECT_EQ(installed("https://api.example.com/x", none), std::nullopt);
    lib->shutdown();
}

TEST_F(LibraryTest, FileServerAndWatcherAreStoppedAtShutdown) {
    // Counts its stops, so that a second stop would be noticed as well as a missing one.
    struct Server : FileServer {
        int stops = 0;
        std::uint16_t port() const override { return 53123; }
        void stop() override { ++stops; }
    };
    struct Watcher : FsWatcher {
        int stops = 0;
        void stop() override { ++stops; }
    };
    auto server = std::make_shared<Server>();
    auto watcher = std::make_shared<Watcher>();
    // The watcher's end of the channel, kept so that the test can send an event the way a real
    // watcher would.
    Sender<FsEventPtr> fs_events;
    stdfs::path watched;
    providers.spawn_file_server = [&](const Context&) { return server; };
    providers.start_watcher = [&](Sender<FsEventPtr> tx, db::fe::FeStore, fs_watch::IgnoreRules, const stdfs::path& root) {
        fs_events = std::move(tx);
        watched = root;
        return watcher;
    };
    LogCapture logs;
    Library lib = open(tmp / "lib");
    EXPECT_EQ(lib.file_server_url(), "http://127.0.0.1:53123");
    EXPECT_TRUE(logs.sink->contains("File Server Listening on: http://127.0.0.1:53123"));
    // The watcher gets the library's resolved path, the same one that path() gives.
    EXPECT_EQ(watched, lib.path());
    // The loop hands file-system events to the syncer worker unchanged.
    ASSERT_TRUE(fs_events.send(FsEventPtr()).ok());
    // The hand-over happens on the loop's thread, so it is waited for, and the list is read under
    // the lock. The event sent is a null pointer, which is enough here because only the number of
    // events is looked at.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(syncer->mu);
        return syncer->fs_events.size() == 1;
    }));
    lib.shutdown();
    EXPECT_EQ(server->stops, 1);
    EXPECT_EQ(watcher->stops, 1);
}

TEST_F(LibraryTest, KeyStoreChangesDuringShutdownAreSaved) {
    // A worker that stores something while it stops (as a login refresh might).
    struct WritingSyncer : RecordingSyncer {
        // Filled in when the library starts the worker, and null before that. The shared pointer
        // keeps the metadata alive for the write during the stop.
        std::shared_ptr<const metadata::LibraryMetadata> md;
        // The owner is written at the moment the stop arrives, when the shutdown is already under
        // way. It only reaches the disk if the key store is saved after the workers have been told
        // to stop. The command is then passed on and recorded as usual.
        bool send(SyncerCommand c) override {
            if (c == SyncerCommand::Shutdown && md) (void)md->keystore().set_json("owner", R"(["1","Late","0"])");
            return RecordingSyncer::send(c);
        }
    };
    auto writing = std::make_shared<WritingSyncer>();
    providers.start_syncer = [&](Sender<std::uint8_t>, const Context& ctx) {
        writing->md = ctx.metadata;
        return writing;
    };
    const stdfs::path root = tmp / "lib";
    {
        Library lib = open(root);
        lib.shutdown();
    }
    // A second handle reads the key store from its file. The value in the first library's memory
    // would prove nothing about saving.
    auto md = metadata::LibraryMetadata::open(root, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_TRUE(md.ok());
    auto owner = md->owner();
    ASSERT_TRUE(owner.ok() && owner->has_value());
    EXPECT_EQ((*owner)->name, "Late");
}

TEST_F(LibraryTest, LocalModeAndAGivenCacheFolder) {
    LogCapture logs;
    auto o = options(tmp / "lib");
    o.cache_path = tmp / "elsewhere";
    auto lib = Library::open(std::move(o), providers);
    ASSERT_TRUE(lib.ok());
    // The given folder is what cache_path() reports, while cache_dir() stays the one inside the
    // library folder. The two are the same place only when no cache folder is given.
    EXPECT_EQ(lib->cache_path(), tmp / "elsewhere");
    EXPECT_EQ(stdfs::path(lib->cache_dir()), stdfs::path(lib->path()) / ".vellora.cache");
    auto records = logs.sink->records();
    const log::Record* nl = find_record(records, "New library");
    ASSERT_NE(nl, nullptr);
    EXPECT_EQ(field(*nl, "cache_path"), (tmp / "elsewhere").string());
    // Local mode completes whatever the status, without asking for a login.
    EXPECT_EQ(lib->status(), config::LibraryStatus::Init);
    lib->initialize();
    // The status is still Init, which would stop a library outside local mode.
    EXPECT_TRUE(lib->is_initialized());
    EXPECT_TRUE(logs.sink->contains("Finish initializing library"));
    EXPECT_EQ(lib->connection_state(), records::ConnectionState::Closed);
    lib->shutdown();
    EXPECT_EQ(kv(lib->path(), "config.library.shutdown"), R"({"status":"graceful"})");
}

TEST_F(LibraryTest, NodeIdFollowsTheStoredDevice) {
    auto auth = std::make_shared<FixedAuth>();
    providers.load_authenticator = [auth](const metadata::LibraryMetadata&, Sender<AuthEvent>) { return auth; };
    {
        Library lib = open(tmp / "a");
        // With nobody logged in, ids are made with the fixed node number 1001.
        EXPECT_EQ(context_of(lib).flake->node_id(), 1001);
        lib.shutdown();
    }
    records::Auth a;
    a.device.seq = 42;
    auth->auth = a;
    {
        Library lib = open(tmp / "b");
        // Once a login is stored, its device number becomes the node part of new ids, so two
        // devices do not make the same id. It is read at opening, hence the second library.
        EXPECT_EQ(context_of(lib).flake->node_id(), 42);
    }
}

TEST_F(LibraryTest, ChangesReachTheEngineThroughTheLoop) {
    Library lib = open(tmp / "lib");
    // The opening may already have published events; they are dropped so that the waits below
    // begin with this test's own changes.
    take_events();
    db::Entry e = db::Entry::make_new();
    e.id = 20001;
    e.parent_id = db::ROOT_ID;
    e.name = "a.png";
    e.kind = db::EntryKind::File;
    ASSERT_TRUE(db::fe::fe_impl::create_entry(context_of(lib).store, e).ok());
    // The change is announced only after a commit, so the test asks for one instead of waiting for
    // the writer to get to it.
    ASSERT_TRUE(context_of(lib).database().commit().ok());
    std::optional<records::db_event::EntryCreated> created;
    // The rows the library makes for itself can be published first, so creations of other entries
    // are passed over. The loop also ends when the wait gives nothing, and the check below then
    // fails instead of hanging.
    do {
        created = next_db_event<records::db_event::EntryCreated>();
    } while (created && created->entry->id != 20001);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->entry->name, "a.png");
    // The new entry's id must also reach the processor. That happens on another thread, and take()
    // hands over what has gathered so far, so it is asked again until the id shows up.
    EXPECT_TRUE(eventually([&] {
        auto q = processor->take();
        return std::find(q.begin(), q.end(), 20001) != q.end();
    }));

    // Paused: jobs are still asked for, nothing is published; a log flag is.
    ASSERT_TRUE(lib.skip_events().ok());
    EXPECT_TRUE(lib.is_skipping_events());
    // Clears the requests that the creation above led to, so an index request found later belongs
    // to the description change.
    runner->drain();
    ASSERT_TRUE(lib.update_entry_description(20001, "first").ok());
    // Pushed after the description change and let through in spite of the pause, so its arrival
    // tells that the loop has worked on that far.
    ASSERT_TRUE(lib.push_log_flag("app-skip-events", 1).ok());
    ASSERT_TRUE(context_of(lib).database().commit().ok());
    auto flag = next_db_event<records::db_event::LogFlag>();
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->name, "app-skip-events");
    EXPECT_TRUE(take_events().empty());  // the description change stayed unpublished
    EXPECT_TRUE(eventually([&] { return !of_job<job::IndexAdd>(runner->drain()).empty(); }));

    ASSERT_TRUE(lib.signal_event_loop().ok());
    // The signal ends the pause, and the rating change that follows is published again as usual.
    EXPECT_FALSE(lib.is_skipping_events());
    ASSERT_TRUE(lib.update_entry_rating(20001, 4).ok());
    ASSERT_TRUE(context_of(lib).database().commit().ok());
    auto updated = next_db_event<records::db_event::EntryUpdated>();
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->entry->rating, 4);

    // The worker's activity feeds the sync state.
    ASSERT_TRUE(activity_tx.send(3).ok());
    // The worker reports its activity as a plain number; 3 comes out as PushLocalEvents.
    EXPECT_TRUE(eventually([&] { return syncer->activity() == SyncerActivity::PushLocalEvents; }));

    lib.shutdown();
    // The call needs a running loop to take it, so after the shutdown it has to fail and not wait
    // for an answer.
    EXPECT_FALSE(lib.skip_events().ok());  // the loop has ended
}

TEST_F(LibraryTest, QueriesOnTheDatabasePath) {
    Library lib = open(tmp / "lib");
    auto& ctx = context_of(lib);
    ASSERT_TRUE(lib.create_folder(db::ROOT_ID, "zeta").ok());
    auto folder = lib.create_folder(db::ROOT_ID, "alpha");
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    // Files 1 to 3 go into the root and the other 42, 4 to 45, into "alpha". Size is 100 minus the
    // number, so sorting by falling size gives rising ids and the expected pages can be read off
    // directly.
    for (int i = 1; i <= 45; ++i) {
        db::Entry e = db::Entry::make_new();
        e.id = 30000 + i;
        e.parent_id = i <= 3 ? db::ROOT_ID : folder->id;
        e.name = "f" + std::to_string(i) + ".png";
        e.kind = db::EntryKind::File;
        e.size = 100 - i;
        ASSERT_TRUE(db::fe::fe_impl::create_entry(ctx.store, e).ok());
    }
    ASSERT_TRUE(ctx.database().commit().ok());

    query::Query q;
    q.filtering = false;
    q.collection = query::Collection::uncategorized();
    q.sort_by = db::SortBy::Name;
    auto r = lib.run_query(q);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The two folders lie in the root as well but are left out, since this collection lists only
    // files.
    EXPECT_EQ(r->ids, (std::vector<std::int64_t>{30001, 30002, 30003}));  // files only
    // This path fills in only the ids: no total count, and the page number stays at 0 even for the
    // first page.
    EXPECT_EQ(r->count, std::nullopt);
    EXPECT_EQ(r->page, 0u);

    q.collection = query::Collection::folder(folder->id);
    q.sort_by = db::SortBy::Size;
    q.sort_order = db::SortOrder::Desc;
    q.page = 3;
    r = lib.run_query(q);
    ASSERT_TRUE(r.ok());
    // No limit was set, and the default gives pages of 20. The third page skips 40 of the folder's
    // 42 files, so it starts with 30044 of size 56 and ends with 30045 of size 55.
    EXPECT_EQ(r->ids, (std::vector<std::int64_t>{30044, 30045}));  // 42 files by descending size: the 41st and 42nd
    // Page 0 is not taken as the first page. Like page 4, which lies past the end, it gives an
    // empty list and no error.
    q.page = 0;
    EXPECT_TRUE(lib.run_query(q)->ids.empty());
    q.page = 4;
    EXPECT_TRUE(lib.run_query(q)->ids.empty());

    // Folders before files whatever the key, with pinned folders.
    ctx.config.update(std::nullopt, std::nullopt, std::nullopt, true, ctx.config.cache_path(), 0, {});
    q.collection = query::Collection::folder(db::ROOT_ID);
    q.page.reset();
    q.sort_by = db::SortBy::Name;
    q.sort_order.reset();
    r = lib.run_query(q);
    ASSERT_TRUE(r.ok());
    // Two folders and three files. By name "alpha" comes first and "zeta" second, so the first
    // file is at index 2.
    ASSERT_EQ(r->ids.size(), 5u);
    EXPECT_EQ(r->ids[0], folder->id);
    EXPECT_EQ(r->ids[2], 30001);

    // A folder to either edge of its siblings.
    auto alpha = lib.ui_folder(folder->id);
    ASSERT_TRUE(alpha);
    ASSERT_TRUE(lib.move_folder_to_edge(folder->id, FolderEdge::Back).ok());
    auto children = ctx.cache().child_folders(db::ROOT_ID);
    ASSERT_EQ(children.size(), 2u);
    // The cache promises no order here, so the children are sorted by ranking before the first or
    // last one is looked at.
    std::sort(children.begin(), children.end(), [](auto& a, auto& b) { return a.folder.ranking < b.folder.ranking; });
    EXPECT_EQ(children.back().entry.id, folder->id);
    ASSERT_TRUE(lib.move_folder_to_edge(folder->id, FolderEdge::Front).ok());
    children = ctx.cache().child_folders(db::ROOT_ID);
    std::sort(children.begin(), children.end(), [](auto& a, auto& b) { return a.folder.ranking < b.folder.ranking; });
    EXPECT_EQ(children.front().entry.id, folder->id);
    // The library's own folders and the ids below them have no place among their siblings that a
    // user could change, so they are refused with an error.
    for (std::int64_t reserved : {std::int64_t{-1}, std::int64_t{0}, db::ROOT_ID, db::TRASH_ID, db::RESERVE_ID}) {
        auto refused = lib.move_folder_to_edge(reserved, FolderEdge::Front);
        ASSERT_FALSE(refused.ok()) << reserved;
        EXPECT_EQ(refused.error().kind(), ErrorKind::UnsupportedEntryOperation) << reserved;
    }
    // An id that belongs to no folder is no error: there is simply nothing to move.
    EXPECT_TRUE(lib.move_folder_to_edge(99999, FolderEdge::Front).ok());

    // Nothing this path can answer gives an empty page.
    q.collection = query::Collection::untagged();
    // This collection has no listing in the database path, and without filtering the index is not
    // asked.
    EXPECT_TRUE(lib.run_query(q)->ids.empty());
    q.collection = query::Collection::folder(db::ROOT_ID);
    // A folder is listed only for all entry types together. Asked for files alone, run_query finds
    // no listing and answers with an empty page, though the root does hold files.
    q.entry_type = query::EntryType::File;
    EXPECT_TRUE(lib.run_query(q)->ids.empty());

    // The entry store's listing for everything, an empty rating list being no filter.
    query::Query all;
    all.filtering = false;
    all.limit = 100;
    // The filter map is no longer empty, but the filter in it is. The query must still count as
    // plain, or it would fall through to an empty page and the look-ups below would fail.
    all.filters.map_insert(query::FilterType::Rating, {});
    r = lib.run_query(all);
    ASSERT_TRUE(r.ok());
    // One folder, one file in the root and one file a level deeper: the listing covers entries at
    // any depth and of either kind.
    for (std::int64_t id : {folder->id, std::int64_t{30001}, std::int64_t{30045}}) {
        EXPECT_NE(std::find(r->ids.begin(), r->ids.end(), id), r->ids.end()) << id;
    }

    // Filtering needs the search index.
    all.filtering = true;
    // This fixture opens no search index, so the query is refused. An empty page would look as if
    // nothing matched.
    EXPECT_FALSE(lib.run_query(all).ok());
    lib.shutdown();
}

// A library folder removed under the open library: a write still on its way
// fails and makes nothing again, neither the folder nor the ones above it.
TEST_F(LibraryTest, WritesIntoARemovedLibraryFolderDoNotMakeItAgain) {
    // The library lies one level below a folder that is removed with it, so a write that makes
    // missing parents again would be caught at either level.
    const stdfs::path root = tmp / "above" / "lib";
    Library lib = open(root);
    auto inner = lib.create_folder(db::ROOT_ID, "inner");
    ASSERT_TRUE(inner.ok()) << inner.error().message();
    stdfs::remove_all(tmp / "above");
    EXPECT_FALSE(lib.create_folder(db::ROOT_ID, "top").ok());
    // The library still knows the inner folder from its cache and its database, so this write gets
    // past the look-up of the parent and has to fail at the disk.
    EXPECT_FALSE(lib.create_folder(inner->id, "below").ok());
    // Nor a file's place in the cache folder, which lies in the library folder.
    EXPECT_FALSE(db::fe::fe_impl::cache_file_path(context_of(lib).store, 30001, std::string("png")).ok());
    EXPECT_FALSE(stdfs::exists(tmp / "above"));
    // The shutdown has its own writes to finish. It must get to its end without the folder, and
    // must not bring it back either.
    lib.shutdown();
    EXPECT_FALSE(stdfs::exists(tmp / "above"));
}

TEST_F(LibraryTest, TheLibrarysOwnFileCallsGoThroughItsFileSystem) {
    // Passes calls on to the real file system, keeps a record of them and can be told to let some
    // of them fail.
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    providers.file_system = faulty;
    const stdfs::path root = tmp / "lib";
    Library lib = open(root);
    // The recorded text is the name of the call, a space and the path, and it has to match in
    // full.
    auto seen = [&](const std::string& call) {
        auto calls = faulty->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    // main.db's folder check and the test for a new database.
    const std::string main_db = (context_of(lib).metadata->database_dir() / "main.db").string();
    EXPECT_TRUE(seen("stat " + root.string()));
    EXPECT_TRUE(seen("stat " + main_db));
    // The metadata folders and the root's real path.
    EXPECT_TRUE(seen("mkdir " + (root / ".vellora" / "trash").string()));
    EXPECT_TRUE(seen("real_path " + root.string()));
    // A cache file's folder is made through it.
    faulty->reset();
    // The record was emptied just before, so the call found below can only come from this request.
    auto cached = db::fe::fe_impl::cache_file_path(context_of(lib).store, 30001, std::string("png"));
    ASSERT_TRUE(cached.ok()) << cached.error().message();
    EXPECT_TRUE(seen("stat " + cached->to_path_buf().parent_path().string()));
    // And the sizes on disk are read through it.
    faulty->fail_every("list_dir", EIO);
    // A folder that cannot be listed makes the whole result an error. A total that silently left
    // something out would look like a true size.
    EXPECT_FALSE(lib.library_size().ok());
    EXPECT_FALSE(lib.cache_size().ok());
    faulty->reset();
    // The reset also takes the fault away, so the same library works again without being reopened.
    EXPECT_TRUE(lib.library_size().ok());
    lib.shutdown();
}

TEST_F(LibraryTest, FacadeReads) {
    Library lib = open(tmp / "My Lib");
    auto& ctx = context_of(lib);
    EXPECT_EQ(lib.entry_path(db::ROOT_ID), lib.path());
    EXPECT_EQ(lib.entry_path(99999), std::nullopt);
    auto folders = lib.all_folders();
    // A new library already has two folders, and the root comes first. The root's name is that of
    // the library folder on disk, space included.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].id, db::ROOT_ID);
    EXPECT_EQ(folders[0].name, "My Lib");

    // Marking an id that no entry has succeeds with nothing and asks for no delete job.
    auto none = lib.mark_delete_entry(99999);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(of_job<job::DeleteEntry>(runner->drain()).empty());

    auto tag = lib.fetch_tag(99999);
    ASSERT_TRUE(tag.ok());
    EXPECT_FALSE(tag->has_value());
    auto group = lib.find_tag_group("none");
    ASSERT_TRUE(group.ok());
    EXPECT_FALSE(group->has_value());
    auto g1 = lib.create_tag_group("Colours", std::nullopt);
    ASSERT_TRUE(g1.ok()) << g1.error().message();
    auto g2 = lib.create_tag_group("Shapes", std::string("#ff0000"));
    ASSERT_TRUE(g2.ok());
    // Neither creation names a place, so the writer puts each new group after the last one.
    EXPECT_GT(g2->ranking, g1->ranking);
    auto t = lib.create_tag("red", g1->id);
    ASSERT_TRUE(t.ok()) << t.error().message();
    // The second id belongs to no tag. It is left out without an error, and the one real tag is
    // still moved.
    auto moved = lib.move_tags_to_group({t->id, 99999}, g2->id);
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    ASSERT_EQ(moved->size(), 1u);
    EXPECT_EQ((*moved)[0].group_id, g2->id);
    auto found = lib.find_tags_by_name("red");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 1u);

    // The library's size: the trash folder counts, the rest of the metadata
    // does not. The cache's: what its files take on disk.
    std::ofstream(ctx.metadata->trash_dir() / "t.bin") << std::string(10, 'x');
    std::ofstream(ctx.metadata->cache_dir() / "c.bin") << std::string(100, 'x');
    auto size = lib.library_size();
    ASSERT_TRUE(size.ok());
    // Only the 10 bytes in the trash folder count. The database files and the 100 bytes in the
    // cache folder, which also lie below the library folder, must not be in the sum.
    EXPECT_EQ(*size, 10u);
    struct stat cached {};
    ASSERT_EQ(::stat((ctx.metadata->cache_dir() / "c.bin").c_str(), &cached), 0);
    // The space in use is counted in units of 512 bytes on Linux, whatever the file system's own
    // block size is. A file of 100 bytes may therefore count as 4096, and the expected value is
    // taken from the file itself.
    EXPECT_EQ(*lib.cache_size(), static_cast<std::uint64_t>(cached.st_blocks) * 512);

    ASSERT_TRUE(lib.mark_import_finished().ok());
    EXPECT_TRUE(lib.is_imported());
    // Other events may lie in the channel too, so the status event is searched for. The flag makes
    // sure that one was there, since a loop over nothing would check nothing.
    bool published = false;
    for (auto& e : take_events()) {
        if (std::holds_alternative<config::LibraryStatus>(e)) {
            EXPECT_EQ(codec::write(e), R"({"type":"library_status","data":{"status":"finish_import"}})");
            published = true;
        }
    }
    EXPECT_TRUE(published);
    lib.shutdown();
}

// Rows whose ids lie ahead of the clock (made while it ran fast, or pulled
// from a device whose clock runs ahead) are kept after a restart: every tag,
// group, folder and file made then gets a larger id, none takes theirs.
TEST_F(LibraryTest, IdsMadeAfterARestartLieAboveTheStoredOnes) {
    // Read once, so that all the stored ids are measured from the same moment. The test itself
    // takes far less than the 40 seconds of the smallest lead.
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Builds an id as the library's generator lays it out: milliseconds since its epoch in the
    // highest part, then the node, then the sequence number. Because time is the highest part, an
    // id from a later moment is larger whatever its node is.
    auto id_at = [](std::int64_t ms, std::int64_t node, std::int64_t seq) {
        return ((ms - db::Flake::kEpoch) << db::Flake::kShiftTs) | (node << db::Flake::kShiftNode) | seq;
    };
    struct Case {
        const char* what;
        // How far ahead of now the stored id lies. The largest is 400 days, or 34,560,000,000 ms,
        // which does not fit into 32 bits.
        std::int64_t ahead_ms;
        std::int64_t node;
        std::vector<std::string> rows;  // "?" stands for the id
        std::string kept;               // what reads the same before and after
    };
    const std::vector<Case> cases = {
        {"file", 3'600'000, 1001,
         {"INSERT INTO entries (id, parent_id, name, kind, size, content_type) VALUES (?, 1, 'ahead.txt', 1, 2, 'text/plain')"},
         "SELECT name || '/' || parent_id || '/' || revision FROM entries WHERE id = ?"},
        {"folder", 40'000, 1001,
         {"INSERT INTO entries (id, parent_id, name, kind, size, content_type) VALUES (?, 1, 'ahead', 0, 0, '')",
          "INSERT INTO folders (entry_id, file_count, folder_count, ranking) VALUES (?, 0, 0, 5)"},
         "SELECT e.name || '/' || f.ranking FROM entries e JOIN folders f ON f.entry_id = e.id WHERE e.id = ?"},
        {"tag", 40'000, 1001,
         {"INSERT INTO tags (id, revision, group_id, name, pinyin, category) VALUES (?, 1, NULL, 'ahead', 'ahead', 'A')"},
         "SELECT name || '/' || revision FROM tags WHERE id = ?"},
        {"tag group of another device", 400LL * 86'400'000, 7,
         {"INSERT INTO tag_groups (id, revision, name, pinyin, color, ranking) VALUES (?, 1, 'ahead', 'ahead', NULL, 0)"},
         "SELECT name || '/' || revision FROM tag_groups WHERE id = ?"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const stdfs::path root = tmp / ("lib" + std::to_string(++n));
        // The library is opened and closed once so that main.db has its tables. The row is then
        // put in while no library is using the file.
        open(root).shutdown();
        const std::string main_db = (root / ".vellora" / "database" / "main.db").string();
        const std::int64_t stored = id_at(now_ms + c.ahead_ms, c.node, 1023);
        auto replace_id = [&](std::string sql) {
            // Replaces each "?" in turn and searches on from the same place. The digits put in
            // contain no "?", so the loop comes to an end.
            for (auto at = sql.find('?'); at != std::string::npos; at = sql.find('?', at))
                sql.replace(at, 1, std::to_string(stored));
            return sql;
        };
        {
            // The connection lives only in this block, so it is closed before the library opens
            // the file.
            auto conn = db::sqlite::Connection::open(main_db);
            ASSERT_TRUE(conn.ok());
            for (const auto& row : c.rows) ASSERT_TRUE(conn->exec(replace_id(row)).ok()) << c.what;
        }
        const auto before = db::testing::column(main_db, replace_id(c.kept));
        // Makes sure that the row is really there and readable. Otherwise two empty results would
        // compare as equal at the end.
        ASSERT_EQ(before.size(), 1u) << c.what;

        Library lib = open(root);
        // Each case stores a row in one kind of table but makes a new tag, group, folder and file.
        // A generator that looked only at the table it makes ids for would fail here.
        std::vector<std::int64_t> made;
        auto tag = lib.create_tag("fresh", std::nullopt);
        ASSERT_TRUE(tag.ok()) << c.what << ": " << tag.error().message();
        made.push_back(tag->id);
        auto group = lib.create_tag_group("fresh group", std::nullopt);
        ASSERT_TRUE(group.ok()) << c.what << ": " << group.error().message();
        made.push_back(group->id);
        auto folder = lib.create_folder(db::ROOT_ID, "fresh folder");
        ASSERT_TRUE(folder.ok()) << c.what << ": " << folder.error().message();
        made.push_back(folder->id);
        auto file = lib.create_entry_from_data(db::ROOT_ID, "fresh.txt", std::nullopt, std::nullopt, std::nullopt,
                                               {'h', 'i'}, std::nullopt);
        ASSERT_TRUE(file.ok()) << c.what << ": " << file.error().message();
        made.push_back(file->id);
        lib.shutdown();

        // Larger is required and not merely different: an id made from the present clock would lie
        // below the stored one, and could meet it later once the clock gets there.
        for (std::int64_t id : made) EXPECT_GT(id, stored) << c.what;
        EXPECT_EQ(db::testing::column(main_db, replace_id(c.kept)), before) << c.what;
        EXPECT_EQ(db::testing::column(main_db, "SELECT count(*) FROM tags WHERE name = 'fresh'"),
                  std::vector<std::string>{"1"}) << c.what;
    }
}

TEST_F(LibraryTest, MarkDeleteRefusesReservedIdsAndNeedsTheTaskRunner) {
    // Reads the entry anew by its id. A failed read or a missing entry gives false, the same as an
    // entry that is not marked.
    auto marked = [](const Library& lib, std::int64_t id) {
        auto e = lib.fetch_entry(id);
        return e.ok() && e->has_value() && (*e)->is_deleted;
    };
    {
        Library lib = open(tmp / "lib");
        auto folder = lib.create_folder(db::ROOT_ID, "f");
        ASSERT_TRUE(folder.ok()) << folder.error().message();
        // The library's own entries are refused with an error, stay unmarked and lead to no job.
        // Compare the unknown id in the test above, which is answered with nothing and no error.
        for (std::int64_t id : {db::ROOT_ID, db::TRASH_ID, std::int64_t{10000}}) {
            auto r = lib.mark_delete_entry(id);
            ASSERT_FALSE(r.ok()) << id;
            EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedEntryOperation) << id;
            EXPECT_FALSE(marked(lib, id)) << id;
        }
        EXPECT_TRUE(of_job<job::DeleteEntry>(runner->drain()).empty());
        auto ok = lib.mark_delete_entry(folder->id);
        ASSERT_TRUE(ok.ok()) << ok.error().message();
        EXPECT_TRUE(marked(lib, folder->id));
        // One mark, one job: the mark only hides the entry, and the job is what carries the delete
        // through.
        EXPECT_EQ(of_job<job::DeleteEntry>(runner->drain()).size(), 1u);
        lib.shutdown();
    }
    // Without a runner nothing would finish the delete: nothing is marked.
    providers.start_task_runner = nullptr;
    Library lib = open(tmp / "other");
    auto folder = lib.create_folder(db::ROOT_ID, "g");
    ASSERT_TRUE(folder.ok());
    // The job cannot be sent, so the call fails. The entry must not stay marked then, or it would
    // be half deleted with nothing left to finish the work.
    auto r = lib.mark_delete_entry(folder->id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::ChannelSend);
    EXPECT_FALSE(marked(lib, folder->id));
    lib.shutdown();
}

TEST_F(LibraryTest, SettingsChanges) {
    Library lib = open(tmp / "lib");
    auto& ctx = context_of(lib);
    stdfs::path old_cache = lib.cache_path();
    // Put into the old cache folder so that the change of folder has something to carry over.
    std::ofstream(old_cache / "k.bin") << "keep";
    LogCapture logs;
    lib.apply_settings(std::nullopt, std::nullopt, std::nullopt, false, tmp / "cache2", 0, {"**/*.tmp", "[", "**/x"});
    // The pattern "[" cannot be parsed. It is logged and passed over, and the patterns before and
    // after it still take effect, as the two checks below show.
    EXPECT_TRUE(logs.sink->contains("Failed to parse glob str"));
    EXPECT_TRUE(ctx.ignores.is_ignored((stdfs::path(lib.path()) / "a.tmp").string()));
    EXPECT_TRUE(ctx.ignores.is_ignored((stdfs::path(lib.path()) / "x").string()));
    EXPECT_EQ(lib.cache_path(), tmp / "cache2");
    // The cached files have to follow into the new folder. A change that only set the path would
    // leave the new cache empty.
    EXPECT_TRUE(stdfs::exists(tmp / "cache2" / "k.bin"));
    lib.shutdown();
}

// One import of several sources, as the create-entry action runs it: the
// collection, then one creation per request, a failed one reported and the
// rest going on.
std::vector<std::string> import_sources(const Library& lib, std::vector<api::EntrySource> sources,
                                        std::vector<std::string>& errors) {
    std::vector<std::string> created;
    auto requests = lib.create_entry_from_path(std::move(sources));
    if (!requests.ok()) {
        errors.push_back(requests.error().message());
        return created;
    }
    // Maps a folder request's key to the id of the folder made for it. Requests below a dropped
    // folder name their parent by this key, because the folder has no id until it is created.
    std::map<std::uint64_t, std::int64_t> made;
    for (auto req : *requests) {
        if (auto* p = std::get_if<api::ParentPending>(&req.parent)) {
            auto it = made.find(p->key);
            // The parent was not made, so there is nowhere to put this entry. It is passed over
            // without an error of its own, as the parent's failure is already in the list. This
            // relies on parents coming before their children.
            if (it == made.end()) continue;
            req = std::move(req).resolve_parent(it->second);
        }
        // Read before the request is moved away in the next step; afterwards there would be no key
        // left to file the new id under.
        auto key = req.get_pending_key();
        auto e = lib.create_entry_from_source(std::move(req));
        if (!e.ok()) {
            errors.push_back(e.error().message());
            continue;
        }
        if (key) made[*key] = e->id;
        created.push_back(e->name);
    }
    return created;
}

// The live databases in the metadata folder and the cached copies are the
// library's own: no import copies or moves them in, also not through a link
// or a dropped folder that holds the cache folder, while the sources beside
// them are imported.
TEST_F(LibraryTest, NothingIsImportedFromTheLibrarysOwnFolders) {
    // The cache folder is placed inside a folder that is itself dropped onto the library. An
    // import of the outer folder meets it only while walking the tree.
    const stdfs::path root = tmp / "lib", drop = tmp / "drop", cache = drop / "cache";
    auto o = options(root);
    o.cache_path = cache;
    auto opened = Library::open(std::move(o), providers);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Library& lib = *opened;
    const stdfs::path database = root / ".vellora" / "database";
    // The stores this library's providers leave out, as their own files hold them.
    for (const char* side : {"thumbs.db", "tasks.db"}) {
        // Each connection is closed at the end of its round, so a move of the file would not be
        // held up by an open handle.
        auto c = db::sqlite::Connection::open((database / side).string());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c->exec("CREATE TABLE kept(v); INSERT INTO kept VALUES (1);").ok());
    }
    stdfs::create_directories(cache);
    std::ofstream(cache / "20001.png") << "cached copy";
    std::ofstream(drop / "keep.txt") << "keep";
    stdfs::create_directories(tmp / "src");
    std::ofstream(tmp / "src" / "ok.txt") << "ok";
    // The link has a harmless name and lies outside the library. Only its target shows that it is
    // the live database.
    stdfs::create_symlink(database / "main.db", tmp / "src" / "link.db");
    struct Case {
        stdfs::path path;
        bool is_move;
    } cases[] = {
        {database / "thumbs.db", true}, {database / "tasks.db", true},  {database / "main.db", true},
        {database / "main.db", false},  {tmp / "src" / "link.db", false}, {cache / "20001.png", true},
        {root / ".vellora", false},     {drop, false},                     {tmp / "src" / "ok.txt", true},
    };
    std::vector<api::EntrySource> sources;
    for (const auto& c : cases) {
        auto s = api::EntrySource::make(std::nullopt, "file://" + c.path.string());
        s.is_move = c.is_move;
        // With Rename a name already taken is no reason to fail, so the refusals counted below
        // come from the place of the source alone.
        s.conflict_action = api::NameConflictAction::Rename;
        sources.push_back(std::move(s));
    }
    std::vector<std::string> errors;
    auto created = import_sources(lib, std::move(sources), errors);
    // "drop" is created as a folder, "keep.txt" inside it and "ok.txt" in the root. They come in
    // the order of the sources, with the refused ones in between not holding up the rest.
    EXPECT_EQ(created, (std::vector<std::string>{"drop", "keep.txt", "ok.txt"}));
    // The first seven sources are refused, one error each. The cache folder inside "drop" is left
    // out without an error, or there would be eight.
    ASSERT_EQ(errors.size(), 7u) << (errors.empty() ? "" : errors[0]);
    for (const auto& e : errors) EXPECT_NE(e.find("own folder"), std::string::npos) << e;
    lib.shutdown();

    for (const char* name : {"thumbs.db", "tasks.db", "main.db"}) {
        // A database that had been moved away and opened anew would be an empty file at this
        // place, so its table list is checked and not only that the file exists.
        EXPECT_FALSE(db::testing::column((database / name).string(), "SELECT name FROM sqlite_master").empty()) << name;
        EXPECT_FALSE(stdfs::exists(root / name)) << name;
    }
    EXPECT_TRUE(stdfs::exists(cache / "20001.png"));
    EXPECT_TRUE(stdfs::exists(root / "drop" / "keep.txt"));
    EXPECT_FALSE(stdfs::exists(root / "drop" / "cache"));
    EXPECT_TRUE(stdfs::exists(root / "ok.txt"));
    // Ids up to 10000 are left to the library's own rows, so the condition picks out just what was
    // imported.
    auto rows = db::testing::column((database / "main.db").string(), "SELECT name FROM entries WHERE id > 10000 ORDER BY name");
    EXPECT_EQ(rows, (std::vector<std::string>{"drop", "keep.txt", "ok.txt"}));
}

// The machine's file system, where the first call of one kind that puts a
// file into a folder (the sync of a file written there, or a rename onto it)
// returns only when the test releases it: a slow disk, holding a creation
// at that step for as long as the test likes.
class HoldingFileSystem final : public platform::FaultyFileSystem {
public:
    // Names the step to hold and the folder it has to work on. Until then the folder is empty and
    // nothing is held, so a library can open on this file system first.
    void arm(std::string op, stdfs::path dir) {
        std::lock_guard l(mu_);
        op_ = std::move(op);
        dir_ = std::move(dir);
    }
    bool wait_held() {
        // Returns true as soon as a thread has stopped at the step, and false after 20 seconds
        // when none came there.
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 20s, [&] { return held_; });
    }
    void release() {
        // Stays released from then on. An object holds only once in its life, so a test makes a
        // new one for each case.
        std::lock_guard l(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Remembers the descriptors of files opened for writing right in the watched folder, because a
    // sync gets only the descriptor and no path. The access bits are masked out first, since
    // read-only is the value 0 and cannot be tested as a flag.
    platform::FsResult<platform::UniqueFd> open(const stdfs::path& path, int flags, mode_t mode) override {
        auto r = FaultyFileSystem::open(path, flags, mode);
        std::lock_guard l(mu_);
        if (r.ok() && (flags & O_ACCMODE) != O_RDONLY && !dir_.empty() && path.parent_path() == dir_)
            written_.insert(r.value().get());
        return r;
    }
    platform::FsResult<void> close(platform::UniqueFd fd) override {
        {
            // The number is forgotten before the file is closed. Once it is closed another thread
            // may be given the same number, and its new entry would then be erased by mistake.
            std::lock_guard l(mu_);
            written_.erase(fd.get());
        }
        return FaultyFileSystem::close(std::move(fd));
    }
    platform::FsResult<void> fsync(int fd) override {
        // The real sync is done first and held afterwards, so the file is complete on disk while
        // the thread waits.
        auto r = FaultyFileSystem::fsync(fd);
        bool into;
        {
            // The lock covers only the look-up. hold_if() takes the same mutex itself, and taking
            // it twice in one thread would never return.
            std::lock_guard l(mu_);
            into = written_.count(fd) > 0;
        }
        hold_if("fsync", into);
        return r;
    }
    platform::FsResult<void> rename(const stdfs::path& from, const stdfs::path& to) override {
        auto r = FaultyFileSystem::rename(from, to);
        // A failed rename is not held, since it put nothing into the folder. onto_dir() has taken
        // and given back the lock before hold_if() takes it.
        hold_if("rename", r.ok() && onto_dir(to));
        return r;
    }
    platform::FsResult<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) override {
        auto r = FaultyFileSystem::rename_noreplace(from, to);
        hold_if("rename_noreplace", r.ok() && onto_dir(to));
        return r;
    }

private:
    bool onto_dir(const stdfs::path& to) {
        std::lock_guard l(mu_);
        return !dir_.empty() && to.parent_path() == dir_;
    }
    void hold_if(std::string_view op, bool into) {
        std::unique_lock l(mu_);
        // Lets everything pass except the first matching call. With held_ set, later calls go on
        // even while the first one still waits.
        if (!into || op != op_ || held_) return;
        held_ = true;
        cv_.notify_all();
        // The wait gives up the mutex, so other threads' file calls go on while this one stands
        // still, as the shutdown under test needs.
        cv_.wait(l, [&] { return released_; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::string op_;
    stdfs::path dir_;
    std::set<int> written_;
    bool held_ = false;
    bool released_ = false;
};

std::string text_of(const stdfs::path& p) {
    // A file that is missing or cannot be opened reads as an empty string, so comparing with a
    // non-empty text also checks that the file is there.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The regular files of a folder tree, by their paths below it.
// Read while the library may be removing files: one gone meanwhile is not listed.
std::vector<std::string> files_below(const stdfs::path& dir) {
    std::vector<std::string> out;
    // Taking an error code keeps the walk from throwing. A folder that is missing gives an empty
    // list, and an error on the way ends the walk with what was found so far.
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_regular_file(kind)) out.push_back(it->path().lexically_relative(dir).string());
    }
    // A folder is read in no fixed order, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// A file that is already one of the library's entries, dropped onto one of
// its folders: moved, it is the same entry in its new place, with the tags,
// rating and description the user gave it; copied, it is a new entry beside
// the untouched one. A file in the library folder that no row lists yet is
// taken in as any other file; an entry dropped onto its own folder stays.
TEST_F(LibraryTest, AMovedInEntryOfTheLibraryKeepsWhatTheUserGaveIt) {
    const stdfs::path root = tmp / "lib", outside = tmp / "outside";
    Library lib = open(root);
    auto a = lib.create_folder(db::ROOT_ID, "A");
    auto b = lib.create_folder(db::ROOT_ID, "B");
    ASSERT_TRUE(a.ok() && b.ok());
    auto tag = lib.create_tag("sky", std::nullopt);
    ASSERT_TRUE(tag.ok()) << tag.error().message();
    stdfs::create_directories(outside);

    // Runs one file through both steps of an import, the collection and the creation. It is used
    // to bring the files in at the start and again for the drop under test.
    auto import_one = [&](std::int64_t parent, const stdfs::path& path, bool is_move,
                          api::NameConflictAction conflict) -> Result<db::Entry, Error> {
        auto s = api::EntrySource::make(parent, "file://" + path.string());
        s.is_move = is_move;
        s.conflict_action = conflict;
        auto requests = lib.create_entry_from_path({std::move(s)});
        if (!requests.ok()) return err(std::move(requests).error());
        EXPECT_EQ(requests->size(), 1u);
        return lib.create_entry_from_source(std::move(requests->front()));
    };

    struct Case {
        const char* name;
        bool entry;       // an entry of the library before the drop
        bool is_move;
        const char* into;  // "A", where the file lies, or "B"
        // "home.txt" uses Rename on purpose: the name is taken in its own folder, by the file
        // itself. It must not come out with a number added to its name.
        api::NameConflictAction conflict;
        bool same_entry;   // the drop's entry is the one that was there
        bool stays;        // the file is still in A
    } cases[] = {
        {"moved.txt", true, true, "B", api::NameConflictAction::Abort, true, false},
        {"copied.txt", true, false, "B", api::NameConflictAction::Abort, false, true},
        {"stray.txt", false, true, "B", api::NameConflictAction::Abort, false, false},
        {"home.txt", true, true, "A", api::NameConflictAction::Rename, true, true},
    };
    std::map<std::string, std::int64_t> before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.entry) {
            // Written straight into the folder while no watcher is running, so no row is made for
            // it and its drop is that of an unknown file.
            std::ofstream(root / "A" / c.name) << c.name;
            continue;
        }
        std::ofstream(outside / c.name) << c.name;
        auto made = import_one(a->id, outside / c.name, true, api::NameConflictAction::Abort);
        ASSERT_TRUE(made.ok()) << made.error().message();
        // The id before the drop is kept to tell a moved entry from a new one later.
        before[c.name] = made->id;
        ASSERT_TRUE(lib.add_entry_tags(made->id, {tag->id}).ok());
        ASSERT_TRUE(lib.update_entry_rating(made->id, 4).ok());
        ASSERT_TRUE(lib.update_entry_description(made->id, "given by hand").ok());
    }
    std::map<std::string, std::int64_t> after;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t into = std::string_view(c.into) == "A" ? a->id : b->id;
        auto dropped = import_one(into, root / "A" / c.name, c.is_move, c.conflict);
        ASSERT_TRUE(dropped.ok()) << dropped.error().message();
        EXPECT_EQ(dropped->parent_id, into);
        EXPECT_EQ(dropped->name, c.name);
        after[c.name] = dropped->id;
    }
    // Shut down first, so that the checks below read a database file that has everything in it.
    lib.shutdown();

    const std::string main_db = (root / ".vellora" / "database" / "main.db").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t into = std::string_view(c.into) == "A" ? a->id : b->id;
        const std::string id = std::to_string(after[c.name]);
        // Each file holds its own name as its text, so a mix-up between the files would show.
        EXPECT_EQ(text_of(root / c.into / c.name), c.name);
        EXPECT_EQ(stdfs::exists(root / "A" / c.name), c.stays);
        if (c.entry) {
            EXPECT_EQ(after[c.name] == before[c.name], c.same_entry);
        }
        EXPECT_EQ(db::testing::column(main_db, "SELECT parent_id FROM entries WHERE id = " + id),
                  std::vector<std::string>{std::to_string(into)});
        // One row for each file on disk under that name, none for a file gone.
        auto rows = db::testing::column(main_db, "SELECT parent_id FROM entries WHERE name LIKE '" +
                                                     std::string(stdfs::path(c.name).stem()) + "%' ORDER BY parent_id");
        // For "copied.txt" this gives A and then B; A was created first and has the smaller id,
        // which fits the query's order. "moved.txt" gives B alone, and "home.txt" gives A once
        // although it both stays and is dropped there.
        std::vector<std::string> expected;
        if (c.stays && into != a->id) expected.push_back(std::to_string(a->id));
        expected.push_back(std::to_string(into));
        EXPECT_EQ(rows, expected);
        if (c.same_entry) {
            // In SQL, joining text with NULL gives NULL, so each value is replaced by an empty
            // text when it is not set. The parts then stay in their places between the semicolons.
            auto kept = db::testing::column(
                main_db, "SELECT COALESCE(tags, '') || ';' || COALESCE(rating, '') || ';' || COALESCE(description, '')"
                         " FROM entries WHERE id = " + id);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_NE(kept[0].find(std::to_string(tag->id)), std::string::npos) << kept[0];
            EXPECT_NE(kept[0].find(";4;given by hand"), std::string::npos) << kept[0];
        }
    }
    // The copy leaves the original as it was.
    auto original = db::testing::column(main_db, "SELECT COALESCE(rating, '') || ';' || COALESCE(description, '')"
                                                 " FROM entries WHERE id = " + std::to_string(before["copied.txt"]));
    // The original's rating and description are read by the id it had before the drop.
    EXPECT_EQ(original, std::vector<std::string>{"4;given by hand"});
}

// A creation under way when its library shuts down: the process ends right
// after, so what the shutdown leaves is what stays. A copy still waiting in
// the cache folder goes (a file moved in goes back where it was), the
// creation fails and writes no row; a copy already moved into the library
// folder completes as its entry. The cached copy of a cloud-only entry
// beside them is kept.
TEST_F(LibraryTest, ACreationStoppedByTheShutdownLeavesNoCopyInTheCacheFolder) {
    // Where the file comes from: bytes handed over, a file to copy, or a file to move in, which is
    // the one case with something to give back.
    enum class From { Upload, Copy, Move };
    struct Case {
        const char* name;
        From from;
        const char* held_op;  // the step that is slow
        bool into_library;    // the step puts the file into the library folder rather than the cache folder
        bool kept;
    } cases[] = {
        {"upload.bin", From::Upload, "fsync", false, false},
        {"copied.bin", From::Copy, "rename", false, false},
        {"moved.bin", From::Move, "rename", false, false},
        {"placed.bin", From::Upload, "rename_noreplace", true, true},
    };
    const std::string content(300000, 'c');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path root = tmp / c.name / "lib", src = tmp / c.name / "src" / c.name;
        // A new file system for each case, since one holds a single call only and stays released
        // afterwards.
        auto disk = std::make_shared<HoldingFileSystem>();
        providers.file_system = disk;
        Library lib = open(root);
        const stdfs::path cache = lib.cache_path();
        // Something the shutdown must not clear away: it looks like a leftover, but may be the
        // only local copy of an entry.
        std::ofstream(cache / "20001.png") << "cloud-only entry's copy";
        stdfs::create_directories(src.parent_path());
        std::ofstream(src) << content;
        // Armed only after the library is open, so that none of the opening's own file calls is
        // the one held. The folder is the one into which the slow step puts the file.
        disk->arm(c.held_op, c.into_library ? stdfs::path(lib.path()) : cache);

        bool created = false;
        // The creation gets a thread of its own because it will stand still in the held step. Its
        // result is written there and read only after the join, so it needs no lock.
        std::thread creation([&] {
            if (c.from == From::Upload) {
                created = lib.create_entry_from_data(db::ROOT_ID, c.name, std::nullopt, std::nullopt, std::nullopt,
                                                     std::vector<std::uint8_t>(content.begin(), content.end()),
                                                     std::nullopt)
                              .ok();
                return;
            }
            auto s = api::EntrySource::make(std::nullopt, "file://" + src.string());
            s.is_move = c.from == From::Move;
            std::vector<std::string> errors;
            created = import_sources(lib, {std::move(s)}, errors).size() == 1;
        });
        ASSERT_TRUE(disk->wait_held());
        // Atomic because the test's thread polls it while the other thread is still in the
        // shutdown.
        std::atomic<bool> stopped{false};
        // The shutdown may wait for the creation that is being held. Called on the test's own
        // thread it could then never return, as that thread has to release the step.
        std::thread stopping([&] {
            lib.shutdown();
            stopped = true;
        });
        // Leaves out the copy planted above, so that only files of the creation under way are
        // counted.
        auto own_copies = [&] {
            auto in_cache = files_below(cache);
            std::erase(in_cache, "20001.png");
            return in_cache;
        };
        // What the cache folder holds once the shutdown is done with it,
        // before the held step goes on.
        EXPECT_TRUE(eventually([&] { return stopped || own_copies().empty(); }));
        // Checked while the step is still held: the copy has to be gone through the shutdown's own
        // doing, and not because the creation cleaned up after itself.
        EXPECT_EQ(own_copies(), std::vector<std::string>{});
        disk->release();
        creation.join();
        stopping.join();

        EXPECT_EQ(created, c.kept);
        // Checked again after both threads are done, as the creation that went on must not have
        // put a new copy into the cache folder.
        EXPECT_EQ(own_copies(), std::vector<std::string>{});
        EXPECT_EQ(text_of(cache / "20001.png"), "cloud-only entry's copy");
        auto rows = db::testing::column((root / ".vellora" / "database" / "main.db").string(),
                                        "SELECT name FROM entries WHERE id > 10000");
        // Files and rows must agree. A stopped creation leaves neither; for "placed.bin" the file
        // was already in the library folder when the shutdown came, so the row is written too.
        EXPECT_EQ(rows, c.kept ? std::vector<std::string>{c.name} : std::vector<std::string>{});
        EXPECT_EQ(stdfs::exists(root / c.name), c.kept);
        if (c.kept) {
            // Compared inside EXPECT_TRUE, so that a failure does not print 300,000 characters
            // twice.
            EXPECT_TRUE(text_of(root / c.name) == content);
        }
        // A file moved in is the user's: it is back where it was, as is a copied one.
        if (c.from != From::Upload) {
            EXPECT_TRUE(text_of(src) == content) << "moved in and not back";
        }
    }
}

// What the clipboard holds for a cloud-only entry is its cached copy, named
// by the entry's id. Pasted (copied in), it is that entry's file and takes the
// entry's name, a taken one giving way to the next free one; the copy stays in
// the cache. Any other file keeps its own name.
TEST_F(LibraryTest, APastedCachedCopyTakesItsEntrysName) {
    const stdfs::path root = tmp / "lib";
    Library lib = open(root);
    const stdfs::path cache = lib.cache_path();
    // Gives 0 after a failure, which is noted but does not end the test at this point.
    auto folder = [&](const char* name) {
        auto f = lib.create_folder(db::ROOT_ID, name);
        EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
        return f.ok() ? f->id : 0;
    };
    // Gives the id as text, because the tests below build the names of cached copies from it.
    auto entry = [&](std::int64_t parent, const char* name, const std::string& bytes) {
        auto e = lib.create_entry_from_data(parent, name, std::nullopt, std::nullopt, std::nullopt,
                                            std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::nullopt);
        EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
        return e.ok() ? std::to_string(e->id) : std::string();
    };
    const std::int64_t a = folder("a"), b = folder("b"), dest = folder("dest");
    // New files in these two folders are kept only as cached copies, named by their ids. They
    // stand in for entries whose file is not in the library folder.
    context_of(lib).store.cache->set_subtree_only_online(a);
    context_of(lib).store.cache->set_subtree_only_online(b);
    const std::string sunset = entry(a, "sunset.png", "sunset of a");
    const std::string twin = entry(b, "sunset.png", "sunset of b");
    const std::string dawn = entry(b, "Dawn.PNG", "dawn");
    entry(db::ROOT_ID, "lake.png", "lake");
    // A name that looks like an id but belongs to no entry.
    std::ofstream(cache / "20001.png") << "no entry's copy";
    // The right id with the wrong extension. The id alone must not be enough to take the file for
    // the entry's copy.
    std::ofstream(cache / (sunset + ".jpg")) << "not the copy's extension";
    // Confirms the starting point: the copies are in the cache and not in the folder. The copy of
    // "Dawn.PNG" has its extension in lower case, so its name can only come from the entry and not
    // from the file pasted.
    ASSERT_TRUE(stdfs::exists(cache / (sunset + ".png")) && stdfs::exists(cache / (dawn + ".png")));
    ASSERT_FALSE(stdfs::exists(root / "a" / "sunset.png"));

    struct Case {
        stdfs::path source;
        // Both entries are called "sunset.png". The first one pasted gets the name, and the second
        // becomes "sunset-(1).png".
        std::string name;  // in the folder pasted into
        std::string bytes;
    } cases[] = {
        {cache / (sunset + ".png"), "sunset.png", "sunset of a"},
        {cache / (twin + ".png"), "sunset-(1).png", "sunset of b"},
        {cache / (dawn + ".png"), "Dawn.PNG", "dawn"},
        {root / "lake.png", "lake.png", "lake"},
        {cache / "20001.png", "20001.png", "no entry's copy"},
        {cache / (sunset + ".jpg"), sunset + ".jpg", "not the copy's extension"},
    };
    std::vector<api::EntrySource> sources;
    for (const auto& c : cases) {
        auto s = api::EntrySource::make(dest, "file://" + c.source.string());
        s.conflict_action = api::NameConflictAction::Rename;
        sources.push_back(std::move(s));
    }
    std::vector<std::string> errors;
    auto created = import_sources(lib, std::move(sources), errors);
    EXPECT_EQ(errors, std::vector<std::string>{});
    lib.shutdown();

    std::vector<std::string> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string());
        want.push_back(c.name);
        EXPECT_EQ(text_of(root / "dest" / c.name), c.bytes);
        // The source must still have its bytes. A cached copy moved out would leave its cloud-only
        // entry without a local file.
        EXPECT_EQ(text_of(c.source), c.bytes) << "copied, not moved";
    }
    EXPECT_EQ(created, want);
    // Until here the names stand in the order of the sources, which is what the creations are
    // compared with. The folder and the database are both read sorted by name.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files_below(root / "dest"), want);
    auto rows = db::testing::column((root / ".vellora" / "database" / "main.db").string(),
                                    "SELECT name FROM entries WHERE parent_id = " + std::to_string(dest) +
                                        " ORDER BY name");
    EXPECT_EQ(rows, want);
}

TEST_F(LibraryTest, ALibraryInLocalModeImportsItsFolderOnly) {
    Library lib = open(tmp / "local", true);
    // No remote import is asked for in local mode; compare the next test, where it comes first.
    lib.import();
    {
        std::lock_guard l(syncer->mu);
        EXPECT_EQ(syncer->requests, (std::vector<SyncerCommand>{SyncerCommand::Import}));
    }
    EXPECT_EQ(lib.status(), config::LibraryStatus::FinishImport);
    lib.shutdown();
}

TEST_F(LibraryTest, ImportStoresItsStatus) {
    const stdfs::path root = tmp / "lib";
    Library lib = open(root, false);
    // Drops the events of the opening, which say nothing about the import.
    take_events();
    lib.import();
    {
        std::lock_guard l(syncer->mu);
        // The order is part of the check: the remote import is requested before that of the
        // folder.
        EXPECT_EQ(syncer->requests, (std::vector<SyncerCommand>{SyncerCommand::ImportRemote, SyncerCommand::Import}));
    }
    EXPECT_EQ(lib.status(), config::LibraryStatus::FinishImport);
    // Both parts begin with nothing done and an unknown total, which is stored as null and not as
    // 0.
    EXPECT_EQ(kv(root, "config.library.import"), R"({"remote":{"total":null,"done":0},"fs":{"total":null,"done":0}})");
    // Outside local mode the end of the import leads to one request for the initialize job.
    EXPECT_EQ(of_job<job::Initialize>(runner->drain()).size(), 1u);
    lib.shutdown();
    // The status reached the key store file: a fresh handle sees it.
    auto md = metadata::LibraryMetadata::open(root, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_TRUE(md.ok());
    // Read from the file through a new handle, as the status in the first library's memory would
    // be there even if it had never been saved.
    auto st = md->read_status();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, config::LibraryStatus::FinishImport);
}

// The runtime starts one worker per processor the program may run on, not
// one per processor of the machine.
TEST(LibraryRuntime, WorkersFollowTheProcessorsTheThreadMayRunOn) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // The 0 stands for the calling thread, so this is the set the default is worked out from in
    // the next check.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(default_runtime_workers(), static_cast<unsigned>(CPU_COUNT(&all)));
    // Two of them (one where only one is allowed).
    cpu_set_t few;
    CPU_ZERO(&few);
    // Takes the first two allowed processors by number. On a machine where the test may use only
    // one, the set holds that one and the check still makes sense.
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &few);
            ++n;
        }
    }
    unsigned seen = 0;
    // The restriction is set in a thread of its own and ends with it, so the tests that run later
    // in this process keep all their processors.
    std::thread pinned([&] {
        // When the restriction cannot be set the value stays 0, which no set with a processor in
        // it can match, so the test fails instead of passing unchecked.
        if (sched_setaffinity(0, sizeof few, &few) == 0) seen = default_runtime_workers();
    });
    // The join comes before the value is read, as the other thread writes it without a lock.
    pinned.join();
    EXPECT_EQ(seen, static_cast<unsigned>(CPU_COUNT(&few)));
}

}  // namespace
}  // namespace vellora::core::library
