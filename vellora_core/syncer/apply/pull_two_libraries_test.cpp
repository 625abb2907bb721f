// Two real libraries, each logged in as its own device of one account,
// exchanging their changes through the fake cloud: what A does, B holds.
#include <gtest/gtest.h>

#include <set>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/api/entry_tags.h"
#include "vellora_core/api/folder_attrs.h"
#include "vellora_core/api/move.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/tags.h"
#include "vellora_core/api/trash.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/apply/pull.h"
#include "vellora_core/syncer/apply/push.h"
#include "vellora_core/syncer/apply/import.h"
#include "vellora_core/syncer/records/remote_entry.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/util/time.h"
#include <fstream>
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::syncer::remote {
namespace {

namespace stdfs = std::filesystem;

// The fake cloud's app authorization and the providers of both libraries are built from this one
// value, so the two ends agree; change it here and not at one of the uses.
const http::ClientCredential kPairCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
constexpr std::int64_t kPairUser = 42;

// One device's state. The library is optional because it exists only once open() has succeeded,
// and ctx() dereferences it unchecked, so call ctx() only after that. An empty cursor means this
// side has not pulled yet; cycle() moves it forward.
struct Side {
    // Holds the receiving end of the library's event channel for as long as the side lives;
    // nothing here reads from it.
    std::optional<Receiver<records::LibraryEvent>> events;
    std::optional<library::Library> lib;
    std::optional<std::int64_t> cursor;
    Context& ctx() { return context_of(*lib); }
};

class TwoLibraries : public ::testing::Test {
protected:
    // The order matters: the pem directory must exist before the cloud is given it, the HTTP
    // client needs the cloud's CA file, and open() logs in over that client, so the cloud, its
    // user and the client setup all come before the two libraries.
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        cloud = std::make_unique<fakes::FakeCloud>(tmp / "pem", http::client::app_authorization(kPairCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", kPairUser, "555-0100", "Ann"});
        http::configure_client(false, cloud->ca_file().string());
        log::set_sinks({});
        open(a, "a");
        open(b, "b");
    }
    void TearDown() override {
        // TearDown runs even after a failed SetUp, so a side may hold no library. Both are shut
        // down before either is destroyed.
        for (Side* s : {&a, &b})
            if (s->lib) s->lib->shutdown();
        a.lib.reset();
        b.lib.reset();
        // The client configuration is not tied to a fixture object, so it is put back here;
        // otherwise a later test would inherit a CA file from a deleted directory.
        http::configure_client(false, std::nullopt);
    }
    // Each side gets its own folder, providers and event channel, so the two libraries share
    // nothing locally and can only meet through the cloud.
    void open(Side& s, const std::string& name) {
        stdfs::create_directories(tmp / name);
        library::Providers p;
        http::install(p);
        http::install_cloud(p, kPairCredential.client_id, kPairCredential.app_key);
        authenticator::install(p);
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        s.events.emplace(std::move(rx));
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = tmp / name;
        o.local_mode = true;
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        s.lib.emplace(std::move(opened).value());
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        // Writes the fake cloud's hosts into the library's own config. This needs the opened
        // database and must precede the login, which would otherwise not be directed at the fake
        // cloud.
        ASSERT_TRUE(s.ctx().config.set_hosts(s.ctx().database(), *hosts).ok());
        ASSERT_TRUE(s.lib->login(records::grant::Password{"ann", "pw-s3cret"}).ok());
    }
    // One worker cycle's cloud steps, run in place: push until the log is
    // empty, then pull until the cursor stops moving (bounded).
    void cycle(Side& s) {
        // A batch shorter than 50 means nothing is left. With 120 events waiting and full batches,
        // the calls return 50, 50 and 20, and the third ends the loop. The cap of 20 rounds keeps
        // a log that never drains from hanging the test.
        for (int i = 0; i < 20; ++i) {
            auto r = event::push::push_events(s.ctx(), s.ctx(), 50);
            ASSERT_TRUE(r.ok()) << r.error().message();
            if (*r < 50) break;
        }
        for (int i = 0; i < 20; ++i) {
            auto r = event::pull::pull_events(s.ctx(), s.cursor, 100);
            ASSERT_TRUE(r.ok()) << r.error().message();
            // An unchanged cursor means the last call brought nothing new, so there is nothing to
            // save either.
            if (r->cursor == s.cursor) break;
            s.cursor = r->cursor;
            ASSERT_TRUE(event::pull::save_cursor(s.ctx(), s.cursor).ok());
        }
    }
    // A's first cycle publishes its changes, B's cycle pushes its own and pulls A's, and A's
    // second cycle collects what B pushed. Each cycle ends with a pull, so any event queued while
    // applying pulled changes would still be waiting afterwards; the queued() checks rely on this.
    void sync() {
        cycle(a);
        cycle(b);
        cycle(a);
    }

    // Compares entries in the form sent to the cloud, as JSON, leaving out the reserved ids. The
    // result keeps the scan order, so equality between sides covers order as well.
    std::vector<std::string> entries_of(Side& s) {
        auto all = db::fe::scan_entries(s.ctx().database(), 100000, std::nullopt, false);
        EXPECT_TRUE(all.ok());
        std::vector<std::string> out;
        for (auto& e : *all)
            if (e.id > db::RESERVE_ID) out.push_back(to_json(RemoteEntry::from_entry(e)));
        return out;
    }
    std::vector<std::string> folders_of(Side& s) {
        auto all = db::fe::load_all_folders(s.ctx().database());
        EXPECT_TRUE(all.ok());
        std::vector<std::string> out;
        for (auto& f : *all)
            out.push_back(std::to_string(f.entry_id) + " " + std::to_string(f.ranking) + " " + f.layout.value_or("-"));
        return out;
    }
    // Ungrouped tags show group 0, and group lines start with "g" so they cannot be mistaken for
    // tags. A tag navy without a group becomes its id followed by "navy 0".
    std::vector<std::string> tags_of(Side& s) {
        std::vector<std::string> out;
        const auto tags = db::tags::load_all_tags(s.ctx().database()).value();
        const auto groups = db::tags::load_all_tag_groups(s.ctx().database()).value();
        for (auto& t : tags)
            out.push_back(std::to_string(t.id) + " " + t.name + " " + std::to_string(t.group_id.value_or(0)));
        for (auto& g : groups)
            out.push_back("g" + std::to_string(g.id) + " " + g.name + " " + g.color.value_or("-") + " " +
                          std::to_string(g.ranking));
        return out;
    }
    // Lists what is really on disk, relative to the library root. Directory iteration has no fixed
    // order, so a set makes two listings comparable, and a trailing slash tells a folder from a
    // file.
    std::set<std::string> disk_of(Side& s) {
        std::set<std::string> out;
        const stdfs::path root = context_of(*s.lib).store.root_path.to_path_buf();
        for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
            const auto rel = it->path().lexically_relative(root).string();
            if (rel.rfind(".vellora", 0) == 0) {
                // Without this the iterator would still descend into the skipped directory on its
                // next step.
                it.disable_recursion_pending();
                continue;
            }
            out.insert(rel + (it->is_directory() ? "/" : ""));
        }
        return out;
    }
    // Returns -1 on a failed read so that a comparison with 0 fails instead of passing as an empty
    // queue.
    std::int64_t queued(Side& s) {
        auto r = db::fe::run_expect<db::fe::reply::RemoteEvents>(s.ctx().database(), db::fe::op::FetchRemoteEvents{1000});
        return r.ok() ? static_cast<std::int64_t>(r->size()) : -1;
    }

    // Declared first and so destroyed last, after the cloud and the libraries that keep files in
    // it.
    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeCloud> cloud;
    Side a, b;
};

TEST_F(TwoLibraries, WhatOneDoesTheOtherHolds) {
    Context& ca = a.ctx();
    auto photos = api::create_folder(ca, db::ROOT_ID, "photos");
    ASSERT_TRUE(photos.ok()) << photos.error().message();
    auto trips = api::create_folder(ca, photos->id, "trips");
    auto work = api::create_folder(ca, db::ROOT_ID, "work");
    auto old = api::create_folder(ca, db::ROOT_ID, "old");
    ASSERT_TRUE(trips.ok() && work.ok() && old.ok());
    // Syncing here lets B hold the folders first, so the edits below reach it as changes to
    // existing entries.
    sync();
    EXPECT_TRUE(stdfs::is_directory(context_of(*b.lib).store.root_path.to_path_buf() / "photos" / "trips"));

    ASSERT_TRUE(api::update_entry_name(ca, false, photos->id, "pictures").ok());
    // Trips moves into work before work is trashed and restored, so the child has to survive that
    // round trip; "work/trips/" in the expected listing checks it.
    ASSERT_TRUE(api::move_entry(ca, false, trips->id, work->id, std::nullopt, api::NameConflictAction::Abort).ok());
    ASSERT_TRUE(api::move_entry_to_trash(ca, false, old->id, std::nullopt).ok());
    ASSERT_TRUE(api::move_entry_to_trash(ca, false, work->id, std::nullopt).ok());
    ASSERT_TRUE(api::restore_trash_entry(ca, ca, work->id).ok());
    db::TagGroup group;
    group.id = 0;
    group.name = "colours";
    auto g = api::create_tag_group(ca, group);
    ASSERT_TRUE(g.ok()) << g.error().message();
    auto red = api::create_tag_from_name(ca, "red", g->id);
    auto blue = api::create_tag_from_name(ca, "blue", std::nullopt);
    ASSERT_TRUE(red.ok() && blue.ok());
    ASSERT_TRUE(api::update_tag_group_name(ca, g->id, "colors").ok());
    ASSERT_TRUE(api::update_tag_name(ca, blue->id, "navy").ok());
    ASSERT_TRUE(api::update_entry_tags(ca, photos->id, {red->id, blue->id}, false).ok());
    ASSERT_TRUE(api::update_entry_rating(ca, photos->id, 4).ok());
    ASSERT_TRUE(api::update_entry_description(ca, photos->id, "summer").ok());
    ASSERT_TRUE(api::update_entry_link(ca, work->id, "https://example.com/w").ok());
    ASSERT_TRUE(api::update_folder_layout(ca, work->id, std::string("grid")).ok());
    ASSERT_TRUE(api::update_folder_ranking(ca, work->id, 7).ok());
    sync();

    EXPECT_EQ(entries_of(b), entries_of(a));
    EXPECT_EQ(folders_of(b), folders_of(a));
    EXPECT_EQ(tags_of(b), tags_of(a));
    EXPECT_EQ(disk_of(b), disk_of(a));
    // Matching sides could both be wrong, so the result is also pinned to fixed values. The
    // trashed folder old is absent from disk but still counts among the four entries.
    EXPECT_EQ(disk_of(b), (std::set<std::string>{"pictures/", "work/", "work/trips/"}));
    EXPECT_EQ(entries_of(b).size(), 4u);
    EXPECT_EQ(queued(a), 0);
    EXPECT_EQ(queued(b), 0);
    EXPECT_EQ(db::kv::get_i64(b.ctx().database(), event::pull::kPullCursorKey).value(), cloud->latest_event_id(kPairUser));
}

TEST_F(TwoLibraries, FilesBothFoldersHoldFollowRenamesAndMoves) {
    // A file whose bytes the test puts into both folders, known to the cloud
    // with their hash; both libraries import it.
    const std::string bytes = "the notes of both";
    RemoteEntry f;
    f.id = 30001;
    f.parent_id = db::ROOT_ID;
    f.name = "notes.txt";
    f.kind = db::EntryKind::File;
    // Size and hash are computed from the same bytes that are written to disk, so the cloud record
    // describes exactly that file.
    f.size = static_cast<std::int64_t>(bytes.size());
    f.content_type = "text/plain";
    f.content_hash = fs::util::content_hash_of_bytes(bytes);
    f.created_at = util::time::parse_datetime("2024-03-01 08:30:00").value();
    f.updated_at = f.created_at;
    cloud->seed(kPairUser, fakes::FakeCloud::RecordKind::Entry, to_json(f));
    for (Side* s : {&a, &b}) {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the import runs.
        std::ofstream(context_of(*s->lib).store.root_path.to_path_buf() / "notes.txt") << bytes;
        ASSERT_TRUE(import::import_remote(s->ctx(), s->ctx()).ok());
    }
    Context& ca = a.ctx();
    auto docs = api::create_folder(ca, db::ROOT_ID, "docs");
    ASSERT_TRUE(docs.ok()) << docs.error().message();
    sync();
    // The seeded cloud id addresses the file on A directly, since the import has already brought
    // the record in.
    auto renamed = api::update_entry_name(ca, false, f.id, "kept.txt");
    ASSERT_TRUE(renamed.ok()) << renamed.error().message();
    sync();
    EXPECT_EQ(disk_of(b), (std::set<std::string>{"docs/", "kept.txt"}));
    auto moved = api::move_entry(ca, false, f.id, docs->id, std::nullopt, api::NameConflictAction::Abort);
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    sync();
    EXPECT_EQ(disk_of(a), (std::set<std::string>{"docs/", "docs/kept.txt"}));
    EXPECT_EQ(disk_of(b), disk_of(a));
    std::stringstream held;
    held << std::ifstream(context_of(*b.lib).store.root_path.to_path_buf() / "docs" / "kept.txt").rdbuf();
    // Checks that B's file kept its contents through the rename and the move, which the path
    // listings alone cannot show.
    EXPECT_EQ(held.str(), bytes);
    EXPECT_EQ(entries_of(b), entries_of(a));
    EXPECT_EQ(queued(a), 0);
    EXPECT_EQ(queued(b), 0);
}

}  // namespace
}  // namespace vellora::core::syncer::remote
