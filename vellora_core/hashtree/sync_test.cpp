// The sync driver and the four passes of a real library against the fake
// cloud and its own, independently computed hash tree, over TLS on 127.0.0.1.
#include "vellora_core/hashtree/sync.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/hashing.h"
#include "vellora_core/hashtree/passes.h"
#include "vellora_core/hashtree/wire.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/apply/import.h"
#include "vellora_core/syncer/records/remote_entry.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::hashtree {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeCloud;
using fakes::ScriptedReply;
using Kind = FakeCloud::RecordKind;
namespace op = db::fe::op;
namespace reply = db::fe::reply;

// The fake's expected authorisation and the library's cloud provider are both set up from this one
// pair, so the two sides agree.
const http::ClientCredential kHtCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
constexpr std::int64_t kUser = 42;

// Kind 0 makes a folder and any other value a PNG file. The ranking equals the id, so
// entry_json(20002, 20001, "b") is a folder at revision 1 with ranking 20002 inside entry 20001.
std::string entry_json(std::int64_t id, std::int64_t parent, const std::string& name, int kind = 0, int revision = 1) {
    core::syncer::remote::RemoteEntry r;
    r.id = id;
    r.revision = revision;
    r.parent_id = parent;
    r.name = name;
    r.kind = kind == 0 ? db::EntryKind::Folder : db::EntryKind::File;
    r.content_type = kind == 0 ? "folder" : "image/png";
    r.metadata.json = "{}";
    r.ranking = id;
    return core::syncer::remote::to_json(r);
}

// Each test gets a fake cloud, a logged-in library and a separate hash tree, all under one
// temporary directory. Because tmp is declared first it is destroyed last, after everything that
// keeps files in it.
class HashTreeSync : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        stdfs::create_directories(tmp / "lib");
        cloud = std::make_unique<FakeCloud>(tmp / "pem", http::client::app_authorization(kHtCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", kUser, "555-0100", "Ann"});
        // The client has to know the fake's CA file before the first request, or the TLS handshake
        // with it would fail.
        http::configure_client(false, cloud->ca_file().string());
        sink = std::make_shared<log::CaptureSink>();
        // The tests read outcomes from log lines, so the sink captures from here on, and the debug
        // level lets the info and warning lines through.
        log::set_sinks({sink});
        log::set_filter(log::Filter(log::Level::debug));
        library::Providers p;
        http::install(p);
        http::install_cloud(p, kHtCredential.client_id, kHtCredential.app_key);
        authenticator::install(p);
        library::LibraryOptions o;
        o.library_path = tmp / "lib";
        o.local_mode = true;
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        lib.emplace(std::move(opened).value());
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        ASSERT_TRUE(hosts.ok());
        // The fake's addresses must be stored before the login below, which would otherwise go to
        // the hosts the library was opened with.
        ASSERT_TRUE(ctx().config.set_hosts(ctx().database(), *hosts).ok());
        auto auth = lib->login(records::grant::Password{"ann", "pw-s3cret"});
        ASSERT_TRUE(auth.ok()) << auth.error().message();
        // This tree has its own database file beside the library. Changes made through the library
        // do not reach it by themselves: a test calls rebuild, or feeds the change with
        // syncer::insert or mark_delete.
        auto store = HashTreeStore::open(tmp / "ht" / "hashtree.db", *platform::linux_file_system());
        ASSERT_TRUE(store.ok()) << store.error().message();
        tree = std::make_unique<HashTree>(*store);
    }
    // Sinks, filter and client settings are shared by the whole process, so they are put back for
    // the next test. GoogleTest also calls this when an assertion stopped SetUp early, which is
    // why lib may still be empty.
    void TearDown() override {
        tree.reset();
        if (lib) lib->shutdown();
        lib.reset();
        log::set_sinks({});
        log::set_filter(log::Filter(log::Level::info));
        http::configure_client(false, std::nullopt);
    }
    Context& ctx() { return context_of(*lib); }
    // A failed ASSERT in a helper returns from the helper only: the failure is recorded and the
    // calling test continues.
    void rebuild() { ASSERT_TRUE(syncer::rebuild(*tree, ctx()).ok()); }
    // The cloud holds the new library's two folder records, as it would after the first push.
    void seed_reserved_folders() {
        for (std::int64_t id : {1, 2}) {
            // Revision, ranking and layout are copied from the library's own cache, so that the
            // fake hashes the same values as the local tree. Ids and rankings are written as JSON
            // strings, the revision as a number.
            auto f = ctx().cache().get(id);
            ASSERT_TRUE(f);
            std::string rec = R"({"id":")" + std::to_string(id) + R"(","revision":)" + std::to_string(f->folder.revision) +
                              R"(,"ranking":")" + std::to_string(f->folder.ranking) + R"(","layout":)" +
                              (f->folder.layout ? codec::to_text(codec::Value(*f->folder.layout)) : "null") + "}";
            cloud->seed(kUser, Kind::Folder, rec);
        }
    }
    // The count runs from the start of the test and is not reset by a sync, so later checks either
    // expect a running total or take a reading beforehand.
    std::size_t requests(const std::string& path) { return cloud->count(path); }
    // A query that fails gives -1, which cannot be mistaken for an empty table.
    std::int64_t leaf_rows() {
        return tree->store()->with_connection([](db::sqlite::Connection& c) -> std::int64_t {
            auto st = c.prepare("SELECT count(*) FROM hashtree_leaves");
            return st.ok() && *st->step() ? st->get_int64(0) : -1;
        });
    }
    // A failed read and a missing row look the same here: both give an empty optional.
    std::optional<db::Entry> entry(std::int64_t id) {
        auto r = db::fe::run_expect<reply::MaybeEntry>(ctx().database(), op::FetchEntry{op::ById{id}});
        return r.ok() ? *r : std::nullopt;
    }
    std::optional<db::Tag> tag(std::int64_t id) {
        auto r = db::fe::run_expect<reply::MaybeTag>(ctx().database(), op::FetchTag{op::ById{id}});
        return r.ok() ? *r : std::nullopt;
    }
    // One sync after the cloud recomputed its tree.
    Result<void, Error> sync_now(SyncSummary* summary = nullptr) {
        // Seeding or planting does not refresh the fake's tree by itself; without this call the
        // sync would compare against the previous hashes.
        cloud->update_hash_tree(kUser);
        return sync_with(*tree, ctx(), default_passes(), summary);
    }
    // The roots agree and a further sync costs one request.
    void expect_in_step() {
        // The local root is read directly below, so pending leaf changes have to be folded in
        // first; sync_with would do so only later.
        ASSERT_TRUE(tree->update().ok());
        cloud->update_hash_tree(kUser);
        EXPECT_EQ(to_hex(tree->root()), cloud->hash_tree_root(kUser));
        // The counter is cumulative and the sink still holds older lines. Taking the count and
        // clearing the sink make both checks speak for this one sync, which stops after the level
        // 0 request.
        const std::size_t before = requests("/hashtree/buckets");
        sink->clear();
        ASSERT_TRUE(sync_with(*tree, ctx(), default_passes()).ok());
        EXPECT_EQ(requests("/hashtree/buckets"), before + 1);
        EXPECT_TRUE(sink->contains("HT nothing changed"));
    }

    test_support::TempDir tmp;
    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<log::CaptureSink> sink;
    std::optional<library::Library> lib;
    std::unique_ptr<HashTree> tree;
};

