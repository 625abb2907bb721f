// Push, pull and the remote import of a real library against the fake cloud
// over TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "libs/settings/preferences.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/apply/pull.h"
#include "vellora_core/syncer/apply/push.h"
#include "vellora_core/syncer/records/remote_event.h"
#include "vellora_core/syncer/apply/import.h"
#include "vellora_core/util/time.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::syncer::remote {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeCloud;
using fakes::ScriptedReply;
using Kind = FakeCloud::RecordKind;

// The fake cloud is built to expect this credential and the client is installed with it, so both
// sides have to read the same constant.
const http::ClientCredential kSyncCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
// The account SetUp logs in as. Records are seeded and events injected under it, so that the
// library's own requests find them.
constexpr std::int64_t kUser = 42;

// Finds one field in a form-encoded request body and decodes its value, so tests can compare what
// was sent in plain text. Pairs are cut at each ampersand and the first one with the key wins;
// say+%22hi%22 comes back as say "hi".
std::string form_value(const std::string& body, const std::string& key) {
    std::string_view b = body;
    while (!b.empty()) {
        auto amp = b.find('&');
        auto pair = b.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) {
            std::string out;
            std::string_view v = pair.substr(eq + 1);
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '+') out += ' ';
                else if (v[i] == '%' && i + 2 < v.size()) {
                    // The two hex digits after the percent sign make one byte, and the index skips
                    // them. A percent sign with fewer than two characters behind it falls through
                    // to the plain copy below.
                    out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else out += v[i];
            }
            return out;
        }
        if (amp == std::string_view::npos) break;
        b.remove_prefix(amp + 1);
    }
    // A marker instead of an empty string, so that a field left out can be told from a field sent
    // with no value.
    return "<absent>";
}

// Runs a real library in a temporary folder, logged in to a fake cloud in the same process. Tests
// steer the cloud through seeded records, injected events and scripted replies, then look at the
// rows, the disk, the captured log and the cloud's journal of requests.
class SyncCloud : public ::testing::Test {
protected:
    // The steps depend on each other: the cloud must run before the client is given its CA file,
    // the log sink must be in place before the library opens so that its messages are captured,
    // and the hosts must be stored before the login. An assertion that fails here leaves lib
    // empty, which TearDown has to cope with.
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        stdfs::create_directories(tmp / "lib");
        cloud = std::make_unique<FakeCloud>(tmp / "pem", http::client::app_authorization(kSyncCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", kUser, "555-0100", "Ann"});
        http::configure_client(false, cloud->ca_file().string());
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
        log::set_filter(log::Filter(log::Level::debug));
        library::Providers p;
        http::install(p);
        http::install_cloud(p, kSyncCredential.client_id, kSyncCredential.app_key);
        authenticator::install(p);
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events.emplace(std::move(rx));
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = tmp / "lib";
        o.local_mode = true;
        o.ignore_rules = settings::default_ignore_rules();  // what a new user's preferences hold
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        lib.emplace(std::move(opened).value());
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        ASSERT_TRUE(hosts.ok());
        // Points the library at the fake cloud. The login below is a real request, so it would not
        // reach the fake without this.
        ASSERT_TRUE(ctx().config.set_hosts(ctx().database(), *hosts).ok());
        auto auth = lib->login(records::grant::Password{"ann", "pw-s3cret"});
        ASSERT_TRUE(auth.ok()) << auth.error().message();
        // Kept because pushes carry this id and a test compares it with the device_id field in the
        // body.
        device = auth->device.id;
    }
    // The library is shut down and destroyed while the cloud still runs. The log sinks, the log
    // filter and the client settings are shared by the whole process, so they are put back for the
    // test that runs next.
    void TearDown() override {
        if (lib) lib->shutdown();
        lib.reset();
        log::set_sinks({});
        log::set_filter(log::Filter(log::Level::info));
        http::configure_client(false, std::nullopt);
    }
    Context& ctx() { return context_of(*lib); }
    // Puts n tag renames straight into the change log, without touching a tag. The ids run from
    // 100 and the names from 0: queue(3) logs 100 as n0, 101 as n1 and 102 as n2, which lets a
    // test rebuild the exact operations later.
    void queue(int n, const std::string& name = "n") {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(event::create_remote_event(ctx().database(), 2,
                                                   Operation(op::UpdateTagName{100 + i, name + std::to_string(i)}))
                            .ok());
    }
    // Counts the changes still waiting to be pushed. A failed query gives -1, which no expected
    // count equals, so an error cannot pass for an empty queue.
    std::int64_t queued() {
        auto r = ctx().database().with_connection<std::int64_t>([](db::sqlite::Connection& c) -> Result<std::int64_t, Error> {
            auto st = c.prepare("SELECT COUNT(*) FROM remote_events");
            if (!st.ok() || !st.value().step().ok()) return err(Error::user("count"));
            return st.value().get_int64(0);
        });
        return r.ok() ? *r : -1;
    }
    // Lists the ids of the waiting changes in the order they are fetched. A failed fetch looks
    // like an empty list here, so tests compare with lists that have ids in them.
    std::vector<std::int64_t> queued_ids() {
        auto r = db::fe::run_expect<db::fe::reply::RemoteEvents>(ctx().database(), db::fe::op::FetchRemoteEvents{1000});
        std::vector<std::int64_t> ids;
        if (r.ok())
            for (const auto& row : *r) ids.push_back(row.id);
        return ids;
    }
    // An empty result stands for a missing row as well as for a failed query. Tests that expect an
    // entry to be absent should keep this in mind.
    std::optional<db::Entry> entry(std::int64_t id) {
        auto r = db::fe::run_expect<db::fe::reply::MaybeEntry>(ctx().database(), db::fe::op::FetchEntry{db::fe::op::ById{id}});
        return r.ok() ? *r : std::nullopt;
    }
    // Builds a folder as the cloud would describe it. The fixed time makes records from separate
    // calls equal in every field but those passed in, so a test can send the same record twice.
    RemoteEntry folder_record(std::int64_t id, std::int64_t parent, std::string name) {
        RemoteEntry r;
        r.id = id;
        r.parent_id = parent;
        r.name = std::move(name);
        r.kind = db::EntryKind::Folder;
        r.content_type = "folder";
        r.created_at = util::time::parse_datetime("2024-03-01 08:30:00").value();
        r.updated_at = r.created_at;
        return r;
    }
    // Adds an operation to the cloud's event log and returns its event id, which is what a pull
    // cursor is compared with.
    std::int64_t inject(const Operation& op, std::int32_t revision = 5) {
        return cloud->inject_event(kUser, 1, revision, op.serialize());
    }
    stdfs::path root() { return tmp / "lib"; }

    // Declared first and therefore destroyed last: the certificate folder and the library folder
    // outlive the cloud and the library that use them.
    test_support::TempDir tmp;
    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<log::CaptureSink> sink;
    std::optional<Receiver<records::LibraryEvent>> events;
    std::optional<library::Library> lib;
    std::int64_t device = 0;
};

// Pins how the queue drains: at most the given number of changes per call, the count of sent
// changes as the result, and rows removed once the cloud has taken them.
TEST_F(SyncCloud, PushSendsBatchesAndRemovesWhatWasAccepted) {
    auto empty = event::push::push_events(ctx(), ctx(), 50);
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_EQ(*empty, 0u);
    // An empty queue must not cause a request. The same is checked again below, where two calls
    // after queue(50) add up to one push.
    EXPECT_EQ(cloud->count("/events/push"), 0u);

    queue(50);
    EXPECT_EQ(*event::push::push_events(ctx(), ctx(), 50), 50u);
    EXPECT_EQ(*event::push::push_events(ctx(), ctx(), 50), 0u);
    EXPECT_EQ(cloud->count("/events/push"), 1u);

    queue(120);
    std::vector<std::uint64_t> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(*event::push::push_events(ctx(), ctx(), 50));
    // 120 changes at 50 a call make two full batches, a rest of 20 and then nothing.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{50, 50, 20, 0}));
    EXPECT_EQ(queued(), 0);
    // The 50 changes from the first round and the 120 from the second.
    EXPECT_EQ(cloud->event_data(kUser).size(), 170u);

    // The table emptied: ids start at 1 again, and the change still goes out.
    queue(1, "again");
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{1}));
    // The reused id 1 must not be taken for the change that went out under that id before.
    EXPECT_EQ(*event::push::push_events(ctx(), ctx(), 50), 1u);
    EXPECT_EQ(cloud->event_data(kUser).back(), Operation(op::UpdateTagName{100, "again0"}).serialize());
}

