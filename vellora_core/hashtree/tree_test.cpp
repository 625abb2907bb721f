// The tree's leaf and node operations, its update, rebuild and comparison,
// against a real hash-tree database.
#include "vellora_core/hashtree/tree.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "vellora_core/hashtree/hashing.h"
#include "vellora_core/hashtree/test_python.h"

namespace vellora::core::hashtree {
namespace {

using NodeMap = std::map<std::tuple<int, int, int>, Bytes>;

// Reads the stored node rows through the store's connection, past the tree and its cache, so a
// test sees what was really written. The hash is fetched as hex text and decoded, and the map's
// key order (level, bucket, node) lets tests compare whole snapshots.
NodeMap all_nodes(HashTreeStore& s) {
    return s.with_connection([](db::sqlite::Connection& c) {
        NodeMap out;
        auto st = c.prepare("SELECT level, bucket, node_id, hex(hash) FROM hashtree_nodes");
        while (st.ok() && *st->step()) {
            Bytes b;
            from_hex(st->get_text(3), b);
            out[{static_cast<int>(st->get_int64(0)), static_cast<int>(st->get_int64(1)), static_cast<int>(st->get_int64(2))}] = b;
        }
        return out;
    });
}

// Returns -1 when the query cannot be prepared or gives no row, so a failed read is not mistaken
// for the 0 that the batch test expects.
std::int64_t leaf_count(HashTreeStore& s) {
    return s.with_connection([](db::sqlite::Connection& c) -> std::int64_t {
        auto st = c.prepare("SELECT count(*) FROM hashtree_leaves");
        return st.ok() && *st->step() ? st->get_int64(0) : -1;
    });
}

// A tag id whose leaf lands in the segment.
std::int64_t tag_in_segment(std::uint32_t segment, std::int64_t from = 1) {
    // A linear search with no upper bound: it ends only at a hit. Passing the last hit plus one as
    // the start gives another, distinct id of the same segment.
    for (std::int64_t id = from;; ++id)
        if (segment_of(leaf_id(LeafKind::Tag, id)) == segment) return id;
}

db::Tag tag(std::int64_t id, std::string name, std::int32_t rev = 1) {
    db::Tag t;
    t.id = id;
    t.name = std::move(name);
    t.revision = rev;
    return t;
}

class Tree : public ::testing::Test {
protected:
    // Each test gets its own in-memory store and a log sink that captures messages. The sink is
    // installed globally, so TearDown has to remove it again or later tests would log into it.
    void SetUp() override {
        store = *HashTreeStore::open(":memory:", *platform::linux_file_system());
        tree = std::make_unique<HashTree>(store);
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
    }
    void TearDown() override { log::set_sinks({}); }
    // Builds the tree with no leaves, the base state for most tests. A failing ASSERT here leaves
    // only this helper, not the test that called it.
    void rebuild_empty() {
        tree->begin_rebuild();
        ASSERT_TRUE(tree->rebuild().ok());
    }
    std::shared_ptr<HashTreeStore> store;
    std::unique_ptr<HashTree> tree;
    std::shared_ptr<log::CaptureSink> sink;
};

TEST_F(Tree, RebuildOfAnEmptyStore) {
    EXPECT_FALSE(tree->is_ready());
    rebuild_empty();
    // Works out the expected root independently of the C++ code. An empty segment hashes to SHA-1
    // of nothing, a level 1 node is SHA-1 over 32 such raw digests (640 bytes), and the root is
    // the same over 32 level 1 digests.
    const std::string want = test::python(
        "import hashlib;e=hashlib.sha1(b\"\").digest();l=hashlib.sha1(e*32).digest();print(hashlib.sha1(l*32).hexdigest())");
    ASSERT_EQ(want.size(), 40u);
    EXPECT_EQ(to_hex(tree->root()), want);
    EXPECT_TRUE(tree->is_ready());
    const NodeMap nodes = all_nodes(*store);
    // One node per segment at level 2, 32 nodes above them and one root: a rebuild stores nodes
    // for empty segments too. Node {2, 7, 31} belongs to segment 7 * 32 + 31 = 255.
    EXPECT_EQ(nodes.size(), 1024u + 32u + 1u);
    EXPECT_EQ(nodes.at({2, 7, 31}), sha1(""));
    // A second tree over the same store reads the nodes back.
    HashTree again(store);
    EXPECT_TRUE(again.is_ready());
    EXPECT_EQ(again.root(), tree->root());
}

TEST_F(Tree, UpdateWithoutDirtyMarksWritesNothing) {
    rebuild_empty();
    const NodeMap before = all_nodes(*store);
    ASSERT_TRUE(tree->update().ok());
    EXPECT_TRUE(sink->contains("HT has no dirty segments"));
    EXPECT_EQ(all_nodes(*store), before);
}

TEST_F(Tree, OneChangedLeafInSegment100RewritesItsThreeNodes) {
    rebuild_empty();
    const NodeMap before = all_nodes(*store);
    const std::int64_t id = tag_in_segment(100);
    ASSERT_TRUE(tree->insert_tag(tag(id, "red")).ok());
    // The leaf write itself marks the segment dirty; the nodes stay stale until update() follows
    // the mark.
    EXPECT_EQ(*store->dirty_segments(), std::vector<std::uint32_t>{100});
    ASSERT_TRUE(tree->update().ok());
    const NodeMap after = all_nodes(*store);
    std::vector<std::tuple<int, int, int>> changed;
    // Iterating the ordered map yields the changed nodes from the root down. before.at() throws if
    // update() added a node, so the comparison also relies on the rebuild having stored the full
    // set.
    for (const auto& [k, v] : after)
        if (before.at(k) != v) changed.push_back(k);
    // Segment 100 is node 100 % 32 = 4 of level 2 bucket 100 / 32 = 3. Its parent is node 3 of
    // level 1 bucket 0, and above that is the root.
    EXPECT_EQ(changed, (std::vector<std::tuple<int, int, int>>{{0, 0, 0}, {1, 0, 3}, {2, 3, 4}}));
    EXPECT_TRUE(store->dirty_segments()->empty());
    // With a single leaf the segment's hash is SHA-1 over that leaf's 20 hash bytes alone; neither
    // the leaf id nor the revision goes in.
    EXPECT_EQ(after.at({2, 3, 4}), sha1(tag_leaf_hash(tag(id, "red")).data(), 20));
}

TEST_F(Tree, AnUnchangedHashWritesNothingWhateverTheRevision) {
    rebuild_empty();
    ASSERT_TRUE(tree->insert_tag(tag(50, "a", 1)).ok());
    // Clears the mark left by the first insert, so that the check below can only see one made by
    // the second.
    ASSERT_TRUE(store->clear_dirty_segments().ok());
    ASSERT_TRUE(tree->insert_tag(tag(50, "a", 9)).ok());
    EXPECT_TRUE(store->dirty_segments()->empty());
    // The stored revision stays 1 although 9 was passed: the hash alone decides whether a leaf is
    // written, and the revision travels with that write.
    EXPECT_EQ((*store->get_leaf(leaf_bytes(leaf_id(LeafKind::Tag, 50))))->revision, 1);

    ASSERT_TRUE(tree->mark_delete(3, leaf_id(LeafKind::Tag, 50)).ok());
    auto stored = *store->get_leaf(leaf_bytes(leaf_id(LeafKind::Tag, 50)));
    EXPECT_EQ(stored->hash, tombstone_hash());
    EXPECT_EQ(stored->revision, 3);
    ASSERT_TRUE(store->clear_dirty_segments().ok());
    ASSERT_TRUE(tree->mark_delete(8, leaf_id(LeafKind::Tag, 50)).ok());  // already a tombstone
    EXPECT_TRUE(store->dirty_segments()->empty());
    EXPECT_EQ((*store->get_leaf(leaf_bytes(leaf_id(LeafKind::Tag, 50))))->revision, 3);
}

TEST_F(Tree, RebuildingWritesLeavesInBatchesOf200) {
    // From begin_rebuild() on, inserted leaves are held in memory. The 200th insert writes the
    // whole batch, the 201st waits again, and rebuild() writes the remainder, so leaves may be
    // absent from the store until rebuild() has run.
    tree->begin_rebuild();
    for (std::int64_t i = 1; i <= 199; ++i) ASSERT_TRUE(tree->insert_tag(tag(i, "t" + std::to_string(i))).ok());
    EXPECT_EQ(leaf_count(*store), 0);
    ASSERT_TRUE(tree->insert_tag(tag(200, "t200")).ok());
    EXPECT_EQ(leaf_count(*store), 200);
    ASSERT_TRUE(tree->insert_tag(tag(201, "t201")).ok());
    EXPECT_EQ(leaf_count(*store), 200);
    EXPECT_FALSE(tree->is_ready());
    ASSERT_TRUE(tree->rebuild().ok());
    EXPECT_EQ(leaf_count(*store), 201);
    EXPECT_TRUE(store->dirty_segments()->empty());
    EXPECT_TRUE(tree->is_ready());
}

TEST_F(Tree, CompareBucketRefusesWhileNotReadyAndChecksTheLength) {
    std::vector<Bytes> remote(32, Bytes(20, 1));
    // A refusal is an empty list with a log line, not an error. The caller gets the same answer as
    // for equal buckets, so a bucket is worth comparing only once the tree is ready.
    EXPECT_TRUE(tree->compare_bucket(BucketId{0, 0}, remote)->empty());
    EXPECT_TRUE(sink->contains("HT is not ready, ignoring remote"));
    tree->begin_rebuild();
    EXPECT_TRUE(tree->compare_bucket(BucketId{1, 0}, remote)->empty());
    EXPECT_TRUE(sink->contains("HT is rebuilding, ignoring remote"));
    ASSERT_TRUE(tree->rebuild().ok());

    auto too_long = tree->compare_bucket(BucketId{1, 0}, std::vector<Bytes>(33, Bytes(20, 1)));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().kind(), ErrorKind::HashTreeSync);
    EXPECT_EQ(too_long.error().text(), "HT bucket not match, id: BucketId(1, 0), this: 32, bucket: 33");