TEST_F(HashTreeSync, ANewLibraryHoldsTheTwoFolderLeavesAndTheFakesRoot) {
    rebuild();
    // Two leaves, not four: the reserved ids 1 and 2 have folder leaves but no entry leaves.
    EXPECT_EQ(leaf_rows(), 2);
    for (std::int64_t id : {1, 2}) EXPECT_TRUE(*tree->store()->get_leaf(leaf_bytes(leaf_id(LeafKind::Folder, id))));
    EXPECT_EQ(*db::kv::get_i64(ctx().database(), "hashtree_version"), std::optional<std::int64_t>(1));
    EXPECT_TRUE(tree->store()->dirty_segments()->empty());
    // The fake's own tree over the same two folder records.
    seed_reserved_folders();
    cloud->update_hash_tree(kUser);
    EXPECT_EQ(to_hex(tree->root()), cloud->hash_tree_root(kUser));
    sink->clear();
    ASSERT_TRUE(sync_now().ok());
    EXPECT_TRUE(sink->contains("HT nothing changed"));
    // One request fetches the root, and equal roots end the run before level 1 or a segment is
    // asked for.
    EXPECT_EQ(requests("/hashtree/buckets"), 1u);
    EXPECT_EQ(requests("/hashtree/segment"), 0u);
}

TEST_F(HashTreeSync, ARebuildOf2500EntriesPagesThroughThemAll) {
    // The rows go straight into the database in one transaction, without 2500 calls through the
    // library. Copying row 2 gives each new row a full set of columns, so only id, parent and name
    // need setting.
    auto made = ctx().database().with_connection<int>([](db::sqlite::Connection& c) -> Result<int, Error> {
        if (!c.exec("BEGIN; CREATE TEMP TABLE one AS SELECT * FROM entries WHERE id = 2;").ok()) return err(Error::user("temp"));
        // The ids run from 20001 to 22500 and the names from e0 to e2499. With the two reserved
        // folders that makes 2502 leaves, so a page skipped or cut short by the rebuild would
        // lower the count.
        for (int i = 0; i < 2500; ++i) {
            auto up = c.prepare("UPDATE one SET id = ?1, parent_id = 1, name = ?2");
            if (!up.ok()) return err(Error::user("prepare"));
            up->bind(1, std::int64_t{20001 + i}).bind(2, "e" + std::to_string(i));
            if (!up->execute().ok() || !c.exec("INSERT INTO entries SELECT * FROM one;").ok()) return err(Error::user("insert"));
        }
        if (!c.exec("DROP TABLE one; COMMIT;").ok()) return err(Error::user("commit"));
        return 2500;
    });
    ASSERT_TRUE(made.ok()) << made.error().message();
    rebuild();
    EXPECT_EQ(leaf_rows(), 2502);  // every entry above 10000 and the two reserved folders
    EXPECT_TRUE(tree->is_ready());
    EXPECT_TRUE(tree->store()->dirty_segments()->empty());
}

// The feeder is given a kind and an id and looks the row up itself at that moment. It returns
// success even when it writes nothing, so each case checks the stored leaf and not just the
// result.
TEST_F(HashTreeSync, FeedersReadTheCurrentRow) {
    rebuild();
    auto lid = [](LeafKind k, std::int64_t id) { return leaf_bytes(leaf_id(k, id)); };
    auto has = [&](LeafKind k, std::int64_t id) { return tree->store()->get_leaf(lid(k, id))->has_value(); };
    auto folder = lib->create_folder(1, "f");
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Entry, folder->id).ok());
    EXPECT_TRUE(has(LeafKind::Entry, folder->id));
    ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Entry, 2).ok());  // reserved
    EXPECT_FALSE(has(LeafKind::Entry, 2));
    ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Entry, 99999).ok());  // no such row
    EXPECT_FALSE(has(LeafKind::Entry, 99999));
    ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Folder, folder->id).ok());
    EXPECT_TRUE(has(LeafKind::Folder, folder->id));
    // Once the entry is only local, feeding it again must neither remove the leaf nor change its
    // hash, so the hash is noted before the insert and compared after it.
    ASSERT_TRUE(lib->update_entry_only_local(folder->id).ok());
    const Bytes before = (*tree->store()->get_leaf(lid(LeafKind::Entry, folder->id)))->hash;
    ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Entry, folder->id).ok());  // only local now: left as it was
    EXPECT_EQ((*tree->store()->get_leaf(lid(LeafKind::Entry, folder->id)))->hash, before);

    ASSERT_TRUE(tree->store()->clear_dirty_segments().ok());
    // A leaf id is the kind in two bytes followed by the id in eight, most significant byte first.
    // Tag 42 has kind 3 and id 0x2a, hence 0003 and then 000000000000002a.
    ASSERT_TRUE(syncer::mark_delete(*tree, LeafKind::Tag, 42, 0).ok());
    auto t = *tree->store()->get_leaf(lid(LeafKind::Tag, 42));
    ASSERT_TRUE(t);
    EXPECT_EQ(to_hex(t->leaf_id), "0003000000000000002a");
    EXPECT_EQ(t->hash, tombstone_hash());
    EXPECT_EQ(t->revision, 0);
    // With the dirty list emptied, a dirty segment found below could only come from the second
    // mark. Writing the same tombstone at the same revision again must leave no work for the next
    // update.
    ASSERT_TRUE(tree->store()->clear_dirty_segments().ok());
    ASSERT_TRUE(syncer::mark_delete(*tree, LeafKind::Tag, 42, 0).ok());
    EXPECT_TRUE(tree->store()->dirty_segments()->empty());
}

