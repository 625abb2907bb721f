// A real library folder opened with Library::open and this component's
// providers, real inotify on it, real main.db, tasks.db and thumbs.db; files
// changed with system calls and `mv`. Waits poll the database with a
// generous bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "libs/media/testing/fixtures.h"
#include "tests/support/temp_dir.h"
#include "platform/file_system.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/api/entry_tags.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/entry_state/processor.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "libs/system_api/services.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/syncer/apply/sync.h"
#include "vellora_core/syncer/records/remote_entry.h"
#include "vellora_core/syncer/worker/install.h"
#include "vellora_core/syncer/worker/watcher.h"
#include "vellora_core/syncer/worker/worker.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/jobs/runner.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/search/test_index.h"
#include "vellora_core/thumbs/store.h"

namespace vellora::core::syncer {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Row = std::vector<std::string>;

void write_bytes(const stdfs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
std::vector<std::uint8_t> read_bytes(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void write_png(const stdfs::path& p, std::uint32_t w, std::uint32_t h) {
    write_bytes(p, vellora::media::testing::png(w, h, vellora::media::testing::pattern_rgba(w, h)));
}
std::int64_t inode_of(const stdfs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_ino) : -1;
}
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

struct ConnectedCloud : CloudConnection {
    void start() override {}
    void stop() override {}
    records::ConnectionState state() const override { return records::ConnectionState::Connected; }
};

class WatchedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(root());
        outside_ = tmp_.root() / "outside";
        stdfs::create_directories(outside_);
    }
    void TearDown() override { close(); }

    void open() {
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events_ = std::move(rx);
        library::Providers p;
        thumbs::install(p);
        img::make_thumbnail::install(p);
        entry_state::install(p);
        task::jobs::install(p);
        if (faulty_) p.file_system = faulty_;
        p.design_readers = media::library_design_readers(p.file_system);
        p.sources.system = system_api::linux_services(p.file_system);
        install(p);
        if (with_search_) search::install(p);
        if (worker_options_) {
            p.start_syncer = [o = *worker_options_, connected = connected_](Sender<std::uint8_t> a, const Context& c) {
                if (!connected) return worker::start(std::move(a), c, o);
                Context cloud = c;
                cloud.config = config::Config::make(false, config::Locale::Zh, std::nullopt, std::nullopt, std::nullopt, false,
                                                    c.config.cache_path(), 0, {});
                auto auth = std::make_shared<core::testing::FixedAuth>();
                auth->auth = records::Auth{};
                cloud.authenticator = auth;
                cloud.connection = std::make_shared<ConnectedCloud>();
                return worker::start(std::move(a), cloud, o);
            };
        }
        auto start = p.start_watcher;
        p.start_watcher = [this, start](Sender<FsEventPtr> out, db::fe::FeStore s, fs_watch::IgnoreRules r,
                                        const stdfs::path& root) {
            if (lost_name_) out = lose_notices(std::move(out));
            if (inotify_) {
                auto files = faulty_ ? std::shared_ptr<platform::FileSystem>(faulty_) : s.files;
                WatcherOptions w;
                w.backend = [files, o = *inotify_](fs_watch::NotificationHandler h) {
                    return fs_watch::make_inotify_backend(std::move(h), files, o);
                };
                watcher_ = start_watcher(std::move(out), std::move(s), std::move(r), root, files, w);
            } else {
                watcher_ = start(std::move(out), std::move(s), std::move(r), root);
            }
            return watcher_;
        };
        library::LibraryOptions o;
        o.event_sender = std::move(tx);
        o.library_path = root();
        o.local_mode = true;
        o.ignore_rules = {"**/.[!/]*", "~$*", "*.bak", "*.tmp", "**/node_modules", "**/node_modules/**"};
        auto lib = library::Library::open(o, p);
        ASSERT_TRUE(lib.ok()) << lib.error().message();
        lib_.emplace(std::move(*lib));
        if (initialize_) lib_->initialize();
    }
    // Opened with a short wait before the worker's catch-up scans, once the
    // start scan is done.
    void open_scanned_with_quick_catch_up() {
        worker::WorkerOptions o;
        o.catch_up_wait = 300ms;
        worker_options_ = o;
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    }
    Context& ctx() { return context_of(*lib_); }
    std::size_t log_count(std::string_view message) {
        std::size_t n = 0;
        for (const auto& r : logs_.sink->records()) n += r.message == message;
        return n;
    }
    void close() {
        if (lib_) lib_->shutdown();
        lib_.reset();
        watcher_.reset();
        stop_losing_ = true;
        if (loser_.joinable()) loser_.join();
        stop_losing_ = false;
    }
    // Between the watcher and the library: the watcher's events naming
    // `lost_name_` are dropped, as lost notices would be, and counted.
    Sender<FsEventPtr> lose_notices(Sender<FsEventPtr> out) {
        auto [tx, rx] = Channel<FsEventPtr>::unbounded();
        loser_ = std::thread([this, out = std::move(out), rx = std::move(rx)]() mutable {
            while (!stop_losing_) {
                auto e = rx.recv_timeout(50ms);
                if (!e.ok()) {
                    if (e.error().kind == RecvErrorKind::disconnected) return;
                    continue;
                }
                const auto& ev = (*e)->event;
                if (ev.at.filename() == *lost_name_ || ev.to.filename() == *lost_name_) {
                    ++lost_;
                    continue;
                }
                (void)out.send(std::move(*e));
            }
        });
        return std::move(tx);
    }

    stdfs::path root() const { return tmp_.root() / "lib"; }
    std::string main_db() const { return (root() / ".vellora" / "database" / "main.db").string(); }
    std::vector<Row> rows(const std::string& where) {
        auto ids = db::testing::column(main_db(), "SELECT id FROM entries WHERE " + where + " ORDER BY id");
        std::vector<Row> out;
        for (const auto& id : ids) {
            out.push_back(db::testing::column(main_db(), "SELECT parent_id || '|' || name || '|' || kind || '|' || content_type "
                                                         "|| '|' || status || '|' || ifnull(inode,'') || '|' || size "
                                                         "|| '|' || ifnull(mtime,'') FROM entries WHERE id = " + id));
        }
        return out;
    }
    std::optional<std::string> id_of(const std::string& name) {
        auto r = db::testing::column(main_db(), "SELECT id FROM entries WHERE name = '" + name + "'");
        if (r.empty()) return std::nullopt;
        return r[0];
    }
    // Every item of a renamed pack (eight files and a subfolder) is under its
    // new name, and nothing under the old one.
    void expect_whole_pack(const std::string& folder, const std::string& last, const std::string& deep,
                           const std::string& old_name) {
        ASSERT_TRUE(eventually([&] { return id_of(last) && id_of(deep) && id_of(folder); }))
            << last << " " << id_of(last).has_value() << ", " << deep << " " << id_of(deep).has_value();
        EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE parent_id = " + *id_of(folder))[0], "9");
        EXPECT_FALSE(id_of(old_name));
    }
    std::string field(const std::string& name, const std::string& col) {
        auto r = db::testing::column(main_db(), "SELECT " + col + " FROM entries WHERE name = '" + name + "'");
        return r.empty() ? "<none>" : r[0];
    }
    bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (f()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return f();
    }
    // Every value the import status takes, in order, kept by triggers on the
    // real main.db (which must exist: the library has been opened once).
    void trace_import_status() {
        const std::string db = main_db();
        db::testing::column(db, "CREATE TABLE IF NOT EXISTS import_trace (v TEXT)");
        for (const char* when : {"INSERT", "UPDATE"})
            db::testing::column(db, std::string("CREATE TRIGGER IF NOT EXISTS import_trace_") + when + " AFTER " + when +
                                        " ON kvs WHEN NEW.k = 'config.library.import' BEGIN INSERT INTO import_trace VALUES (NEW.v); END");
    }
    std::vector<std::string> import_trace() { return db::testing::column(main_db(), "SELECT v FROM import_trace ORDER BY rowid"); }
    // The columns of the entry `name` in the folder entry `folder`, or "<none>".
    std::string child(const std::string& folder, const std::string& name, const std::string& cols = "id") {
        const auto parent = id_of(folder);
        if (!parent) return "<none>";
        auto r = db::testing::column(main_db(), "SELECT " + cols + " FROM entries WHERE name = '" + name +
                                                    "' AND parent_id = " + *parent);
        return r.empty() ? "<none>" : r[0];
    }
    // Each path takes the name of the one after it and the last the first's,
    // through `through`, as a user swaps or cycles names on disk.
    void rotate(const std::vector<stdfs::path>& paths, const stdfs::path& through) {
        stdfs::rename(paths.front(), through);
        for (std::size_t i = 1; i < paths.size(); ++i) stdfs::rename(paths[i], paths[i - 1]);
        stdfs::rename(through, paths.back());
    }
    std::size_t entries() {
        return std::stoul(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE id > 10000")[0]);
    }
    // Every item below the library folder, as "path|inode": on disk (the
    // hidden metadata and cache folders left out), and as the entries record it.
    std::set<std::string> disk_tree() {
        std::set<std::string> out;
        for (auto it = stdfs::recursive_directory_iterator(root()); it != stdfs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().string()[0] == '.') {
                it.disable_recursion_pending();
                continue;
            }
            out.insert(stdfs::relative(it->path(), root()).string() + "|" + std::to_string(inode_of(it->path())));
        }
        return out;
    }
    std::set<std::string> row_tree() {
        auto r = db::testing::column(main_db(),
                                     "WITH RECURSIVE t(id, path, inode) AS (SELECT id, name, inode FROM entries WHERE parent_id = 1 "
                                     "AND id > 10000 UNION ALL SELECT e.id, t.path || '/' || e.name, e.inode FROM entries e JOIN t "
                                     "ON e.parent_id = t.id) SELECT path || '|' || ifnull(inode, '') FROM t");
        return {r.begin(), r.end()};
    }

    // Opens with the worker's cloud steps replaced (the library not initialised).
    void open_with(std::shared_ptr<RemoteSteps> remote) {
        worker::WorkerOptions o;
        o.remote = std::move(remote);
        worker_options_ = o;
        initialize_ = false;
        open();
    }
    // As open_with, with the worker's context logged in, syncing and
    // connected, so that its cloud turns run.
    void open_connected(std::shared_ptr<RemoteSteps> remote) {
        worker::WorkerOptions o;
        o.remote = std::move(remote);
        worker_options_ = o;
        connected_ = true;
        initialize_ = false;
        open();
    }
    // A remote import through the worker, which must succeed.
    void import_remote() {
        auto [tx, rx] = oneshot<SyncerReply>();
        ASSERT_TRUE(ctx().syncer->send_request(SyncerCommand::ImportRemote, std::move(tx)));
        auto reply = rx.recv_timeout(20s);
        ASSERT_TRUE(reply.ok());
        EXPECT_FALSE(reply->failure.has_value());
    }

    test_support::TempDir tmp_;
    stdfs::path outside_;
    db::testing::LogCapture logs_;
    Receiver<records::LibraryEvent> events_;
    std::optional<library::Library> lib_;
    std::shared_ptr<FsWatcher> watcher_;
    std::optional<std::string> lost_name_;
    std::atomic<int> lost_{0};
    std::atomic<bool> stop_losing_{false};
    std::thread loser_;
    std::optional<worker::WorkerOptions> worker_options_;
    bool initialize_ = true;
    bool connected_ = false;
    bool with_search_ = false;  // the library's search index
    std::shared_ptr<platform::FaultyFileSystem> faulty_;
    std::optional<fs_watch::InotifyOptions> inotify_;
};

FsEventPtr any_event(const stdfs::path& p) {
    return std::make_shared<const FsEvent>(FsEvent{fs_watch::FsEvent::make(fs_watch::FsEvent::Kind::Any, p)});
}

TEST_F(WatchedLibrary, CreationRenameAndRemoval) {
    open();
    // The worker's start scan is over, so the files below reach the library
    // through the watcher (a file the scan took first and then renamed before
    // its creation notice was handled would keep its old row).
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") >= 1; }));
    const stdfs::path x = root() / "x.png";
    write_png(x, 1000, 500);
    ASSERT_TRUE(eventually([&] { return id_of("x.png").has_value(); }));
    struct stat st;
    ::stat(x.c_str(), &st);
    EXPECT_EQ(field("x.png", "parent_id"), "1");
    EXPECT_EQ(field("x.png", "kind"), "1");
    EXPECT_EQ(field("x.png", "content_type"), "image/png");
    EXPECT_EQ(field("x.png", "inode"), std::to_string(st.st_ino));
    EXPECT_EQ(field("x.png", "size"), std::to_string(st.st_size));
    EXPECT_EQ(field("x.png", "mtime"), std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000));
    EXPECT_TRUE(logs_.sink->contains("FS handle create file"));
    // Then the pipeline makes its thumbnail.
    EXPECT_TRUE(eventually([&] { return (std::stoll(field("x.png", "status")) & db::EntryFlags::LOCAL_THUMB) != 0; }, 60s));

    const std::string id = *id_of("x.png");
    ASSERT_EQ(sh("mv '" + x.string() + "' '" + (root() / "b.png").string() + "'"), 0);
    ASSERT_TRUE(eventually([&] { return id_of("b.png") == id; }));
    EXPECT_FALSE(id_of("x.png"));
    EXPECT_TRUE(logs_.sink->contains("FS handle rename file"));

    // An atomic save through an ignored temporary name keeps the entry.
    write_png(root() / "save.tmp", 300, 200);
    ASSERT_EQ(sh("mv '" + (root() / "save.tmp").string() + "' '" + (root() / "b.png").string() + "'"), 0);
    ASSERT_TRUE(eventually([&] { return field("b.png", "size") == std::to_string(stdfs::file_size(root() / "b.png")); }));
    EXPECT_EQ(id_of("b.png"), id);

    // Moved out, it leaves the library.
    ASSERT_EQ(sh("mv '" + (root() / "b.png").string() + "' '" + outside_.string() + "/'"), 0);
    ASSERT_TRUE(eventually([&] { return !id_of("b.png"); }));
    EXPECT_TRUE(logs_.sink->contains("FS delete local entry"));
}

TEST_F(WatchedLibrary, FoldersMoveInAndWithin) {
    open();
    stdfs::create_directories(outside_ / "pack" / "inner");
    write_png(outside_ / "pack" / "p1.png", 20, 20);
    write_png(outside_ / "pack" / "inner" / "p2.png", 21, 20);
    ASSERT_EQ(sh("mv '" + (outside_ / "pack").string() + "' '" + root().string() + "/'"), 0);
    ASSERT_TRUE(eventually([&] { return id_of("p1.png") && id_of("p2.png") && id_of("inner"); }));
    stdfs::create_directories(root() / "dest");
    ASSERT_TRUE(eventually([&] { return id_of("dest").has_value(); }));
    const std::string inner = *id_of("inner");
    ASSERT_EQ(sh("mv '" + (root() / "pack" / "inner").string() + "' '" + (root() / "dest").string() + "/'"), 0);
    ASSERT_TRUE(eventually([&] { return field("inner", "parent_id") == *id_of("dest"); }));
    EXPECT_EQ(*id_of("inner"), inner);
    // Moved out, the folder loses its entries, and later writes there are not seen.
    ASSERT_EQ(sh("mv '" + (root() / "pack").string() + "' '" + outside_.string() + "/'"), 0);
    ASSERT_TRUE(eventually([&] { return !id_of("pack") && !id_of("p1.png"); }));
    write_png(outside_ / "pack" / "late.png", 5, 5);
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(id_of("late.png"));
}

TEST_F(WatchedLibrary, NamesIgnoresAndLinks) {
    open();
    write_png(root() / "a:b?.png", 10, 10);
    write_png(root() / "tab\tname.png", 10, 11);
    write_png(root() / ".hidden.png", 10, 12);
    write_png(root() / "x.tmp", 10, 13);
    write_png(root() / "x.TMP", 10, 14);
    stdfs::create_directories(root() / "node_modules");
    write_png(root() / "node_modules" / "y.png", 10, 15);
    stdfs::create_directories(root() / "a");
    ::symlink("..", (root() / "a" / "loop").c_str());
    write_png(outside_ / "far.png", 10, 16);
    ::symlink((outside_ / "far.png").c_str(), (root() / "far.png").c_str());
    write_png(root() / "a" / "last.png", 10, 17);
    ASSERT_TRUE(eventually([&] { return id_of("last.png") && id_of("x.TMP") && id_of("a:b?.png"); }, 60s))
        << "last.png " << id_of("last.png").has_value() << ", x.TMP " << id_of("x.TMP").has_value() << ", a:b?.png "
        << id_of("a:b?.png").has_value();
    EXPECT_TRUE(stdfs::exists(root() / "a:b?.png"));  // kept its name on disk
    ASSERT_TRUE(eventually([&] { return id_of("tab\uff0cname.png").has_value(); }));
    EXPECT_TRUE(logs_.sink->contains("Escape invalid path "));
    for (const char* n : {".hidden.png", "x.tmp", "y.png", "node_modules", "loop", "far.png"}) EXPECT_FALSE(id_of(n)) << n;
    EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE id > 10000 AND name LIKE '%vellora%'")[0], "0");
}

// Linux allows " * : < > ? \ | in names: folders and files the user names so
// keep their names in the library, through creation, renames and the trash.
TEST_F(WatchedLibrary, NamesThisPlatformAllowsStayTheFilesOwn) {
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    stdfs::create_directories(root() / "q?:");
    write_png(root() / "q?:" / "in.png", 10, 10);
    write_png(root() / "back\\slash.png", 10, 11);
    ASSERT_TRUE(eventually([&] { return id_of("in.png") && id_of("back\\slash.png"); }));
    ASSERT_TRUE(id_of("q?:"));
    const std::string folder = *id_of("q?:"), file = *id_of("back\\slash.png");
    EXPECT_EQ(field("in.png", "parent_id"), folder);
    const auto thumbed = [&](const char* name) {
        const std::string s = field(name, "status");
        return s != "<none>" && (std::stoll(s) & db::EntryFlags::LOCAL_THUMB) != 0;
    };
    EXPECT_TRUE(eventually([&] { return thumbed("back\\slash.png") && thumbed("in.png"); }, 60s))
        << field("back\\slash.png", "status") << " " << field("in.png", "status");

    stdfs::rename(root() / "q?:", root() / "r|*");
    stdfs::rename(root() / "back\\slash.png", root() / "b\\s<\">.png");
    EXPECT_TRUE(eventually([&] { return id_of("r|*") == folder && id_of("b\\s<\">.png") == file; }))
        << field("r|*", "id") << " " << field("b\\s<\">.png", "id");
    EXPECT_FALSE(id_of("q?:"));
    EXPECT_FALSE(id_of("back\\slash.png"));

    ASSERT_TRUE(lib_->move_entry_to_trash(std::stoll(file)).ok());
    EXPECT_EQ(field("b\\s<\">.png", "parent_id"), "2");
    ASSERT_TRUE(lib_->restore_trash_entry(std::stoll(file)).ok());
    EXPECT_EQ(field("b\\s<\">.png", "parent_id"), "1");
    EXPECT_TRUE(stdfs::exists(root() / "b\\s<\">.png"));
    // Nothing was made under sanitised names, on disk or in the library.
    std::size_t on_disk = 0;
    for (const auto& item : stdfs::directory_iterator(root()))
        if (item.path().filename().string()[0] != '.') ++on_disk;
    EXPECT_EQ(on_disk, 2u);
    EXPECT_EQ(entries(), 3u);
}