// Compares the sent text byte for byte. Ids travel as strings, the revision as a number, the
// operation as JSON text inside JSON, and the time in ISO form with milliseconds.
TEST_F(SyncCloud, PushedTextIsExactlyTheLoggedRows) {
    ASSERT_TRUE(event::create_remote_event(ctx().database(), 3, Operation(op::UpdateTagName{7, "say \"hi\""})).ok());
    ASSERT_TRUE(ctx().database().commit().ok());
    // The row gets a fixed time, as the time of its creation would differ on each run and the body
    // could not be compared as a whole.
    auto set = ctx().database().with_connection<bool>([](db::sqlite::Connection& c) -> Result<bool, Error> {
        if (!c.exec("UPDATE remote_events SET created_at = '2024-03-01 08:30:00'").ok()) return err(Error::user("x"));
        return true;
    });
    ASSERT_TRUE(set.ok());
    ASSERT_EQ(*event::push::push_events(ctx(), ctx(), 50), 1u);
    const auto journal = cloud->journal();
    auto push = std::find_if(journal.begin(), journal.end(), [](const auto& r) { return r.path == "/events/push"; });
    ASSERT_NE(push, journal.end());
    // The quotes in the tag name are escaped once by the operation's own text and a second time
    // when that text becomes a string in the events list, hence the three backslashes before them
    // below.
    EXPECT_EQ(form_value(push->body, "device_id"), std::to_string(device));
    EXPECT_EQ(form_value(push->body, "events"),
              R"([{"id":"1","revision":3,"data":"{\"type\":\"update_tag_name\",\"data\":{\"id\":\"7\",\"name\":\"say \\\"hi\\\"\"}}","created_at":"2024-03-01T08:30:00.000Z"}])");
}

// A cloud that no longer knows the device ends the login, but the waiting changes are the user's
// and have to survive it.
TEST_F(SyncCloud, InvalidDeviceDeletesTheLoginAndKeepsTheRows) {
    queue(3);
    cloud->fault("/events/push", ScriptedReply{400, {{"Content-Type", "application/json"}},
                                               R"({"type":"invalid_device","message":"gone"})"});
    auto r = event::push::push_events(ctx(), ctx(), 50);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpApi);
    EXPECT_EQ(queued(), 3);
    EXPECT_FALSE(lib->get_auth().has_value());
    // Without a device nothing is sent at all.
    cloud->clear_fault("/events/push");
    // The count is taken after the refused push, so the checks below prove that neither a push nor
    // a pull sends a request once the device is gone.
    const auto before = cloud->count("/events/push");
    EXPECT_FALSE(event::push::push_events(ctx(), ctx(), 50).ok());
    EXPECT_FALSE(event::pull::pull_events(ctx(), std::nullopt, 100).ok());
    EXPECT_EQ(cloud->count("/events/push"), before);
    EXPECT_EQ(cloud->count("/events/pull"), 0u);
    EXPECT_EQ(queued(), 3);
}

// Rows may leave the queue only after the cloud has clearly accepted them. Two kinds of failure
// are tried, a server error and a success status with an unreadable body.
TEST_F(SyncCloud, AFailedPushKeepsTheRowsAndTheNextTurnSendsThemOnce) {
    queue(3);
    cloud->fault("/events/push", ScriptedReply{500, {{"Content-Type", "application/json"}},
                                               R"({"type":"internal","message":"down"})"});
    EXPECT_FALSE(event::push::push_events(ctx(), ctx(), 50).ok());
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(cloud->event_data(kUser).empty());
    // A reply that is not read as the cloud's answer counts as a failure too.
    cloud->fault("/events/push", ScriptedReply{200, {{"Content-Type", "application/json"}}, "not json"});
    EXPECT_FALSE(event::push::push_events(ctx(), ctx(), 50).ok());
    EXPECT_EQ(queued(), 3);
    // Unlike invalid_device, an ordinary failure keeps the login.
    EXPECT_TRUE(lib->get_auth().has_value());

    cloud->clear_fault("/events/push");
    EXPECT_EQ(*event::push::push_events(ctx(), ctx(), 50), 3u);
    EXPECT_EQ(queued(), 0);
    // Three events and not six or nine: the failed tries left nothing in the cloud, and the order
    // of the queue is kept.
    const auto sent = cloud->event_data(kUser);
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i], Operation(op::UpdateTagName{100 + i, "n" + std::to_string(i)}).serialize());
}