// The checks are met in the order sync_with makes them: version, then readiness, then the cloud's
// root. Each stage puts right just the condition that stopped the one before, and each of these
// runs returns success.
TEST_F(HashTreeSync, NoVersionOrNoTreeMakesNoRequest) {
    sink->clear();
    ASSERT_TRUE(sync_with(*tree, ctx(), default_passes()).ok());
    EXPECT_TRUE(sink->contains("HT version mismatch: 0 != 1, ignore syncing"));
    // A higher version is refused just like a missing one; the versions have to be equal.
    ASSERT_TRUE(db::kv::set_json_value(ctx().database(), "hashtree_version", "2").ok());
    ASSERT_TRUE(sync_with(*tree, ctx(), default_passes()).ok());
    EXPECT_TRUE(sink->contains("HT version mismatch: 2 != 1, ignore syncing"));
    ASSERT_TRUE(db::kv::set_json_value(ctx().database(), "hashtree_version", "1").ok());
    ASSERT_TRUE(sync_with(*tree, ctx(), default_passes()).ok());
    EXPECT_TRUE(sink->contains("HT is not ready, retry later"));
    rebuild();
    ASSERT_TRUE(sync_with(*tree, ctx(), default_passes()).ok());  // the cloud never computed its tree
    EXPECT_TRUE(sink->contains("HT remote root not ready, try later"));
    // The count covers all four runs. The first three ended before the network was used, and the
    // last one asked for the root and found it empty.
    EXPECT_EQ(requests("/hashtree/buckets"), 1u);
}

TEST_F(HashTreeSync, CloudOnlyTagsCostThreeBucketRequestsAndOneASegment) {
    rebuild();
    seed_reserved_folders();
    std::set<std::uint32_t> segments;
    std::vector<std::int64_t> ids;
    // An id whose segment is already taken is skipped, so the three tags lie in three different
    // segments and the number of segment requests is known in advance.
    for (std::int64_t id = 30001; ids.size() < 3; ++id) {
        if (!segments.insert(segment_of(leaf_id(LeafKind::Tag, id))).second) continue;
        ids.push_back(id);
        cloud->seed(kUser, Kind::Tag, R"({"id":")" + std::to_string(id) + R"(","revision":1,"name":"t)" + std::to_string(id) +
                                          R"(","group_id":null})");
    }
    SyncSummary s;
    ASSERT_TRUE(sync_now(&s).ok());
    // One request for each of levels 0, 1 and 2. The differing level-2 buckets share a single
    // request, however many there are, whereas segments are fetched one by one.
    EXPECT_EQ(requests("/hashtree/buckets"), 3u);
    EXPECT_EQ(requests("/hashtree/segment"), 3u);
    EXPECT_EQ(s.local_updates_len, 3u);
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.done, 3u);
    for (auto id : ids) {
        auto t = tag(id);
        ASSERT_TRUE(t) << id;
        EXPECT_EQ(t->name, "t" + std::to_string(id));
    }
    // The tag events reach the tree as the worker would feed them.
    for (auto id : ids) ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Tag, id).ok());
    // The sync had already written a leaf for each tag, so feeding the same tags again must leave
    // the roots equal.
    expect_in_step();
}

// Recording steps take the place of the real passes, so that the order of the calls can be read
// off directly. The leaves are planted out of order on purpose.
TEST_F(HashTreeSync, TheListsAreAppliedInTheirSortOrder) {
    rebuild();
    seed_reserved_folders();
    std::vector<std::string> order;
    PassSet passes;
    // Makes a step that notes its list, kind and id, such as "lu 3:5". The very first call of the
    // run fails, which shows that the elements after it are still handed out.
    auto rec = [&](std::string pass) {
        return [&order, pass](Context&, std::uint16_t kind, std::int64_t id) -> Result<bool, Error> {
            order.push_back(pass + " " + std::to_string(kind) + ":" + std::to_string(id));
            if (pass == "lu" && order.size() == 1) return err(Error::user("first fails"));
            return true;
        };
    };
    passes.local_update = rec("lu");
    passes.remote_update = rec("ru");
    passes.remote_delete = rec("rd");
    passes.local_delete = rec("ld");
    // Forty hex digits make a 20-byte hash, the same length as the local leaves planted below.
    const std::string live(40, 'a');
    // Cloud-only live leaves: local updates; local-only live leaves: local deletes.
    for (auto [kind, id] : std::vector<std::pair<std::uint16_t, std::int64_t>>{{3, 5}, {0, 9}, {0, 2}, {0, -1}})
        cloud->plant_tree_leaf(kUser, kind, id, 1, live);
    for (auto [kind, id] : std::vector<std::pair<std::uint16_t, std::int64_t>>{{3, 15}, {0, 19}, {0, 12}}) {
        const LeafId l = leaf_id(kind, id);
        // The leaf is saved without a record behind it. The recording steps never look for one,
        // and the cloud has no such leaf, so it ends up among the local deletes.
        ASSERT_TRUE(tree->save_leaf(leaf_bytes(l), segment_of(l), 1, Bytes(20, 0xb)).ok());
    }
    cloud->update_hash_tree(kUser);
    SyncSummary s;
    ASSERT_TRUE(sync_with(*tree, ctx(), passes, &s).ok());
    // Updates come in ascending order of kind and then signed id, which puts -1 ahead of 2.
    // Deletes come in the reverse order, so kind 3 leads and 19 precedes 12.
    EXPECT_EQ(order, (std::vector<std::string>{"lu 0:-1", "lu 0:2", "lu 0:9", "lu 3:5", "ld 3:15", "ld 0:19", "ld 0:12"}));
    EXPECT_TRUE(sink->contains("HT failed to handle local updates"));
    // Four updates and three deletes make 7, and the failed first element is counted as done like
    // the others.
    EXPECT_EQ(s.done, s.total);
    EXPECT_EQ(s.total, 7u);
}