// The notice of a file written into a folder that the program renames, moves
// or trashes and restores a moment later names the old path, which is gone when the watcher
// hands it on: the file still comes in, under the folder's new place.
TEST_F(WatchedLibrary, AFileWrittenIntoAFolderThatTheProgramMovesAtOnceComesIn) {
    open();
    stdfs::create_directories(root() / "A" / "B");
    stdfs::create_directories(root() / "C");
    ASSERT_TRUE(eventually([&] { return id_of("B") && id_of("C"); }));
    const std::int64_t a = std::stoll(*id_of("A")), c = std::stoll(*id_of("C"));
    write_png(root() / "A" / "B" / "renamed.png", 10, 10);
    ASSERT_TRUE(lib_->update_entry_name(a, "Z").ok());
    write_png(root() / "C" / "moved.png", 10, 11);
    ASSERT_TRUE(lib_->move_entry(false, c, a, std::nullopt, api::NameConflictAction::Abort).ok());
    ASSERT_TRUE(stdfs::exists(root() / "Z" / "B" / "renamed.png"));
    ASSERT_TRUE(stdfs::exists(root() / "Z" / "C" / "moved.png"));
    EXPECT_TRUE(eventually([&] { return id_of("renamed.png") && id_of("moved.png"); }))
        << "renamed.png " << id_of("renamed.png").has_value() << ", moved.png " << id_of("moved.png").has_value();
    EXPECT_EQ(field("renamed.png", "parent_id"), *id_of("B"));
    EXPECT_EQ(field("moved.png", "parent_id"), std::to_string(c));
    EXPECT_EQ(entries(), 5u);

    // Into the trash at once, and back.
    write_png(root() / "Z" / "C" / "trashed.png", 10, 12);
    ASSERT_TRUE(lib_->move_entry_to_trash(c).ok());
    std::this_thread::sleep_for(2s);  // the notice has been dropped
    ASSERT_TRUE(lib_->restore_trash_entry(c).ok());
    ASSERT_TRUE(stdfs::exists(root() / "Z" / "C" / "trashed.png"));
    EXPECT_TRUE(eventually([&] { return field("trashed.png", "parent_id") == std::to_string(c); }))
        << field("trashed.png", "parent_id");
}

// A file the user writes, just after the program moved or trashed an entry,
// at the path the entry left comes in as a new entry; the program's own
// moves bring nothing in.
TEST_F(WatchedLibrary, AFileWrittenWhereTheProgramJustMovedOrTrashedAnEntryFromComesIn) {
    stdfs::create_directories(root() / "D");
    write_png(root() / "f.png", 10, 10);
    write_png(root() / "g.png", 10, 11);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());  // no notice of these is on its way
    ASSERT_TRUE(id_of("D") && id_of("f.png") && id_of("g.png"));
    const std::string f = *id_of("f.png"), g = *id_of("g.png"), d = *id_of("D");
    ASSERT_TRUE(lib_->move_entry_to_trash(std::stoll(f)).ok());
    write_png(root() / "f.png", 12, 12);
    ASSERT_TRUE(lib_->move_entry(false, std::stoll(g), std::stoll(d), std::nullopt, api::NameConflictAction::Abort).ok());
    write_png(root() / "g.png", 13, 13);
    const auto at_root = [&](const std::string& name) {
        return db::testing::column(main_db(), "SELECT id FROM entries WHERE parent_id = 1 AND name = '" + name + "'");
    };
    EXPECT_TRUE(eventually([&] { return at_root("f.png").size() == 1 && at_root("g.png").size() == 1; }))
        << "f.png " << at_root("f.png").size() << ", g.png " << at_root("g.png").size();
    std::this_thread::sleep_for(1500ms);  // anything else the watcher would bring has come
    EXPECT_EQ(db::testing::column(main_db(), "SELECT parent_id || '|' || name FROM entries WHERE id = " + f),
              std::vector<std::string>{"2|f.png"});
    EXPECT_EQ(db::testing::column(main_db(), "SELECT parent_id || '|' || name FROM entries WHERE id = " + g),
              std::vector<std::string>{d + "|g.png"});
    EXPECT_NE(at_root("f.png"), std::vector<std::string>{f});
    EXPECT_NE(at_root("g.png"), std::vector<std::string>{g});
    EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE name IN ('f.png', 'g.png')"),
              std::vector<std::string>{"4"});
    EXPECT_EQ(entries(), 5u);
}

// The same on disk: files that came into a folder a moment before the user
// renamed it, one new and one moved in from the root, come in with the scan
// of the folder once the notices have settled.
TEST_F(WatchedLibrary, FilesThatCameIntoAFolderJustBeforeItWasRenamedOnDiskComeIn) {
    stdfs::create_directories(root() / "A" / "B" / "C");
    write_png(root() / "old.png", 10, 10);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    const std::string b = *id_of("B");
    write_png(root() / "A" / "B" / "C" / "new.png", 10, 11);
    stdfs::rename(root() / "old.png", root() / "A" / "B" / "C" / "moved.png");
    std::this_thread::sleep_for(50ms);  // the watcher has read both notices
    stdfs::rename(root() / "A" / "B", root() / "A" / "W");
    EXPECT_TRUE(eventually([&] { return id_of("new.png") && id_of("moved.png") && id_of("W") == b; }))
        << "new.png " << id_of("new.png").has_value() << ", moved.png " << id_of("moved.png").has_value();
    EXPECT_EQ(field("new.png", "parent_id"), *id_of("C"));
    EXPECT_EQ(field("moved.png", "parent_id"), *id_of("C"));
    EXPECT_FALSE(id_of("old.png"));
    EXPECT_EQ(entries(), 5u);
}

// Notices about paths under a folder that moved in the same moment name
// paths the library does not know yet (it knows the folder only at its old
// place): a scan of the folder a moment later brings the library into step.
TEST_F(WatchedLibrary, AFolderRenamedOnDiskIsScannedOnceItsNoticesSettled) {
    stdfs::create_directories(root() / "P" / "S" / "T");
    stdfs::create_directories(root() / "Q");
    write_png(root() / "P" / "S" / "T" / "gone.png", 10, 10);
    write_png(root() / "P" / "S" / "kept.png", 10, 11);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    ASSERT_TRUE(id_of("gone.png") && id_of("kept.png"));
    stdfs::rename(root() / "P", root() / "Q" / "R");
    std::this_thread::sleep_for(50ms);  // the watcher has read the move
    stdfs::remove_all(root() / "Q" / "R" / "S" / "T");
    EXPECT_TRUE(eventually([&] { return !id_of("T") && !id_of("gone.png"); })) << field("T", "parent_id");
    EXPECT_TRUE(logs_.sink->contains("Start scanning FS folder"));
    EXPECT_EQ(field("kept.png", "parent_id"), *id_of("S"));
    EXPECT_EQ(field("R", "parent_id"), *id_of("Q"));
    EXPECT_EQ(entries(), 4u);
}

// The notice of a file removed from a folder a moment before the program
// renames or moves names a path the library no longer knows, and a file
// whose copy left the trash while its folder was there gets no notice at
// all: their rows go with the scan of the folder once the notices have
// settled, and the files still there keep their entries.
TEST_F(WatchedLibrary, AFileRemovedFromAFolderJustBeforeTheProgramMovesItGoes) {
    stdfs::create_directories(root() / "A");
    stdfs::create_directories(root() / "C");
    stdfs::create_directories(root() / "T");
    write_png(root() / "A" / "gone.png", 10, 10);
    write_png(root() / "A" / "kept.png", 10, 11);
    write_png(root() / "C" / "gone2.png", 10, 12);
    write_png(root() / "T" / "gone3.png", 10, 13);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    ASSERT_TRUE(id_of("gone.png") && id_of("gone2.png") && id_of("gone3.png"));
    const std::string kept = *id_of("kept.png");
    const std::int64_t a = std::stoll(*id_of("A")), c = std::stoll(*id_of("C")), t = std::stoll(*id_of("T"));
    ASSERT_TRUE(stdfs::remove(root() / "A" / "gone.png"));
    ASSERT_TRUE(lib_->update_entry_name(a, "Z").ok());
    ASSERT_TRUE(stdfs::remove(root() / "C" / "gone2.png"));
    ASSERT_TRUE(lib_->move_entry(false, c, a, std::nullopt, api::NameConflictAction::Abort).ok());
    ASSERT_TRUE(lib_->move_entry_to_trash(t).ok());
    ASSERT_TRUE(stdfs::remove(root() / ".vellora" / "trash" / "T" / "gone3.png"));
    ASSERT_TRUE(lib_->restore_trash_entry(t).ok());
    EXPECT_TRUE(eventually([&] { return !id_of("gone.png") && !id_of("gone2.png") && !id_of("gone3.png"); }))
        << "gone.png " << id_of("gone.png").has_value() << ", gone2.png " << id_of("gone2.png").has_value()
        << ", gone3.png " << id_of("gone3.png").has_value();
    EXPECT_EQ(id_of("kept.png"), kept);
    EXPECT_EQ(field("kept.png", "parent_id"), std::to_string(a));
    EXPECT_EQ(field("C", "parent_id"), std::to_string(a));
    EXPECT_EQ(entries(), 4u);
}

// A trashed file whose copy left the trash folder (removed there on disk)
// and that the cloud cannot send again would stand in the library without a
// file once restored: it goes, as a file gone from disk goes.
TEST_F(WatchedLibrary, ARestoredFileWhoseCopyLeftTheTrashIsNotKeptWithoutAFile) {
    open();
    write_png(root() / "f.png", 10, 10);
    write_png(root() / "g.png", 10, 11);
    ASSERT_TRUE(eventually([&] { return id_of("f.png") && id_of("g.png"); }));
    const std::int64_t f = std::stoll(*id_of("f.png")), g = std::stoll(*id_of("g.png"));
    ASSERT_TRUE(lib_->move_entry_to_trash(f).ok());
    ASSERT_TRUE(lib_->move_entry_to_trash(g).ok());
    ASSERT_TRUE(stdfs::remove(root() / ".vellora" / "trash" / "f.png"));
    ASSERT_TRUE(lib_->restore_trash_entry(f).ok());
    ASSERT_TRUE(lib_->restore_trash_entry(g).ok());
    EXPECT_FALSE(id_of("f.png")) << field("f.png", "parent_id");
    EXPECT_EQ(field("g.png", "parent_id"), "1");
    EXPECT_TRUE(stdfs::exists(root() / "g.png"));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(WatchedLibrary, AFolderMovedInWithNamesTheLibraryCannotHoldBringsAllItsFiles) {
    open();
    // The bad names come first in the walk (oldest first): they are escaped,
    // and every file after them still comes in.
    stdfs::create_directories(outside_ / "drop");
    write_png(outside_ / "drop" / "tab\tname.png", 10, 10);
    write_png(outside_ / "drop" / "bad\xff.png", 10, 11);
    std::this_thread::sleep_for(20ms);
    write_png(outside_ / "drop" / "after.png", 10, 12);
    stdfs::create_directories(outside_ / "drop" / "sub");
    write_png(outside_ / "drop" / "sub" / "deep.png", 10, 13);
    ASSERT_EQ(sh("mv '" + (outside_ / "drop").string() + "' '" + root().string() + "/'"), 0);
    ASSERT_TRUE(eventually([&] { return id_of("after.png") && id_of("deep.png"); }))
        << "after.png " << id_of("after.png").has_value() << ", deep.png " << id_of("deep.png").has_value();
    EXPECT_TRUE(id_of("tab\uff0cname.png"));
    EXPECT_TRUE(stdfs::exists(root() / "drop" / "tab\uff0cname.png"));
    EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE parent_id = " + *id_of("drop"))[0], "4");
}

TEST_F(WatchedLibrary, AFreedInodeDoesNotCarryAnEntryOver) {
    open();
    // The worker's start scan is over, so the files below reach the library
    // through the watcher (a file the scan took first and then renamed before
    // its creation notice was handled would keep its old row).
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") >= 1; }));
    write_png(root() / "old.png", 30, 30);
    ASSERT_TRUE(eventually([&] { return id_of("old.png").has_value(); }));
    const std::string old_id = *id_of("old.png");
    const auto old_inode = inode_of(root() / "old.png");
    stdfs::remove(root() / "old.png");
    write_png(root() / "new.png", 64, 64);
    const bool reused = inode_of(root() / "new.png") == old_inode;
    ASSERT_TRUE(eventually([&] { return id_of("new.png").has_value() && !id_of("old.png"); }))
        << "inode reused: " << reused << ", new " << id_of("new.png").value_or("-") << ", old " << id_of("old.png").value_or("-");
    EXPECT_NE(*id_of("new.png"), old_id) << "inode reused: " << reused;
    EXPECT_EQ(field("new.png", "size"), std::to_string(stdfs::file_size(root() / "new.png")));

    // The same while the program is stopped.
    close();
    const auto inode2 = inode_of(root() / "new.png");
    const std::string new_id = *id_of("new.png");
    stdfs::remove(root() / "new.png");
    write_png(root() / "other.png", 70, 10);
    const bool reused2 = inode_of(root() / "other.png") == inode2;
    open();
    ASSERT_TRUE(eventually([&] { return id_of("other.png").has_value() && !id_of("new.png"); }));
    EXPECT_NE(*id_of("other.png"), new_id) << "inode reused: " << reused2;
}

TEST_F(WatchedLibrary, ScanAfterTheProgramWasClosed) {
    write_png(root() / "keep.png", 10, 10);
    write_png(root() / "ren.png", 11, 10);
    write_png(root() / "del.png", 12, 10);
    open();
    ASSERT_TRUE(eventually([&] { return entries() == 3; }));
    const std::string ren = *id_of("ren.png");
    close();
    ASSERT_EQ(sh("mv '" + (root() / "ren.png").string() + "' '" + (root() / "renamed.png").string() + "'"), 0);
    stdfs::remove(root() / "del.png");
    write_png(root() / "fresh.png", 13, 10);
    logs_.sink->clear();
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    EXPECT_EQ(id_of("renamed.png"), ren);
    EXPECT_FALSE(id_of("ren.png"));
    EXPECT_FALSE(id_of("del.png"));
    EXPECT_TRUE(id_of("fresh.png"));
    EXPECT_TRUE(logs_.sink->contains("FS scan skipping same content file"));
    EXPECT_TRUE(stdfs::exists(root() / "renamed.png"));  // no disk rename
}

TEST_F(WatchedLibrary, AnOverflowIsFollowedByAScan) {
    lost_name_ = "lost.png";
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    // Lost notices: a file whose events never reach the library.
    write_png(root() / "lost.png", 14, 10);
    ASSERT_TRUE(eventually([&] { return lost_ > 0; }));
    write_png(root() / "seen.png", 15, 10);
    ASSERT_TRUE(eventually([&] { return id_of("seen.png").has_value(); }));
    EXPECT_FALSE(id_of("lost.png")) << "only a scan can find it";
    ASSERT_TRUE(watcher_);
    logs_.sink->clear();
    inject_overflow(*watcher_);
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    ASSERT_TRUE(eventually([&] { return id_of("lost.png").has_value(); }));
    EXPECT_EQ(field("lost.png", "inode"), std::to_string(inode_of(root() / "lost.png")));
    EXPECT_EQ(field("lost.png", "size"), std::to_string(stdfs::file_size(root() / "lost.png")));
}

// Files that come while main.db cannot grow (capped as a full disk caps it)
// lose their rows; once the disk has room again a scan takes them in, also
// when the first scan after the loss came while the disk was still full.
TEST_F(WatchedLibrary, FilesWhoseRowsAFullDiskLostAreTakenInOnceThereIsRoom) {
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    const auto cap = [&](bool full) {
        // Lowered, the cap stops at the file's current size: it cannot grow.
        const std::string sql = std::string("PRAGMA max_page_count = ") + (full ? "1" : "1073741823");
        return ctx().database().execute<int>([sql](db::sqlite::Connection& conn, db::EventList*) -> Result<int, Error> {
            auto st = conn.prepare(sql);
            if (!st.ok() || !st->step().ok()) return err(Error::make(ErrorKind::Sql));
            return 0;
        });
    };
    ASSERT_TRUE(cap(true).ok());
    const std::uint64_t lost_before = ctx().database().lost_commits();
    for (int i = 0; i < 40; ++i) write_png(root() / ("full-" + std::to_string(i) + ".png"), 12, 10);
    ASSERT_TRUE(eventually([&] { return log_count("Changes on disk could not be stored, scanning the library again") >= 1; }));
    EXPECT_GT(ctx().database().lost_commits(), lost_before);
    const auto stored = [&] {
        return std::stoul(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE name LIKE 'full-%'")[0]);
    };
    EXPECT_LT(stored(), 40u) << "the cap must have cost rows";
    ASSERT_TRUE(cap(false).ok());
    ASSERT_TRUE(eventually([&] { return stored() == 40u; })) << stored();
    EXPECT_EQ(field("full-39.png", "size"), std::to_string(stdfs::file_size(root() / "full-39.png")));
}

// Files that come while another connection (a shell, a backup) holds the
// write lock of main.db: a lock shorter than the busy wait is waited for;
// one held past it costs the writes, and once it goes a scan takes the
// files in, without a restart.
TEST_F(WatchedLibrary, FilesThatComeWhileAnotherConnectionLocksTheDatabaseGetTheirRows) {
    struct Case {
        const char* name;
        int busy_wait_ms;  // 0: the database's own wait
        int held_ms;
        bool waited;  // the writes went through once the lock went
    };
    const Case cases[] = {{"short-lock.png", 0, 2000, true}, {"long-lock.png", 400, 3000, false}};
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.busy_wait_ms) {
            const std::string sql = "PRAGMA busy_timeout = " + std::to_string(c.busy_wait_ms);
            auto set = ctx().database().execute<int>([sql](db::sqlite::Connection& conn, db::EventList*) -> Result<int, Error> {
                if (!conn.exec(sql).ok()) return err(Error::make(ErrorKind::Sql));
                return 0;
            });
            ASSERT_TRUE(set.ok());
        }
        const std::uint64_t lost_before = ctx().database().lost_commits();
        const std::size_t scans_before = log_count("Changes on disk could not be stored, scanning the library again");
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(main_db().c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 10000);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
        write_png(root() / c.name, 12, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.held_ms));
        EXPECT_FALSE(id_of(c.name)) << "stored while another connection held the lock";
        sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        ASSERT_TRUE(eventually([&] { return id_of(c.name).has_value(); }));
        EXPECT_EQ(field(c.name, "size"), std::to_string(stdfs::file_size(root() / c.name)));
        EXPECT_EQ(field(c.name, "inode"), std::to_string(inode_of(root() / c.name)));
        if (c.waited) {
            EXPECT_EQ(ctx().database().lost_commits(), lost_before) << "a write was refused rather than waited for";
        } else {
            EXPECT_GT(ctx().database().lost_commits(), lost_before) << "the lock must have cost writes";
            EXPECT_GT(log_count("Changes on disk could not be stored, scanning the library again"), scans_before);
        }
    }
}

