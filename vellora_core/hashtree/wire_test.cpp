// The readers of the cloud's hash-tree replies.
#include "vellora_core/hashtree/wire.h"

#include <gtest/gtest.h>

#include <cctype>

#include "libs/codec/json_text.h"
#include "vellora_core/hashtree/geometry.h"
#include "vellora_core/hashtree/hashing.h"

namespace vellora::core::hashtree {
namespace {

// Parses a test's literal. It uses EXPECT because ASSERT cannot be used in a function that returns
// a value; on bad text the test is marked failed and goes on with a default value.
codec::Value json(std::string_view text) {
    auto v = codec::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : codec::Value();
}

// 40 hex digits, so 20 bytes, the size of a SHA-1 hash.
const std::string kHash40 = "00112233445566778899aabbccddeeff00112233";

TEST(HashTreeWire, BucketReplies) {
    auto r = read_buckets_reply(json(R"({"level": 1, "buckets": {}})"), {0});
    ASSERT_TRUE(r.ok());
    // A requested bucket that the reply lacks is present with an empty list, not absent.
    EXPECT_EQ(*r, (RemoteBuckets{{0, {}}}));

    // Hex digits are taken in either case, and bucket 5, which was not requested, is dropped from
    // the result.
    r = read_buckets_reply(json(R"({"level":2,"buckets":{"0":["AB","cd"],"5":["ee"]}})"), {0});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (RemoteBuckets{{0, {Bytes{0xab}, Bytes{0xcd}}}}));

    // The array form: level first, then buckets. An empty text is a valid, empty hash here, as the
    // reader sets no length for node hashes.
    r = read_buckets_reply(json(R"([2, {"9": ["01"], "3": [""]}])"), {3, 9});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (RemoteBuckets{{3, {Bytes{}}}, {9, {Bytes{1}}}}));
}

TEST(HashTreeWire, MalformedReplies) {
    struct Case {
        const char* reply;
        ErrorKind kind;
        const char* names;  // a part of the message
    };
    // The first six replies break the record's shape and give Json errors. "abc" (odd number of
    // digits) and "zz" (not hex digits) have the right shape but cannot be decoded, and an error
    // reply is reported with the cloud's own value; these three give HashTreeSync.
    const std::vector<Case> buckets = {
        {R"({"level":1,"buckets":{"x":[]}})", ErrorKind::Json, "\"x\""},
        {R"({"level":1})", ErrorKind::Json, "buckets"},
        {R"({"level":1,"level":1,"buckets":{}})", ErrorKind::Json, "duplicate"},
        {R"({"level":-1,"buckets":{}})", ErrorKind::Json, "level"},
        {R"({"level":4294967296,"buckets":{}})", ErrorKind::Json, "level"},
        {R"([1])", ErrorKind::Json, "length"},
        {R"({"level":1,"buckets":{"0":["abc"]}})", ErrorKind::HashTreeSync, "\"abc\""},
        {R"({"level":1,"buckets":{"0":["zz"]}})", ErrorKind::HashTreeSync, "\"zz\""},
        {R"({"error":"busy"})", ErrorKind::HashTreeSync, "\"busy\""},
    };
    for (const auto& c : buckets) {
        auto r = read_buckets_reply(json(c.reply), {0});
        ASSERT_FALSE(r.ok()) << c.reply;
        EXPECT_EQ(r.error().kind(), c.kind) << c.reply;
        // The message must name the offending value or field, so that a failed sync can be traced
        // to what the cloud sent.
        EXPECT_NE(r.error().message().find(c.names), std::string::npos) << c.reply << " -> " << r.error().message();
    }
    const std::string h = kHash40;
    // The first id has 18 digits and decodes to 9 bytes, so the length check refuses it; the
    // second has 19 and does not decode at all. Revision 2147483648 is one past the i32 maximum,
    // and segment 1024 is one past the last segment, 1023.
    const std::vector<Case> segments = {
        {R"({"segment":5,"leaves":[{"leaf_id":"000000000000000005","revision":1,"hash":"00"}]})", ErrorKind::HashTreeSync,
         "000000000000000005"},
        {R"({"segment":5,"leaves":[{"leaf_id":"0000000000000000000","revision":1,"hash":"00"}]})", ErrorKind::HashTreeSync,
         "0000000000000000000"},
        {R"({"segment":5,"leaves":[{"leaf_id":"00000000000000000005","revision":1,"hash":"0g"}]})", ErrorKind::HashTreeSync,
         "0g"},
        {R"({"segment":5,"leaves":[{"leaf_id":"00000000000000000005","revision":2147483648,"hash":"00"}]})", ErrorKind::Json,
         "revision"},
        {R"({"segment":5,"leaves":[{"leaf_id":"00000000000000000005","revision":1.5,"hash":"00"}]})", ErrorKind::Json,
         "revision"},
        {R"({"segment":1024,"leaves":[]})", ErrorKind::HashTreeSync, "1024"},
        {R"({"segment":5})", ErrorKind::Json, "leaves"},
        {R"({"error":{"code":3}})", ErrorKind::HashTreeSync, R"({"code":3})"},
    };
    for (const auto& c : segments) {
        // Segment 5 is requested throughout, so the 1024 case fails on the reply's own number, not
        // on the argument.
        auto r = read_segment_reply(json(c.reply), 5);
        ASSERT_FALSE(r.ok()) << c.reply;
        EXPECT_EQ(r.error().kind(), c.kind) << c.reply;
        EXPECT_NE(r.error().message().find(c.names), std::string::npos) << c.reply << " -> " << r.error().message();
    }
}