TEST_F(HashTreeSync, MalformedRepliesEndTheRunWritingNothing) {
    rebuild();
    seed_reserved_folders();
    cloud->seed(kUser, Kind::Tag, R"({"id":"30001","revision":1,"name":"x","group_id":null})");
    cloud->update_hash_tree(kUser);
    // The id in this leaf is the seeded tag's, as 30001 is 0x7531. The leaf itself is well formed,
    // so the case using it can fail only over the segment number around it.
    const std::string ok_leaf = R"({"leaf_id":"00030000000000007531","revision":1,"hash":")" + std::string(40, '0') + "\"}";
    // Each of these 31 hashes is well formed, so the length of the list is the one thing wrong
    // with the reply.
    const std::vector<std::string> zeros31 = std::vector<std::string>(31, "\"" + std::string(40, 'a') + "\"");
    std::string list31 = "[";
    for (std::size_t i = 0; i < zeros31.size(); ++i) list31 += (i ? "," : "") + zeros31[i];
    list31 += "]";
    struct Case {
        std::string path;
        ScriptedReply reply;
        ErrorKind kind;
        std::string names;
    };
    auto json = [](std::string body) { return ScriptedReply{200, {{"Content-Type", "application/json"}}, std::move(body)}; };
    // The first six replies arrive intact with status 200 and are refused for their content, which
    // gives HashTreeSync and a message quoting the offending value. The last three fail as HTTP
    // exchanges and give HttpApi.
    std::vector<Case> cases = {
        {"/hashtree/segment", json(R"({"segment":1,"leaves":[{"leaf_id":"000300000000007531","revision":1,"hash":"00"}]})"),
         ErrorKind::HashTreeSync, "000300000000007531"},
        {"/hashtree/segment", json(R"({"segment":1,"leaves":[{"leaf_id":"00030000000000007531","revision":1,"hash":"abc"}]})"),
         ErrorKind::HashTreeSync, "abc"},
        {"/hashtree/segment", json(R"({"segment":1,"leaves":[{"leaf_id":"0003000000000000753x","revision":1,"hash":"00"}]})"),
         ErrorKind::HashTreeSync, "0003000000000000753x"},
        {"/hashtree/segment", json(R"({"segment":4096,"leaves":[)" + ok_leaf + "]}"), ErrorKind::HashTreeSync, "4096"},
        {"/hashtree/buckets", json(R"({"level":0,"buckets":{"0":)" + list31 + "}}"), ErrorKind::HashTreeSync, "31"},
        {"/hashtree/buckets", json(R"({"error":"busy"})"), ErrorKind::HashTreeSync, "\"busy\""},
        {"/hashtree/segment", ScriptedReply{500, {{"Content-Type", "application/json"}}, R"({"type":"x","message":"down"})"},
         ErrorKind::HttpApi, ""},
        {"/hashtree/segment", ScriptedReply{200, {{"Content-Type", "application/json"}}, R"({"segment":1,"leaves":[])", 5},
         ErrorKind::HttpApi, ""},
        {"/hashtree/buckets", ScriptedReply{200, {{"Content-Type", "application/json"}}, "{}", std::nullopt, 3},
         ErrorKind::HttpApi, ""},
    };
    const auto tags_before = db::tags::load_all_tags(ctx().database())->size();
    for (auto& c : cases) {
        // Just one path is faulted at a time. In the segment cases the bucket requests still
        // succeed, so the run really gets as far as the reply under test.
        cloud->fault(c.path, c.reply);
        const std::int64_t leaves = leaf_rows();
        auto r = sync_with(*tree, ctx(), default_passes());
        cloud->clear_fault(c.path);
        ASSERT_FALSE(r.ok()) << c.path << " " << c.reply.body;
        EXPECT_EQ(r.error().kind(), c.kind) << c.reply.body << " -> " << r.error().debug();
        EXPECT_NE(r.error().message().find(c.names), std::string::npos) << r.error().message();
        // Neither the leaves nor the tags may have changed, because the run ended before any pass
        // was given an element.
        EXPECT_EQ(leaf_rows(), leaves) << c.reply.body;
        EXPECT_EQ(db::tags::load_all_tags(ctx().database())->size(), tags_before);
    }
    // The next run works.
    ASSERT_TRUE(sync_with(*tree, ctx(), default_passes()).ok());
    // Tag 30001 was waiting in the cloud throughout, so its arrival shows that the failed runs
    // left nothing behind that blocks a good one.
    EXPECT_TRUE(tag(30001));
}

TEST_F(HashTreeSync, AHeldReplyEndsTheRunWithTheClientsError) {
    using namespace std::chrono_literals;
    rebuild();
    seed_reserved_folders();
    cloud->seed(kUser, Kind::Tag, R"({"id":"30001","revision":1,"name":"x","group_id":null})");
    cloud->update_hash_tree(kUser);
    // The time-out is a setting of the concrete client, not of the interface. If another
    // implementation were installed, the reference cast would throw and fail the test here.
    auto& api = dynamic_cast<http::ApiClient&>(*ctx().cloud);
    const auto tags_before = db::tags::load_all_tags(ctx().database())->size();
    for (const char* path : {"/hashtree/buckets", "/hashtree/segment"}) {
        // The reply is held far past the client's time-out.
        cloud->fault(path, ScriptedReply{200, {{"Content-Type", "application/json"}}, "{}", std::nullopt, std::nullopt, 2s});
        api.set_timeout(300ms);
        const std::int64_t leaves = leaf_rows();
        const auto asked = cloud->count(path);
        auto r = sync_with(*tree, ctx(), default_passes());
        // The time-out goes back to its default before the next read, since that read has to wait
        // for the held reply and would itself give up after 300 ms.
        api.set_timeout(std::nullopt);
        cloud->clear_fault(path);
        // The fake answers one request at a time: this read waits out the held reply.
        ASSERT_TRUE(fetch_buckets(ctx(), ctx(), 0, {0}).ok());
        // The failed sync asks for the path once and does not retry. The extra read adds one more
        // when the path is the bucket one, so the buckets rise by 2 and the segments by 1.
        EXPECT_EQ(cloud->count(path), asked + 1 + (path == std::string("/hashtree/buckets") ? 1 : 0)) << path;
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().kind(), ErrorKind::HttpApi) << path << " -> " << r.error().debug();
        EXPECT_EQ(leaf_rows(), leaves) << path;
        EXPECT_EQ(db::tags::load_all_tags(ctx().database())->size(), tags_before) << path;
    }
    ASSERT_TRUE(sync_with(*tree, ctx(), default_passes()).ok());
    EXPECT_TRUE(tag(30001));
}

