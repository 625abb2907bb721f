// The byte rules of the leaves, the segment hash and the tag-group digest,
// against published vectors and values computed by Python.
#include "vellora_core/hashtree/hashing.h"

#include <gtest/gtest.h>

#include <set>

#include "vellora_core/hashtree/test_python.h"

namespace vellora::core::hashtree {
namespace {

using test::python;

std::string hex(const Bytes& b) { return to_hex(b); }

TEST(HashTreeIds, LeafIdsAreKindThenIdBigEndian) {
    EXPECT_EQ(to_hex(leaf_bytes(leaf_id(LeafKind::Entry, 5))), "00000000000000000005");
    // Tag is kind 3, hence 0003, and -1 in two's complement is eight ff bytes.
    EXPECT_EQ(to_hex(leaf_bytes(leaf_id(LeafKind::Tag, -1))), "0003ffffffffffffffff");
    EXPECT_EQ(to_hex(leaf_bytes(leaf_id(LeafKind::Tag, 42))), "0003000000000000002a");
    // Decodes what leaf_id encoded; 2 is the number of TagGroup, and the negative id must survive
    // the round trip.
    const LeafId id = leaf_id(LeafKind::TagGroup, -7);
    EXPECT_EQ(sync_element(id.data()), (SyncElement{2, -7}));
}

TEST(HashTreeIds, MurmurMatchesThePublishedVectors) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::uint32_t seed;
        std::uint32_t want;
    };
    auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Lengths 0 to 4 reach each tail case and the block loop. Some results repeat for a reason:
    // one zero byte with seed 0 leaves h at 0 and the length turns it into 1, just as empty input
    // with seed 1 does. Likewise 21 43 65 87 with seed 5082EDEE equals four zero bytes with seed
    // 0, because the mixed block cancels the seed.
    const std::vector<Case> cases = {
        {{}, 0, 0},
        {{}, 1, 0x514E28B7},
        {{}, 0xffffffff, 0x81F16F39},
        {{0xff, 0xff, 0xff, 0xff}, 0, 0x76293B50},
        {{0x21, 0x43, 0x65, 0x87}, 0, 0xF55B516B},
        {{0x21, 0x43, 0x65, 0x87}, 0x5082EDEE, 0x2362F9DE},
        {{0x21, 0x43, 0x65}, 0, 0x7E4A8634},
        {{0x21, 0x43}, 0, 0xA0F7B07A},
        {{0x21}, 0, 0x72661CF4},
        {{0, 0, 0, 0}, 0, 0x2362F9DE},
        {{0, 0, 0}, 0, 0x85F0B427},
        {{0, 0}, 0, 0x30F4C306},
        {{0}, 0, 0x514E28B7},
        {text("aaaa"), 0x9747b28c, 0x5A97808A},
        {text("abc"), 0x9747b28c, 0xC84A62DD},
        {text("Hello, world!"), 0x9747b28c, 0x24884CBA},
        {text("The quick brown fox jumps over the lazy dog"), 0x9747b28c, 0x2FA826CD},
    };
    for (const auto& c : cases)
        EXPECT_EQ(murmur3_x86_32(c.data.data(), c.data.size(), c.seed), c.want)
            << to_hex(c.data.data(), c.data.size()) << " seed " << c.seed;
}

TEST(HashTreeIds, EverySegmentIsInRangeAndStable) {
    std::set<std::uint32_t> seen;
    // 20500 ids times four kinds give 82000 leaf ids, about 80 for each segment, which is ample to
    // hit them all.
    for (std::int64_t id = -500; id < 20000; ++id) {
        for (auto kind : {LeafKind::Entry, LeafKind::Folder, LeafKind::TagGroup, LeafKind::Tag}) {
            const LeafId l = leaf_id(kind, id);
            const std::uint32_t s = segment_of(l);
            ASSERT_LT(s, kSegments);
            // Spells out the seed and modulus, so changing either one in segment_of fails here.
            ASSERT_EQ(s, murmur3_x86_32(l.data(), l.size(), 0) % 1024);
            seen.insert(s);
        }
    }
    EXPECT_EQ(seen.size(), kSegments);  // the ids spread over every segment
}