// A file that comes while the program is out of descriptors, memory or a
// working disk gets its row once the resource is back, even when the first
// scan after the failure still ran short of it; a file that may not be read
// is its own trouble, and no cause for scans.
TEST_F(WatchedLibrary, FilesHeldBackByAMissingResourceGetTheirRowsOnceItIsBack) {
    struct Case {
        const char* name;
        int error;
        bool taken_in;
    };
    const Case cases[] = {{"eacces.png", EACCES, false}, {"emfile.png", EMFILE, true}, {"enfile.png", ENFILE, true},
                          {"enomem.png", ENOMEM, true},  {"eio.png", EIO, true}};
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    const char* scan = "Changes on disk could not be stored, scanning the library again";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path file = root() / c.name;
        faulty_->fail_path("open", file.string(), c.error);
        const std::size_t failed = log_count("Failed to handle FS event");
        const std::size_t scans = log_count(scan);
        const std::size_t scan_failed = log_count("FS scan failed to create file");
        write_png(file, 12, 10);
        ASSERT_TRUE(eventually([&] { return log_count("Failed to handle FS event") > failed; }));
        if (!c.taken_in) {
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(log_count(scan), scans) << "a file that may not be read made the library scan";
            EXPECT_FALSE(id_of(c.name));
            faulty_->reset();
            continue;
        }
        // The first scan after the failure runs short of the resource too.
        ASSERT_TRUE(eventually([&] { return log_count("FS scan failed to create file") > scan_failed; }));
        EXPECT_FALSE(id_of(c.name));
        faulty_->reset();
        ASSERT_TRUE(eventually([&] { return id_of(c.name).has_value(); }));
        EXPECT_EQ(field(c.name, "size"), std::to_string(stdfs::file_size(file)));
        EXPECT_EQ(field(c.name, "inode"), std::to_string(inode_of(file)));
    }
}

// A file the system refuses the program when its notice comes, or when the
// start scan meets it (made closed and opened a moment later, as some copy
// tools do), comes in once a change of its mode lets the program read it; a
// change that still leaves it closed waits for the next one.
TEST_F(WatchedLibrary, AFileRefusedToTheProgramComesInOnceItsModeOpensIt) {
    enum class When { AtStart, Created, Rewritten };
    struct Case {
        const char* name;
        When when;
    };
    const Case cases[] = {{"refused-at-start.png", When::AtStart},
                          {"refused-new.png", When::Created},
                          {"refused-rewritten.png", When::Rewritten}};
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    // The watcher names paths as the disk resolves them, the scan as the library does.
    const auto refuse = [&](const stdfs::path& file) {
        for (const stdfs::path& base : {root(), stdfs::canonical(root())})
            faulty_->fail_path("open", (base / file.filename()).string(), EACCES);
    };
    write_png(root() / "refused-at-start.png", 20, 10);
    write_png(root() / "refused-rewritten.png", 21, 10);
    refuse(root() / "refused-at-start.png");
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    EXPECT_FALSE(id_of("refused-at-start.png"));
    ASSERT_TRUE(id_of("refused-rewritten.png"));
    faulty_->reset();
    const auto handled_failures = [&] { return log_count("Failed to handle FS event"); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path file = root() / c.name;
        const std::optional<std::string> id = id_of(c.name);
        if (c.when != When::AtStart) {
            refuse(file);
            const std::size_t failed = handled_failures();
            const std::size_t scan_failed = log_count("FS scan failed to create file");
            write_png(file, 40, 10);
            ASSERT_TRUE(eventually([&] { return handled_failures() > failed; }));
            // A file no row names brings a scan of its folder, refused the file too.
            if (c.when == When::Created) {
                ASSERT_TRUE(eventually([&] { return log_count("FS scan failed to create file") > scan_failed; }));
                // Its mode changes, and it is still closed to the program.
                const std::size_t before = handled_failures();
                ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
                ASSERT_TRUE(eventually([&] { return handled_failures() > before; }));
                EXPECT_FALSE(id_of(c.name));
            }
            faulty_->reset();
        }
        EXPECT_NE(field(c.name, "size"), std::to_string(stdfs::file_size(file))) << "taken in before it could be read";
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        EXPECT_TRUE(eventually([&] { return field(c.name, "size") == std::to_string(stdfs::file_size(file)); }))
            << field(c.name, "size");
        EXPECT_EQ(field(c.name, "inode"), std::to_string(inode_of(file)));
        if (id) {
            EXPECT_EQ(id_of(c.name), id) << "the entry of a rewritten file was made anew";
        }
    }
}

// One file the system refuses the program, whose content the start scan must
// read again (its time changed, its size not), is passed over: the scan goes
// on with the rest of the library, and an entry that file may be (moved and
// touched) is not taken for gone. The file comes in once its mode opens it.
TEST_F(WatchedLibrary, TheStartScanGoesOnPastAFileRefusedToTheProgram) {
    const stdfs::path touched = root() / "touched.png";
    const stdfs::path moved = root() / "moved.png";
    stdfs::create_directories(root() / "old");
    write_png(touched, 20, 10);
    write_png(moved, 22, 10);
    write_png(root() / "gone.png", 24, 10);
    write_png(root() / "old" / "gone-below.png", 26, 10);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    ASSERT_TRUE(id_of("gone.png") && id_of("gone-below.png") && id_of("moved.png"));
    const std::string touched_id = *id_of("touched.png");
    const std::string moved_id = *id_of("moved.png");
    const std::string old_mtime = field("touched.png", "mtime");
    close();

    // While the program is closed: the two files get another time, one of
    // them moves, files come and go around them.
    const auto when = stdfs::file_time_type::clock::now() - 30 * 24h;
    stdfs::last_write_time(touched, when);
    stdfs::create_directories(root() / "sub");
    stdfs::rename(moved, root() / "sub" / "moved.png");
    stdfs::last_write_time(root() / "sub" / "moved.png", when);
    write_png(root() / "new.png", 30, 10);
    write_png(root() / "sub" / "new-below.png", 32, 10);
    stdfs::remove(root() / "gone.png");
    stdfs::remove(root() / "old" / "gone-below.png");
    const auto mtime_millis = [](const stdfs::path& p) {
        struct stat st;
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    };
    ASSERT_NE(mtime_millis(touched), old_mtime);

    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    for (const stdfs::path& base : {root(), stdfs::canonical(root())}) {
        faulty_->fail_path("open", (base / "touched.png").string(), EACCES);
        faulty_->fail_path("open", (base / "sub" / "moved.png").string(), EACCES);
    }
    const std::size_t finished = log_count("Finish scanning FS");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") > finished; })) << "the start scan did not finish";
    EXPECT_EQ(log_count("FS scan failed"), 0u);
    EXPECT_TRUE(id_of("new.png"));
    EXPECT_TRUE(id_of("new-below.png"));
    EXPECT_EQ(child("sub", "new-below.png", "size"), std::to_string(stdfs::file_size(root() / "sub" / "new-below.png")));
    EXPECT_FALSE(id_of("gone.png"));
    EXPECT_FALSE(id_of("gone-below.png"));
    // The files it could not read keep their rows as they were.
    EXPECT_EQ(id_of("touched.png"), touched_id);
    EXPECT_EQ(field("touched.png", "mtime"), old_mtime);
    EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE id = " + moved_id)[0], "1")
        << "the entry of a file it could not read was taken for gone";

    faulty_->reset();
    ASSERT_EQ(::chmod(touched.c_str(), 0644), 0);
    EXPECT_TRUE(eventually([&] { return field("touched.png", "mtime") == mtime_millis(touched); }))
        << field("touched.png", "mtime");
    EXPECT_EQ(id_of("touched.png"), touched_id);
    EXPECT_EQ(field("touched.png", "inode"), std::to_string(inode_of(touched)));
}

// The same for a folder moved into the library: one file in it that may not
// be read is passed over, and the files and folders after it come in.
TEST_F(WatchedLibrary, AFolderMovedInGoesOnPastAFileRefusedToTheProgram) {
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    const stdfs::path pack = outside_ / "pack";
    stdfs::create_directories(pack);
    // Listed oldest first: the closed file comes before the others.
    write_png(pack / "first.png", 20, 10);
    write_png(pack / "closed.png", 21, 10);
    write_png(pack / "after.png", 22, 10);
    stdfs::create_directories(pack / "inner");
    write_png(pack / "inner" / "deep.png", 23, 10);
    for (const stdfs::path& base : {root(), stdfs::canonical(root())})
        faulty_->fail_path("open", (base / "pack" / "closed.png").string(), EACCES);
    const auto scans = [&] { return log_count("Start scanning FS") + log_count("Start scanning FS folder"); };
    const std::size_t scanned = scans();
    stdfs::rename(pack, root() / "pack");
    const stdfs::path closed = root() / "pack" / "closed.png";
    ASSERT_TRUE(eventually([&] { return id_of("after.png") && id_of("deep.png"); }))
        << "after.png " << id_of("after.png").has_value() << ", deep.png " << id_of("deep.png").has_value();
    EXPECT_EQ(child("pack", "first.png", "size"), std::to_string(stdfs::file_size(root() / "pack" / "first.png")));
    EXPECT_EQ(child("pack", "after.png", "size"), std::to_string(stdfs::file_size(root() / "pack" / "after.png")));
    EXPECT_EQ(child("inner", "deep.png", "size"), std::to_string(stdfs::file_size(root() / "pack" / "inner" / "deep.png")));
    EXPECT_FALSE(id_of("closed.png"));
    EXPECT_EQ(scans(), scanned) << "the rest of the folder waited for a scan";

    faulty_->reset();
    ASSERT_EQ(::chmod(closed.c_str(), 0644), 0);
    EXPECT_TRUE(eventually([&] { return child("pack", "closed.png", "size") == std::to_string(stdfs::file_size(closed)); }))
        << child("pack", "closed.png", "size");
    EXPECT_EQ(child("pack", "closed.png", "inode"), std::to_string(inode_of(closed)));
}

// The same for a folder in it that may not be listed, at any depth: it is
// passed over with its entry made, the rest of the walk goes on, and its
// tree comes in once a change of its mode lets the program read it.
TEST_F(WatchedLibrary, AFolderMovedInGoesOnPastAFolderRefusedToTheProgram) {
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    const stdfs::path pack = outside_ / "pack";
    // Listed oldest first: the closed folder comes before the rest of its
    // folder and of the pack.
    stdfs::create_directories(pack);
    write_png(pack / "first.png", 20, 10);
    stdfs::create_directories(pack / "mid" / "locked" / "below");
    write_png(pack / "mid" / "locked" / "inside.png", 21, 10);
    write_png(pack / "mid" / "locked" / "below" / "deeper.png", 22, 10);
    write_png(pack / "mid" / "mid-after.png", 23, 10);
    write_png(pack / "after.png", 24, 10);
    stdfs::create_directories(pack / "later");
    write_png(pack / "later" / "deep.png", 25, 10);
    for (const stdfs::path& base : {root(), stdfs::canonical(root())})
        faulty_->fail_path("list_dir", (base / "pack" / "mid" / "locked").string(), EACCES);
    const auto scans = [&] { return log_count("Start scanning FS") + log_count("Start scanning FS folder"); };
    const std::size_t scanned = scans();
    stdfs::rename(pack, root() / "pack");
    const stdfs::path here = root() / "pack";
    ASSERT_TRUE(eventually([&] { return id_of("mid-after.png") && id_of("after.png") && id_of("deep.png"); }))
        << "mid-after.png " << id_of("mid-after.png").has_value() << ", after.png " << id_of("after.png").has_value()
        << ", deep.png " << id_of("deep.png").has_value();
    const std::pair<const char*, stdfs::path> taken[] = {{"pack", here / "first.png"},
                                                         {"mid", here / "mid" / "mid-after.png"},
                                                         {"pack", here / "after.png"},
                                                         {"later", here / "later" / "deep.png"}};
    for (const auto& [folder, file] : taken)
        EXPECT_EQ(child(folder, file.filename().string(), "size"), std::to_string(stdfs::file_size(file))) << file;
    EXPECT_NE(child("mid", "locked"), "<none>");
    EXPECT_FALSE(id_of("inside.png"));
    EXPECT_FALSE(id_of("deeper.png"));
    EXPECT_EQ(scans(), scanned) << "the rest of the folder waited for a scan";

    faulty_->reset();
    const stdfs::path locked = here / "mid" / "locked";
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    EXPECT_TRUE(eventually([&] {
        return child("locked", "inside.png", "size") == std::to_string(stdfs::file_size(locked / "inside.png"));
    })) << child("locked", "inside.png", "size");
    EXPECT_EQ(child("locked", "inside.png", "inode"), std::to_string(inode_of(locked / "inside.png")));
    EXPECT_EQ(child("below", "deeper.png", "size"), std::to_string(stdfs::file_size(locked / "below" / "deeper.png")));
    EXPECT_EQ(child("below", "deeper.png", "inode"), std::to_string(inode_of(locked / "below" / "deeper.png")));
}

// A folder the start scan may not list keeps its rows as they are; once a
// change of its mode lets the program read it, its tree is scanned (what
// came into it while the program was closed comes in, what left it goes)
// and watched.
TEST_F(WatchedLibrary, AFolderTheStartScanWasRefusedIsScannedOnceItsModeOpensIt) {
    const stdfs::path closed = root() / "closed";
    stdfs::create_directories(closed / "sub");
    write_png(closed / "kept.png", 20, 10);
    write_png(closed / "gone.png", 21, 10);
    write_png(closed / "sub" / "kept-below.png", 22, 10);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    ASSERT_TRUE(eventually([&] { return id_of("kept.png") && id_of("gone.png") && id_of("kept-below.png"); }));
    const std::string kept_id = *id_of("kept.png");
    close();

    stdfs::remove(closed / "gone.png");
    write_png(closed / "new.png", 23, 10);
    write_png(closed / "sub" / "new-below.png", 24, 10);
    write_png(root() / "after.png", 25, 10);
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    for (const stdfs::path& base : {root(), stdfs::canonical(root())})
        faulty_->fail_path("list_dir", (base / "closed").string(), EACCES);
    const std::size_t finished = log_count("Finish scanning FS");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") > finished; })) << "the start scan did not finish";
    EXPECT_TRUE(id_of("after.png"));
    EXPECT_TRUE(id_of("gone.png")) << "unseen, so not taken for gone";
    EXPECT_FALSE(id_of("new.png"));

    faulty_->reset();
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    EXPECT_TRUE(eventually([&] { return id_of("new.png") && id_of("new-below.png") && !id_of("gone.png"); }))
        << "new.png " << id_of("new.png").has_value() << ", new-below.png " << id_of("new-below.png").has_value()
        << ", gone.png " << id_of("gone.png").has_value();
    EXPECT_EQ(child("closed", "new.png", "size"), std::to_string(stdfs::file_size(closed / "new.png")));
    EXPECT_EQ(child("sub", "new-below.png", "inode"), std::to_string(inode_of(closed / "sub" / "new-below.png")));
    EXPECT_EQ(id_of("kept.png"), kept_id);
    // The folder in it, which the watcher could not reach while it was closed, is watched now.
    write_png(closed / "sub" / "after-below.png", 26, 10);
    EXPECT_TRUE(eventually([&] {
        return child("sub", "after-below.png", "size") == std::to_string(stdfs::file_size(closed / "sub" / "after-below.png"));
    })) << "no watch on the folder in it";
}

// A folder refused its watch, as one closed to the program is, gets it once
// a change of its mode opens it: what came into it meanwhile and what comes
// after, in it and in the folders in it, get their rows. A change that
// leaves it closed brings no scan of the library.
TEST_F(WatchedLibrary, AFolderRefusedItsWatchIsWatchedOnceItsModeOpensIt) {
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    fs_watch::InotifyOptions w;
    w.refused = [refusing](const stdfs::path& p) { return refusing->load() && p.filename() == "shut"; };
    inotify_ = w;
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    for (const stdfs::path& base : {root(), stdfs::canonical(root())})
        faulty_->fail_path("list_dir", (base / "shut").string(), EACCES);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    const stdfs::path shut = root() / "shut";
    const std::size_t finished = log_count("Finish scanning FS");
    const std::size_t failed = log_count("Failed to handle FS event");
    stdfs::create_directories(shut / "inner");
    // Its walk is refused, and the refused watch has the library scanned once.
    ASSERT_TRUE(eventually(
        [&] { return log_count("Failed to handle FS event") > failed && log_count("Finish scanning FS") > finished; }));
    ASSERT_TRUE(id_of("shut"));
    write_png(shut / "meanwhile.png", 20, 10);
    write_png(shut / "inner" / "meanwhile-below.png", 21, 10);

    // Its mode changes, and it is still closed.
    const std::size_t library_scans = log_count("Start scanning FS");
    const std::size_t folder_scans = log_count("Start scanning FS folder");
    ASSERT_EQ(::chmod(shut.c_str(), 0700), 0);
    ASSERT_TRUE(eventually([&] { return log_count("Start scanning FS folder") > folder_scans; }));
    // Anything that change brought is handled before a file that comes after it.
    write_png(root() / "marker.png", 22, 10);
    ASSERT_TRUE(eventually([&] { return id_of("marker.png").has_value(); }));
    EXPECT_EQ(log_count("Start scanning FS"), library_scans) << "a change that left it closed had the library scanned";
    EXPECT_FALSE(id_of("meanwhile.png"));

    refusing->store(false);
    faulty_->reset();
    ASSERT_EQ(::chmod(shut.c_str(), 0755), 0);
    EXPECT_TRUE(eventually([&] {
        return child("shut", "meanwhile.png", "size") == std::to_string(stdfs::file_size(shut / "meanwhile.png")) &&
               child("inner", "meanwhile-below.png", "size") ==
                   std::to_string(stdfs::file_size(shut / "inner" / "meanwhile-below.png"));
    })) << child("shut", "meanwhile.png", "size") << ", " << child("inner", "meanwhile-below.png", "size");
    write_png(shut / "after.png", 23, 10);
    write_png(shut / "inner" / "after-below.png", 24, 10);
    EXPECT_TRUE(eventually([&] {
        return child("shut", "after.png", "size") == std::to_string(stdfs::file_size(shut / "after.png"));
    })) << "no watch on the opened folder";
    EXPECT_TRUE(eventually([&] {
        return child("inner", "after-below.png", "size") == std::to_string(stdfs::file_size(shut / "inner" / "after-below.png"));
    })) << "no watch on the folder in it";
}

// An entry the start scan left as it was, because the one file that may be
// its own (moved, with another time) could not be read, follows that file
// once a change of its mode opens it, under the name and in the folder the
// file has by then.
TEST_F(WatchedLibrary, AnEntrySparedForAFileRefusedToTheProgramFollowsItOnceItsModeOpensIt) {
    enum class Then { Opened, Renamed, FolderRenamed };
    struct Case {
        const char* name;
        const char* folder;
        Then then;
        const char* name_then;
        const char* folder_then;
    };
    const Case cases[] = {{"s-opened.png", "sub-a", Then::Opened, "s-opened.png", "sub-a"},
                          {"s-renamed.png", "sub-b", Then::Renamed, "s-renamed-2.png", "sub-b"},
                          {"s-folder.png", "sub-c", Then::FolderRenamed, "s-folder.png", "sub-c2"}};
    std::uint32_t width = 20;
    for (const Case& c : cases) write_png(root() / c.name, width++, 10);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    std::map<std::string, std::string> ids;
    for (const Case& c : cases) {
        ASSERT_TRUE(id_of(c.name)) << c.name;
        ids[c.name] = *id_of(c.name);
    }
    close();
    // While the program is closed each moves into a folder of its own and gets a later time.
    for (const Case& c : cases) {
        stdfs::create_directories(root() / c.folder);
        const stdfs::path to = root() / c.folder / c.name;
        stdfs::rename(root() / c.name, to);
        stdfs::last_write_time(to, stdfs::last_write_time(to) + 1h);
    }
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    for (const stdfs::path& base : {root(), stdfs::canonical(root())}) {
        for (const Case& c : cases) {
            faulty_->fail_path("open", (base / c.folder / c.name).string(), EACCES);
            faulty_->fail_path("open", (base / c.folder_then / c.name_then).string(), EACCES);
        }
    }
    const auto row = [&](const std::string& id) {
        auto r = db::testing::column(main_db(), "SELECT parent_id || '|' || name FROM entries WHERE id = " + id);
        return r.empty() ? std::string("<none>") : r[0];
    };
    const std::size_t finished = log_count("Finish scanning FS");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") > finished; })) << "the start scan did not finish";
    for (const Case& c : cases) EXPECT_EQ(row(ids[c.name]), std::string("1|") + c.name) << "the spared entry was changed";

    // Still closed, one is renamed, another's folder is renamed.
    const std::size_t failed = log_count("Failed to handle FS event");
    for (const Case& c : cases) {
        if (c.then == Then::Renamed) stdfs::rename(root() / c.folder / c.name, root() / c.folder / c.name_then);
        if (c.then == Then::FolderRenamed) stdfs::rename(root() / c.folder, root() / c.folder_then);
    }
    ASSERT_TRUE(eventually([&] { return id_of("sub-c2") && log_count("Failed to handle FS event") > failed; }));
    faulty_->reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path file = root() / c.folder_then / c.name_then;
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        const std::string folder_id = *id_of(c.folder_then);
        EXPECT_TRUE(eventually([&] { return row(ids[c.name]) == folder_id + "|" + c.name_then; })) << row(ids[c.name]);
        EXPECT_EQ(child(c.folder_then, c.name_then, "inode"), std::to_string(inode_of(file)));
        const std::string named = std::string("SELECT count(*) FROM entries WHERE name = '") + c.name_then + "'";
        EXPECT_EQ(db::testing::column(main_db(), named)[0], "1") << "a second entry for the file";
    }
}