    std::vector<Bytes> level1 = *tree->bucket(BucketId{1, 0});
    level1[3] = Bytes(20, 5);
    // An empty remote hash counts as a difference, just like a wrong one.
    level1[9] = {};
    EXPECT_EQ(*tree->compare_bucket(BucketId{1, 0}, level1), (std::vector<std::uint32_t>{3, 9}));
    level1.resize(5);  // a shorter list compares only its own length
    EXPECT_EQ(*tree->compare_bucket(BucketId{1, 0}, level1), (std::vector<std::uint32_t>{3}));
}

TEST_F(Tree, DiffSegmentSortsTheLeaves) {
    rebuild_empty();
    const std::uint32_t seg = 77;
    std::vector<std::int64_t> ids;
    // Collects nine distinct ids of one segment. The step runs after the body, so ids.back() is
    // valid each time. The first seven get local leaves; ids[7] and ids[8] exist only on the
    // cloud's side.
    for (std::int64_t from = 1; ids.size() < 9; from = ids.back() + 1) ids.push_back(tag_in_segment(seg, from));
    auto lid = [](std::int64_t id) { return leaf_bytes(leaf_id(LeafKind::Tag, id)); };
    const Bytes live_a(20, 0xa), live_b(20, 0xb), tomb = tombstone_hash();
    // Local side.
    ASSERT_EQ(*store->put_leaves({
                  {lid(ids[0]), seg, 5, live_a},  // equal hash, other revision: nothing
                  {lid(ids[1]), seg, 5, live_a},  // local newer, live: remote update
                  {lid(ids[2]), seg, 5, tomb},    // local newer, tombstone: remote delete
                  {lid(ids[3]), seg, 2, live_a},  // equal revisions: the cloud wins
                  {lid(ids[4]), seg, 2, live_a},  // cloud newer and a tombstone: local delete
                  {lid(ids[5]), seg, 4, live_a},  // only local, live: local delete
                  {lid(ids[6]), seg, 4, tomb},    // only local, tombstone: forgotten
              }),
              7);
    // The member order differs from the local rows above: here the hash comes second and the
    // revision last. ids[5] and ids[6] are left out on purpose, to stand for leaves the cloud does
    // not list.
    const std::vector<RemoteLeaf> remote = {
        {lid(ids[0]), live_a, seg, 9}, {lid(ids[1]), live_b, seg, 4}, {lid(ids[2]), live_b, seg, 4},
        {lid(ids[3]), live_b, seg, 2}, {lid(ids[4]), tomb, seg, 3},   {lid(ids[7]), live_b, seg, 1},
        {lid(ids[8]), tomb, seg, 6},
    };
    auto d = tree->diff_segment(seg, remote);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->remote_updates, std::vector<Bytes>{lid(ids[1])});
    EXPECT_EQ(d->remote_deletes, std::vector<Bytes>{lid(ids[2])});
    // ids[3] is here because revision 2 against 2 goes to the cloud, ids[7] because the library
    // has no leaf for it. The lists carry ids only.
    EXPECT_EQ(d->local_updates, (std::vector<Bytes>{lid(ids[3]), lid(ids[7])}));
    EXPECT_EQ(d->local_deletes, (std::vector<Bytes>{lid(ids[4]), lid(ids[5])}));
    // The cloud's tombstone is adopted with its revision; the forgotten local one goes.
    auto adopted = *store->get_leaf(lid(ids[8]));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->hash, tomb);
    EXPECT_EQ(adopted->revision, 6);
    // Leaves that are tombstones on one side and absent on the other appear in none of the four
    // lists; diff_segment settles them in the store itself.
    EXPECT_FALSE(*store->get_leaf(lid(ids[6])));
    EXPECT_EQ(*store->dirty_segments(), std::vector<std::uint32_t>{seg});
}