TEST(HashTreeHashing, TagHashesWithAndWithoutGroup) {
    db::Tag t;
    t.id = 9;
    t.name = "abc";
    // Without a group just the name is fed, so this is the plain SHA-1 of "abc".
    EXPECT_EQ(hex(tag_leaf_hash(t)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    t.group_id = 1;
    // The Python format ">q" packs a signed 64-bit number as 8 big-endian bytes, the same as
    // feed_i64.
    EXPECT_EQ(hex(tag_leaf_hash(t)),
              python("import hashlib,struct;print(hashlib.sha1(struct.pack(\">q\",1)+b\"abc\").hexdigest())"));
    // These fields differ from t but are not fed, so the hash must stay equal.
    db::Tag other = t;
    other.id = 77;
    other.revision = 9;
    other.pinyin = "x";
    other.category = "Q";
    EXPECT_EQ(tag_leaf_hash(other), tag_leaf_hash(t));
}

TEST(HashTreeHashing, TagIdsOfTheTagsText) {
    struct Case {
        std::optional<std::string> text;
        std::vector<std::int64_t> want;
    };
    // Results keep the text's order, so "|12|x|7" gives 12 then 7, with the empty piece and the x
    // dropped. White space goes at the ends of the whole text but not inside a piece, so "1 2" is
    // no number. Malformed bytes stay attached to their piece and spoil that one alone. 2^63 - 1
    // is accepted and 2^63 is dropped, and a second sign, as in "--1", is not a number.
    const std::vector<Case> cases = {
        {"|12|x|7", {12, 7}},
        {"|||", {}},
        {"", {}},
        {std::nullopt, {}},
        {"  3|4 \t", {3, 4}},
        {"\xe3\x80\x80" "5|6\xc2\xa0", {5, 6}},  // ideographic and no-break spaces around
        // Malformed bytes are no white space, even where their bits would spell one.
        {"\xc0\xa0" "5|6", {6}},
        {"5|6\xe0\x82\x85", {5}},
        {"\xc2\x05" "5", {}},
        {"+7|-3|1 2|9223372036854775807|9223372036854775808", {7, -3, 9223372036854775807LL}},
        {"-|+|--1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_tag_ids(c.text), c.want) << c.text.value_or("<none>");
}

// Starts from a fresh Sha1, so the digest covers nothing but the bytes of the metadata walk.
Bytes walk_of(std::string_view json) {
    Sha1 h;
    metadata_hash(h, json);
    return h.finish();
}

TEST(HashTreeHashing, MetadataWalk) {
    struct Case {
        const char* json;
        const char* python_bytes;  // a Python bytes expression of what is fed
    };
    // In the first case the keys are sorted: "a", the byte 01 for true, "b", then 1 as 8 bytes.
    // Numbers too large for 64 signed bits end at the nearest limit, and fractions are cut towards
    // zero. Null, empty and unparsable text all hash as empty input.
    const std::vector<Case> cases = {
        {R"({"b":1,"a":true})", R"(b"a\x01b"+struct.pack(">q",1))"},
        {"1.9", R"(struct.pack(">q",1))"},
        {"-1.9", R"(struct.pack(">q",-1))"},
        {"1e300", R"(struct.pack(">q",2**63-1))"},
        {"-1e300", R"(struct.pack(">q",-2**63))"},
        {"18446744073709551615", R"(struct.pack(">q",2**63-1))"},
        {"-5", R"(struct.pack(">q",-5))"},
        {"null", R"(b"")"},
        {"", R"(b"")"},
        {R"([false,"x",null,{"k":"v"}])", R"(b"\x00xkv")"},
        {R"({"z":{"y":[1]},"a":"q"})", R"(b"aqzy"+struct.pack(">q",1))"},
        {"not json", R"(b"")"},
    };
    // Each expression is placed inside a Python program, so the expected digest does not come from
    // the code under test.
    for (const auto& c : cases) {
        const std::string want =
            python(std::string("import hashlib,struct;print(hashlib.sha1(") + c.python_bytes + ").hexdigest())");
        EXPECT_EQ(hex(walk_of(c.json)), want) << c.json;
    }
}

TEST(HashTreeHashing, EntryLeafFeedsTheSyncedFieldsInOrder) {
    db::Entry e;
    e.id = 10001;
    e.revision = 3;
    e.parent_id = 1;
    e.name = "a.png";
    e.kind = db::EntryKind::File;
    e.description = "d";
    e.link = "l";
    e.tags = "|12|x|7";
    e.rating = -2;
    e.size = 1234;
    e.content_type = "image/png";
    e.content_hash = "ch";
    e.metadata.json = R"({"w":2})";
    e.ranking = 99;
    e.source_path = "sp";
    // This field and the two after it, like id and revision above, have no counterpart in the
    // expected bytes; feeding one of them would break the match.
    e.name_pinyin = "ignored";
    e.inode = 5;
    e.mtime = 6;
    // The second q(1) is the File kind. The tags text becomes q(12)+q(7), and the metadata becomes
    // its key "w" followed by q(2).
    const std::string want = python(
        "import hashlib,struct;q=lambda v:struct.pack(\">q\",v);"
        "print(hashlib.sha1(q(1)+b\"a.png\"+q(1)+b\"d\"+b\"l\"+q(12)+q(7)+q(-2)+q(1234)+b\"image/png\"+b\"ch\"+"
        "b\"w\"+q(2)+q(99)+b\"sp\").hexdigest())");
    EXPECT_EQ(hex(entry_leaf_hash(e)), want);
    // Absent optional fields feed nothing: an absent and an empty text hash alike.
    db::Entry bare = e;
    bare.description.reset();
    db::Entry empty = e;
    empty.description = "";
    EXPECT_EQ(entry_leaf_hash(bare), entry_leaf_hash(empty));
}

TEST(HashTreeHashing, FolderLeaf) {
    db::Folder f;
    f.entry_id = 1;
    f.ranking = 5;
    // With no layout the input is the 8-byte ranking alone; entry_id does not take part.
    EXPECT_EQ(hex(folder_leaf_hash(f)), python("import hashlib,struct;print(hashlib.sha1(struct.pack(\">q\",5)).hexdigest())"));
    f.layout = "grid";
    // Set to show that the file count does not enter the hash.
    f.file_count = 9;
    EXPECT_EQ(hex(folder_leaf_hash(f)),
              python("import hashlib,struct;print(hashlib.sha1(struct.pack(\">q\",5)+b\"grid\").hexdigest())"));
}

TEST(HashTreeHashing, TagGroupDigest) {
    db::TagGroup a;
    a.id = 1;
    a.name = "ab";
    a.color = "c";
    a.ranking = 1;
    db::TagGroup b = a;
    b.name = "a";
    b.color = "bc";
    EXPECT_EQ(tag_group_leaf_hash(a), tag_group_leaf_hash(b));  // no separators, as the cloud computes it
    EXPECT_EQ(hex(tag_group_leaf_hash(a)),
              python("import hashlib,struct;print(hashlib.sha1(b\"abc\"+struct.pack(\">q\",1)).hexdigest())"));
    // A missing colour feeds nothing and an empty one feeds zero bytes, so both leave the name
    // followed by the ranking.
    db::TagGroup none = a, blank = a;
    none.color.reset();
    blank.color = "";
    EXPECT_EQ(tag_group_leaf_hash(none), tag_group_leaf_hash(blank));
    // A changed id, revision or pinyin must not change the digest.
    db::TagGroup other = a;
    other.id = 8;
    other.revision = 4;
    other.pinyin = "p";
    EXPECT_EQ(tag_group_leaf_hash(other), tag_group_leaf_hash(a));
}

TEST(HashTreeHashing, Tombstones) {
    EXPECT_TRUE(is_tombstone(tombstone_hash()));
    EXPECT_TRUE(is_tombstone({}));
    // The non-zero byte comes last, so a check that stopped at the first bytes would fail here.
    EXPECT_FALSE(is_tombstone(Bytes{0, 0, 1}));
}

TEST(HashTreeHashing, HexInEitherCase) {
    Bytes a, b;
    // Decodes to the three bytes 00 ab cd.
    ASSERT_TRUE(from_hex("00aBcD", a));
    ASSERT_TRUE(from_hex("00ABCD", b));
    EXPECT_EQ(a, b);
    // Three digits fail on the odd length before any is read; "zz" has an even length and fails on
    // the digit itself.
    EXPECT_FALSE(from_hex("abc", a));
    EXPECT_FALSE(from_hex("zz", a));
}

}  // namespace
}  // namespace vellora::core::hashtree