// Covers the gap between the cloud taking a batch and the rows being deleted. Losing a change
// would be worse than sending it twice, so the batch stays queued and goes out again unchanged.
TEST_F(SyncCloud, ADeleteThatFailsAfterAnAcceptedBatchSendsTheSameBatchAgain) {
    queue(3);
    auto exec = [&](const char* sql) {
        return ctx().database().with_connection<bool>([sql](db::sqlite::Connection& c) -> Result<bool, Error> {
            if (!c.exec(sql).ok()) return err(Error::user("exec"));
            return true;
        });
    };
    // The trigger makes SQLite refuse deletes on this table, while reading the rows and sending
    // them still works.
    ASSERT_TRUE(exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON remote_events BEGIN SELECT RAISE(FAIL, 'refused'); END").ok());
    EXPECT_FALSE(event::push::push_events(ctx(), ctx(), 50).ok());
    EXPECT_EQ(cloud->event_data(kUser).size(), 3u);
    EXPECT_EQ(queued(), 3);
    ASSERT_TRUE(exec("DROP TRIGGER refuse_delete").ok());
    EXPECT_EQ(*event::push::push_events(ctx(), ctx(), 50), 3u);
    EXPECT_EQ(queued(), 0);
    const auto sent = cloud->event_data(kUser);
    // Three events from the push whose delete failed and the same three from the next one, so
    // event i equals event i + 3.
    ASSERT_EQ(sent.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i], sent[i + 3]);
}

// Follows the cursor through the kinds of reply it can meet: an empty log, a page of events,
// failures and an empty page for a cursor that is up to date.
TEST_F(SyncCloud, PullCursorRules) {
    // First pull: no cursor field; an empty log gives no cursor.
    auto first = event::pull::pull_events(ctx(), std::nullopt, 100);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_FALSE(first->cursor.has_value());
    EXPECT_EQ(form_value(cloud->journal().back().body, "cursor"), "<absent>");
    EXPECT_EQ(form_value(cloud->journal().back().body, "limit"), "100");

    // Ids 7, 9 and 12 give 12, whatever the reply's cursor says.
    cloud->fault("/events/pull",
                 ScriptedReply{200, {{"Content-Type", "application/json"}},
                               R"({"cursor":"99","events":[)"
                               R"({"id":"7","revision":1,"data":"not json","created_at":"2024-03-01 08:30:00"},)"
                               R"({"id":9,"revision":1,"data":"{\"type\":\"delete_tag\",\"data\":{\"id\":\"5\"}}","created_at":"2024-03-01T08:30:00Z"},)"
                               R"({"id":"12","revision":1,"data":"{\"type\":\"delete_entry\",\"data\":{\"id\":\"77777\"}}","created_at":"2024-03-01T08:30:00Z"}]})"});
    // Asked from 3, the three ids all lie ahead. The unreadable event 7 and the delete of an
    // unknown entry do not stop the page, so the largest id, 12, becomes the cursor and the 99 in
    // the reply is not used.
    auto moved = event::pull::pull_events(ctx(), 3, 100);
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_EQ(moved->cursor, 12);
    EXPECT_TRUE(sink->contains("Pull failed to parse event data"));
    EXPECT_EQ(form_value(cloud->journal().back().body, "cursor"), "3");

    // A 500 and a reply cut short fail; the cursor is the caller's to keep.
    for (ScriptedReply fault : {ScriptedReply{500, {}, R"({"type":"internal","message":"x"})"},
                                ScriptedReply{200, {}, R"({"cursor":1,"events":[]})", std::size_t{8}}}) {
        // The second fault passes a size of 8 to cut its body off. A truncated page must not be
        // read as an empty one, since that would look like a successful pull.
        cloud->fault("/events/pull", fault);
        EXPECT_FALSE(event::pull::pull_events(ctx(), 12, 100).ok());
    }
    cloud->clear_fault("/events/pull");

    // An empty reply with the cloud's cursor moves to it.
    const auto id = inject(Operation(op::DeleteTag{5}));
    // No event lies past id, so the page is empty. The cursor comes out as id whether the reply
    // repeats it or gives none, because pull_events starts from the cursor it was asked with.
    auto latest = event::pull::pull_events(ctx(), id, 100);
    ASSERT_TRUE(latest.ok());
    EXPECT_EQ(latest->cursor, id);

    // Saving no cursor writes nothing, so the key stays absent and the next pull starts from the
    // beginning.
    ASSERT_TRUE(event::pull::save_cursor(ctx(), std::nullopt).ok());
    EXPECT_FALSE(db::kv::get_i64(ctx().database(), event::pull::kPullCursorKey).value().has_value());
    ASSERT_TRUE(event::pull::save_cursor(ctx(), 12).ok());
    // save_cursor stores the number as text, and the key-value store has to read it back as an
    // integer.
    EXPECT_EQ(db::kv::get_i64(ctx().database(), event::pull::kPullCursorKey).value(), 12);
}