TEST_F(HashTreeSync, UpdateRemoteAndItsErrorReply) {
    ASSERT_TRUE(update_remote(ctx(), ctx()).ok());
    EXPECT_EQ(requests("/hashtree/update"), 1u);
    // The status is 200, so the request as such succeeds; it is the error member in the body that
    // has to turn the result into a failure.
    cloud->fault("/hashtree/update", ScriptedReply{200, {{"Content-Type", "application/json"}}, R"({"error":"busy"})"});
    auto r = update_remote(ctx(), ctx());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::HashTreeSync);
    // The text is the JSON of the error member, so a string keeps its quotation marks, and the
    // message then wraps that text in its own.
    EXPECT_EQ(r.error().text(), "\"busy\"");
    EXPECT_EQ(r.error().message(), "Remote hashtree sync error: '\"busy\"'");
}

TEST_F(HashTreeSync, ParentChainsAreCreatedTopmostFirstOnEitherSide) {
    rebuild();
    seed_reserved_folders();
    // In the cloud only: 20001 / 20002 / 20003; the tree offers the deepest first.
    cloud->seed(kUser, Kind::Entry, entry_json(20001, 1, "a"));
    cloud->seed(kUser, Kind::Entry, entry_json(20002, 20001, "b"));
    cloud->seed(kUser, Kind::Entry, entry_json(20003, 20002, "c"));
    // Only the deepest entry is asked for. The pass has to fetch 20002 and 20001 by following the
    // parent ids and create them first, because c can have no directory before a and b exist. Kind
    // 0 means entry.
    ASSERT_TRUE(apply_local_update(ctx(), ctx(), 0, 20003).ok());
    EXPECT_TRUE(stdfs::is_directory(tmp / "lib" / "a" / "b" / "c"));
    for (auto id : {20001, 20002, 20003}) EXPECT_TRUE(entry(id)) << id;

    // Missing in both places.
    cloud->seed(kUser, Kind::Entry, entry_json(20010, 29999, "lost"));
    auto lost = apply_local_update(ctx(), ctx(), 0, 20010);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().kind(), ErrorKind::FolderNotExists);
    EXPECT_EQ(lost.error().text(), "ID: 29999");
    EXPECT_TRUE(sink->contains("HT remote parent entry not exist"));
    // The child itself must not be stored either, as it would then point to a parent that does not
    // exist.
    EXPECT_FALSE(entry(20010));

    // A cycle in the cloud's records ends.
    cloud->seed(kUser, Kind::Entry, entry_json(20020, 20021, "p"));
    cloud->seed(kUser, Kind::Entry, entry_json(20021, 20020, "q"));
    cloud->seed(kUser, Kind::Entry, entry_json(20022, 20020, "r"));
    // Climbing from 20022 leads to 20020, then 20021, then 20020 again. The walk has to notice
    // this and end with the same error as a missing parent, and not go round for ever.
    auto cyc = apply_local_update(ctx(), ctx(), 0, 20022);
    ASSERT_FALSE(cyc.ok());
    EXPECT_EQ(cyc.error().kind(), ErrorKind::FolderNotExists);

    // The other way: a local chain the cloud lacks goes up topmost first, after
    // the cloud refused the entry with "Parent folder not exist".
    auto x = lib->create_folder(1, "x");
    ASSERT_TRUE(x.ok()) << x.error().message();
    auto y = lib->create_folder(x->id, "y");
    ASSERT_TRUE(y.ok()) << y.error().message();
    // Only y is pushed. The folder x is sent on the way, after the refusal, and y is then sent a
    // second time.
    auto pushed = push_entry(ctx(), ctx(), y->id);
    ASSERT_TRUE(pushed.ok()) << pushed.error().message();
    EXPECT_TRUE(*pushed);
    EXPECT_EQ(requests("/files/create-entry"), 3u);  // refused, the parent, the entry again
    EXPECT_TRUE(cloud->record(kUser, Kind::Entry, x->id));
    EXPECT_TRUE(cloud->record(kUser, Kind::Entry, y->id));
}

TEST_F(HashTreeSync, TagAndGroupNameClashes) {
    rebuild();
    auto local = lib->create_tag("red", std::nullopt);
    ASSERT_TRUE(local.ok()) << local.error().message();
    cloud->seed(kUser, Kind::Tag, R"({"id":"30002","revision":1,"name":"red","group_id":null})");
    // Kind 3 is a tag. The cloud's record keeps the name and the local tag that held it is renamed
    // with a numbered suffix, so both tags survive.
    ASSERT_TRUE(apply_local_update(ctx(), ctx(), 3, 30002).ok());
    EXPECT_EQ(tag(local->id)->name, "red-(1)");
    EXPECT_EQ(tag(30002)->name, "red");
    // The same name and id: simply rewritten.
    ASSERT_TRUE(apply_local_update(ctx(), ctx(), 3, 30002).ok());
    EXPECT_EQ(tag(30002)->name, "red");

    // A tag whose group is missing locally: the group comes first.
    cloud->seed(kUser, Kind::TagGroup, R"({"id":"40001","revision":1,"name":"Colours","color":"#f00","ranking":"3"})");
    cloud->seed(kUser, Kind::Tag, R"({"id":"30003","revision":1,"name":"blue","group_id":"40001"})");
    // Just the tag is asked for; the pass has to notice that group 40001 is missing here and fetch
    // it before storing the tag.
    ASSERT_TRUE(apply_local_update(ctx(), ctx(), 3, 30003).ok());
    EXPECT_EQ(tag(30003)->group_id, std::optional<std::int64_t>(40001));
    // A group whose name a local group holds, which the cloud does not know.
    auto mine = lib->create_tag_group("Shapes", std::nullopt);
    ASSERT_TRUE(mine.ok());
    cloud->seed(kUser, Kind::TagGroup, R"({"id":"40002","revision":1,"name":"Shapes","color":null,"ranking":"4"})");
    // Kind 2 is a tag group, and the clash is settled as for tags: the local group gives way and
    // becomes "Shapes-(1)".
    ASSERT_TRUE(apply_local_update(ctx(), ctx(), 2, 40002).ok());
    auto groups = *db::tags::load_all_tag_groups(ctx().database());
    std::map<std::int64_t, std::string> names;
    for (const auto& g : groups) names[g.id] = g.name;
    EXPECT_EQ(names[40002], "Shapes");
    EXPECT_EQ(names[mine->id], "Shapes-(1)");
    // A tag whose group exists nowhere.
    cloud->seed(kUser, Kind::Tag, R"({"id":"30004","revision":1,"name":"odd","group_id":"49999"})");
    auto none = apply_local_update(ctx(), ctx(), 3, 30004);
    // The group is found neither here nor in the cloud, so the tag is refused with an error naming
    // the missing group.
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), ErrorKind::TagGroupNotExists);
}