// Refused paths are followed up to a bound. Past it, a file whose mode opens
// waits for the next start's scan, and the entry spared for it stays as it
// is until then: neither taken for gone nor given a second entry.
TEST_F(WatchedLibrary, PastTheBoundARefusedFileWaitsForTheNextStart) {
    write_png(root() / "moved.png", 20, 10);
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    ASSERT_TRUE(id_of("moved.png"));
    const std::string moved_id = *id_of("moved.png");
    close();
    // The walk meets the two new files at the root first, the moved one last.
    stdfs::create_directories(root() / "z");
    const stdfs::path moved = root() / "z" / "moved.png";
    stdfs::rename(root() / "moved.png", moved);
    stdfs::last_write_time(moved, stdfs::last_write_time(moved) + 1h);
    write_png(root() / "r1.png", 21, 10);
    write_png(root() / "r2.png", 22, 10);
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    for (const stdfs::path& base : {root(), stdfs::canonical(root())})
        for (const char* p : {"r1.png", "r2.png", "z/moved.png"}) faulty_->fail_path("open", (base / p).string(), EACCES);
    worker_options_->most_refused = 2;
    const std::size_t finished = log_count("Finish scanning FS");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") > finished; })) << "the start scan did not finish";
    const char* full = "FS too many paths the program was refused to follow, the rest wait for the next start's scan";
    EXPECT_EQ(log_count(full), 1u);

    faulty_->reset();
    const stdfs::path r1 = root() / "r1.png";
    ASSERT_EQ(::chmod(r1.c_str(), 0644), 0);
    EXPECT_TRUE(eventually([&] { return field("r1.png", "size") == std::to_string(stdfs::file_size(r1)); }));
    const auto told = [&] {
        std::size_t n = 0;
        for (const auto& r : logs_.sink->records())
            n += r.message.rfind("Other FsEvent: ChangeMetadata", 0) == 0 && r.message.find("moved.png") != std::string::npos;
        return n;
    };
    ASSERT_EQ(::chmod(moved.c_str(), 0644), 0);
    ASSERT_TRUE(eventually([&] { return told() > 0; }));
    EXPECT_EQ(db::testing::column(main_db(), "SELECT parent_id || '|' || name FROM entries WHERE id = " + moved_id),
              std::vector<std::string>{"1|moved.png"});
    EXPECT_EQ(child("z", "moved.png"), "<none>") << "a second entry for the file";

    close();
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    EXPECT_TRUE(eventually([&] { return child("z", "moved.png") == moved_id; })) << child("z", "moved.png");
    EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE name = 'moved.png'")[0], "1");
}

// While the folder a file lies in cannot be read (closed to the program for
// a while, or on a mount that fails), what the watcher is told of there is
// neither dropped nor taken for gone: once the folder reads again, a scan
// brings the rows in line. A file that is simply gone again stays as it was,
// with no scan.
TEST_F(WatchedLibrary, NoticesUnderAFolderThatCannotBeReadForAWhileAreTakenInOnceItReadsAgain) {
    enum class Step { Create, RemoveAndWriteAgain };
    struct Case {
        const char* folder;
        Step step;
        int error;
        bool taken_in;
    };
    const Case cases[] = {{"p-eacces", Step::Create, EACCES, true},
                          {"p-estale", Step::Create, ESTALE, true},
                          {"p-remove", Step::RemoveAndWriteAgain, EACCES, true},
                          {"p-enoent", Step::Create, ENOENT, false}};
    for (const Case& c : cases) stdfs::create_directories(root() / c.folder);
    write_png(root() / "p-remove" / "r.png", 30, 10);
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    ASSERT_TRUE(eventually([&] { return id_of("r.png").has_value(); }));
    const auto unreadable_notices = [&] {
        std::size_t n = 0;
        for (const auto& r : logs_.sink->records()) n += r.message.rfind("Other FsEvent: Error(Io", 0) == 0;
        return n;
    };
    // The watcher names paths as the disk resolves them, the scan as the library does.
    const auto refuse = [&](const stdfs::path& folder, const stdfs::path& file, int error) {
        for (const stdfs::path& base : {root(), stdfs::canonical(root())}) {
            const stdfs::path d = base / folder.filename(), f = d / file.filename();
            faulty_->fail_path("list_dir", d.string(), error);
            for (const char* op : {"lstat", "stat", "real_path", "open"}) faulty_->fail_path(op, f.string(), error);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const stdfs::path folder = root() / c.folder;
        const stdfs::path file = folder / (c.step == Step::Create ? std::string(c.folder) + ".png" : "r.png");
        const std::string name = file.filename().string();
        const std::optional<std::string> id = id_of(name);
        const std::size_t scans = log_count("Start scanning FS");
        const std::size_t notices = unreadable_notices();
        const std::size_t read_scans = log_count("Changes on disk could not be read, scanning the library again");
        refuse(folder, file, c.error);
        if (c.step == Step::RemoveAndWriteAgain) {
            stdfs::remove(file);
            ASSERT_TRUE(eventually([&] { return unreadable_notices() > notices || !id_of(name); }));
            EXPECT_EQ(id_of(name), id) << "a file that could not be looked at was taken for gone";
            write_png(file, 31, 10);
        } else {
            write_png(file, 32, 10);
        }
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(id_of(name), id) << "taken in while its folder could not be read";
        if (!c.taken_in) {
            EXPECT_EQ(unreadable_notices(), notices);
            EXPECT_EQ(log_count("Start scanning FS"), scans) << "a file that is gone made the library scan";
            faulty_->reset();
            continue;
        }
        EXPECT_GT(unreadable_notices(), notices);
        faulty_->reset();
        ASSERT_TRUE(eventually([&] { return field(name, "inode") == std::to_string(inode_of(file)); }))
            << field(name, "inode");
        EXPECT_EQ(field(name, "size"), std::to_string(stdfs::file_size(file)));
        if (id) {
            EXPECT_EQ(id_of(name), id) << "the entry of a file that never left was made anew";
        }
        // The scans say what kept the changes out: nothing failed to be stored.
        EXPECT_GT(log_count("Changes on disk could not be read, scanning the library again"), read_scans);
    }
    EXPECT_EQ(log_count("Changes on disk could not be stored, scanning the library again"), 0u);
}

// Folders refused a watch at the watch limit, there at the start or made
// later, are told of once, not once each, and are watched once watches are
// free again: the files that came meanwhile and those that come after get
// their rows.
TEST_F(WatchedLibrary, FoldersRefusedAWatchAtTheLimitAreWatchedOnceWatchesAreFree) {
    struct Case {
        const char* folder;
        bool at_start;
    };
    const Case cases[] = {{"r-start-1", true}, {"r-start-2", true}, {"r-start-3", true}, {"r-later", false}};
    for (const Case& c : cases) {
        if (c.at_start) stdfs::create_directories(root() / c.folder / "inner");
    }
    auto limited = std::make_shared<std::atomic<bool>>(true);
    inotify_ = fs_watch::InotifyOptions{300ms, [limited](const stdfs::path& p) {
                                            return limited->load() && p.filename().string().rfind("r-", 0) == 0;
                                        }};
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    for (const Case& c : cases) {
        if (!c.at_start) stdfs::create_directories(root() / c.folder / "inner");
    }
    // Its walk is over before the files come, so only a watch could tell of them.
    ASSERT_TRUE(eventually([&] { return id_of("r-later").has_value(); }));
    std::this_thread::sleep_for(1000ms);
    for (const Case& c : cases) write_png(root() / c.folder / "inner" / (std::string(c.folder) + "-meanwhile.png"), 12, 10);
    std::this_thread::sleep_for(2000ms);
    for (const Case& c : cases) EXPECT_FALSE(id_of(std::string(c.folder) + "-meanwhile.png")) << "watched: " << c.folder;
    const auto told = [&] {
        std::size_t n = 0;
        for (const auto& r : logs_.sink->records()) n += r.message.find("watch limit reached") != std::string::npos;
        return n;
    };
    EXPECT_EQ(told(), 1u);

    limited->store(false);
    for (const Case& c : cases) {
        const std::string name = std::string(c.folder) + "-meanwhile.png";
        EXPECT_TRUE(eventually([&] { return id_of(name).has_value(); })) << name;
        EXPECT_EQ(field(name, "inode"), std::to_string(inode_of(root() / c.folder / "inner" / name))) << name;
    }
    for (const Case& c : cases) write_png(root() / c.folder / "inner" / (std::string(c.folder) + "-after.png"), 12, 11);
    for (const Case& c : cases) {
        const std::string name = std::string(c.folder) + "-after.png";
        EXPECT_TRUE(eventually([&] { return id_of(name).has_value(); })) << name;
    }
    EXPECT_EQ(told(), 1u);
}

// Runs `hook` once, the first time `path` is opened for reading or, for a
// folder, looked at with stat once it is made.
struct HookOnce final : platform::FaultyFileSystem {
    stdfs::path path;
    bool on_stat = false;
    std::function<void()> hook;
    std::atomic<bool> fired{false};
    platform::FsResult<platform::UniqueFd> open(const stdfs::path& p, int flags, mode_t mode) override {
        if (!on_stat && p == path && (flags & O_ACCMODE) == O_RDONLY && !fired.exchange(true)) hook();
        return FaultyFileSystem::open(p, flags, mode);
    }
    platform::FsResult<platform::FsStat> stat(const stdfs::path& p) override {
        if (on_stat && p == path && stdfs::is_directory(p) && !fired.exchange(true)) hook();
        return FaultyFileSystem::stat(p);
    }
    bool on_list = false;  // just before the syncer worker lists `path`
    platform::FsResult<std::vector<platform::FsDirItem>> list_dir(const stdfs::path& p) override {
        char thread[16] = {};
        ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
        if (on_list && p == path && std::string_view(thread) == "syncer-worker" && !fired.exchange(true)) hook();
        return FaultyFileSystem::list_dir(p);
    }
};

// A scan that comes while the create action reads the file it brought in, or
// while a new folder's row is being made, leaves the item to the action: one
// row, the item in its place. The scan listed it first, the action's row
// failed on its name and its undo took the item away.
TEST_F(WatchedLibrary, AScanDuringACreateLeavesTheItemToTheCreate) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const std::string name = folder ? "Clips" : "clip.bin";
        auto hooked = std::make_shared<HookOnce>();
        hooked->path = root() / name;
        hooked->on_stat = folder;
        hooked->hook = [this] {
            logs_.sink->clear();
            inject_overflow(*watcher_);
            EXPECT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
        };
        faulty_ = hooked;
        open();
        ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
        std::int64_t id = 0;
        if (folder) {
            auto e = api::create_folder(ctx(), db::ROOT_ID, name);
            ASSERT_TRUE(hooked->fired);
            ASSERT_TRUE(e.ok()) << e.error().message();
            id = e->id;
        } else {
            std::ofstream(outside_ / name, std::ios::binary) << std::string(100000, 'c');
            api::CreateEntryArgs a;
            a.parent = api::ParentId{db::ROOT_ID};
            a.source = api::EntrySource::make(db::ROOT_ID, "file://" + (outside_ / name).string());
            a.name = name;
            auto e = api::create_entry::create_from_source(ctx(), std::move(a));
            ASSERT_TRUE(hooked->fired);
            ASSERT_TRUE(e.ok()) << e.error().message();
            id = e->id;
        }
        EXPECT_TRUE(stdfs::exists(root() / name));
        EXPECT_EQ(db::testing::column(main_db(), "SELECT id FROM entries WHERE name = '" + name + "'"),
                  Row{std::to_string(id)});
        EXPECT_EQ(field(name, "inode"), std::to_string(inode_of(root() / name)));
        close();
    }
}

// A folder of eight files, oldest first, and a subfolder holding `deep`; and
// a hook that renames it when the third file is opened to be read.
void write_renamed_pack(const stdfs::path& dir, const std::string& prefix, const std::string& deep) {
    stdfs::create_directories(dir);
    for (int i = 0; i < 8; ++i) {
        write_bytes(dir / (prefix + std::to_string(i) + ".bin"), std::vector<std::uint8_t>(1000 + i, 0x61));
        std::this_thread::sleep_for(5ms);  // the walk takes the oldest first
    }
    stdfs::create_directories(dir / "sub");
    write_bytes(dir / "sub" / deep, {'d'});
}

std::shared_ptr<HookOnce> rename_on_third_file(const stdfs::path& dir, const std::string& prefix, const stdfs::path& to) {
    auto hooked = std::make_shared<HookOnce>();
    hooked->path = dir / (prefix + "2.bin");
    hooked->hook = [dir, to] { stdfs::rename(dir, to); };
    return hooked;
}

// A new folder renamed while its files are taken in: the walk loses the rest
// of the folder, and no notice tells of it, so a scan brings it in.
TEST_F(WatchedLibrary, AFolderRenamedWhileItIsTakenInBringsAllItsFiles) {
    write_renamed_pack(outside_ / "drop", "f", "deep.bin");
    auto hooked = rename_on_third_file(root() / "drop", "f", root() / "dropped");
    faulty_ = hooked;
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    logs_.sink->clear();
    ASSERT_EQ(sh("mv '" + (outside_ / "drop").string() + "' '" + root().string() + "/'"), 0);
    ASSERT_TRUE(eventually([&] { return hooked->fired.load(); }));
    expect_whole_pack("dropped", "f7.bin", "deep.bin", "drop");
}

// The same during the scan at start: the scan passes over what went away, and
// once the rename is applied a second scan takes in the rest.
TEST_F(WatchedLibrary, AFolderRenamedWhileTheStartScanTakesItInBringsAllItsFiles) {
    write_renamed_pack(root() / "pack", "p", "low.bin");
    auto hooked = rename_on_third_file(root() / "pack", "p", root() / "packed");
    faulty_ = hooked;
    open();
    ASSERT_TRUE(eventually([&] { return hooked->fired.load(); }));
    expect_whole_pack("packed", "p7.bin", "low.bin", "pack");
}

// What the user removes while the start scan runs, a folder it has queued or
// a file it is reading, ends the scan no more: the folders after it are
// still brought in line, and the notice of the removal takes the rows away.
TEST_F(WatchedLibrary, TheStartScanGoesOnPastWhatTheUserRemovesWhileItRuns) {
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder removed before its listing" : "a file removed while it is read");
        const std::string k = folder ? "1" : "2";
        faulty_.reset();
        open();
        stdfs::create_directories(root() / ("a" + k));
        write_png(root() / ("a" + k) / ("x" + k + ".png"), 12, 10);
        stdfs::create_directories(root() / ("b" + k));
        write_png(root() / ("b" + k) / ("y" + k + ".png"), 10, 12);
        ASSERT_TRUE(eventually([&] { return id_of("x" + k + ".png") && id_of("y" + k + ".png"); }));
        close();
        write_png(root() / ("b" + k) / ("new" + k + ".png"), 14, 14);
        auto hooked = std::make_shared<HookOnce>();
        if (folder) {
            hooked->path = root() / ("a" + k);
            hooked->on_list = true;
            hooked->hook = [p = hooked->path] { stdfs::remove_all(p); };
        } else {
            // The same size and other bytes: the scan reads the file to compare.
            hooked->path = root() / ("a" + k) / ("x" + k + ".png");
            auto bytes = read_bytes(hooked->path);
            bytes.back() ^= 0xff;
            write_bytes(hooked->path, bytes);
            hooked->hook = [p = hooked->path] { stdfs::remove(p); };
        }
        faulty_ = hooked;
        logs_.sink->clear();
        open();
        ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS") || logs_.sink->contains("FS scan failed"); }));
        EXPECT_TRUE(hooked->fired.load());
        EXPECT_FALSE(logs_.sink->contains("FS scan failed"));
        EXPECT_TRUE(eventually([&] { return id_of("new" + k + ".png").has_value(); }));
        EXPECT_TRUE(eventually([&] { return !id_of("x" + k + ".png").has_value(); }));
        close();
    }
}

// A row whose file an operation has moved away, and is about to write, is
// not deleted by a scan meanwhile; once the operation is over it is.
TEST_F(WatchedLibrary, AScanLeavesARowWhoseFileIsHeldByAnOperation) {
    open();
    write_png(root() / "held.png", 12, 10);
    ASSERT_TRUE(eventually([&] { return id_of("held.png").has_value(); }));
    std::optional<fs_watch::LockdownGuard> held(ctx().ignores.lockdown_exactly_one((root() / "held.png").native()));
    stdfs::rename(root() / "held.png", outside_ / "held.png");
    logs_.sink->clear();
    inject_overflow(*watcher_);
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    EXPECT_TRUE(id_of("held.png").has_value());
    held.reset();
    logs_.sink->clear();
    inject_overflow(*watcher_);
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    EXPECT_TRUE(eventually([&] { return !id_of("held.png").has_value(); }));
}

TEST_F(WatchedLibrary, RemovingTheLibraryFolderEmitsExit) {
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    stdfs::remove_all(root());
    bool exit = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!exit && std::chrono::steady_clock::now() < until) {
        auto e = events_.recv_timeout(200ms);
        if (e.ok()) exit = std::holds_alternative<records::library_event::Exit>(*e);
    }
    std::string seen;
    for (const auto& r : logs_.sink->records())
        if (r.target.find("fs") != std::string::npos) seen += r.message + (r.fields.empty() ? "" : " " + r.fields[0].value) + "\n";
    EXPECT_TRUE(exit) << seen;
}

// The worker's cycle over a real library. The cloud steps are counted: with
// no Connected connection they are never reached.
struct CountingRemote final : RemoteSteps {
    std::atomic<int> calls{0};
    Result<std::uint64_t, Error> push_events(Stores& c, const CloudSide& cloud, std::uint32_t n) override {
        ++calls;
        return RemoteSteps::push_events(c, cloud, n);
    }
    Result<PulledPage, Error> pull_events(Context& c, std::int64_t cur, std::uint32_t n) override {
        ++calls;
        return RemoteSteps::pull_events(c, cur, n);
    }
};

