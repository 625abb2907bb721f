// The fake cloud's own tree against fixed vectors and against the client's
// tree, so that one mistake cannot hide in both.
#include "tests/fakes/cloud/fake_tree.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "vellora_core/hashtree/geometry.h"
#include "vellora_core/hashtree/hashing.h"
#include "vellora_core/hashtree/test_python.h"
#include "vellora_core/hashtree/tree.h"

namespace vellora::core::hashtree {
namespace {

using fakes::FakeHashTree;
using fakes::FakeTreeInput;

// Dereferences the parse result unchecked, so the text must be valid JSON, as the literals in
// these tests are.
codec::Value fake_json(std::string_view t) { return *codec::parse(t); }

TEST(FakeTree, FixedVectors) {
    // Kind 3 is a tag. Neither the id nor the null group_id feeds a byte, so the input is just the
    // name and the digest is SHA-1 of "abc".
    auto h = FakeHashTree::leaf_hash(3, fake_json(R"({"id":"7","name":"abc","group_id":null})"));
    EXPECT_EQ(to_hex(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    FakeHashTree empty;
    empty.recompute({});
    // 1024 empty segments each hash as empty input. 32 of those raw 20-byte digests make one
    // bucket hash, and 32 equal bucket hashes make the root.
    EXPECT_EQ(empty.root(), test::python("import hashlib;e=hashlib.sha1(b\"\").digest();l=hashlib.sha1(e*32).digest();"
                                         "print(hashlib.sha1(l*32).hexdigest())"));
}

TEST(FakeTree, SegmentsAgreeWithTheClient) {
    // Starting below zero also checks that both sides write negative ids in two's complement.
    for (std::int64_t id = -300; id < 30000; id += 7)
        for (std::uint16_t kind = 0; kind < 4; ++kind)
            ASSERT_EQ(FakeHashTree::segment_of(FakeHashTree::leaf_id(kind, id)), segment_of(leaf_id(kind, id))) << id;
}

TEST(FakeTree, RootsAgreeWithTheClientOverTheSameRecords) {
    auto store = *HashTreeStore::open(":memory:", *platform::linux_file_system());
    HashTree tree(store);
    tree.begin_rebuild();
    std::vector<FakeTreeInput> in;
    db::Entry e;
    e.id = 10001;
    e.revision = 4;
    e.parent_id = 1;
    e.name = "x.png";
    e.kind = db::EntryKind::File;
    e.tags = "3|4";
    e.rating = 5;
    e.size = 99;
    e.content_type = "image/png";
    e.content_hash = "h";
    // The key order here is the reverse of the JSON record's below, so the roots match only if
    // both trees walk object members in one fixed order.
    e.metadata.json = R"({"b":[1.5,true],"a":"z"})";
    e.ranking = 12;
    ASSERT_TRUE(tree.insert_entry(e).ok());
    // The record carries ids, size and ranking as decimal strings and tags as an array, while the
    // client holds integers and "3|4". Both forms must feed the same bytes.
    in.push_back({0, 10001, 4, fake_json(R"({"id":"10001","parent_id":"1","name":"x.png","kind":1,"tag_ids":["3","4"],"rating":5,
        "size":"99","content_type":"image/png","content_hash":"h","metadata":{"a":"z","b":[1.5,true]},"ranking":"12",
        "description":null,"link":null,"source_path":null})")});
    db::Folder f;
    f.entry_id = 1;
    f.ranking = 7;
    f.layout = "grid";
    ASSERT_TRUE(tree.insert_folder(f).ok());
    in.push_back({1, 1, 1, fake_json(R"({"id":"1","ranking":"7","layout":"grid"})")});
    db::TagGroup g;
    g.id = 40001;
    g.name = "G";
    g.color = "#fff";
    g.ranking = 2;
    ASSERT_TRUE(tree.insert_tag_group(g).ok());
    in.push_back({2, 40001, 1, fake_json(R"({"id":"40001","name":"G","color":"#fff","ranking":"2"})")});
    db::Tag t;
    t.id = 30001;
    t.group_id = 40001;
    t.name = "t";
    ASSERT_TRUE(tree.insert_tag(t).ok());
    in.push_back({3, 30001, 1, fake_json(R"({"id":"30001","name":"t","group_id":"40001"})")});
    // This tag was not inserted before, so the tombstone has to create its leaf. The fake
    // expresses the same deletion as an input without a record.
    ASSERT_TRUE(tree.mark_delete(9, leaf_id(LeafKind::Tag, 30009)).ok());
    in.push_back({3, 30009, 9, std::nullopt});
    ASSERT_TRUE(tree.rebuild().ok());
    FakeHashTree fake;
    fake.recompute(in);
    EXPECT_EQ(to_hex(tree.root()), fake.root());
    const auto seg = segment_of(leaf_id(LeafKind::Tag, 30009));
    // Other leaves may share the segment, so the leaf is looked up by id. Without this flag, a
    // segment lacking it would pass with no check run.
    bool found = false;
    for (const auto& l : fake.segment(seg))
        if (l.leaf_id == to_hex(leaf_bytes(leaf_id(LeafKind::Tag, 30009)))) {
            found = true;
            EXPECT_EQ(l.hash, std::string(40, '0'));
            EXPECT_EQ(l.revision, 9);
        }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vellora::core::hashtree