// Names a local create or rename refuses are not stored from the cloud:
// the record is left as it was here, and the run goes on.
TEST_F(HashTreeSync, CloudTagNamesTheLibraryRefusesAreNotStored) {
    rebuild();
    auto kept = lib->create_tag("kept", std::nullopt);
    ASSERT_TRUE(kept.ok());
    const std::string id = std::to_string(kept->id);
    struct Case {
        std::uint16_t kind;
        std::int64_t id;
        Kind record;
        std::string json;
    };
    // The names hold a line break, a NUL character or nothing but blanks. The fourth case is a
    // newer revision of a tag that is already here, so it checks that a refused name does not
    // overwrite a good one.
    const std::vector<Case> cases{
        {3, 30005, Kind::Tag, R"({"id":"30005","revision":1,"name":"x\ny","group_id":null})"},
        {3, 30006, Kind::Tag, R"({"id":"30006","revision":1,"name":"\u0000","group_id":null})"},
        {3, 30007, Kind::Tag, R"({"id":"30007","revision":1,"name":" \t ","group_id":null})"},
        {3, kept->id, Kind::Tag, R"({"id":")" + id + R"(","revision":2,"name":"ke\u0000pt","group_id":null})"},
        {2, 40005, Kind::TagGroup, R"({"id":"40005","revision":1,"name":"\n","color":null,"ranking":"1"})"},
        // A fit tag whose group's name is not: neither is stored.
        {3, 30008, Kind::Tag, R"({"id":"30008","revision":1,"name":"fine","group_id":"40005"})"},
    };
    // The order of the list matters: tag 30008 names group 40005, which the case before it puts
    // into the cloud. The pass therefore finds the group and refuses it for its name, and the tag
    // with it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        cloud->seed(kUser, c.record, c.json);
        auto r = apply_local_update(ctx(), ctx(), c.kind, c.id);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidName);
    }
    // The database file is read directly below, not through the library, so the library's pending
    // writes must be committed first.
    lib->commit_writes();
    const auto main_db = tmp / "lib" / ".vellora" / "database" / "main.db";
    // Exactly one row is expected, with its old name: the tag made locally.
    EXPECT_EQ(test_support::column_rows(main_db, "SELECT id || '|' || name FROM tags"),
              std::vector<std::string>{id + "|kept"});
    EXPECT_EQ(test_support::column_rows(main_db, "SELECT COUNT(*) FROM tag_groups"), std::vector<std::string>{"0"});
}

// A tag that is here but not in the cloud may be new here or deleted there, and the tombstone
// query decides which. The three stages cover no tombstone, a failed query and a tombstone found.
TEST_F(HashTreeSync, LocalDeletesAskForTheTombstone) {
    rebuild();
    seed_reserved_folders();
    auto t = lib->create_tag("solo", std::nullopt);
    ASSERT_TRUE(t.ok());
    // Never reached the cloud: 404, so it is sent.
    EXPECT_TRUE(*apply_local_delete(ctx(), ctx(), 3, t->id));
    EXPECT_TRUE(cloud->record(kUser, Kind::Tag, t->id));
    // The query fails otherwise: logged, nothing done.
    cloud->fault("/tombstones/get", ScriptedReply{500, {{"Content-Type", "application/json"}}, R"({"type":"x","message":"down"})"});
    auto r = apply_local_delete(ctx(), ctx(), 3, t->id);
    // A failed query comes back as success with false, not as an error: without an answer the tag
    // is neither sent nor deleted.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(sink->contains("Failed to get tag tombstone"));
    cloud->clear_fault("/tombstones/get");
    EXPECT_TRUE(tag(t->id));
    // Deleted in the cloud: deleted here.
    cloud->delete_record(kUser, Kind::Tag, t->id);
    // The tag was sent in the first stage, so deleting it in the fake leaves a tombstone. The
    // query now finds that, and the pass removes the local tag.
    EXPECT_TRUE(*apply_local_delete(ctx(), ctx(), 3, t->id));
    EXPECT_FALSE(tag(t->id));
}

TEST_F(HashTreeSync, ALibraryWhoseImportFailedCatchesUpWithItsFirstSync) {
    seed_reserved_folders();
    cloud->seed(kUser, Kind::Entry, entry_json(20001, 1, "kept"));
    cloud->seed(kUser, Kind::Entry, entry_json(20002, 20001, "inner"));
    cloud->seed(kUser, Kind::TagGroup, R"({"id":"40001","revision":2,"name":"G","color":null,"ranking":"1"})");
    cloud->seed(kUser, Kind::Tag, R"({"id":"30001","revision":1,"name":"t","group_id":"40001"})");
    cloud->fault("/files/get-entries", ScriptedReply{500, {{"Content-Type", "application/json"}}, R"({"type":"x","message":"down"})"});
    cloud->fault("/files/count-entries", ScriptedReply{500, {{"Content-Type", "application/json"}}, R"({"type":"x","message":"down"})"});
    (void)core::syncer::remote::import::import_remote(ctx(), ctx());
    cloud->clear_fault("/files/get-entries");
    cloud->clear_fault("/files/count-entries");
    EXPECT_FALSE(entry(20001));
    rebuild();
    // Here the cloud computes its tree because the library asks for it, not because the test calls
    // the fake directly. The sync that follows depends on that, since it would otherwise find no
    // root.
    ASSERT_TRUE(update_remote(ctx(), ctx()).ok());
    ASSERT_TRUE(sync_with(*tree, ctx(), default_passes()).ok());
    EXPECT_TRUE(entry(20001));
    EXPECT_TRUE(entry(20002));
    // The inner folder exists on disk inside its parent, so the sync created the files as well as
    // the rows.
    EXPECT_TRUE(stdfs::is_directory(tmp / "lib" / "kept" / "inner"));
    EXPECT_TRUE(tag(30001));
}