TEST_F(WatchedLibrary, WorkerCyclesCommandsAndDrain) {
    auto remote = std::make_shared<CountingRemote>();
    open_with(remote);
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Start syncing loop ..."); }));
    std::this_thread::sleep_for(1500ms);  // a cycle runs with nothing queued
    EXPECT_EQ(remote->calls.load(), 0);   // push and pull skipped: not connected

    for (int i = 0; i < 30; ++i) ASSERT_TRUE(ctx().syncer->send_fs_event(any_event(root() / ("e" + std::to_string(i)))));
    ASSERT_TRUE(eventually([&] { return log_count("Receive FsEvent:Any") == 30; }));

    // Paused twice and resumed once, it stays paused; a second Resume goes on.
    ctx().syncer->send(SyncerCommand::Pause);
    ctx().syncer->send(SyncerCommand::Pause);
    ctx().syncer->send(SyncerCommand::Resume);
    std::this_thread::sleep_for(1500ms);
    ctx().syncer->send_fs_event(any_event(root() / "held"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(log_count("Receive FsEvent:Any"), 30u);
    ctx().syncer->send(SyncerCommand::Resume);
    ASSERT_TRUE(eventually([&] { return log_count("Receive FsEvent:Any") == 31; }));

    // A scan that fails still answers its requester.
    const stdfs::path moved = tmp_.root() / "away";
    stdfs::rename(root(), moved);
    auto [tx, rx] = oneshot<SyncerReply>();
    ASSERT_TRUE(ctx().syncer->send_request(SyncerCommand::Scan, std::move(tx)));
    auto reply = rx.recv_timeout(20s);
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(reply->failure.has_value());
    EXPECT_NE(reply->failure->find("Library path is not exist"), std::string::npos);
    stdfs::rename(moved, root());

    // Shutdown with events queued handles them all first.
    ctx().syncer->send(SyncerCommand::Pause);
    for (int i = 0; i < 5; ++i) ctx().syncer->send_fs_event(any_event(root() / ("late" + std::to_string(i))));
    close();
    EXPECT_EQ(log_count("Receive FsEvent:Any"), 36u);
    EXPECT_TRUE(logs_.sink->contains("Finish syncing loop ..."));
}

// Holds the worker's listing of one folder, or its opening of one file,
// until let go: the test then stops the library while the worker's work is
// between two items, or before the row of that file.
class HeldWorker : public platform::FaultyFileSystem {
public:
    void hold(const stdfs::path& path) {
        std::lock_guard l(mu_);
        held_ = path;
    }
    void let_go() {
        std::lock_guard l(mu_);
        held_.reset();
        cv_.notify_all();
    }
    bool reached() const { return reached_.load(); }
    platform::FsResult<std::vector<platform::FsDirItem>> list_dir(const stdfs::path& dir) override {
        wait_if_held(dir);
        return platform::FaultyFileSystem::list_dir(dir);
    }
    platform::FsResult<platform::UniqueFd> open(const stdfs::path& path, int flags, mode_t mode) override {
        wait_if_held(path);
        return platform::FaultyFileSystem::open(path, flags, mode);
    }

private:
    void wait_if_held(const stdfs::path& path) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name) != "syncer-worker") return;
        std::unique_lock l(mu_);
        if (held_ && *held_ == path) {
            reached_ = true;
            cv_.wait(l, [&] { return !held_; });
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<stdfs::path> held_;
    std::atomic<bool> reached_{false};
};

// A scan, an import or a folder's walk under way when the library stops ends
// at its next item instead of going through the whole library; the next
// start's scan takes in what it left, so that every file has its row.
TEST_F(WatchedLibrary, AStopEndsTheLongWorkUnderWayAndTheNextStartTakesInTheRest) {
    constexpr int kFolders = 20, kFiles = 20;
    enum class Work { StartScan, Import, FolderMovedIn };
    for (Work work : {Work::StartScan, Work::Import, Work::FolderMovedIn}) {
        SCOPED_TRACE(static_cast<int>(work));
        close();
        logs_.sink->clear();
        stdfs::remove_all(root());
        stdfs::create_directories(root());
        const stdfs::path made = work == Work::FolderMovedIn ? outside_ / "pack" : root();
        stdfs::remove_all(made);
        for (int d = 0; d < kFolders; ++d) {
            const stdfs::path dir = made / ("d" + std::to_string(100 + d));
            stdfs::create_directories(dir);
            for (int f = 0; f < kFiles; ++f)
                write_bytes(dir / ("f" + std::to_string(f) + ".txt"), {'s', static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(f)});
        }
        auto held = std::make_shared<HeldWorker>();
        faulty_ = held;
        const stdfs::path at = work == Work::FolderMovedIn ? root() / "pack" / "d101" : root() / "d101";
        held->hold(at);
        initialize_ = work == Work::StartScan;
        ASSERT_NO_FATAL_FAILURE(open());
        std::optional<OneshotReceiver<SyncerReply>> import_reply;
        if (work == Work::Import) {
            auto [tx, rx] = oneshot<SyncerReply>();
            ASSERT_TRUE(ctx().syncer->send_request(SyncerCommand::Import, std::move(tx)));
            import_reply.emplace(std::move(rx));
        } else if (work == Work::FolderMovedIn) {
            lib_->initialize();
            ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
            ASSERT_EQ(sh("mv '" + made.string() + "' '" + root().string() + "/'"), 0);
        }
        ASSERT_TRUE(eventually([&] { return held->reached(); }));
        const std::shared_ptr<SyncerWorker> syncer = ctx().syncer;
        std::thread stop([&] { lib_->shutdown(); });
        const bool asked = eventually([&] { return syncer->stopping(); });
        held->let_go();
        stop.join();
        lib_.reset();
        watcher_.reset();
        ASSERT_TRUE(asked);
        // The folder held and those after it were not walked.
        const std::size_t files = std::stoul(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE kind = 1 AND id > 10000")[0]);
        EXPECT_LT(files, static_cast<std::size_t>(2 * kFiles));
        // An import cut short does not answer as if it were whole.
        if (import_reply) {
            auto reply = import_reply->recv_timeout(20s);
            EXPECT_TRUE(!reply.ok() || reply->failure.has_value());
        }

        faulty_.reset();
        initialize_ = true;
        logs_.sink->clear();
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
        EXPECT_EQ(row_tree(), disk_tree());
        EXPECT_EQ(row_tree().size(), static_cast<std::size_t>(kFolders * (kFiles + 1) + (work == Work::FolderMovedIn)));
    }
}

// What the worker's last drain writes while the library stops reaches the
// index before it closes: the index the stop leaves holds one document a row
// under the commit main.db notes, and the next start finds nothing to check.
TEST_F(WatchedLibrary, TheRowsTheStopsDrainWritesAreInTheIndexItLeaves) {
    with_search_ = true;
    auto held = std::make_shared<HeldWorker>();
    faulty_ = held;
    ASSERT_NO_FATAL_FAILURE(open_scanned_with_quick_catch_up());
    // A new library's index waits for its rebuild, which the next start would run instead of any check.
    ASSERT_TRUE(task::jobs::indexing::index_rebuild(ctx(), ctx()).ok());
    ASSERT_FALSE(ctx().search->needs_rebuild());
    const stdfs::path late = root() / "late.txt";
    held->hold(late);
    write_bytes(late, {'l', 'a', 't', 'e'});
    ASSERT_TRUE(eventually([&] { return held->reached(); }));
    const std::shared_ptr<TaskScheduler> scheduler = ctx().scheduler;
    std::thread stop([&] { lib_->shutdown(); });
    // Let go once the runner is gone: the row comes after its last index write.
    const bool runner_gone = eventually([&] { return !scheduler->delete_suspended({}).ok(); });
    held->let_go();
    stop.join();
    lib_.reset();
    watcher_.reset();
    ASSERT_TRUE(runner_gone);
    const auto late_id = id_of("late.txt");
    ASSERT_TRUE(late_id) << "the drain writes its row";
    const auto committed = search::testing::read_committed(root() / ".vellora" / "index");
    ASSERT_TRUE(committed);
    EXPECT_EQ(std::to_string(committed->documents), db::testing::column(main_db(), "SELECT count(*) FROM entries")[0]);
    EXPECT_EQ(db::testing::column(main_db(), "SELECT v FROM kvs WHERE k = 'index_commit'"),
              std::vector<std::string>{committed->mark});

    faulty_.reset();
    logs_.sink->clear();
    ASSERT_NO_FATAL_FAILURE(open());
    for (const auto& r : logs_.sink->records())
        EXPECT_EQ(r.message.find("checking it against main.db"), std::string::npos) << r.message;
    query::Query q;
    q.limit = 10;
    q.filters.insert(query::FilterType::Filename, {query::Filter::must("late")});
    auto found = lib_->run_query(q);
    ASSERT_TRUE(found.ok()) << found.error().debug();
    EXPECT_EQ(found->ids, std::vector<std::int64_t>{std::stoll(*late_id)});
}

TEST_F(WatchedLibrary, ImportOfAFolder) {
    for (int i = 0; i < 250; ++i) write_bytes(root() / ("f" + std::to_string(i) + ".txt"), {'a', static_cast<std::uint8_t>(i)});
    initialize_ = false;
    open();
    // The worker's import answers once its last status is written and committed.
    auto [tx, rx] = oneshot<SyncerReply>();
    ASSERT_TRUE(ctx().syncer->send_request(SyncerCommand::Import, std::move(tx)));
    auto reply = rx.recv_timeout(120s);
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply->failure.has_value()) << *reply->failure;
    EXPECT_EQ(entries(), 250u);
    EXPECT_EQ(db::testing::column(main_db(), "SELECT v FROM kvs WHERE k = 'config.library.import'"),
              std::vector<std::string>{R"({"remote":{"total":null,"done":0},"fs":{"total":251,"done":251}})"});
    EXPECT_TRUE(logs_.sink->contains("Finish importing FS"));

    // A file whose content differs from its entry goes aside under a new entry.
    close();
    const std::string id = *id_of("f1.txt");
    write_bytes(root() / "f1.txt", {'c', 'h', 'a', 'n', 'g', 'e', 'd'});
    stdfs::create_directories(root() / "empty");
    open();
    lib_->import();
    EXPECT_EQ(id_of("f1.txt"), id);
    EXPECT_TRUE(stdfs::exists(root() / "f1-(1).txt"));
    EXPECT_TRUE(id_of("f1-(1).txt").has_value());
    EXPECT_TRUE(id_of("empty").has_value());
}

TEST_F(WatchedLibrary, AnAtomicSaveAfterARenameToAnIgnoredName) {
    open();
    // The worker's start scan is over, so the files below reach the library
    // through the watcher (a file the scan took first and then renamed before
    // its creation notice was handled would keep its old row).
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") >= 1; }));
    write_png(root() / "a.png", 40, 30);
    ASSERT_TRUE(eventually([&] { return id_of("a.png").has_value(); }));
    const std::string a = *id_of("a.png");
    // Renamed to an ignored name, the file leaves the library; the rename's
    // first half must not linger for the next name that arrives.
    ASSERT_EQ(sh("mv '" + (root() / "a.png").string() + "' '" + (root() / "a.png.bak").string() + "'"), 0);
    ASSERT_TRUE(eventually([&] { return !id_of("a.png"); }));
    write_png(root() / "c.tmp", 41, 30);
    ASSERT_EQ(sh("mv '" + (root() / "c.tmp").string() + "' '" + (root() / "c.png").string() + "'"), 0);
    ASSERT_TRUE(eventually([&] { return id_of("c.png").has_value(); }));
    EXPECT_NE(*id_of("c.png"), a);
    EXPECT_EQ(field("c.png", "inode"), std::to_string(inode_of(root() / "c.png")));
    EXPECT_FALSE(id_of("a.png.bak"));
    EXPECT_EQ(entries(), 1u);
}

// Saves that first rename the old file to a backup name beside it, then
// write the new file under the old name, and remove the backup (or keep
// it), one file after another: written over, the entry keeps its id and all
// the user gave it and takes the new content; a kept backup takes the entry
// along as a rename does; nothing written, the entry goes.
TEST_F(WatchedLibrary, ASaveThroughABackupName) {
    open();
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") >= 1; }));
    enum class Want { Written, FollowsBackup, Gone };
    struct Case {
        const char* name;
        int files;
        bool write_new;
        bool remove_backup;
        Want want;
    };
    const Case cases[] = {
        {"backup removed", 1, true, true, Want::Written},
        {"many saved at once", 12, true, true, Want::Written},
        {"backup kept", 1, true, false, Want::FollowsBackup},
        {"nothing written", 1, false, true, Want::Gone},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        for (int i = 0; i < c.files; ++i) names.push_back("s" + std::to_string(k++) + ".png");
        for (const auto& n : names) write_png(root() / n, 20, 10);
        ASSERT_TRUE(eventually([&] {
            return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return id_of(n).has_value(); });
        }));
        std::map<std::string, std::string> ids;
        for (const auto& n : names) {
            ids[n] = *id_of(n);
            const std::int64_t id = std::stoll(ids[n]);
            ASSERT_TRUE(api::update_entry_rating(ctx(), id, 4).ok());
            ASSERT_TRUE(api::update_entry_description(ctx(), id, "mine").ok());
            ASSERT_TRUE(api::update_entry_tags(ctx(), id, {7}, true).ok());
        }
        for (const auto& n : names) {
            const stdfs::path f = root() / n, backup = root() / (n + "~");
            stdfs::rename(f, backup);
            if (c.write_new) write_png(f, 90, 70);
            if (c.remove_backup) stdfs::remove(backup);
        }
        for (const auto& n : names) {
            const std::string backup = n + "~";
            const std::string kept = "4|mine|7";
            switch (c.want) {
                case Want::Written:
                    ASSERT_TRUE(eventually([&] {
                        return field(n, "size") == std::to_string(stdfs::file_size(root() / n)) &&
                               field(n, "json_extract(metadata, '$.image_width')") == "90";
                    })) << n << ": " << field(n, "id") << " was " << ids[n];
                    EXPECT_EQ(field(n, "id"), ids[n]) << n;
                    EXPECT_EQ(field(n, "rating || '|' || description || '|' || tags"), kept) << n;
                    EXPECT_EQ(field(n, "inode"), std::to_string(inode_of(root() / n))) << n;
                    EXPECT_FALSE(id_of(backup)) << n;
                    break;
                case Want::FollowsBackup:
                    ASSERT_TRUE(eventually([&] { return id_of(backup) == ids[n] && id_of(n).has_value(); })) << n;
                    EXPECT_EQ(field(backup, "rating || '|' || description || '|' || tags"), kept);
                    EXPECT_EQ(field(n, "ifnull(rating, '') || '|' || ifnull(description, '') || '|' || ifnull(tags, '')"), "||");
                    EXPECT_EQ(field(n, "inode"), std::to_string(inode_of(root() / n)));
                    break;
                case Want::Gone:
                    ASSERT_TRUE(eventually([&] { return !id_of(n); })) << n;
                    EXPECT_FALSE(id_of(backup));
                    break;
            }
            EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE id = " + ids[n])[0],
                      c.want == Want::Gone ? "0" : "1")
                << n;
        }
    }
}

// A removal that reaches the handler when a file stands at its path again
// (the worker was busy while the file was removed and written anew): the
// entry takes the file's content and keeps all the user gave it. When that
// file is another entry's, moved there, the entry at the path goes and the
// moved entry follows its file.
TEST_F(WatchedLibrary, ARemovalHandledAfterAFileCameBackKeepsTheEntry) {
    open();
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") >= 1; }));
    enum class Want { Updated, Gone, Replaced };
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& f, const stdfs::path& other)> change;
        Want want;
    };
    const std::vector<Case> cases = {
        {"written anew", [](const stdfs::path& f, const stdfs::path&) { stdfs::remove(f); write_png(f, 90, 70); }, Want::Updated},
        {"removed", [](const stdfs::path& f, const stdfs::path&) { stdfs::remove(f); }, Want::Gone},
        {"another moved onto it", [](const stdfs::path& f, const stdfs::path& other) { stdfs::rename(other, f); }, Want::Replaced},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = "r" + std::to_string(k) + ".png", o = "o" + std::to_string(k) + ".png";
        ++k;
        write_png(root() / n, 20, 10);
        write_png(root() / o, 30, 10);
        ASSERT_TRUE(eventually([&] { return id_of(n) && id_of(o); }));
        const std::string id = *id_of(n), other = *id_of(o);
        ASSERT_TRUE(api::update_entry_rating(ctx(), std::stoll(id), 4).ok());
        ctx().syncer->send(SyncerCommand::Pause);
        c.change(root() / n, root() / o);
        ASSERT_TRUE(ctx().syncer->send_fs_event(
            std::make_shared<const FsEvent>(FsEvent{fs_watch::FsEvent::make(fs_watch::FsEvent::Kind::RemoveFile, root() / n)})));
        ctx().syncer->send(SyncerCommand::Resume);
        switch (c.want) {
            case Want::Updated:
                ASSERT_TRUE(eventually([&] { return field(n, "size") == std::to_string(stdfs::file_size(root() / n)); }))
                    << field(n, "id") << " was " << id;
                EXPECT_EQ(field(n, "id"), id);
                EXPECT_EQ(field(n, "rating"), "4");
                EXPECT_EQ(field(n, "inode"), std::to_string(inode_of(root() / n)));
                break;
            case Want::Gone:
                ASSERT_TRUE(eventually([&] { return !id_of(n); }));
                break;
            case Want::Replaced:
                ASSERT_TRUE(eventually([&] { return id_of(n) == other && !id_of(o); }));
                break;
        }
        EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE id = " + id)[0],
                  c.want == Want::Updated ? "1" : "0");
    }
}

// Files rewritten in place while the program was closed, each to another
// size, their last-write time put back as a copy that keeps times does: the
// start scan takes in the new content (size, hash, dimensions).
TEST_F(WatchedLibrary, AFileRewrittenWithItsOldTimeWhileClosedIsTakenInAnew) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
    };
    const Case cases[] = {{"larger.png", 120, 90}, {"smaller.png", 6, 4}};
    for (const auto& c : cases) write_png(root() / c.name, 40, 30);
    open();
    ASSERT_TRUE(eventually([&] {
        return field("larger.png", "content_hash") != "NULL" && field("smaller.png", "content_hash") != "NULL" &&
               field("larger.png", "content_hash") != "<none>" && field("smaller.png", "content_hash") != "<none>";
    }));
    std::map<std::string, std::string> hash, id;
    for (const auto& c : cases) hash[c.name] = field(c.name, "content_hash"), id[c.name] = field(c.name, "id");
    close();
    for (const auto& c : cases) {
        const stdfs::path p = root() / c.name;
        const auto inode = inode_of(p);
        const auto when = stdfs::last_write_time(p);
        write_png(p, c.w, c.h);
        stdfs::last_write_time(p, when);
        ASSERT_EQ(inode_of(p), inode) << c.name;
    }
    logs_.sink->clear();
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(field(c.name, "id"), id[c.name]);
        EXPECT_EQ(field(c.name, "size"), std::to_string(stdfs::file_size(root() / c.name)));
        EXPECT_NE(field(c.name, "content_hash"), hash[c.name]);
        EXPECT_TRUE(eventually([&] { return field(c.name, "json_extract(metadata, '$.image_width')") == std::to_string(c.w); }))
            << field(c.name, "metadata");
    }
}