// A tombstone the cloud lists for a record whose live leaf the library holds,
// in another segment's list or after the leaf's own copy, leaves that leaf as it is.
TEST_F(Tree, ARemoteTombstoneNeverReplacesALiveLeaf) {
    rebuild_empty();
    const std::uint32_t own = 77, other = 78;
    const std::int64_t id = tag_in_segment(own);
    const Bytes lid = leaf_bytes(leaf_id(LeafKind::Tag, id));
    const Bytes live(20, 0xa), tomb = tombstone_hash();
    ASSERT_EQ(*store->put_leaves({{lid, own, 3, live}}), 1);
    struct Case {
        const char* what;
        std::uint32_t segment;
        std::vector<RemoteLeaf> remote;
    };
    // Revision 1000 against the stored 3 would win if revisions alone decided, so these cases show
    // that the live leaf is protected regardless. Both run on the same store, the second relying
    // on the first having left the leaf untouched.
    const std::vector<Case> cases = {
        {"in another segment", other, {{lid, tomb, other, 1000}}},
        {"after its own copy", own, {{lid, live, own, 3}, {lid, tomb, own, 1000}}},
    };
    for (const auto& c : cases) {
        auto d = tree->diff_segment(c.segment, c.remote);
        ASSERT_TRUE(d.ok()) << c.what;
        auto stored = *store->get_leaf(lid);
        ASSERT_TRUE(stored) << c.what;
        EXPECT_EQ(stored->hash, live) << c.what;
        EXPECT_EQ(stored->revision, 3) << c.what;
        EXPECT_EQ(stored->segment_id, static_cast<std::int32_t>(own)) << c.what;
        // The record must not be queued for deletion on either side, since acting on such an entry
        // would undo the protection of the leaf.
        EXPECT_TRUE(d->remote_deletes.empty() && d->local_deletes.empty()) << c.what;
    }
}

}  // namespace
}  // namespace vellora::core::hashtree