// One page mixes events that apply, one that needs a repair and two that cannot apply. The last
// event must still be reached, and the skipped ones must leave a request for the hash tree.
TEST_F(SyncCloud, PullAppliesAndRepairsAndSkipsWhatCannotApply) {
    // A folder the cloud knows but this library does not: a pulled rename
    // repairs it through /files/get.
    RemoteEntry f = folder_record(20001, db::ROOT_ID, "cloud-name");
    cloud->seed(kUser, Kind::Entry, to_json(f));
    const auto created = folder_record(20002, db::ROOT_ID, "made");
    inject(Operation(op::CreateEntry{created}));
    // Entry 20001 has no row here, so the rename ends in a revision error and the record is
    // fetched from the cloud, where it was seeded above.
    inject(Operation(op::UpdateEntryName{20001, "cloud-name", f.updated_at}));
    // The same create again, of an entry renamed since: cannot apply, skipped.
    RemoteEntry stale = created;
    // Same id as the folder created above but another name, which makes the second create
    // contradict the row that exists by then.
    stale.name = "old-name";
    inject(Operation(op::CreateEntry{stale}));
    inject(Operation(op::CreateTag{30001, 1, std::nullopt, "red"}));
    inject(Operation(op::CreateTag{30002, 1, std::nullopt, "red"}));  // clashes with the first
    const auto last = inject(Operation(op::CreateTagGroup{30010, 1, "colours", std::nullopt, 3}));

    auto r = event::pull::pull_events(ctx(), std::nullopt, 100);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->cursor, last);
    EXPECT_TRUE(r->hash_tree_needed);
    // The folder keeps the name from the first create; the later record with old-name changed
    // nothing.
    EXPECT_TRUE(stdfs::is_directory(root() / "made"));
    ASSERT_TRUE(entry(20001).has_value());
    EXPECT_EQ(entry(20001)->name, "cloud-name");
    EXPECT_TRUE(stdfs::is_directory(root() / "cloud-name"));
    // One repair means one request: the two skipped events are not fetched, they are left to the
    // hash tree.
    EXPECT_EQ(cloud->count("/files/get"), 1u);
    EXPECT_TRUE(sink->contains("Pull skip event that cannot apply"));
    auto groups = db::tags::load_all_tag_groups(ctx().database());
    ASSERT_TRUE(groups.ok());
    EXPECT_TRUE(std::any_of(groups->begin(), groups->end(), [](const db::TagGroup& g) { return g.id == 30010; }));
    // Nothing applied from the cloud went back into the change log.
    EXPECT_EQ(queued(), 0);
}

// Tag and group names a local create or rename refuses (a NUL, a line feed,
// nothing but white space) are not stored from the cloud either: each such
// event is skipped and the rest of the page applied.
TEST_F(SyncCloud, PulledTagNamesTheLibraryRefusesAreNotStored) {
    using namespace std::string_literals;
    // This tag and this group are valid and serve as targets for the renames and the move below,
    // so a refused name has something it could have damaged.
    inject(Operation(op::CreateTag{30001, 1, std::nullopt, "kept"}));
    inject(Operation(op::CreateTagGroup{30010, 1, "group", std::nullopt, 1}));
    // The s suffix keeps the NUL inside the string, where a plain literal would end at it. U+3000
    // is a wide space, so that name is blank as well without holding a plain space.
    const std::vector<std::string> refused{"a\nb", "p\0q"s, "\0"s, "   ", "\u3000\t", ""};
    // Five events for each of six names make 30, and with the two before and the one after the
    // page holds 33, below the limit of 100. A single pull therefore sees them all.
    for (const auto& name : refused) {
        inject(Operation(op::CreateTag{30002, 1, std::nullopt, name}));
        inject(Operation(op::CreateTagGroup{30011, 1, name, std::nullopt, 2}));
        inject(Operation(op::UpdateTagName{30001, name}));
        inject(Operation(op::UpdateTagGroupName{30010, name}));
        // A move into a group carries the tag's name with it. The refused name must stop the whole
        // event, so the tag must not end up in the group either; the missing group_id below proves
        // it.
        inject(Operation(op::MoveTagsToGroup{{RemoteTag{30001, 2, name, 30010}}, 30010}));
    }
    // Blanks around a real name are allowed and are not trimmed, which the stored value with its
    // spaces shows.
    const auto last = inject(Operation(op::CreateTag{30003, 1, std::nullopt, " after "}));

    auto r = event::pull::pull_events(ctx(), std::nullopt, 100);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->cursor, last);
    EXPECT_TRUE(r->hash_tree_needed);
    EXPECT_TRUE(sink->contains("Pull skip event that cannot apply"));
    const std::string main_db = (root() / ".vellora" / "database" / "main.db").string();
    // A name that passes is kept as the cloud has it.
    EXPECT_EQ(db::testing::column(main_db, "SELECT id || '|' || name || '|' || IFNULL(group_id, '-') FROM tags ORDER BY id"),
              (std::vector<std::string>{"30001|kept|-", "30003| after |-"}));
    // Neither 30002 nor 30011 has a row, since each of their creates carried a refused name, and
    // group 30010 still has its first name.
    EXPECT_EQ(db::testing::column(main_db, "SELECT id || '|' || name FROM tag_groups ORDER BY id"),
              std::vector<std::string>{"30010|group"});
    EXPECT_EQ(queued(), 0);
}