TEST_F(WatchedLibrary, ScanEdgeCasesAfterTheProgramWasClosed) {
    stdfs::create_directories(root() / "sub");
    stdfs::create_directories(root() / "zz");
    stdfs::create_directories(root() / "ff");
    write_png(root() / "back.png", 14, 10);
    write_png(root() / "noinode.png", 15, 10);
    open();
    ASSERT_TRUE(eventually([&] { return entries() == 5 && field("back.png", "content_hash") != "NULL"; }));
    const std::string back = *id_of("back.png");
    close();
    // Moved to another folder and older than its entry: it goes back on disk.
    stdfs::rename(root() / "back.png", root() / "sub" / "back.png");
    stdfs::last_write_time(root() / "sub" / "back.png", stdfs::last_write_time(root() / "sub" / "back.png") - 1h);
    // An entry that records no inode is not deleted for a missing file.
    db::testing::column(main_db(), "UPDATE entries SET inode = NULL WHERE name = 'noinode.png'");
    stdfs::remove(root() / "noinode.png");
    // A folder removed, and a new file with the inode its entry records.
    stdfs::remove(root() / "zz");
    write_png(root() / "aa.png", 16, 10);
    // A folder replaced by a file of its name.
    stdfs::remove(root() / "ff");
    write_png(root() / "ff", 17, 10);
    db::testing::column(main_db(), "UPDATE entries SET inode = " + std::to_string(inode_of(root() / "aa.png")) + " WHERE name = 'zz'");
    logs_.sink->clear();
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    EXPECT_TRUE(stdfs::exists(root() / "back.png"));
    EXPECT_FALSE(stdfs::exists(root() / "sub" / "back.png"));
    EXPECT_EQ(id_of("back.png"), back);
    EXPECT_EQ(field("back.png", "parent_id"), "1");
    EXPECT_TRUE(logs_.sink->contains("FS scan skip deleting entry without inode"));
    EXPECT_TRUE(id_of("noinode.png").has_value());
    // No folder can hold the inode of a regular file: the new file gets its row.
    EXPECT_TRUE(id_of("aa.png"));
    EXPECT_FALSE(id_of("zz"));
    EXPECT_EQ(field("ff", "kind"), "1");
    EXPECT_EQ(field("ff", "inode"), std::to_string(inode_of(root() / "ff")));
}

// Files whose inode another entry records while that entry's own path still
// holds its file, met by the scan at start: a library copied to another disk
// (inodes given out anew, sizes and times kept), two copies of one picture, a
// hard link made while the program was closed or already there at the first
// start. Each entry stays with the file at its own path, a second link gets
// an entry of its own, and no file is renamed on disk; a file the user moved
// while the program was closed still takes its entry along.
TEST_F(WatchedLibrary, AnInodeMetAgainDoesNotTakeAnEntryFromItsOwnFile) {
    const auto when = stdfs::file_time_type::clock::now() - 72h;
    const auto bmp = [](std::uint8_t fill) { return vellora::media::testing::bmp_1bit(40, 40, fill); };
    struct Case {
        std::string folder;
        std::function<void(const stdfs::path&)> before;        // before the first start
        std::function<void(const stdfs::path&)> while_closed;  // between the two starts
        // Each file below the folder after the second start, with the file
        // whose entry it has from the first start ("" for a new entry).
        std::map<std::string, std::string> expect;
    };
    const Case cases[] = {
        {"copy",
         [&](const stdfs::path& d) {
             for (int i = 1; i <= 4; ++i) {
                 write_bytes(d / ("c" + std::to_string(i) + ".bmp"), bmp(static_cast<std::uint8_t>(0x11 * i)));
                 stdfs::last_write_time(d / ("c" + std::to_string(i) + ".bmp"), when);
             }
         },
         // The inodes go round, each name keeps its content and time.
         [&](const stdfs::path& d) {
             rotate({d / "c1.bmp", d / "c2.bmp", d / "c3.bmp", d / "c4.bmp"}, d / ".t");
             for (int i = 1; i <= 4; ++i) {
                 write_bytes(d / ("c" + std::to_string(i) + ".bmp"), bmp(static_cast<std::uint8_t>(0x11 * i)));
                 stdfs::last_write_time(d / ("c" + std::to_string(i) + ".bmp"), when);
             }
         },
         {{"c1.bmp", "c1.bmp"}, {"c2.bmp", "c2.bmp"}, {"c3.bmp", "c3.bmp"}, {"c4.bmp", "c4.bmp"}}},
        {"dups",
         [&](const stdfs::path& d) {
             write_png(d / "a.png", 33, 10);
             write_png(d / "b.png", 33, 10);
             stdfs::last_write_time(d / "a.png", when - 24h);
             stdfs::last_write_time(d / "b.png", when);
         },
         [&](const stdfs::path& d) {
             rotate({d / "a.png", d / "b.png"}, d / ".t");
             stdfs::last_write_time(d / "a.png", when - 24h);
             stdfs::last_write_time(d / "b.png", when);
         },
         {{"a.png", "a.png"}, {"b.png", "b.png"}}},
        {"link",
         [&](const stdfs::path& d) {
             stdfs::create_directories(d / "sub");
             write_png(d / "sub" / "orig.png", 34, 10);
         },
         [&](const stdfs::path& d) { stdfs::create_hard_link(d / "sub" / "orig.png", d / "linked.png"); },
         {{"sub/orig.png", "sub/orig.png"}, {"linked.png", ""}}},
        {"fresh",
         [&](const stdfs::path& d) {
             stdfs::create_directories(d / "sub");
             write_png(d / "a.png", 35, 10);
             stdfs::create_hard_link(d / "a.png", d / "sub" / "a_link.png");
         },
         [&](const stdfs::path&) {},
         {{"a.png", "a.png"}, {"sub/a_link.png", "sub/a_link.png"}}},
        {"move",
         [&](const stdfs::path& d) {
             stdfs::create_directories(d / "sub");
             write_png(d / "m.png", 36, 10);
         },
         [&](const stdfs::path& d) { stdfs::rename(d / "m.png", d / "sub" / "moved.png"); },
         {{"sub/moved.png", "m.png"}}},
    };
    // Every file below a case's folder: on disk as "path|inode", and as the
    // rows record it, "path|inode" with its id.
    const auto disk = [&](const std::string& folder) {
        std::set<std::string> out;
        for (const auto& it : stdfs::recursive_directory_iterator(root() / folder))
            if (it.is_regular_file())
                out.insert(stdfs::relative(it.path(), root() / folder).string() + "|" + std::to_string(inode_of(it.path())));
        return out;
    };
    const auto rows_of = [&](const std::string& folder) {
        std::map<std::string, std::string> out;
        const auto top = id_of(folder);
        if (!top) return out;
        for (const auto& r : db::testing::column(
                 main_db(), "WITH RECURSIVE t(id, path, kind, inode) AS (SELECT id, name, kind, inode FROM entries WHERE parent_id = " +
                                *top + " UNION ALL SELECT e.id, t.path || '/' || e.name, e.kind, e.inode FROM entries e JOIN t "
                                       "ON e.parent_id = t.id) SELECT path || '|' || ifnull(inode, '') || '|' || id FROM t "
                                       "WHERE kind = 1")) {
            const auto cut = r.rfind('|');
            out[r.substr(0, cut)] = r.substr(cut + 1);
        }
        return out;
    };
    const auto keys = [](const std::map<std::string, std::string>& m) {
        std::set<std::string> out;
        for (const auto& [k, v] : m) out.insert(k);
        return out;
    };
    const auto hashed = [&] {
        return db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE kind = 1 AND content_hash IS NULL")[0] == "0";
    };

    for (const auto& c : cases) {
        stdfs::create_directories(root() / c.folder);
        c.before(root() / c.folder);
    }
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    std::map<std::string, std::map<std::string, std::string>> first;  // folder -> path -> id
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_TRUE(eventually([&] { return keys(rows_of(c.folder)) == disk(c.folder) && hashed(); }))
            << "every file has its row after the first start";
        for (const auto& [k, id] : rows_of(c.folder)) first[c.folder][k.substr(0, k.rfind('|'))] = id;
    }
    close();
    for (const auto& c : cases) c.while_closed(root() / c.folder);
    logs_.sink->clear();
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        std::set<std::string> names;
        for (const auto& it : stdfs::recursive_directory_iterator(root() / c.folder))
            if (it.is_regular_file()) names.insert(stdfs::relative(it.path(), root() / c.folder).string());
        EXPECT_EQ(names, keys(c.expect)) << "no file renamed on disk";
        EXPECT_TRUE(eventually([&] { return keys(rows_of(c.folder)) == disk(c.folder); })) << "rows agree with the disk";
        std::map<std::string, std::string> got;
        for (const auto& [k, id] : rows_of(c.folder)) got[k.substr(0, k.rfind('|'))] = id;
        for (const auto& [path, origin] : c.expect) {
            SCOPED_TRACE(path);
            if (!got.count(path)) {
                ADD_FAILURE() << "no row";
                continue;
            }
            if (!origin.empty()) {
                EXPECT_EQ(got[path], first[c.folder][origin]);
            } else {
                for (const auto& [p, id] : first[c.folder]) EXPECT_NE(got[path], id) << "taken from " << p;
            }
        }
    }
}

// A stop between a trash move's file and its row (a kill while many entries
// went to the trash) leaves the file at the top of the trash folder and its
// row in its old folder: the next start finishes the move, the entry keeps
// its id and can be restored, where it was taken for gone and its file
// later recycled.
TEST_F(WatchedLibrary, ATrashMoveCutShortIsFinishedAtTheNextStart) {
    stdfs::create_directories(root() / "sub");
    write_png(root() / "sub" / "t.png", 18, 10);
    write_png(root() / "u.png", 19, 10);
    open();
    ASSERT_TRUE(eventually([&] { return entries() == 3 && field("t.png", "inode") != "<none>" && field("u.png", "inode") != "<none>"; }));
    const std::string folder = *id_of("sub");
    const std::string file = *id_of("u.png");
    close();
    const stdfs::path trash = root() / ".vellora" / "trash";
    stdfs::create_directories(trash);
    stdfs::rename(root() / "sub", trash / "sub");
    stdfs::rename(root() / "u.png", trash / "u-(1).png");  // a free name the move chose
    logs_.sink->clear();
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    EXPECT_EQ(id_of("sub"), folder);
    EXPECT_EQ(field("sub", "parent_id"), "2");
    EXPECT_TRUE(id_of("t.png").has_value()) << "the folder's children stay with it";
    EXPECT_EQ(id_of("u-(1).png"), file);
    EXPECT_EQ(field("u-(1).png", "parent_id"), "2");
    EXPECT_TRUE(stdfs::exists(trash / "u-(1).png"));
}

// Files that swapped names, in one folder and across two, and two of one
// name that swapped folders, while the program was closed: each entry
// follows its own file, and no entry is left under a made-up name. A file replaced by a folder of its name, while closed and
// while running: the folder and what it holds come in.
TEST_F(WatchedLibrary, SwapsAndAFileBecomingAFolderAfterTheProgramWasClosed) {
    for (const char* folder : {"P", "Q"}) stdfs::create_directories(root() / folder);
    write_png(root() / "a.png", 21, 10);
    write_png(root() / "b.png", 22, 10);
    write_png(root() / "P" / "p.png", 23, 10);
    write_png(root() / "Q" / "q.png", 24, 10);
    write_png(root() / "k.png", 25, 10);
    write_png(root() / "P" / "x.png", 29, 10);
    write_png(root() / "Q" / "x.png", 30, 10);
    write_png(root() / "c.png", 40, 10);
    write_png(root() / "d.png", 50, 10);
    open();
    ASSERT_TRUE(eventually([&] {
        return entries() == 11 && child("Q", "q.png") != "<none>" && child("Q", "x.png") != "<none>" &&
               field("d.png", "inode") != "<none>";
    }));
    const std::string a = *id_of("a.png"), b = *id_of("b.png"), pp = child("P", "p.png"), qq = child("Q", "q.png");
    const std::string xp = child("P", "x.png"), xq = child("Q", "x.png");
    close();
    rotate({root() / "a.png", root() / "b.png"}, root() / ".t.png");
    rotate({root() / "P" / "p.png", root() / "Q" / "q.png"}, root() / ".u.png");
    rotate({root() / "P" / "x.png", root() / "Q" / "x.png"}, root() / ".v.png");
    // Swapped, and then a new file in place of one of the two.
    rotate({root() / "c.png", root() / "d.png"}, root() / ".w.png");
    write_png(root() / ".n.png", 60, 10);
    stdfs::rename(root() / ".n.png", root() / "c.png");
    stdfs::remove(root() / "k.png");
    stdfs::create_directories(root() / "k.png");
    write_png(root() / "k.png" / "inner.png", 26, 10);
    logs_.sink->clear();
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    const auto follows = [&](const std::string& folder, const std::string& name, const std::string& id) {
        const stdfs::path at = folder.empty() ? root() / name : root() / folder / name;
        const std::string got = folder.empty() ? field(name, "id || '|' || inode") : child(folder, name, "id || '|' || inode");
        return got == id + "|" + std::to_string(inode_of(at));
    };
    EXPECT_TRUE(eventually([&] { return follows("", "a.png", b) && follows("", "b.png", a); }))
        << field("a.png", "id") << " " << field("b.png", "id") << " (a " << a << ", b " << b << ")";
    EXPECT_TRUE(eventually([&] { return follows("P", "p.png", qq) && follows("Q", "q.png", pp); }))
        << child("P", "p.png") << " " << child("Q", "q.png") << " (p " << pp << ", q " << qq << ")";
    EXPECT_TRUE(eventually([&] { return follows("P", "x.png", xq) && follows("Q", "x.png", xp); }))
        << child("P", "x.png") << " " << child("Q", "x.png") << " (P " << xp << ", Q " << xq << ")";
    EXPECT_TRUE(eventually([&] { return field("k.png", "kind") == "0" && child("k.png", "inner.png") != "<none>"; }))
        << field("k.png", "kind");
    for (const char* name : {"c.png", "d.png"}) {
        EXPECT_EQ(field(name, "size"), std::to_string(stdfs::file_size(root() / name))) << name;
        EXPECT_EQ(field(name, "inode"), std::to_string(inode_of(root() / name))) << name;
    }
    EXPECT_EQ(entries(), 12u);
    EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE name LIKE '%-(%'")[0], "0");
    // The same replacement while the program runs.
    write_png(root() / "m.png", 27, 10);
    ASSERT_TRUE(eventually([&] { return id_of("m.png").has_value(); }));
    stdfs::remove(root() / "m.png");
    stdfs::create_directories(root() / "m.png");
    write_png(root() / "m.png" / "deep.png", 28, 10);
    EXPECT_TRUE(eventually([&] { return field("m.png", "kind") == "0" && child("m.png", "deep.png") != "<none>"; }))
        << field("m.png", "kind");
}

// The cloud's version of a file whose local content it never had: that
// content is kept beside it under a free name, as a file of the library from
// that moment, not only after the next start.
// A file or folder replaced by a link, a FIFO or a socket is no longer the
// library's: its entry goes, nothing is read through the link, and no later
// trash or delete can reach what the link points at.
TEST_F(WatchedLibrary, WhatALinkOrAFifoReplacesLeavesTheLibrary) {
    stdfs::create_directories(root() / "realdir");
    write_png(root() / "realdir" / "r.png", 21, 10);
    write_png(root() / "f.png", 22, 10);
    stdfs::create_directories(outside_ / "odir");
    write_png(outside_ / "odir" / "r.png", 31, 10);
    write_png(outside_ / "o.png", 32, 10);
    open();
    ASSERT_TRUE(eventually([&] { return id_of("r.png") && field("f.png", "inode") != "<none>"; }));
    close();
    stdfs::remove_all(root() / "realdir");
    stdfs::create_directory_symlink(outside_ / "odir", root() / "realdir");
    stdfs::remove(root() / "f.png");
    stdfs::create_symlink(outside_ / "o.png", root() / "f.png");
    logs_.sink->clear();
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    ASSERT_TRUE(eventually([&] { return !id_of("realdir") && !id_of("r.png") && !id_of("f.png"); }))
        << id_of("realdir").has_value() << id_of("r.png").has_value() << id_of("f.png").has_value();

    // While the program runs: replaced by a link, and by a FIFO no one writes to.
    write_png(root() / "g.png", 23, 10);
    write_png(root() / "h.png", 24, 10);
    write_png(root() / "k.png", 27, 10);
    stdfs::create_directories(root() / "dir2");
    write_png(root() / "dir2" / "d.png", 26, 10);
    ASSERT_TRUE(eventually([&] {
        return field("g.png", "inode") != "<none>" && field("h.png", "inode") != "<none>" &&
               field("d.png", "inode") != "<none>" && field("k.png", "inode") != "<none>";
    }));
    // A link made beside it and moved over it at once.
    stdfs::create_symlink(outside_ / "o.png", root() / "lnk");
    stdfs::rename(root() / "lnk", root() / "k.png");
    stdfs::remove_all(root() / "dir2");
    stdfs::create_directory_symlink(outside_ / "odir", root() / "dir2");
    stdfs::remove(root() / "g.png");
    stdfs::create_symlink(outside_ / "o.png", root() / "g.png");
    stdfs::remove(root() / "h.png");
    ASSERT_EQ(::mkfifo((root() / "h.png").c_str(), 0644), 0);
    write_png(root() / "after.png", 25, 10);
    ASSERT_TRUE(eventually([&] {
        return !id_of("g.png") && !id_of("h.png") && !id_of("dir2") && !id_of("d.png") && !id_of("k.png") &&
               id_of("after.png");
    }, 60s)) << id_of("g.png").has_value() << id_of("h.png").has_value() << id_of("dir2").has_value()
             << id_of("k.png").has_value() << id_of("after.png").has_value();
    EXPECT_TRUE(stdfs::exists(outside_ / "odir" / "r.png"));
    EXPECT_TRUE(stdfs::exists(outside_ / "o.png"));
}

// A folder the program may not list is passed over with its rows as they
// are: the scan and the import go on with every other folder.
TEST_F(WatchedLibrary, AFolderThatCannotBeListedHoldsUpNeitherTheScanNorTheImport) {
    stdfs::create_directories(root() / "locked");
    stdfs::create_directories(root() / "zdir");
    write_png(root() / "locked" / "l.png", 21, 10);
    write_png(root() / "a.png", 22, 10);
    write_png(root() / "zdir" / "z1.png", 23, 10);
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    open();
    ASSERT_TRUE(eventually([&] { return id_of("l.png") && id_of("a.png") && id_of("z1.png"); }));
    close();
    stdfs::remove(root() / "a.png");
    write_png(root() / "zdir" / "z2.png", 24, 10);
    faulty_->fail_path("list_dir", (root() / "locked").string(), EACCES);
    logs_.sink->clear();
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    EXPECT_FALSE(logs_.sink->contains("FS scan failed"));
    EXPECT_TRUE(eventually([&] { return !id_of("a.png") && id_of("z2.png"); })) << id_of("a.png").has_value();
    EXPECT_TRUE(id_of("l.png"));  // unseen, so not taken for gone

    write_png(root() / "zdir" / "z3.png", 25, 10);
    auto [tx, rx] = oneshot<SyncerReply>();
    ASSERT_TRUE(ctx().syncer->send_request(SyncerCommand::Import, std::move(tx)));
    auto reply = rx.recv_timeout(120s);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->failure, std::nullopt);
    EXPECT_TRUE(eventually([&] { return id_of("z3.png").has_value(); }));
    EXPECT_TRUE(id_of("l.png"));
}

TEST_F(WatchedLibrary, LocalContentKeptAsideForTheCloudsVersionComesIn) {
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    write_png(root() / "own.png", 31, 10);
    ASSERT_TRUE(eventually([&] {
        const std::string hash = field("own.png", "content_hash");
        return hash != "NULL" && hash != "<none>" && field("own.png", "inode") != "NULL";
    }));
    const std::string own = field("own.png", "CAST(id AS TEXT)");
    auto row = db::fe::run_expect<db::fe::reply::MaybeEntry>(ctx().database(),
                                                             db::fe::op::FetchEntry{db::fe::op::ById{std::stoll(own)}});
    ASSERT_TRUE(row.ok() && *row);
    syncer::remote::RemoteEntry theirs = syncer::remote::RemoteEntry::from_entry(**row);
    theirs.revision = (*row)->revision + 1;
    theirs.size = 4321;
    theirs.content_hash = std::string(64, 'c');
    ASSERT_TRUE(syncer::remote::sync::update_local_entry(ctx(), theirs).ok());
    std::string kept;
    for (const auto& f : stdfs::directory_iterator(root()))
        if (f.is_regular_file() && f.path().filename() != "own.png") kept = f.path().filename().string();
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(eventually([&] {
        return field(kept, "size") == std::to_string(stdfs::file_size(root() / kept)) &&
               field(kept, "inode") == std::to_string(inode_of(root() / kept));
    })) << kept;
    EXPECT_EQ(field("own.png", "CAST(id AS TEXT)"), own);
}