TEST_F(HashTreeSync, ReservedIdsAreNeverRewrittenOrDeleted) {
    rebuild();
    seed_reserved_folders();
    // A hostile cloud: a live entry leaf for id 1 with a record, a folder tombstone for id 2.
    cloud->seed(kUser, Kind::Entry, entry_json(1, 2, "..", 0, 50));
    cloud->plant_tree_leaf(kUser, 0, 1, 50, std::string(40, 'c'));
    cloud->delete_record(kUser, Kind::Folder, 2);
    cloud->plant_tombstone(kUser, Kind::Entry, 2, 99);
    // And a record with a hostile name.
    cloud->seed(kUser, Kind::Entry, entry_json(20050, 1, ".."));
    // Collects the paths outside lib, ht and pem, the three places where files are expected.
    // Comparing the list before and after the sync shows whether a record's name led to something
    // being written elsewhere.
    auto listing = [&] {
        std::set<std::string> out;
        for (const auto& d : stdfs::recursive_directory_iterator(tmp.root())) {
            const std::string p = d.path().string();
            if (p.find("/lib/") == std::string::npos && p.find("/ht/") == std::string::npos &&
                p.find("/pem") == std::string::npos)
                out.insert(p);
        }
        return out;
    };
    const auto outside_before = listing();
    auto root_before = entry(1);
    auto trash_before = entry(2);
    ASSERT_TRUE(sync_now().ok());
    EXPECT_EQ(listing(), outside_before);
    auto hostile = entry(20050);
    if (hostile) {
        EXPECT_EQ(hostile->is_hidden, db::SyncMode::OnlyOnline);  // a cloud-only entry at most
    }
    EXPECT_TRUE(sink->contains("HT skipping reserved id"));
    // Name and parent are compared with the values read before the sync, so a rewrite of the root
    // would show even though the entry still exists.
    EXPECT_EQ(entry(1)->name, root_before->name);
    EXPECT_EQ(entry(1)->parent_id, root_before->parent_id);
    EXPECT_TRUE(entry(2));
    EXPECT_TRUE(ctx().cache().get(1));
    EXPECT_TRUE(ctx().cache().get(2));
    EXPECT_TRUE(stdfs::is_directory(tmp / "lib" / ".vellora"));
    EXPECT_TRUE(stdfs::is_directory(tmp / "lib" / ".vellora" / "trash"));
    // The next sync finds the same two leaves again.
    ASSERT_TRUE(tree->update().ok());
    SyncSummary s;
    ASSERT_TRUE(sync_now(&s).ok());
    // The skipped leaves are never settled, so they differ again in each run. The bound is a
    // minimum because the record named ".." may be counted too.
    EXPECT_GE(s.total, 2u);
    EXPECT_TRUE(entry(1) && entry(2));
}

// A segment reply that lists a live tag's leaf as deleted, in another
// segment's list or after the leaf's own copy, ends the run; the honest run
// after it deletes the tag neither in the cloud nor here.
TEST_F(HashTreeSync, ASegmentReplyWithAStrayOrRepeatedLeafIsRefused) {
    rebuild();
    seed_reserved_folders();
    auto kept = lib->create_tag("kept", std::nullopt);
    ASSERT_TRUE(kept.ok());
    // The tag is put on both sides, with its leaf in the local tree, so the tombstone in the
    // altered replies is the only thing that could have it deleted.
    ASSERT_TRUE(*push_tag(ctx(), ctx(), kept->id));
    ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Tag, kept->id).ok());  // its created event
    const Bytes x = leaf_bytes(leaf_id(LeafKind::Tag, kept->id));
    const std::uint32_t own = segment_of(leaf_id(LeafKind::Tag, kept->id));
    const auto honest = *tree->store()->get_leaf(x);
    ASSERT_TRUE(honest);
    auto leaf_json = [](const Bytes& id, std::int32_t revision, const Bytes& hash) {
        return R"({"leaf_id":")" + to_hex(id) + R"(","revision":)" + std::to_string(revision) + R"(,"hash":")" +
               to_hex(hash) + "\"}";
    };
    struct Case {
        const char* what;
        std::uint32_t segment;  // the segment whose reply carries the tombstone
        bool own_copy_first;
    };
    // The stray case uses the segment after the tag's own, and the remainder takes segment 1023
    // round to 0. The repeated case stays in the right segment but lists the leaf twice.
    const std::vector<Case> cases = {{"stray", (own + 1) % 1024, false}, {"repeated", own, true}};
    std::int64_t next = 60001;
    for (const auto& c : cases) {
        // A leaf the cloud holds without a record makes that segment differ.
        std::int64_t planted = next;
        while (segment_of(leaf_id(LeafKind::Tag, planted)) != c.segment) ++planted;
        // The search goes on from the next id, so the second case plants a fresh leaf and does not
        // reuse the first one.
        next = planted + 1;
        const Bytes planted_hash(20, 0xcc);
        cloud->plant_tree_leaf(kUser, 3, planted, 1, to_hex(planted_hash));
        std::string leaves = leaf_json(leaf_bytes(leaf_id(LeafKind::Tag, planted)), 1, planted_hash);
        if (c.own_copy_first) leaves += "," + leaf_json(x, honest->revision, honest->hash);
        // Revision 1000 is far above the tag's own, so the tombstone would count as the newer side
        // if the reply were accepted.
        leaves += "," + leaf_json(x, 1000, tombstone_hash());
        cloud->fault("/hashtree/segment", ScriptedReply{200, {{"Content-Type", "application/json"}},
                                                        R"({"segment":)" + std::to_string(c.segment) + R"(,"leaves":[)" +
                                                            leaves + "]}"});
        auto r = sync_now();
        cloud->clear_fault("/hashtree/segment");
        EXPECT_FALSE(r.ok()) << c.what;
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind(), ErrorKind::HashTreeSync) << c.what << " " << r.error().message();
        }
        // The local leaf has to keep its live hash: a refused reply must not have been copied into
        // the store, where a later sync would act on it.
        auto stored = *tree->store()->get_leaf(x);
        ASSERT_TRUE(stored) << c.what;
        EXPECT_EQ(stored->hash, honest->hash) << c.what;
        // This run succeeds although the planted leaf has no record behind it, because a step that
        // fails for one element is only logged.
        ASSERT_TRUE(sync_now().ok()) << c.what;
        EXPECT_EQ(requests("/tags/delete-tag"), 0u) << c.what;
        EXPECT_TRUE(cloud->record(kUser, Kind::Tag, kept->id)) << c.what;
        EXPECT_TRUE(tag(kept->id)) << c.what;
    }
}