// A pulled create, rename or move to a place the ignore rules skip is kept in
// the cloud only, as a name this system cannot hold: nothing is written
// there, so no row stands at a place the watcher and the scans do not follow.
TEST_F(SyncCloud, PulledEntriesAtIgnoredPlacesStayInTheCloudOnly) {
    const std::string main_db = (root() / ".vellora" / "database" / "main.db").string();
    // Turns a folder record into a file record. The tag id is there to check that a file kept in
    // the cloud only does not lose its tags.
    auto file_record = [&](std::int64_t id, std::int64_t parent, std::string name) {
        RemoteEntry r = folder_record(id, parent, std::move(name));
        r.kind = db::EntryKind::File;
        r.content_type = "image/png";
        r.content_hash = "0123456789abcdef0123456789abcdef";
        r.size = 4;
        r.tag_ids = std::vector<std::int64_t>{30001};
        return r;
    };
    // These three are made on disk first: docs as a parent for later cases, the other two so that
    // a rename and a move to ignored places have a local copy to remove.
    for (const auto& f : {folder_record(20001, db::ROOT_ID, "docs"), folder_record(20002, db::ROOT_ID, "renamed"),
                          folder_record(20003, db::ROOT_ID, "moved")})
        inject(Operation(op::CreateEntry{f}));
    auto first = event::pull::pull_events(ctx(), std::nullopt, 100);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_TRUE(stdfs::is_directory(root() / "renamed"));
    ASSERT_TRUE(stdfs::is_directory(root() / "moved"));

    // Pairs an operation with the place where its entry would land, so that one loop can check the
    // row by id and the disk by path.
    struct Case {
        std::int64_t id;
        const char* path;  // below the root, where the cloud has it
        Operation op;
    };
    // Any record would do here; it is built just to borrow the fixed time.
    const db::DateTime at = folder_record(1, 1, "x").updated_at;
    const std::vector<Case> cases{
        {20010, ".secret.png", Operation(op::CreateEntry{file_record(20010, db::ROOT_ID, ".secret.png")})},
        {20011, "node_modules", Operation(op::CreateEntry{folder_record(20011, db::ROOT_ID, "node_modules")})},
        {20012, "node_modules/x.png", Operation(op::CreateEntry{file_record(20012, 20011, "x.png")})},
        {20013, "docs/Thumbs.db", Operation(op::CreateEntry{file_record(20013, 20001, "Thumbs.db")})},
        {20014, "x.swp", Operation(op::CreateEntry{folder_record(20014, db::ROOT_ID, "x.swp")})},
        {20002, "renamed.tmp", Operation(op::UpdateEntryName{20002, "renamed.tmp", at})},
        {20003, "docs/.moved", Operation(op::MoveEntry{20003, 20001, std::string(".moved"), std::nullopt, at})},
    };
    std::int64_t last = 0;
    // The order of the cases counts: node_modules is created before the file inside it, which
    // needs its parent to be known.
    for (const auto& c : cases) last = inject(c.op);
    // The counterpart to the cases: a folder with an ordinary name beside the ignored ones, which
    // has to appear on disk as usual.
    const auto plain = inject(Operation(op::CreateEntry{folder_record(20020, 20001, "plain")}));
    auto r = event::pull::pull_events(ctx(), first->cursor, 100);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->cursor, std::max(last, plain));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string id = std::to_string(c.id);
        // is_hidden 1: in the library and the cloud, nothing on disk.
        EXPECT_EQ(db::testing::column(main_db, "SELECT is_hidden FROM entries WHERE id = " + id),
                  std::vector<std::string>{"1"});
        // symlink_status does not follow links, so even a dangling link left at the place would be
        // noticed.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / c.path)));
    }
    EXPECT_EQ(db::testing::column(main_db, "SELECT tags FROM entries WHERE id = 20012"), std::vector<std::string>{"30001"});
    // The rename and the move took the earlier local copies away, so the old places must be empty
    // as well as the new ones.
    EXPECT_FALSE(stdfs::exists(root() / "renamed"));
    EXPECT_FALSE(stdfs::exists(root() / "moved"));
    // Mode 0 and a real folder show that docs itself was not affected by the ignored entries
    // placed in it.
    EXPECT_EQ(db::testing::column(main_db, "SELECT is_hidden FROM entries WHERE id = 20020"), std::vector<std::string>{"0"});
    EXPECT_TRUE(stdfs::is_directory(root() / "docs" / "plain"));
    EXPECT_EQ(queued(), 0);
}

// A pull reply as the cloud writes it: ids as strings, data as the
// operation's text.
std::string pull_page(std::optional<std::int64_t> cursor, const std::vector<std::pair<std::int64_t, std::string>>& events) {
    // Built by hand so that a test can serve pages which contradict the cursor. Events keep the
    // order given and their data is passed on as raw text, readable or not.
    codec::Value list = codec::Value::array();
    for (const auto& [id, data] : events) {
        codec::Value v = codec::Value::object();
        v.push("id", codec::Value(std::to_string(id)));
        // A fixed revision, which would show up in a row if one of these events were applied to
        // it.
        v.push("revision", codec::Value(9));
        v.push("data", codec::Value(data));
        v.push("created_at", codec::Value("2024-03-01T08:30:00.000Z"));
        list.as_array().push_back(std::move(v));
    }
    codec::Value out = codec::Value::object();
    // A missing cursor is written as null, so the field is present either way.
    out.push("cursor", cursor ? codec::Value(*cursor) : codec::Value(nullptr));
    out.push("events", std::move(list));
    return codec::to_text(out);
}

// Serves pages at odds with the cursor c0 and checks that the entry they aim at does not change,
// the cursor does not go back and the hash tree is asked for.
TEST_F(SyncCloud, WhatLiesAtOrBelowTheCursorIsNotAppliedAgain) {
    const auto created = folder_record(20001, db::ROOT_ID, "one");
    const std::int64_t c0 = inject(Operation(op::CreateEntry{created}));
    auto first = event::pull::pull_events(ctx(), std::nullopt, 100);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_EQ(first->cursor, c0);
    // The string named db does not hide the namespace: a name in front of :: is looked up among
    // namespaces, types and templates only, so db::testing below still resolves.
    const std::string db = (root() / ".vellora" / "database" / "main.db").string();
    // Puts name, description and revision into one text, so that an old event applied again would
    // be seen even if it changed just one of them.
    const auto row = [&](std::int64_t id) {
        auto r = db::testing::column(db, "SELECT name || '|' || ifnull(description, '') || '|' || revision FROM entries WHERE id = " +
                                             std::to_string(id));
        return r.empty() ? std::string("<none>") : r[0];
    };
    const std::string before = row(20001);
    const auto when = created.updated_at;
    struct Case {
        const char* what;
        std::optional<std::int64_t> reply_cursor;
        std::vector<std::pair<std::int64_t, std::string>> events;
        std::int64_t cursor;
        bool events_past;
        bool hash_tree;
    };
    // Each of these pages contradicts the cursor: the hash tree is asked to
    // settle what it stood for.
    const Case cases[] = {
        {"an empty page with an older cursor", c0 - 13, {}, c0, false, true},
        {"the last page served again", c0, {{c0, Operation(op::UpdateEntryDescription{20001, "again", when}).serialize()}}, c0, false, true},
        {"an id below zero", -5, {{-5, Operation(op::UpdateEntryName{20001, "minus", when}).serialize()}}, c0, false, true},
        {"an old event beside a new one", c0 + 1,
         {{c0 - 1, Operation(op::UpdateEntryName{20001, "old", when}).serialize()},
          {c0 + 1, Operation(op::CreateEntry{folder_record(20002, db::ROOT_ID, "two")}).serialize()}},
         c0 + 1, true, true},
    };
    // Carried from case to case. It stays at c0 through the first three pages and moves to c0 + 1
    // with the last.
    std::int64_t cursor = c0;
    for (const auto& c : cases) {
        // Scripted replies are needed because the cursor sent by the library would keep such pages
        // from being asked for in the normal way.
        cloud->fault("/events/pull", ScriptedReply{200, {{"Content-Type", "application/json"}}, pull_page(c.reply_cursor, c.events)});
        auto r = event::pull::pull_events(ctx(), cursor, 100);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
        EXPECT_EQ(r->cursor, c.cursor) << c.what;
        EXPECT_EQ(r->events, c.events_past) << c.what;
        EXPECT_EQ(r->hash_tree_needed, c.hash_tree) << c.what;
        // In the last case a new event is applied from the same page, yet the rename to old beside
        // it is not.
        EXPECT_EQ(row(20001), before) << c.what;
        cursor = r->cursor.value_or(cursor);
    }
    EXPECT_TRUE(stdfs::is_directory(root() / "one"));
    // The row alone would not prove it: a replayed rename would also have moved the folder on
    // disk.
    EXPECT_FALSE(stdfs::exists(root() / "old"));
    EXPECT_FALSE(stdfs::exists(root() / "minus"));
    EXPECT_TRUE(stdfs::is_directory(root() / "two"));
    EXPECT_NE(row(20002), "<none>");
}