TEST_F(WatchedLibrary, FsEventsAreHandledTwentyAtATime) {
    worker::WorkerOptions o;
    o.turn_wait = 3000ms;  // the silence between two batches, long enough to see them apart
    worker_options_ = o;
    initialize_ = false;
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Start syncing loop ..."); }));
    ctx().syncer->send(SyncerCommand::Pause);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(ctx().syncer->send_fs_event(any_event(root() / ("e" + std::to_string(i)))));
    ctx().syncer->send(SyncerCommand::Resume);
    ASSERT_TRUE(eventually([&] { return log_count("Receive FsEvent:Any") == 30; }));
    // The turn's silent wait falls between the 20th and the 21st.
    std::vector<std::chrono::system_clock::time_point> at;
    for (const auto& r : logs_.sink->records())
        if (r.message == "Receive FsEvent:Any") at.push_back(r.time);
    ASSERT_EQ(at.size(), 30u);
    EXPECT_GE(at[20] - at[19], o.turn_wait - 100ms);
}

// The cloud steps that answer: the remote import succeeds and names the latest cursor.
struct CursorRemote final : RemoteSteps {
    std::atomic<int> saves{0};
    Result<void, Error> import_library(LocalSide&, const CloudSide&) override { return {}; }
    Result<std::optional<std::int64_t>, Error> get_latest_cursor(const CloudSide&) override { return std::optional<std::int64_t>(42); }
    Result<void, Error> save_cursor(Stores&, std::int64_t) override {
        ++saves;
        return {};
    }
};

TEST_F(WatchedLibrary, TheStoredPullCursorIsReadAtStart) {
    // A cursor equal to the one stored is not saved again; any other is.
    for (const auto& stored : {std::optional<std::string>("42"), std::optional<std::string>("7"),
                                                    std::optional<std::string>()}) {
        auto remote = std::make_shared<CursorRemote>();
        open_with(remote);
        close();
        db::testing::column(main_db(), "DELETE FROM kvs WHERE k = 'remote.event.pull_cursor'");
        if (stored) db::testing::column(main_db(), "INSERT INTO kvs (k, v) VALUES ('remote.event.pull_cursor', '" + *stored + "')");
        open();
        import_remote();
        EXPECT_EQ(remote->saves.load(), stored == std::optional<std::string>("42") ? 0 : 1) << stored.value_or("none");
        close();
    }
}

// Three events are logged while the remote import runs: the cursor kept is
// the one from before the import, so that the next pull brings them.
struct GrowingLogRemote final : RemoteSteps {
    std::atomic<std::int64_t> latest{50};
    std::atomic<std::int64_t> saved{0};
    Result<void, Error> import_library(LocalSide&, const CloudSide&) override {
        latest = 53;
        return {};
    }
    Result<std::optional<std::int64_t>, Error> get_latest_cursor(const CloudSide&) override {
        return std::optional<std::int64_t>(latest.load());
    }
    Result<void, Error> save_cursor(Stores&, std::int64_t cursor) override {
        saved = cursor;
        return {};
    }
};

TEST_F(WatchedLibrary, EventsLoggedDuringTheRemoteImportAreLeftForThePull) {
    auto remote = std::make_shared<GrowingLogRemote>();
    open_with(remote);
    import_remote();
    EXPECT_EQ(remote->saved.load(), 50);
}

TEST_F(WatchedLibrary, ImportProgressIsStoredEveryHundredItems) {
    initialize_ = false;
    open();
    close();
    trace_import_status();
    for (int i = 0; i < 250; ++i) write_bytes(root() / ("f" + std::to_string(i) + ".txt"), {'a', static_cast<std::uint8_t>(i)});
    open();
    lib_->import();
    auto at = [](int done) {
        return R"({"remote":{"total":null,"done":0},"fs":{"total":251,"done":)" + std::to_string(done) + "}}";
    };
    const std::vector<std::string> expect{at(0), at(100), at(200), at(251), db::kv::to_json(db::ImportStatus{})};
    auto trace = import_trace();
    ASSERT_GE(trace.size(), expect.size());
    EXPECT_EQ(std::vector<std::string>(trace.end() - static_cast<std::ptrdiff_t>(expect.size()), trace.end()), expect);
    EXPECT_EQ(entries(), 250u);
}

TEST_F(WatchedLibrary, ImportOfAnEmptyFolderOfLinksAndOfMissingFolders) {
    initialize_ = false;
    open();
    close();
    trace_import_status();
    auto last_fs = [&] {
        auto t = import_trace();
        // The value before the empty one that Library::import leaves.
        return t.size() < 2 ? std::string() : t[t.size() - 2];
    };
    open();
    lib_->import();
    EXPECT_EQ(last_fs(), R"({"remote":{"total":null,"done":0},"fs":{"total":1,"done":1}})");
    close();

    // A folder entry without its folder gets it back, empty, with its inode;
    // a link is counted and gets no entry.
    stdfs::create_directories(root() / "kept" / "inner");
    write_png(outside_ / "far.png", 10, 16);
    ::symlink((outside_ / "far.png").c_str(), (root() / "ln.png").c_str());
    open();
    lib_->import();
    EXPECT_EQ(last_fs(), R"({"remote":{"total":null,"done":0},"fs":{"total":4,"done":4}})");
    ASSERT_TRUE(id_of("inner").has_value());
    EXPECT_FALSE(id_of("ln.png"));
    close();
    write_png(root() / "kept" / "inner" / "gone.png", 10, 10);
    open();
    lib_->import();
    ASSERT_TRUE(id_of("gone.png").has_value());
    close();
    stdfs::remove_all(root() / "kept" / "inner");
    open();
    lib_->import();
    ASSERT_TRUE(stdfs::is_directory(root() / "kept" / "inner"));
    EXPECT_TRUE(stdfs::is_empty(root() / "kept" / "inner"));
    EXPECT_EQ(field("inner", "inode"), std::to_string(inode_of(root() / "kept" / "inner")));
    EXPECT_EQ(last_fs(), R"({"remote":{"total":null,"done":0},"fs":{"total":3,"done":3}})");
}

// A file an operation has put in place and is about to list itself is left
// by the first import, as by a scan; once the operation is over it is taken in.
TEST_F(WatchedLibrary, TheImportLeavesAFileWhoseRowAnOperationWrites) {
    initialize_ = false;
    open();
    close();
    write_png(root() / "held.png", 12, 10);
    write_png(root() / "free.png", 10, 12);
    stdfs::create_directories(root() / "made");
    open();
    {
        auto file = ctx().ignores.hold_from_scan((root() / "held.png").native());
        auto folder = ctx().ignores.hold_from_scan((root() / "made").native());
        lib_->import();
        EXPECT_TRUE(id_of("free.png").has_value());
        EXPECT_FALSE(id_of("held.png").has_value());
        EXPECT_FALSE(id_of("made").has_value());
    }
    inject_overflow(*watcher_);
    EXPECT_TRUE(eventually([&] { return id_of("held.png").has_value() && id_of("made").has_value(); }));
}

// Bad input, one table: each gives its outcome, nothing crashes, and no
// other entry is lost or doubled.
TEST_F(WatchedLibrary, BadInput) {
    open();
    write_png(root() / "steady.png", 33, 33);
    ASSERT_TRUE(eventually([&] { return id_of("steady.png").has_value(); }));
    const std::string steady = *id_of("steady.png");
    std::vector<std::uint8_t> noise(4096);
    std::mt19937 rng(7);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<bool()> settled;
    };
    const Case cases[] = {
        {"a name that is not UTF-8", [&] { write_png(root() / "bad\xff.png", 12, 12); },
         [&] { return !stdfs::exists(root() / "bad\xff.png") && entries() == 2; }},
        {"a file removed before its event is handled",
         [&] { ctx().syncer->send_fs_event(std::make_shared<const FsEvent>(FsEvent{fs_watch::FsEvent::make(fs_watch::FsEvent::Kind::CreateFile, root() / "gone.png")})); },
         [&] { return logs_.sink->contains("Failed to handle FS event") && !id_of("gone.png"); }},
        {"a .jpg of random bytes", [&] { write_bytes(root() / "noise.jpg", noise); },
         [&] {
             auto s = field("noise.jpg", "status");
             return s != "<none>" && (std::stoll(s) & db::EntryFlags::LOCAL_THUMB_FAIL) != 0;
         }},
        {"a folder made", [&] { stdfs::create_directories(root() / "d"); }, [&] { return field("d", "kind") == "0"; }},
        {"the folder replaced by a file of its name",
         [&] {
             stdfs::remove(root() / "d");
             write_png(root() / "d", 13, 13);
         },
         [&] { return field("d", "kind") == "1"; }},
        {"lost notices", [&] { inject_overflow(*watcher_); }, [&] { return logs_.sink->contains("Finish scanning FS"); }},
    };
    ASSERT_TRUE(watcher_);
    for (const auto& c : cases) {
        logs_.sink->clear();
        c.act();
        if (!eventually(c.settled, 60s)) {
            std::string seen;
            for (const auto& r : logs_.sink->records())
                if (r.target.find("fs") != std::string::npos) seen += r.message + (r.fields.empty() ? "" : " " + r.fields[0].value) + "\n";
            ADD_FAILURE() << c.what << " did not settle:\n" << seen;
        }
        EXPECT_EQ(id_of("steady.png"), steady) << c.what;
        EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM (SELECT 1 FROM entries GROUP BY parent_id, name HAVING count(*) > 1)")[0],
                  "0") << c.what;
        EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM (SELECT 1 FROM entries WHERE inode IS NOT NULL GROUP BY inode HAVING count(*) > 1)")[0],
                  "0") << c.what;
    }
    // In step with the folder at the end: steady, the repaired name, noise.jpg and d.
    EXPECT_EQ(entries(), 4u);
}

// A cloud whose remote hash-tree update fails, and whose pull answers -1,
// until released. Both are retried each cycle, not on every pass at once:
// a cycle that stayed on them would ask a failing cloud without pause and
// never come back to the file-system events.
struct StuckCloudRemote final : RemoteSteps {
    std::atomic<bool> release{false};
    std::atomic<int> pulls{0}, updates{0};
    Result<std::uint64_t, Error> push_events(Stores&, const CloudSide&, std::uint32_t) override { return std::uint64_t{0}; }
    Result<PulledPage, Error> pull_events(Context&, std::int64_t cursor, std::uint32_t) override {
        const int n = ++pulls;
        if (n == 1) return err(Error::user("cloud away"));  // asks for the remote hash-tree update
        return PulledPage{release.load() ? cursor : -1};
    }
    Result<void, Error> save_cursor(Stores&, std::int64_t) override { return {}; }
    Result<void, Error> update_remote_hash_tree(Stores&, const CloudSide&) override {
        ++updates;
        if (!release.load()) return err(Error::user("cloud busy"));
        return {};
    }
};

TEST_F(WatchedLibrary, AStuckPullAndAFailingRemoteHashTreeUpdateAreRetriedEachCycle) {
    open();
    close();
    db::testing::column(main_db(), "INSERT OR REPLACE INTO kvs (k, v) VALUES ('remote.event.pull_cursor', '7')");
    auto remote = std::make_shared<StuckCloudRemote>();
    open_connected(remote);
    // The failed pull asked for the update; both come back cycle after cycle.
    ASSERT_TRUE(eventually([&] { return remote->updates.load() >= 3; }));
    ctx().syncer->send(SyncerCommand::Pull);
    ASSERT_TRUE(eventually([&] { return remote->pulls.load() >= 4; }));
    EXPECT_TRUE(logs_.sink->contains("Failed to update remote hashtree"));
    // Meanwhile the file-system turn still runs.
    ASSERT_TRUE(ctx().syncer->send_fs_event(any_event(root() / "while-stuck")));
    ASSERT_TRUE(eventually([&] { return log_count("Receive FsEvent:Any") == 1; }));
    const int updates = remote->updates.load();
    remote->release = true;
    // Released: the update succeeds once and is not asked again.
    ASSERT_TRUE(eventually([&] { return remote->updates.load() > updates; }));
    const int done = remote->updates.load();
    ASSERT_TRUE(ctx().syncer->send_fs_event(any_event(root() / "after")));
    ASSERT_TRUE(eventually([&] { return log_count("Receive FsEvent:Any") == 2; }));
    EXPECT_EQ(remote->updates.load(), done);
}

// A cloud whose pull pages move the cursor: each of the first three pages
// brings events, or no page brings any and every empty page moves the
// cursor on. Each pull asks for the remote hash-tree update, the last call
// of a cycle, so the calls show how many pulls each cycle made.
struct MovingCursorRemote final : RemoteSteps {
    explicit MovingCursorRemote(bool with_events) : with_events(with_events) {}
    const bool with_events;
    mutable std::mutex mu;
    std::string calls;  // P a pull, U the remote hash-tree update
    std::vector<std::int64_t> saved;
    Result<std::uint64_t, Error> push_events(Stores&, const CloudSide&, std::uint32_t) override { return std::uint64_t{0}; }
    Result<PulledPage, Error> pull_events(Context&, std::int64_t cursor, std::uint32_t) override {
        std::lock_guard l(mu);
        calls += 'P';
        hash_tree_needed_ = true;
        if (with_events && std::count(calls.begin(), calls.end(), 'P') > 3) return PulledPage{cursor};
        return PulledPage{cursor + 1, with_events};
    }
    Result<void, Error> save_cursor(Stores&, std::int64_t cursor) override {
        std::lock_guard l(mu);
        saved.push_back(cursor);
        return {};
    }
    Result<void, Error> update_remote_hash_tree(Stores&, const CloudSide&) override {
        std::lock_guard l(mu);
        calls += 'U';
        return {};
    }
    std::string seen() const {
        std::lock_guard l(mu);
        return calls;
    }
    std::vector<std::int64_t> saves() const {
        std::lock_guard l(mu);
        return saved;
    }
};

TEST_F(WatchedLibrary, OnlyAPageWithEventsIsFollowedAtOnceByTheNextPull) {
    struct Case {
        bool events;
        std::string calls;  // from the start
        std::vector<std::int64_t> saved;
    };
    const Case cases[] = {
        // Pulled again in the same cycle until the cursor stops.
        {true, "PPPPU", {8, 9, 10}},
        // An empty page ends the pull for the cycle; its cursor is kept and
        // the next cycle pulls from it.
        {false, "PUPUPU", {8, 9, 10}},
    };
    std::size_t handled = 0;
    for (const auto& c : cases) {
        open();
        close();
        db::testing::column(main_db(), "INSERT OR REPLACE INTO kvs (k, v) VALUES ('remote.event.pull_cursor', '7')");
        auto remote = std::make_shared<MovingCursorRemote>(c.events);
        open_connected(remote);
        ASSERT_TRUE(eventually([&] { return remote->seen().size() >= c.calls.size(); })) << remote->seen();
        // The other turns of the worker still run.
        ASSERT_TRUE(ctx().syncer->send_fs_event(any_event(root() / "meanwhile")));
        ++handled;
        EXPECT_TRUE(eventually([&] { return log_count("Receive FsEvent:Any") == handled; })) << c.events;
        close();
        EXPECT_EQ(remote->seen().substr(0, c.calls.size()), c.calls) << c.events;
        if (c.events) {
            EXPECT_EQ(remote->seen(), c.calls);
        }
        const auto saved = remote->saves();
        ASSERT_GE(saved.size(), c.saved.size());
        EXPECT_EQ(std::vector<std::int64_t>(saved.begin(), saved.begin() + c.saved.size()), c.saved) << c.events;
    }
}

// A cloud that answers every step at once and has nothing to pull.
struct QuietRemote final : RemoteSteps {
    Result<std::uint64_t, Error> push_events(Stores&, const CloudSide&, std::uint32_t) override { return std::uint64_t{0}; }
    Result<PulledPage, Error> pull_events(Context&, std::int64_t cursor, std::uint32_t) override { return PulledPage{cursor}; }
    Result<void, Error> save_cursor(Stores&, std::int64_t) override { return {}; }
    Result<void, Error> update_remote_hash_tree(Stores&, const CloudSide&) override { return {}; }
};

FsEventPtr rename_event(fs_watch::FsEvent::Kind kind, const stdfs::path& from, const stdfs::path& to) {
    return std::make_shared<const FsEvent>(FsEvent{fs_watch::FsEvent::rename(kind, from, to)});
}

// A file renamed onto another entry's name took that entry's place on disk:
// the entry leaves the library for good, though it lives in the cloud (it
// is not kept as a cloud-only entry under the name the renamed file now has).
TEST_F(WatchedLibrary, AFileRenamedOntoAnotherEntrysNameDeletesThatEntry) {
    open();
    write_png(root() / "a.png", 20, 10);
    write_png(root() / "b.png", 30, 10);
    ASSERT_TRUE(eventually([&] { return id_of("a.png") && id_of("b.png"); }));
    const std::string a = *id_of("a.png"), b = *id_of("b.png");
    close();
    db::testing::column(main_db(), "UPDATE entries SET status = status | 64 WHERE id = " + b);
    stdfs::rename(root() / "a.png", root() / "b.png");
    open_connected(std::make_shared<QuietRemote>());
    ASSERT_TRUE(ctx().syncer->send_fs_event(rename_event(fs_watch::FsEvent::Kind::RenameFile, root() / "a.png", root() / "b.png")));
    ASSERT_TRUE(eventually([&] { return field("b.png", "id") == a || logs_.sink->contains("Failed to handle FS event"); }));
    EXPECT_EQ(db::testing::column(main_db(), "SELECT id FROM entries WHERE name = 'b.png'"), std::vector<std::string>{a});
    EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE id = " + b)[0], "0");
    EXPECT_TRUE(stdfs::exists(root() / "b.png"));
    EXPECT_EQ(field("b.png", "inode"), std::to_string(inode_of(root() / "b.png")));
}