// An entry id of at least 10001 whose leaf lands in the segment.
std::int64_t entry_in_segment(std::uint32_t segment) {
    // Searches upward without a limit until an id hashes into the segment; it returns the lowest
    // such id.
    for (std::int64_t id = 10001;; ++id)
        if (segment_of(leaf_id(LeafKind::Entry, id)) == segment) return id;
}

TEST(HashTreeWire, SegmentLeavesInBothForms) {
    // Both leaves of the requested segment; the reply's own number (9) is not it.
    const std::uint32_t seg = segment_of(leaf_id(LeafKind::Tag, -1));
    // If the segment happened to be 9, the check of the leaf's segment below could not tell the
    // requested number from the reply's.
    ASSERT_NE(seg, 9u);
    const std::int64_t entry = entry_in_segment(seg);
    const std::string entry_hex = to_hex(leaf_bytes(leaf_id(LeafKind::Entry, entry)));
    // Besides the object form, this covers an upper-case id, members in a different order and an
    // unknown key, "extra", that must be skipped.
    const std::string obj = R"({"segment": 9, "leaves": [{"leaf_id": "0003FFFFFFFFFFFFFFFF", "revision": -1, "hash": ")" +
                            kHash40 + R"("}, {"hash": "0000000000000000000000000000000000000000", "revision": 4,
                            "extra": 1, "leaf_id": ")" + entry_hex + R"("}]})";
    // The same two leaves as nested arrays, with the values in the order leaf_id, revision, hash.
    const std::string arr = R"([9, [["0003ffffffffffffffff", -1, ")" + kHash40 + R"("], [")" + entry_hex +
                            R"(", 4, "0000000000000000000000000000000000000000"]]])";
    for (const std::string& text : {obj, arr}) {
        auto r = read_segment_reply(json(text), seg);  // the requested segment is kept
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ(to_hex((*r)[0].leaf_id), "0003ffffffffffffffff");
        EXPECT_EQ((*r)[0].revision, -1);
        EXPECT_EQ((*r)[0].segment, seg);
        EXPECT_EQ(to_hex((*r)[0].hash), kHash40);
        EXPECT_TRUE(is_tombstone((*r)[1].hash));
        // Decoding the id again gives kind 0 and the entry's number, which shows that the bytes
        // came through in the right order.
        EXPECT_EQ(sync_element((*r)[1].leaf_id.data()), (SyncElement{0, entry}));
    }
}

// A leaf the reply places in a segment it does not belong to, or gives a
// second time, would be taken over the library's own leaf of that record.
TEST(HashTreeWire, ASegmentReplyHoldsOnlyItsOwnLeavesEachOnce) {
    const std::uint32_t seg = segment_of(leaf_id(LeafKind::Entry, 10001));
    std::int64_t elsewhere = 10002;
    while (segment_of(leaf_id(LeafKind::Entry, elsewhere)) == seg) ++elsewhere;
    const std::string own = to_hex(leaf_bytes(leaf_id(LeafKind::Entry, 10001)));
    const std::string foreign = to_hex(leaf_bytes(leaf_id(LeafKind::Entry, elsewhere)));
    std::string own_upper = own;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : own_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string tomb(40, '0');
    auto leaf = [](const std::string& id, int revision, const std::string& hash) {
        return R"({"leaf_id":")" + id + R"(","revision":)" + std::to_string(revision) + R"(,"hash":")" + hash + "\"}";
    };
    struct Case {
        std::string leaves;
        std::string names;
    };
    // In the first and third case the valid leaf comes first, and the reply is still refused as a
    // whole: one bad leaf must not leave a partial list behind. The tombstones with revision 1000
    // are the ones that would do harm if taken over.
    const std::vector<Case> cases = {
        {leaf(own, 1, kHash40) + "," + leaf(foreign, 1000, tomb), "not of segment " + std::to_string(seg)},
        {leaf(foreign, 1, kHash40), "not of segment " + std::to_string(seg)},
        {leaf(own, 1, kHash40) + "," + leaf(own, 1000, tomb), "twice"},
        {leaf(own, 1, kHash40) + "," + leaf(own_upper, 1, kHash40), "twice"},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"segment":)" + std::to_string(seg) + R"(,"leaves":[)" + c.leaves + "]}";
        auto r = read_segment_reply(json(text), seg);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().kind(), ErrorKind::HashTreeSync) << text;
        EXPECT_NE(r.error().message().find(c.names), std::string::npos) << text << " -> " << r.error().message();
    }
    // The counter-check: the same leaf on its own is accepted, so the refusals above come from the
    // foreign or repeated leaf and not from the way the reply is built.
    const std::string single = R"({"segment":)" + std::to_string(seg) + R"(,"leaves":[)" + leaf(own, 1, kHash40) + "]}";
    auto one = read_segment_reply(json(single), seg);
    ASSERT_TRUE(one.ok()) << one.error().message();
    EXPECT_EQ(one->size(), 1u);
}

}  // namespace
}  // namespace vellora::core::hashtree