// A pulled event that leaves the library's state unknown asks for the hash
// tree; one that applies, or whose entry the cloud's copy repairs, does not.
TEST_F(SyncCloud, EventsThatSettleNothingAskForTheHashTree) {
    // Seeded in the cloud but without a row here, so the last case finds a copy to repair from.
    // Entries 20077 and 20078 are left out of both on purpose.
    RemoteEntry kept = folder_record(20080, db::ROOT_ID, "kept-name");
    cloud->seed(kUser, Kind::Entry, to_json(kept));
    const auto when = kept.updated_at;
    struct Case {
        const char* what;
        // Raw text instead of an Operation, since the first case needs data that breaks off in the
        // middle.
        std::string data;
        bool hash_tree;
    };
    const Case cases[] = {
        {"data that does not read", R"({"type":"update_entry_name","data":{"id":"1")", true},
        {"a delete of an entry held neither here nor in the cloud", Operation(op::DeleteEntry{20077}).serialize(), true},
        {"a trash move of an entry held neither here nor in the cloud", Operation(op::MoveEntryToTrash{20078}).serialize(), true},
        {"a create that applies", Operation(op::CreateEntry{folder_record(20079, db::ROOT_ID, "made")}).serialize(), false},
        {"a rename the cloud's copy repairs", Operation(op::UpdateEntryName{20080, "kept-name", when}).serialize(), false},
    };
    // Handing on the cursor gives each pull just the event injected for its case, so the flag
    // cannot come from an earlier one.
    std::optional<std::int64_t> cursor;
    for (const auto& c : cases) {
        const std::int64_t id = cloud->inject_event(kUser, 1, 5, c.data);
        auto r = event::pull::pull_events(ctx(), cursor, 100);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
        // The cursor moves past events that settle nothing, too; otherwise they would come back
        // with each pull.
        EXPECT_EQ(r->cursor, id) << c.what;
        EXPECT_EQ(r->hash_tree_needed, c.hash_tree) << c.what;
        cursor = r->cursor;
    }
    EXPECT_TRUE(stdfs::is_directory(root() / "made"));
    EXPECT_TRUE(stdfs::is_directory(root() / "kept-name"));
}

// A broken database is not the event's fault. The pull must return the error without a new cursor,
// as skipping the event would lose a change that could apply later.
TEST_F(SyncCloud, PullStopsOnADatabaseError) {
    inject(Operation(op::CreateTag{30001, 1, std::nullopt, "a"}));
    ASSERT_TRUE(ctx().database().commit().ok());
    // Renaming the table makes the write of the tag fail inside SQLite, while the event itself is
    // fine.
    auto broke = ctx().database().with_connection<bool>([](db::sqlite::Connection& c) -> Result<bool, Error> {
        if (!c.exec("ALTER TABLE tags RENAME TO tags_away").ok()) return err(Error::user("rename"));
        return true;
    });
    ASSERT_TRUE(broke.ok());
    auto r = event::pull::pull_events(ctx(), std::nullopt, 100);
    ASSERT_FALSE(r.ok());
    // The error took the return path of pull_events and not the one that skips an event.
    EXPECT_FALSE(sink->contains("Pull skip event that cannot apply"));
    // Nothing moved: the next pull asks for the same events and meets the same error.
    EXPECT_FALSE(event::pull::pull_events(ctx(), std::nullopt, 100).ok());
    EXPECT_EQ(form_value(cloud->journal().back().body, "cursor"), "<absent>");
}

// With nothing to fetch, each part of the import still asks once and finishes normally, and the
// progress reads 0 of 0.
TEST_F(SyncCloud, ImportOfAnEmptyCloud) {
    auto r = import::import_remote(ctx(), ctx());
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const char* path : {"/tags/get-groups", "/tags/get-tags", "/files/get-entries", "/files/get-folders",
                             "/files/list-media-metadata", "/files/count-entries"})
        EXPECT_EQ(cloud->count(path), 1u) << path;
    EXPECT_EQ(ctx().config.import_status().remote, (db::ImportProgress{0, 0}));
    EXPECT_TRUE(sink->contains("Finish importing remote entries, entries imported: 0"));
}

// The amounts are chosen around a page of 500: 620 entries need a second page, 499 tags fit on one
// that is not full, and exactly 500 groups fill one page, so a further request is needed to learn
// that there are no more.
TEST_F(SyncCloud, ImportPagesAndProgress) {
    for (int i = 0; i < 620; ++i) cloud->seed(kUser, Kind::Entry, to_json(folder_record(20001 + i, db::ROOT_ID, "f" + std::to_string(i))));
    for (int i = 0; i < 499; ++i)
        cloud->seed(kUser, Kind::Tag, R"({"id":")" + std::to_string(40001 + i) + R"(","revision":1,"name":"t)" +
                                          std::to_string(i) + R"(","group_id":null})");
    for (int i = 0; i < 500; ++i)
        cloud->seed(kUser, Kind::TagGroup, R"({"id":")" + std::to_string(50001 + i) + R"(","revision":1,"name":"g)" +
                                               std::to_string(i) + R"(","color":null,"ranking":"1"})");
    ASSERT_TRUE(import::import_remote(ctx(), ctx()).ok());
    EXPECT_EQ(cloud->count("/tags/get-tags"), 1u);
    EXPECT_EQ(cloud->count("/tags/get-groups"), 2u);
    EXPECT_EQ(cloud->count("/files/get-entries"), 2u);
    // Ids start at 20001, so the 500th entry is 20500 and the 620th is 20620.
    EXPECT_TRUE(sink->contains("Import 500/620 entries, current id: 20500"));
    EXPECT_TRUE(sink->contains("Import 620/620 entries, current id: 20620"));
    EXPECT_EQ(ctx().config.import_status().remote, (db::ImportProgress{620, 620}));
    EXPECT_TRUE(stdfs::is_directory(root() / "f619"));
    // The last entry of the short second page was made on disk and its inode noted in the row.
    EXPECT_TRUE(entry(20620)->inode.has_value());
}

