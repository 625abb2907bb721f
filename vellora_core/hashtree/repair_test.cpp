// Repair end to end: two real libraries, A and B, logged in as two devices of
// one account against the fake cloud. B misses A's changes (its pulls never
// run) and the cloud drops B's own push; B's hash-tree sync brings both
// sides to the same records and the same root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "vellora_core/api/delete.h"
#include "vellora_core/api/entry_source.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/blocks/install.h"
#include "vellora_core/connection/manager.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/passes.h"
#include "vellora_core/hashtree/sync.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/apply/pull.h"
#include "vellora_core/syncer/apply/push.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"

// Each test drives the flow by hand: A changes records, push sends A's events, pull brings them to
// B, and leaving out the pull makes the two drift apart. B's tree is then rebuilt from its
// database and synced, and the outcome is read from the disk, the database rows and the roots. The
// order matters: after a change, B's tree and the cloud's tree both have to be brought up to date
// before their roots are compared. RepairFiles reuses the fixture with a live connection, and the
// last test runs B's sync in a child process that can be killed.
extern char** environ;

namespace vellora::core::hashtree {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeCloud;
using fakes::ScriptedReply;
using Kind = FakeCloud::RecordKind;

const http::ClientCredential kRepairCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
constexpr std::int64_t kRepairUser = 42;

// One device: an open library and the hash tree that goes with it. ctx() dereferences lib, so it
// may only be called while the library is open.
struct Side {
    std::optional<library::Library> lib;
    std::unique_ptr<HashTree> tree;
    Context& ctx() { return context_of(*lib); }
};

// Owns the cloud and both sides. Each test starts with two logged-in libraries under one temporary
// folder, "a" and "b", with their trees in "a-ht" and "b-ht".
class Repair : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        cloud = std::make_unique<FakeCloud>(tmp / "pem", http::client::app_authorization(kRepairCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", kRepairUser, "555-0100", "Ann"});
        // Has to come before open(), whose login already talks to the fake cloud and needs its
        // certificate file.
        http::configure_client(false, cloud->ca_file().string());
        // Keeps the log lines in memory, because "HT nothing changed" is how a test sees that a
        // sync found no difference.
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
        open(a, "a", connected);
        open(b, "b", connected);
    }
    void TearDown() override {
        for (Side* s : {&a, &b}) {
            // The tree goes before the library it describes. The library can be absent here if the
            // kill test stops between closing B and opening it again.
            s->tree.reset();
            if (s->lib) s->lib->shutdown();
            s->lib.reset();
        }
        // Sinks and client settings are not members of the fixture, so they are put back for
        // whatever test runs next.
        log::set_sinks({});
        http::configure_client(false, std::nullopt);
    }
    // `content`: connected to the cloud, with the uploader and the fetcher,
    // so that files travel with their content.
    void open(Side& s, const std::string& name, bool content = false) {
        stdfs::create_directories(tmp / name);
        library::Providers p;
        http::install(p);
        http::install_cloud(p, kRepairCredential.client_id, kRepairCredential.app_key);
        authenticator::install(p);
        if (content) {
            connection::install(p, connection::ConnectionSettings{cloud->ca_file().string()});
            blocks::install(p);
        }
        library::LibraryOptions o;
        o.library_path = tmp / name;
        o.local_mode = !content;
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        s.lib.emplace(std::move(opened).value());
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        ASSERT_TRUE(hosts.ok());
        // The hosts are set before the login, so that the login already goes to the fake cloud.
        ASSERT_TRUE(s.ctx().config.set_hosts(s.ctx().database(), *hosts).ok());
        auto auth = s.lib->login(records::grant::Password{"ann", "pw-s3cret"});
        ASSERT_TRUE(auth.ok()) << auth.error().message();
        if (content) {
            s.ctx().connection->start();
            // Waits for the connection in steps of 10 ms, at most 6000 of them, about 60 seconds,
            // and leaves as soon as it is up.
            for (int i = 0; i < 6000 && s.ctx().connection->state() != records::ConnectionState::Connected; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(s.ctx().connection->state(), records::ConnectionState::Connected);
            ASSERT_TRUE(s.ctx().can_upload());
        }
        // The tree's database lies beside the library folder, not in it. Opening the same name
        // again finds the file an earlier process left, which the kill test relies on.
        auto store = HashTreeStore::open(tmp / (name + "-ht") / "hashtree.db", *platform::linux_file_system());
        ASSERT_TRUE(store.ok());
        s.tree = std::make_unique<HashTree>(*store);
    }
    // Repeats until a round reports 0 events. The limit of 20 rounds ends the loop even if the
    // count does not reach 0.
    void push(Side& s) {
        for (int i = 0; i < 20; ++i) {
            auto n = core::syncer::remote::event::push::push_events(s.ctx(), s.ctx(), 50);
            ASSERT_TRUE(n.ok()) << n.error().message();
            if (*n == 0) return;
        }
    }
    // Every call starts with an empty cursor and so from the beginning. It ends at the first round
    // that returns the cursor it was given, which means there was nothing further to read.
    void pull(Side& s) {
        std::optional<std::int64_t> cursor;
        for (int i = 0; i < 20; ++i) {
            auto r = core::syncer::remote::event::pull::pull_events(s.ctx(), cursor, 100);
            ASSERT_TRUE(r.ok()) << r.error().message();
            if (r->cursor == cursor) return;
            cursor = r->cursor;
        }
    }
    std::string name_of(Side& s, std::int64_t id) {
        auto e = s.lib->fetch_entry(id);
        return e.ok() && *e ? (*e)->name : "<none>";
    }
    // SetUp reads this, so a derived fixture has to set it in its constructor.
    bool connected = false;
    test_support::TempDir tmp;
    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<log::CaptureSink> sink;
    Side a, b;
};

TEST_F(Repair, BReachesAsRecordsAndTheCloudGetsBsTag) {
    // A shared start: A's folders and tags, pulled by B.
    auto docs = a.lib->create_folder(1, "docs");
    auto pics = a.lib->create_folder(1, "pics");
    auto old = a.lib->create_folder(1, "old");
    auto group = a.lib->create_tag_group("Colours", std::nullopt);
    ASSERT_TRUE(docs.ok() && pics.ok() && old.ok() && group.ok());
    auto red = a.lib->create_tag("red", group->id);
    ASSERT_TRUE(red.ok());
    ASSERT_TRUE(a.lib->add_entry_tags(pics->id, {red->id}).ok());
    push(a);
    pull(b);
    ASSERT_EQ(name_of(b, docs->id), "docs");
    // The disk is checked as well as the record: a pulled folder has to exist as a real directory
    // in B's library.
    ASSERT_TRUE(stdfs::is_directory(tmp / "b" / "pics"));

    // B stops pulling; A renames, moves, retags, trashes and changes the group.
    ASSERT_TRUE(a.lib->update_entry_name(docs->id, "papers").ok());
    ASSERT_TRUE(a.lib->move_entry(false, pics->id, docs->id, std::nullopt, api::NameConflictAction::Rename).ok());
    ASSERT_TRUE(a.lib->remove_entry_tags(pics->id, {red->id}).ok());
    ASSERT_TRUE(a.lib->move_entry_to_trash(old->id).ok());
    ASSERT_TRUE(a.lib->update_tag_group_name(group->id, "Hues").ok());
    push(a);

    // B's own tag never reaches the cloud: the push is answered and discarded.
    cloud->fault("/events/push", ScriptedReply{200, {{"Content-Type", "application/json"}}, "{}"});
    auto mine = b.lib->create_tag("mine", std::nullopt);
    ASSERT_TRUE(mine.ok());
    // The push has to end without an error although the cloud stores nothing. The check below
    // proves the tag is missing there, for otherwise the sync would have nothing to send up.
    push(b);
    cloud->clear_fault("/events/push");
    EXPECT_FALSE(cloud->record(kRepairUser, Kind::Tag, mine->id));

    // B's tree, its request for a remote update, and the sync.
    ASSERT_TRUE(syncer::rebuild(*b.tree, b.ctx()).ok());
    ASSERT_TRUE(update_remote(b.ctx(), b.ctx()).ok());
    SyncSummary s;
    auto r = sync_with(*b.tree, b.ctx(), default_passes(), &s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Without this, a sync that saw no difference at all would only be noticed through the checks
    // further down.
    EXPECT_GT(s.total, 0u);

    EXPECT_EQ(name_of(b, docs->id), "papers");
    // One path proves two changes: docs became papers, and pics moved into it.
    EXPECT_TRUE(stdfs::is_directory(tmp / "b" / "papers" / "pics"));
    EXPECT_FALSE(stdfs::exists(tmp / "b" / "docs"));
    EXPECT_FALSE(stdfs::exists(tmp / "b" / "old"));
    auto pics_b = b.lib->fetch_entry(pics->id);
    ASSERT_TRUE(pics_b.ok() && *pics_b);
    // The parent is still the id of docs; the rename changed its name, not its id.
    EXPECT_EQ((*pics_b)->parent_id, docs->id);
    // No tags may be stored as null or as an empty text, and both are accepted.
    EXPECT_EQ((*pics_b)->tags.value_or(""), "");
    auto group_b = b.lib->fetch_tag_group(group->id);
    ASSERT_TRUE(group_b.ok() && *group_b);
    EXPECT_EQ((*group_b)->name, "Hues");
    // The other direction: the tag only B had is now in the cloud, sent by the same sync.
    EXPECT_TRUE(cloud->record(kRepairUser, Kind::Tag, mine->id));

    // B's tree follows its own changes (as its worker would after them), and the roots agree.
    ASSERT_TRUE(syncer::rebuild(*b.tree, b.ctx()).ok());
    cloud->update_hash_tree(kRepairUser);
    EXPECT_EQ(to_hex(b.tree->root()), cloud->hash_tree_root(kRepairUser));
    // Drops the lines of the first sync, so that the message looked for below can only come from
    // the second.
    sink->clear();
    ASSERT_TRUE(sync_with(*b.tree, b.ctx(), default_passes()).ok());
    EXPECT_TRUE(sink->contains("HT nothing changed"));
}

// The same repair with files: their content is in the cloud, so their
// entries are too, and B's copies on disk follow A's rename, move and delete.
class RepairFiles : public Repair {
protected:
    // Set here because gtest calls SetUp after the constructor, and SetUp hands the flag to
    // open().
    RepairFiles() { connected = true; }
    // Records a failure with EXPECT and returns an empty entry, since ASSERT cannot be used in a
    // function that returns a value.
    db::Entry file(Side& s, const std::string& name, const std::string& text) {
        auto e = s.lib->create_entry_from_data(db::ROOT_ID, name, std::nullopt, std::nullopt, std::nullopt,
                                               std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt);
        EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
        return e.ok() ? *e : db::Entry{};
    }
    // Reads the row anew each time: an entry returned by an earlier call does not show status
    // flags set since then.
    db::Entry fetched(Side& s, std::int64_t id) {
        auto e = s.lib->fetch_entry(id);
        EXPECT_TRUE(e.ok() && *e) << id;
        return e.ok() && *e ? **e : db::Entry{};
    }
    // A file that cannot be opened reads as an empty text, so comparing it with the expected words
    // fails.
    static std::string text_of(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(RepairFiles, BsFilesFollowARenameAMoveAndADelete) {
    auto docs = a.lib->create_folder(1, "docs");
    ASSERT_TRUE(docs.ok());
    const db::Entry note = file(a, "note.txt", "the note's own words");
    const db::Entry gone = file(a, "gone.txt", "words soon deleted");
    // Each file goes to the cloud once its content is there.
    for (const std::int64_t id : {note.id, gone.id}) {
        // The upload step is called directly, so the content is in the cloud at a known point,
        // before the events are pushed.
        auto up = entry_state::upload_file(a.ctx(), a.ctx(), a.ctx(), fetched(a, id));
        ASSERT_NE(up.kind, entry_state::StepResult::Kind::Failed) << up.error->message();
        ASSERT_TRUE(fetched(a, id).status.contains(db::EntryFlags::REMOTE_BLOB)) << id;
    }
    push(a);
    ASSERT_TRUE(cloud->record(kRepairUser, Kind::Entry, note.id));
    ASSERT_TRUE(cloud->record(kRepairUser, Kind::Entry, gone.id));
    pull(b);
    for (const std::int64_t id : {note.id, gone.id}) {
        // The pull brings the records, and this step brings the content. Any result but Failed is
        // accepted, as the texts compared below decide whether the words arrived.
        auto got = entry_state::fetch_file(b.ctx(), b.ctx(), fetched(b, id));
        ASSERT_NE(got.kind, entry_state::StepResult::Kind::Failed) << got.error->message();
    }
    ASSERT_EQ(text_of(tmp / "b" / "note.txt"), "the note's own words");
    ASSERT_EQ(text_of(tmp / "b" / "gone.txt"), "words soon deleted");

    // B stops pulling; A renames the note, moves it into docs, and deletes the other file.
    ASSERT_TRUE(a.lib->update_entry_name(note.id, "letter.txt").ok());
    ASSERT_TRUE(a.lib->move_entry(false, note.id, docs->id, std::nullopt, api::NameConflictAction::Rename).ok());
    auto deleted = api::delete_entry(a.ctx(), false, fetched(a, gone.id));
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
    push(a);
    // Sets up the case to test: B still has a file the cloud has dropped, and the sync has to
    // delete it here instead of sending it up again.
    ASSERT_FALSE(cloud->record(kRepairUser, Kind::Entry, gone.id));

    ASSERT_TRUE(syncer::rebuild(*b.tree, b.ctx()).ok());
    ASSERT_TRUE(update_remote(b.ctx(), b.ctx()).ok());
    auto r = sync_with(*b.tree, b.ctx(), default_passes());
    ASSERT_TRUE(r.ok()) << r.error().message();

    const db::Entry moved = fetched(b, note.id);
    EXPECT_EQ(moved.name, "letter.txt");
    EXPECT_EQ(moved.parent_id, docs->id);
    // The words show that the file came to its new place with its content, not as an empty file.
    EXPECT_EQ(text_of(tmp / "b" / "docs" / "letter.txt"), "the note's own words");
    EXPECT_FALSE(stdfs::exists(tmp / "b" / "note.txt"));
    // The halfway place, new folder with the old name, has to be empty as well as the starting
    // place.
    EXPECT_FALSE(stdfs::exists(tmp / "b" / "docs" / "note.txt"));
    EXPECT_FALSE(stdfs::exists(tmp / "b" / "gone.txt"));
    auto row = b.lib->fetch_entry(gone.id);
    ASSERT_TRUE(row.ok());
    // The fetch succeeds and finds nothing: the row itself is gone, not merely marked as deleted.
    EXPECT_FALSE(row->has_value());

    // B's tree follows its own changes (as its worker would after them). A
    // tree derived from the database has no tombstones: the next comparison
    // keeps the cloud's one for the deleted file and changes nothing else.
    ASSERT_TRUE(syncer::rebuild(*b.tree, b.ctx()).ok());
    cloud->update_hash_tree(kRepairUser);
    SyncSummary again;
    ASSERT_TRUE(sync_with(*b.tree, b.ctx(), default_passes(), &again).ok());
    // On a failure the four lengths tell which pass still had work.
    EXPECT_EQ(again.total, 0u) << again.remote_updates_len << " " << again.local_updates_len << " "
                               << again.remote_deletes_len << " " << again.local_deletes_len;
    // The comparison above took the cloud's tombstone into B's tree, so the tree is updated before
    // the roots are compared.
    ASSERT_TRUE(syncer::update(*b.tree).ok());
    cloud->update_hash_tree(kRepairUser);
    EXPECT_EQ(to_hex(b.tree->root()), cloud->hash_tree_root(kRepairUser));
    sink->clear();
    ASSERT_TRUE(sync_with(*b.tree, b.ctx(), default_passes()).ok());
    EXPECT_TRUE(sink->contains("HT nothing changed"));
    EXPECT_TRUE(stdfs::exists(tmp / "b" / "docs" / "letter.txt"));
}

// Returns the first row of SQLite's own check, which is "ok" for a sound file. A file that cannot
// be opened or queried keeps the text "<unopened>", so the caller's comparison fails. Read-only
// access keeps the check from changing what it examines.
std::string integrity(const stdfs::path& db) {
    sqlite3* h = nullptr;
    std::string out = "<unopened>";
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // SQLite accepts null in both calls, so the failed paths share this cleanup. The statement
        // has to go first, because sqlite3_close refuses a connection that still has one open.
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// B's own program (sync_peer) rebuilds its tree and syncs; the cloud holds
// the third entry B asks for in its local updates pass, and B is killed
// while it waits, with two of A's folders applied.
TEST_F(Repair, AKilledSyncIsCompletedByTheNextOne) {
    std::vector<std::int64_t> ids;
    // Six folders leave work on both sides of the kill: two are applied before it and four remain
    // for the next sync.
    for (int i = 0; i < 6; ++i) {
        auto f = a.lib->create_folder(1, "f" + std::to_string(i));
        ASSERT_TRUE(f.ok());
        ids.push_back(f->id);
    }
    auto g = a.lib->create_tag_group("G", std::nullopt);
    ASSERT_TRUE(g.ok());
    push(a);
    // B is closed completely, so that the child process is the only one using its library and its
    // tree file.
    b.tree.reset();
    b.lib->shutdown();
    b.lib.reset();
    // A makes the request, as B is closed; both are devices of the same account.
    ASSERT_TRUE(update_remote(a.ctx(), a.ctx()).ok());
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the child starts.
    std::ofstream(tmp / "hosts.json") << cloud->hosts_json();
    // Set before the child starts. Holding the third reply gives a fixed point for the kill: two
    // folders are applied and the third is still awaited.
    cloud->hold_reply("/files/get", 3);
    std::vector<std::string> args{VL_SYNC_PEER_PROGRAM,
                                  (tmp / "b").string(),
                                  (tmp / "hosts.json").string(),
                                  cloud->ca_file().string(),
                                  kRepairCredential.client_id,
                                  kRepairCredential.app_key,
                                  "ann",
                                  "pw-s3cret",
                                  (tmp / "b.status").string(),
                                  "hashtree:" + (tmp / "b-ht" / "hashtree.db").string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which therefore must stay unchanged until the
    // child has been started.
    for (auto& arg : args) argv.push_back(arg.data());
    // posix_spawn finds the end of the list by this null.
    argv.push_back(nullptr);
    const std::string err_file = (tmp / "b.err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The child's error output is kept in a file, to be shown if it never reaches the held reply.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, with 0 for success.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    bool held = false, ended = false;
    int status = 0;
    // Waits up to 12000 times 10 ms, about two minutes, until the reply is held or the child has
    // ended by itself.
    for (int i = 0; i < 12000 && !held && !ended; ++i) {
        held = cloud->reply_held();
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
        // call also collects the child, so it must not be waited for again.
        ended = !held && ::waitpid(pid, &status, WNOHANG) == pid;
        if (!held && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Skipped for a child already collected, since its pid may by then belong to another process.
    // SIGKILL cannot be caught, so the child gets no chance to tidy up.
    if (!ended) {
        ::kill(pid, SIGKILL);
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    // Released only after the child is gone, so the third folder cannot reach it, and before the
    // checks, so a failed one does not leave the cloud holding a reply.
    cloud->release_reply();
    std::ifstream err_in(err_file);
    const std::string child_err((std::istreambuf_iterator<char>(err_in)), {});
    ASSERT_TRUE(held) << child_err;
    // Proves that the child died from the signal and had not finished its sync.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Some of the folders came before the kill, not all.
    const stdfs::path b_lib = tmp / "b";
    int before = 0;
    for (int i = 0; i < 6; ++i) before += stdfs::is_directory(b_lib / ("f" + std::to_string(i))) ? 1 : 0;
    // Exactly the two whose replies came through. Another number would mean that the kill hit a
    // different point.
    EXPECT_EQ(before, 2);

    // The restart after the crash rebuilds the tree, and the next sync completes the work.
    open(b, "b");
    // The killed process may have stored folders its tree did not yet contain, so the tree is
    // derived from the database before it is compared with the cloud.
    ASSERT_TRUE(syncer::rebuild(*b.tree, b.ctx()).ok());
    ASSERT_TRUE(sync_with(*b.tree, b.ctx(), default_passes()).ok());
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(stdfs::is_directory(b_lib / ("f" + std::to_string(i)))) << i;
        // Counted in the database, because two rows with the same name could hide behind a single
        // folder on disk.
        auto same = b.ctx().database().with_connection<std::int64_t>([&](db::sqlite::Connection& c) -> Result<std::int64_t, Error> {
            auto st = c.prepare("SELECT count(*) FROM entries WHERE name = ?1");
            if (!st.ok()) return err(Error::user("prepare"));
            st->bind(1, "f" + std::to_string(i));
            if (!st->step().ok()) return err(Error::user("step"));
            return st->get_int64(0);
        });
        ASSERT_TRUE(same.ok());
        EXPECT_EQ(*same, 1) << i;  // every record once
    }
    // The sync changed B's records, so both trees are renewed once more before the roots are
    // compared.
    ASSERT_TRUE(syncer::rebuild(*b.tree, b.ctx()).ok());
    cloud->update_hash_tree(kRepairUser);
    EXPECT_EQ(to_hex(b.tree->root()), cloud->hash_tree_root(kRepairUser));
    // Equal roots say nothing about the files themselves, so both databases the killed process had
    // in use are examined too.
    EXPECT_EQ(integrity(b_lib / ".vellora" / "database" / "main.db"), "ok");
    EXPECT_EQ(integrity(tmp / "b-ht" / "hashtree.db"), "ok");
}

}  // namespace
}  // namespace vellora::core::hashtree