// Two files swapping names through a third, as the watcher sees it (its
// merged a -> t, t -> b comes as a -> b) and as the raw events come, and
// three in a cycle: each entry follows its own file, none is taken for
// replaced.
TEST_F(WatchedLibrary, FilesThatSwapNamesKeepTheirEntries) {
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png", "g.png"})
        write_png(root() / name, 20 + name[0], 10);
    ASSERT_TRUE(eventually([&] { return id_of("a.png") && id_of("b.png") && id_of("c.png") && id_of("d.png"); }));
    ASSERT_TRUE(eventually([&] { return id_of("e.png") && id_of("f.png") && id_of("g.png"); }));
    for (const char* folder : {"P", "Q"}) {
        stdfs::create_directories(root() / folder);
        write_png(root() / folder / "x.png", 30 + folder[0], 10);
    }
    ASSERT_TRUE(eventually([&] { return child("P", "x.png") != "<none>" && child("Q", "x.png") != "<none>"; }));
    const std::string a = *id_of("a.png"), b = *id_of("b.png"), c = *id_of("c.png"), d = *id_of("d.png");
    const std::string e = *id_of("e.png"), f = *id_of("f.png"), g = *id_of("g.png");
    const std::string xp = child("P", "x.png"), xq = child("Q", "x.png");
    // By the watcher.
    rotate({root() / "a.png", root() / "b.png"}, root() / "t.png");
    // Handed over as the merged pair, in both orders.
    rotate({root() / "c.png", root() / "d.png"}, root() / "u.png");
    ASSERT_TRUE(ctx().syncer->send_fs_event(rename_event(fs_watch::FsEvent::Kind::RenameFile, root() / "d.png", root() / "c.png")));
    ASSERT_TRUE(ctx().syncer->send_fs_event(rename_event(fs_watch::FsEvent::Kind::RenameFile, root() / "c.png", root() / "d.png")));
    // A cycle, by the watcher.
    rotate({root() / "e.png", root() / "f.png", root() / "g.png"}, root() / "v.png");
    // Two of one name swapping their folders, by the watcher.
    rotate({root() / "P" / "x.png", root() / "Q" / "x.png"}, root() / "w.png");
    const auto follows = [&](const char* name, const std::string& id) {
        return field(name, "id") == id && field(name, "inode") == std::to_string(inode_of(root() / name));
    };
    const auto x_follows = [&](const char* folder, const std::string& id) {
        return child(folder, "x.png", "id || '|' || inode") == id + "|" + std::to_string(inode_of(root() / folder / "x.png"));
    };
    EXPECT_TRUE(eventually([&] { return follows("a.png", b) && follows("b.png", a); }))
        << field("a.png", "id") << " " << field("b.png", "id") << " (a " << a << ", b " << b << ")";
    EXPECT_TRUE(eventually([&] { return follows("c.png", d) && follows("d.png", c); }))
        << field("c.png", "id") << " " << field("d.png", "id") << " (c " << c << ", d " << d << ")";
    EXPECT_TRUE(eventually([&] { return follows("e.png", f) && follows("f.png", g) && follows("g.png", e); }))
        << field("e.png", "id") << " " << field("f.png", "id") << " " << field("g.png", "id") << " (e " << e << ", f " << f
        << ", g " << g << ")";
    EXPECT_TRUE(eventually([&] { return x_follows("P", xq) && x_follows("Q", xp); }))
        << child("P", "x.png") << " " << child("Q", "x.png") << " (P " << xp << ", Q " << xq << ")";
    EXPECT_EQ(entries(), 11u);
    EXPECT_FALSE(id_of("t.png"));
    EXPECT_FALSE(id_of("u.png"));
    EXPECT_FALSE(id_of("v.png"));
    EXPECT_FALSE(id_of("w.png"));
}

// Two files that swapped names through a third, whose notices were read
// against a library that had not yet taken in the ones before them: a rename
// comes onto the passing name, which holds nothing by then, and what moved on
// from there comes as writes, as a rename onto a name now the other's, or not
// at all; a removal comes for a name the other file has taken. Once the
// notices have settled every entry names a file on disk with its inode, none
// is left under the passing name or a numbered one, and each keeps its own id
// (and so what the user gave it).
TEST_F(WatchedLibrary, NoticesOfASwapReadAgainstAnOlderLibraryLeaveEveryEntryOnItsFile) {
    using EK = fs_watch::FsEvent::Kind;
    struct Notice {
        EK kind;
        const char* at;
        const char* to;
    };
    struct Case {
        const char* what;
        std::vector<Notice> notices;
    };
    const std::vector<Case> cases = {
        {"onto the passing name, then writes at both names",
         {{EK::RenameFile, "b.png", "t.png"}, {EK::WriteFile, "b.png", ""}, {EK::WriteFile, "a.png", ""}}},
        {"onto the passing name, a rename, then a write",
         {{EK::RenameFile, "a.png", "t.png"}, {EK::RenameFile, "b.png", "a.png"}, {EK::WriteFile, "b.png", ""}}},
        {"onto the passing name, then a write at one name only",
         {{EK::RenameFile, "b.png", "t.png"}, {EK::WriteFile, "b.png", ""}}},
        {"onto the passing name only", {{EK::RenameFile, "a.png", "t.png"}}},
        {"a removal at a name the other's file took, then the other's rename",
         {{EK::RemoveFile, "a.png", ""}, {EK::RenameFile, "b.png", "a.png"}}},
        {"a removal at a name the other's file took only", {{EK::RemoveFile, "b.png", ""}}},
        {"a write at the passing name, then renames onto it and off it",
         {{EK::WriteFile, "t.png", ""}, {EK::RenameFile, "b.png", "t.png"}, {EK::RenameFile, "t.png", "a.png"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(root());
        stdfs::create_directories(root());
        worker_options_.reset();
        initialize_ = true;
        open();
        ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
        write_png(root() / "a.png", 20, 10);
        write_png(root() / "b.png", 30, 10);
        ASSERT_TRUE(eventually([&] { return id_of("a.png") && id_of("b.png"); }));
        const std::string a = *id_of("a.png"), b = *id_of("b.png");
        close();
        rotate({root() / "a.png", root() / "b.png"}, root() / "t.png");
        worker::WorkerOptions o;
        o.remote = std::make_shared<QuietRemote>();
        o.catch_up_wait = 300ms;
        worker_options_ = o;
        initialize_ = false;
        open();
        for (const auto& n : c.notices) {
            auto e = n.kind == EK::RenameFile ? rename_event(n.kind, root() / n.at, root() / n.to)
                                              : std::make_shared<const FsEvent>(FsEvent{fs_watch::FsEvent::make(n.kind, root() / n.at)});
            ASSERT_TRUE(ctx().syncer->send_fs_event(std::move(e)));
        }
        const bool settled = eventually([&] { return row_tree() == disk_tree(); }, 10s);
        EXPECT_TRUE(settled) << ::testing::PrintToString(row_tree()) << " on disk " << ::testing::PrintToString(disk_tree());
        EXPECT_EQ(field("a.png", "id"), b);
        EXPECT_EQ(field("b.png", "id"), a);
        EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE name LIKE '%-(%' OR name = 't.png'")[0], "0");
        close();
        logs_.sink->clear();
    }
}

// The same for folders, two that swap and three in a cycle: none is renamed
// on disk to a free name, and each entry follows its own folder with the
// files in it.
TEST_F(WatchedLibrary, FoldersThatSwapNamesKeepTheirEntriesAndTheirNames) {
    open();
    ASSERT_TRUE(eventually([&] { return logs_.sink->contains("Finish scanning FS"); }));
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G"}) {
        stdfs::create_directories(root() / name);
        write_png(root() / name / (std::string(name) + ".png"), 20 + name[0], 10);
    }
    ASSERT_TRUE(eventually([&] { return id_of("A.png") && id_of("B.png") && id_of("C.png") && id_of("D.png"); }));
    ASSERT_TRUE(eventually([&] { return id_of("E.png") && id_of("F.png") && id_of("G.png"); }));
    for (const char* folder : {"P", "Q"}) {
        stdfs::create_directories(root() / folder / "S");
        write_png(root() / folder / "S" / (std::string("in") + folder + ".png"), 30 + folder[0], 10);
    }
    ASSERT_TRUE(eventually([&] { return id_of("inP.png") && id_of("inQ.png"); }));
    const std::string sp = field("inP.png", "parent_id"), sq = field("inQ.png", "parent_id");
    const std::string a = *id_of("A"), b = *id_of("B"), c = *id_of("C"), d = *id_of("D");
    const std::string e = *id_of("E"), f = *id_of("F"), g = *id_of("G");
    // By the watcher.
    rotate({root() / "A", root() / "B"}, root() / "T");
    // Handed over as the merged pair, in both orders.
    rotate({root() / "C", root() / "D"}, root() / "U");
    ASSERT_TRUE(ctx().syncer->send_fs_event(rename_event(fs_watch::FsEvent::Kind::RenameFolder, root() / "D", root() / "C")));
    ASSERT_TRUE(ctx().syncer->send_fs_event(rename_event(fs_watch::FsEvent::Kind::RenameFolder, root() / "C", root() / "D")));
    // Two of one name swapping their folders, by the watcher.
    rotate({root() / "P" / "S", root() / "Q" / "S"}, root() / "W");
    // A cycle, by the watcher.
    rotate({root() / "E", root() / "F", root() / "G"}, root() / "V");
    const auto follows = [&](const char* name, const std::string& id, const char* file) {
        return field(name, "id") == id && field(name, "inode") == std::to_string(inode_of(root() / name)) &&
               field(file, "parent_id") == id;
    };
    EXPECT_TRUE(eventually([&] { return follows("A", b, "B.png") && follows("B", a, "A.png"); }))
        << field("A", "id") << " " << field("B", "id") << " (A " << a << ", B " << b << ")";
    EXPECT_TRUE(eventually([&] { return follows("C", d, "D.png") && follows("D", c, "C.png"); }))
        << field("C", "id") << " " << field("D", "id") << " (C " << c << ", D " << d << ")";
    EXPECT_TRUE(eventually([&] { return follows("E", f, "F.png") && follows("F", g, "G.png") && follows("G", e, "E.png"); }))
        << field("E", "id") << " " << field("F", "id") << " " << field("G", "id") << " (E " << e << ", F " << f << ", G " << g << ")";
    const auto s_of = [&](const char* folder) { return child(folder, "S", "id || '|' || inode"); };
    EXPECT_TRUE(eventually([&] {
        return s_of("P") == sq + "|" + std::to_string(inode_of(root() / "P" / "S")) &&
               s_of("Q") == sp + "|" + std::to_string(inode_of(root() / "Q" / "S")) && field("inQ.png", "parent_id") == sq;
    })) << s_of("P") << " " << s_of("Q") << " (P/S " << sp << ", Q/S " << sq << ")";
    std::set<std::string> on_disk;
    for (const auto& e : stdfs::directory_iterator(root()))
        if (e.path().filename().string()[0] != '.') on_disk.insert(e.path().filename().string());
    EXPECT_EQ(on_disk, (std::set<std::string>{"A", "B", "C", "D", "E", "F", "G", "P", "Q"}));
    EXPECT_TRUE(stdfs::exists(root() / "P" / "S" / "inQ.png") && stdfs::exists(root() / "Q" / "S" / "inP.png"));
    EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE name LIKE 'S-%'")[0], "0");
    EXPECT_EQ(entries(), 20u);
}

// A folder renamed onto a cloud-only folder's entry, when the arrived
// folder cannot be moved out of the way on disk: its entry still takes the
// free name, so the two entries stay apart.
TEST_F(WatchedLibrary, AFolderThatCannotGiveWayOnDiskIsRenamedInTheLibrary) {
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    open();
    stdfs::create_directories(root() / "src");
    stdfs::create_directories(root() / "dst");
    ASSERT_TRUE(eventually([&] { return id_of("src") && id_of("dst"); }));
    const std::string src = *id_of("src"), dst = *id_of("dst");
    close();
    db::testing::column(main_db(), "UPDATE entries SET is_hidden = 1 WHERE id = " + dst);
    stdfs::remove(root() / "dst");
    stdfs::rename(root() / "src", root() / "dst");
    open_with(std::make_shared<QuietRemote>());
    const std::string free_name = fs::path::available_path(*platform::linux_file_system(), root() / "dst").filename().string();
    faulty_->fail_every("rename_noreplace", EBUSY);
    ASSERT_TRUE(ctx().syncer->send_fs_event(rename_event(fs_watch::FsEvent::Kind::RenameFolder, root() / "src", root() / "dst")));
    auto name_of = [&](const std::string& id) {
        auto r = db::testing::column(main_db(), "SELECT name FROM entries WHERE id = " + id);
        return r.empty() ? std::string("<none>") : r[0];
    };
    ASSERT_TRUE(eventually([&] { return name_of(src) != "src" || logs_.sink->contains("Failed to handle FS event"); }));
    faulty_->reset();
    EXPECT_TRUE(logs_.sink->contains("FS failed to rename folder"));
    EXPECT_EQ(name_of(src), free_name);
    EXPECT_EQ(name_of(dst), "dst");
    EXPECT_TRUE(stdfs::is_directory(root() / "dst"));
}

// A folder that takes the name of one that is gone, the two notices coming
// as one: removed and another renamed or moved in under its name at once,
// renamed over an empty one (rename(2) replaces it), or a subfolder put in
// its parent's place. The user's folder keeps its name on disk, the gone
// folder's entries leave the library, a folder renamed within it keeps its
// entry, and the entries are what is on disk.
TEST_F(WatchedLibrary, AFolderThatTakesTheNameOfOneThatIsGoneTakesItsPlace) {
    struct Case {
        const char* dir;          // the case's own folder in the library
        const char* arrives;      // the folder that comes under the name F, below the case's folder
        bool from_outside;        // it is moved in from outside the library
        std::string replace;      // shell commands, run in the case's folder
    };
    const std::vector<Case> cases = {
        {"over", "F.new", false, "rm -rf F && mv F.new F"},
        {"in", "F.new", true, "rm -rf F && mv '" + outside_.string() + "/F.new' F"},
        {"onto_empty", "src", false, "mv -T src F"},
        {"up", "F/inner", false, "mv F/inner x && rm -rf F && mv x F"},
    };
    open();
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") >= 1; }));
    for (const auto& c : cases) {
        // Each case is judged in its own folder, whatever became of the others.
        const auto below = [&](std::set<std::string> all) {
            std::erase_if(all, [&](const std::string& item) { return !item.starts_with(std::string(c.dir) + "/"); });
            return all;
        };
        const auto agree = [&] { return below(disk_tree()) == below(row_tree()); };
        const stdfs::path dir = root() / c.dir;
        const stdfs::path arrives = (c.from_outside ? outside_ : dir) / c.arrives;
        stdfs::create_directories(dir / "F");
        stdfs::create_directories(arrives);
        if (std::string(c.dir) != "onto_empty")
            for (const char* name : {"old1.txt", "old2.txt", "old3.txt"}) write_bytes(dir / "F" / name, {'o', static_cast<std::uint8_t>(name[3])});
        write_bytes(arrives / "new.txt", {'n', 'e', 'w'});
        ASSERT_TRUE(eventually(agree)) << c.dir;
        const auto old_ids = db::testing::column(main_db(), "SELECT id FROM entries WHERE id = " + child(c.dir, "F") +
                                                               " OR parent_id = " + child(c.dir, "F"));
        const std::string arrived_id = c.from_outside ? "" : field(std::string(c.arrives) == "F/inner" ? "inner" : c.arrives, "id");
        ASSERT_FALSE(old_ids.empty()) << c.dir;

        ASSERT_EQ(sh("cd '" + dir.string() + "' && " + c.replace), 0) << c.dir;
        EXPECT_TRUE(eventually(agree)) << c.dir << ": " << ::testing::PrintToString(below(disk_tree())) << " on disk, "
                                       << ::testing::PrintToString(below(row_tree())) << " in the library";
        std::set<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"F"}) << c.dir;
        EXPECT_TRUE(stdfs::exists(dir / "F" / "new.txt")) << c.dir;
        for (const auto& id : old_ids) {
            if (id != arrived_id) {
                EXPECT_EQ(db::testing::column(main_db(), "SELECT count(*) FROM entries WHERE id = " + id)[0], "0") << c.dir;
            }
        }
        if (!arrived_id.empty()) {
            EXPECT_EQ(child(c.dir, "F"), arrived_id) << c.dir;
        }
    }
    EXPECT_FALSE(logs_.sink->contains("FS rename conflict folder path with existent one, renaming ..."));
}

// A folder renamed onto the name of a cloud-only folder meets a folder the
// library holds there: it gives way on disk under a free name, its entry
// with it, and the cloud-only folder keeps its name.
TEST_F(WatchedLibrary, AFolderRenamedOntoACloudOnlyFolderGivesWay) {
    open();
    stdfs::create_directories(root() / "src");
    write_bytes(root() / "src" / "a.txt", {'a'});
    stdfs::create_directories(root() / "dst");
    ASSERT_TRUE(eventually([&] { return id_of("src") && id_of("dst") && id_of("a.txt"); }));
    const std::string src = *id_of("src"), dst = *id_of("dst");
    close();
    db::testing::column(main_db(), "UPDATE entries SET is_hidden = 1 WHERE id = " + dst);
    stdfs::remove(root() / "dst");
    open();
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") >= 1; }));
    ASSERT_EQ(sh("mv '" + (root() / "src").string() + "' '" + (root() / "dst").string() + "'"), 0);
    auto name_of = [&](const std::string& id) {
        auto r = db::testing::column(main_db(), "SELECT name FROM entries WHERE id = " + id);
        return r.empty() ? std::string("<none>") : r[0];
    };
    ASSERT_TRUE(eventually([&] { return name_of(src) != "src" && !stdfs::exists(root() / "dst"); }))
        << name_of(src) << ", dst on disk " << stdfs::exists(root() / "dst");
    EXPECT_NE(name_of(src), "dst");
    EXPECT_EQ(field(name_of(src), "inode"), std::to_string(inode_of(root() / name_of(src))));
    EXPECT_TRUE(stdfs::exists(root() / name_of(src) / "a.txt"));
    EXPECT_EQ(field("a.txt", "parent_id"), src);
    EXPECT_EQ(name_of(dst), "dst");
    EXPECT_EQ(field("dst", "is_hidden"), "1");
}

TEST_F(WatchedLibrary, TheImportAndTheWatcherReadTheDiskThroughTheLibrarysFileSystem) {
    write_bytes(root() / "a.txt", {'a'});
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    initialize_ = false;
    open();
    auto seen = [&](const std::string& call) {
        auto calls = faulty_->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    EXPECT_TRUE(eventually([&] { return seen("real_path " + root().string()); }));
    auto import = [&] {
        auto [tx, rx] = oneshot<SyncerReply>();
        EXPECT_TRUE(ctx().syncer->send_request(SyncerCommand::Import, std::move(tx)));
        auto reply = rx.recv_timeout(120s);
        EXPECT_TRUE(reply.ok());
        return reply.ok() ? reply->failure : std::optional<std::string>("no reply");
    };
    // The count before the import walks the folder through it too.
    faulty_->fail_every("list_dir", EIO);
    auto failed = import();
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->find("Walk dir " + root().string()), std::string::npos) << *failed;
    EXPECT_EQ(entries(), 0u);
    faulty_->reset();
    EXPECT_EQ(import(), std::nullopt);
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(seen("lstat " + (root() / "a.txt").string()));
}

// A name this platform would refuse is repaired on disk by the import, the
// watcher's handler and the start scan alike, each through the library's
// file system.
TEST_F(WatchedLibrary, TheWorkersRepairsOfNamesGoThroughTheLibrarysFileSystem) {
    faulty_ = std::make_shared<platform::FaultyFileSystem>();
    auto repaired = [&](const std::string& stem) {
        const std::string call = "rename_noreplace " + (root() / (stem + "\t1.png")).string() + " -> " +
                                 (root() / (stem + "\uff0c1.png")).string();
        auto calls = faulty_->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    write_png(root() / "import\t1.png", 10, 10);
    open();
    ASSERT_TRUE(eventually([&] { return id_of("import\uff0c1.png").has_value(); }));
    ASSERT_TRUE(eventually([&] { return log_count("Finish scanning FS") >= 1; }));
    write_png(root() / "watch\t1.png", 10, 11);
    ASSERT_TRUE(eventually([&] { return id_of("watch\uff0c1.png").has_value(); }));
    close();
    write_png(root() / "scan\t1.png", 10, 12);
    open();
    ASSERT_TRUE(eventually([&] { return id_of("scan\uff0c1.png").has_value(); }));
    for (const char* stem : {"import", "watch", "scan"}) {
        EXPECT_TRUE(repaired(stem)) << stem;
        EXPECT_TRUE(stdfs::exists(root() / (std::string(stem) + "\uff0c1.png"))) << stem;
    }
}

}  // namespace
}  // namespace vellora::core::syncer