// Records that try to replace a built-in entry, use a reserved id or leave the library folder
// through their name must not do so. The bad names are kept as cloud-only rows, the reserved ids
// change nothing.
TEST_F(SyncCloud, ImportKeepsReservedAndHostileRecordsOffTheDisk) {
    // Counts what lies directly in the temporary folder, the parent of the library. A folder made
    // through the name .. would land there and raise the number.
    const auto outside_before = std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator{});
    RemoteEntry hijack = folder_record(1, 2, "hijacked");
    cloud->seed(kUser, Kind::Entry, to_json(hijack));
    cloud->seed(kUser, Kind::Entry, to_json(folder_record(10000, db::ROOT_ID, "reserved")));
    cloud->seed(kUser, Kind::Entry, to_json(folder_record(20001, db::ROOT_ID, "..")));
    // Its parent is the entry named .., so a naive path would lead out of the library; being below
    // a cloud-only folder, it stays in the cloud as well.
    cloud->seed(kUser, Kind::Entry, to_json(folder_record(20002, 20001, "below")));
    // The literal holds a single backslash, so the name is a\b.
    cloud->seed(kUser, Kind::Entry, to_json(folder_record(20003, db::ROOT_ID, "a\\b")));
    stdfs::create_directories(root() / "kept");
    // Taken before the import, to show below that the folder already on disk was adopted and not
    // replaced by a new one.
    const auto inode = static_cast<std::int64_t>(platform::linux_file_system()->stat(root() / "kept").value().inode);
    cloud->seed(kUser, Kind::Entry, to_json(folder_record(20004, db::ROOT_ID, "kept")));
    ASSERT_TRUE(import::import_remote(ctx(), ctx()).ok());
    EXPECT_NE(entry(1)->name, "hijacked");
    EXPECT_FALSE(entry(10000).has_value());
    EXPECT_EQ(entry(20001)->is_hidden, db::SyncMode::OnlyOnline);
    EXPECT_EQ(entry(20002)->is_hidden, db::SyncMode::OnlyOnline);
    EXPECT_EQ(entry(20003)->is_hidden, db::SyncMode::OnlyOnline);
    EXPECT_EQ(entry(20004)->inode, inode);
    EXPECT_FALSE(stdfs::exists(tmp / "below"));
    EXPECT_FALSE(stdfs::exists(root() / "below"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator{}), outside_before);
}

// The remote import stores what the pull would: tag and group names a local
// create refuses are left out, and entries at places the ignore rules skip
// stay in the cloud only, with nothing made on disk.
TEST_F(SyncCloud, ImportLeavesRefusedNamesOutAndIgnoredPlacesInTheCloud) {
    cloud->seed(kUser, Kind::Tag, R"({"id":"40001","revision":1,"name":"a\nb","group_id":null})");
    cloud->seed(kUser, Kind::Tag, R"({"id":"40002","revision":1,"name":"\u0000","group_id":null})");
    cloud->seed(kUser, Kind::Tag, R"({"id":"40003","revision":1,"name":"fine","group_id":null})");
    cloud->seed(kUser, Kind::TagGroup, R"({"id":"50001","revision":1,"name":"  ","color":null,"ranking":"1"})");
    cloud->seed(kUser, Kind::TagGroup, R"({"id":"50002","revision":1,"name":"g","color":null,"ranking":"2"})");
    // The folder objects has a harmless name; it stays in the cloud because its parent .git is
    // ignored.
    for (const auto& f : {folder_record(20001, db::ROOT_ID, ".git"), folder_record(20002, 20001, "objects"),
                          folder_record(20003, db::ROOT_ID, "node_modules"), folder_record(20004, db::ROOT_ID, "kept")})
        cloud->seed(kUser, Kind::Entry, to_json(f));
    ASSERT_TRUE(import::import_remote(ctx(), ctx()).ok());
    const std::string main_db = (root() / ".vellora" / "database" / "main.db").string();
    EXPECT_EQ(db::testing::column(main_db, "SELECT id || '|' || name FROM tags ORDER BY id"),
              std::vector<std::string>{"40003|fine"});
    EXPECT_EQ(db::testing::column(main_db, "SELECT id || '|' || name FROM tag_groups ORDER BY id"),
              std::vector<std::string>{"50002|g"});
    // The filter leaves out the library's built-in rows. Mode 1 means cloud-only and mode 0
    // present on disk.
    EXPECT_EQ(db::testing::column(main_db, "SELECT id || '|' || is_hidden FROM entries WHERE id > 10000 ORDER BY id"),
              (std::vector<std::string>{"20001|1", "20002|1", "20003|1", "20004|0"}));
    EXPECT_FALSE(stdfs::exists(root() / ".git"));
    EXPECT_FALSE(stdfs::exists(root() / "node_modules"));
    EXPECT_TRUE(stdfs::is_directory(root() / "kept"));
}