// Leaves turned into tombstones with a higher revision, as a damaged or
// hand-edited hashtree.db holds them, for records the library still holds:
// the sync deletes none of those in the cloud and writes their leaves again
// from the records; a record that really went is deleted in the cloud.
TEST_F(HashTreeSync, ATombstoneLeafOfARecordStillHeldDeletesNothing) {
    rebuild();
    seed_reserved_folders();
    auto folder = lib->create_folder(1, "kept");
    auto group = lib->create_tag_group("G", std::nullopt);
    ASSERT_TRUE(folder.ok() && group.ok());
    auto kept = lib->create_tag("kept", group->id);
    auto gone = lib->create_tag("gone", std::nullopt);
    ASSERT_TRUE(kept.ok() && gone.ok());
    struct Case {
        std::uint16_t kind;
        std::int64_t id;
        Kind record;
        std::string delete_path;
    };
    const std::vector<Case> held = {
        {0, folder->id, Kind::Entry, "/files/delete"},
        {1, folder->id, Kind::Folder, "/files/delete-folder"},
        {2, group->id, Kind::TagGroup, "/tags/delete-group"},
        {3, kept->id, Kind::Tag, "/tags/delete-tag"},
    };
    // The records go up in ascending kind, so the group reaches the cloud before the tag that
    // belongs to it.
    for (const auto& c : held) {
        auto sent = apply_remote_update(ctx(), ctx(), c.kind, c.id);
        ASSERT_TRUE(sent.ok() && *sent) << c.kind;
    }
    ASSERT_TRUE(*push_tag(ctx(), ctx(), gone->id));
    rebuild();
    cloud->update_hash_tree(kUser);
    // Both sides must agree at this point, so that every difference found later comes from the
    // tombstones written below.
    ASSERT_EQ(to_hex(tree->root()), cloud->hash_tree_root(kUser));

    ASSERT_TRUE(lib->delete_tag(gone->id).ok());
    // This is the real delete: the record is gone and its leaf says so. It runs alongside the
    // others to show that the check for held records does not block deletes that are due.
    ASSERT_TRUE(syncer::mark_delete(*tree, LeafKind::Tag, gone->id, 1000).ok());
    for (const auto& c : held) {
        const LeafId l = leaf_id(c.kind, c.id);
        ASSERT_TRUE(tree->save_leaf(leaf_bytes(l), segment_of(l), 1000, tombstone_hash()).ok());
    }
    SyncSummary s;
    ASSERT_TRUE(sync_now(&s).ok());
    // Four leaves of held records and the one deleted tag make 5. All of them are listed as remote
    // deletes, and the decision to keep a record falls only when its step runs.
    EXPECT_EQ(s.remote_deletes_len, held.size() + 1);
    for (const auto& c : held) {
        EXPECT_EQ(requests(c.delete_path), c.kind == 3 ? 1u : 0u) << c.delete_path;  // the gone tag's only
        EXPECT_TRUE(cloud->record(kUser, c.record, c.id)) << c.kind;
        auto leaf = *tree->store()->get_leaf(leaf_bytes(leaf_id(c.kind, c.id)));
        ASSERT_TRUE(leaf) << c.kind;
        // The tombstone must have been replaced by a live leaf, not merely ignored, or the next
        // sync would list it again.
        EXPECT_FALSE(is_tombstone(leaf->hash)) << c.kind;
    }
    EXPECT_FALSE(cloud->record(kUser, Kind::Tag, gone->id));
    EXPECT_TRUE(entry(folder->id));
    EXPECT_TRUE(tag(kept->id));
    EXPECT_TRUE(stdfs::is_directory(tmp / "lib" / "kept"));
    expect_in_step();
}

// Folder records send no change events, so a folder made since the last
// rebuild has no folder leaf; a record whose leaf was damaged is found in
// step and so not written. The sync that meets the cloud's leaves writes
// them, and the next run finds the roots equal.
TEST_F(HashTreeSync, ALeafTheLocalUpdateFindsMissingOrWrongIsWritten) {
    rebuild();
    seed_reserved_folders();
    auto late = lib->create_folder(1, "late");
    auto t = lib->create_tag("same", std::nullopt);
    ASSERT_TRUE(late.ok() && t.ok());
    // All three records are already in the cloud, so the passes have nothing to transfer and the
    // leaves are the only thing the sync can repair.
    ASSERT_TRUE(*push_entry(ctx(), ctx(), late->id));
    ASSERT_TRUE(*push_folder(ctx(), ctx(), late->id));
    ASSERT_TRUE(*push_tag(ctx(), ctx(), t->id));
    // The created events of the entry and the tag, as the worker feeds them.
    ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Entry, late->id).ok());
    ASSERT_TRUE(syncer::insert(*tree, ctx(), LeafKind::Tag, t->id).ok());
    const LeafId tag_leaf = leaf_id(LeafKind::Tag, t->id);
    const auto good = *tree->store()->get_leaf(leaf_bytes(tag_leaf));
    ASSERT_TRUE(good);
    // The revision stays as it was and only the hash is wrong, so the leaf can be found by its
    // hash alone.
    ASSERT_TRUE(tree->save_leaf(leaf_bytes(tag_leaf), segment_of(tag_leaf), good->revision, Bytes(20, 0x5a)).ok());
    SyncSummary s;
    ASSERT_TRUE(sync_now(&s).ok());
    // One is the folder leaf that was never written and the other is the tag leaf with the wrong
    // hash. The leaf of the entry was fed correctly and does not differ.
    EXPECT_EQ(s.local_updates_len, 2u);
    EXPECT_EQ(requests("/files/get-folder"), 1u);
    EXPECT_TRUE(*tree->store()->get_leaf(leaf_bytes(leaf_id(LeafKind::Folder, late->id))));
    EXPECT_EQ((*tree->store()->get_leaf(leaf_bytes(tag_leaf)))->hash, good->hash);
    expect_in_step();
    // Two further syncs would each fetch the folder again if its leaf were still missing; the
    // count stays at 1 because expect_in_step found equal roots.
    EXPECT_EQ(requests("/files/get-folder"), 1u);
}

}  // namespace
}  // namespace vellora::core::hashtree