// A second run after the cloud renamed and moved folders that the first run
// made on disk: the disk follows the cloud as a pulled move would, so the
// next scan finds nothing new and nothing gone, and nothing goes to the cloud.
// A move the library cannot make leaves the row where the disk has the entry.
TEST_F(SyncCloud, ImportAgainMovesWhatTheDiskHoldsWhereTheCloudHasIt) {
    // The first run builds Old/Sub/Leaf and four folders beside it. They are picked so that the
    // second run meets a rename, a chain of moves, an unknown target and a target gone from the
    // disk.
    for (const auto& f : {folder_record(20001, db::ROOT_ID, "Old"), folder_record(20002, 20001, "Sub"),
                          folder_record(20004, db::ROOT_ID, "Keep"), folder_record(20005, 20002, "Leaf"),
                          folder_record(20007, db::ROOT_ID, "Lost"), folder_record(20008, db::ROOT_ID, "Stay"),
                          folder_record(20009, db::ROOT_ID, "Gone")})
        cloud->seed(kUser, Kind::Entry, to_json(f));
    ASSERT_TRUE(import::import_remote(ctx(), ctx()).ok());
    ASSERT_TRUE(stdfs::is_directory(root() / "Old" / "Sub" / "Leaf"));
    // Removed behind the library's back: the row of 20009 remains, so a move into it looks
    // possible until the disk is touched.
    stdfs::remove(root() / "Gone");
    {
        // A file the library was not told about. It has to travel with the renamed folder, which
        // shows that the folder was moved and not made anew.
        std::ofstream(root() / "Old" / "Sub" / "notes.txt") << "kept";
    }
    // Seeds the record once more under its id with a higher revision. A 2 in the rows below
    // therefore marks a change that was taken over, a 1 one that was not.
    auto moved = [&](RemoteEntry r) {
        r.revision = 2;
        cloud->seed(kUser, Kind::Entry, to_json(r));
    };
    // The moves hang together: 20005 goes into 20004, which goes into 20006, a folder that does
    // not exist before this run. The end result is Fresh/Keep/Leaf.
    moved(folder_record(20001, db::ROOT_ID, "New"));    // renamed in its folder
    moved(folder_record(20004, 20006, "Keep"));         // into a folder new in this run
    moved(folder_record(20005, 20004, "Leaf"));         // into a folder that moves as well
    moved(folder_record(20007, 29999, "Lost"));         // into a folder nobody has
    moved(folder_record(20008, 20009, "Stay"));         // into a folder gone from the disk
    cloud->seed(kUser, Kind::Entry, to_json(folder_record(20006, db::ROOT_ID, "Fresh")));
    ASSERT_TRUE(import::import_remote(ctx(), ctx()).ok());

    const std::string main_db = (root() / ".vellora" / "database" / "main.db").string();
    struct Place {
        std::int64_t id;
        std::string path;  // below the root
        std::string row;   // parent_id|name|revision
    };
    // Lost and Stay are still at the root with revision 1: their moves could not be made, so the
    // row keeps to the place where the disk has the folder.
    for (const Place& p : std::vector<Place>{{20001, "New", "1|New|2"},
                                             {20002, "New/Sub", "20001|Sub|1"},
                                             {20004, "Fresh/Keep", "20006|Keep|2"},
                                             {20005, "Fresh/Keep/Leaf", "20004|Leaf|2"},
                                             {20006, "Fresh", "1|Fresh|1"},
                                             {20007, "Lost", "1|Lost|1"},
                                             {20008, "Stay", "1|Stay|1"}}) {
        SCOPED_TRACE(p.path);
        const std::string id = std::to_string(p.id);
        EXPECT_EQ(db::testing::column(main_db, "SELECT parent_id || '|' || name || '|' || revision FROM entries WHERE id = " + id),
                  std::vector<std::string>{p.row});
        ASSERT_TRUE(stdfs::is_directory(root() / p.path));
        struct stat st {};
        // Comparing inodes ties the row to the folder really at that path, so a later scan can
        // recognise it.
        ASSERT_EQ(::lstat((root() / p.path).c_str(), &st), 0);
        EXPECT_EQ(db::testing::column(main_db, "SELECT inode FROM entries WHERE id = " + id),
                  std::vector<std::string>{std::to_string(st.st_ino)});
    }
    // The old places must be gone, or the next scan would take them for new folders.
    EXPECT_FALSE(stdfs::exists(root() / "Old"));
    EXPECT_FALSE(stdfs::exists(root() / "Keep"));
    std::ifstream notes(root() / "New" / "Sub" / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "kept");
    EXPECT_EQ(db::testing::column(main_db, "SELECT COUNT(*) FROM remote_events"), std::vector<std::string>{"0"});
    // The seven folders checked above and 20009, whose row stays although its folder was removed.
    EXPECT_EQ(db::testing::column(main_db, "SELECT COUNT(*) FROM entries WHERE id > 10000"), std::vector<std::string>{"8"});
    // The folder cache has to agree with rows and disk after both a move that worked and one that
    // did not.
    EXPECT_EQ(ctx().cache().relative_path(20005), std::optional<stdfs::path>("Fresh/Keep/Leaf"));
    EXPECT_EQ(ctx().cache().relative_path(20008), std::optional<stdfs::path>("Stay"));
    EXPECT_TRUE(sink->contains("Import failed to update entry"));
}

// A phase of the import that fails is logged and the others still run, so groups and entries
// arrive while tags and folders do not.
TEST_F(SyncCloud, ImportPhaseFailuresAndAPageThatDoesNotAdvance) {
    cloud->seed(kUser, Kind::TagGroup, R"({"id":"50001","revision":1,"name":"g","color":null,"ranking":"1"})");
    cloud->seed(kUser, Kind::Entry, to_json(folder_record(20001, db::ROOT_ID, "ok")));
    cloud->fault("/tags/get-tags", ScriptedReply{500, {}, R"({"type":"internal","message":"x"})"});
    std::string same_page = R"({"folders":[)";
    // 500 records make a full page, which calls for a next one, but they all carry the id 20001.
    // The second page brings the import no further, so it has to give up instead of asking for
    // ever.
    for (int i = 0; i < 500; ++i) same_page += std::string(i ? "," : "") + R"({"id":"20001","revision":1,"ranking":"1"})";
    cloud->fault("/files/get-folders", ScriptedReply{200, {{"Content-Type", "application/json"}}, same_page + "]}"});
    ASSERT_TRUE(import::import_remote(ctx(), ctx()).ok());
    EXPECT_TRUE(sink->contains("Failed to import tags"));
    EXPECT_TRUE(sink->contains("Failed to import folders"));
    // Two requests: the first page, and the repeat that shows no advance.
    EXPECT_EQ(cloud->count("/files/get-folders"), 2u);
    EXPECT_TRUE(entry(20001).has_value());
    auto groups = db::tags::load_all_tag_groups(ctx().database());
    EXPECT_TRUE(std::any_of(groups->begin(), groups->end(), [](const db::TagGroup& g) { return g.id == 50001; }));
}

}  // namespace
}  // namespace vellora::core::syncer::remote
