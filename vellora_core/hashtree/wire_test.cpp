// The readers of the cloud's hash-tree replies.
#include "vellora_core/hashtree/wire.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "vellora_core/hashtree/hashing.h"

namespace vellora::core::hashtree {
namespace {

codec::Value json(std::string_view text) {
    auto v = codec::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : codec::Value();
}

const std::string kHash40 = "00112233445566778899aabbccddeeff00112233";

TEST(HashTreeWire, BucketReplies) {
    auto r = read_buckets_reply(json(R"({"level": 1, "buckets": {}})"), {0});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (RemoteBuckets{{0, {}}}));

    r = read_buckets_reply(json(R"({"level":2,"buckets":{"0":["AB","cd"],"5":["ee"]}})"), {0});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (RemoteBuckets{{0, {Bytes{0xab}, Bytes{0xcd}}}}));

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
        EXPECT_NE(r.error().message().find(c.names), std::string::npos) << c.reply << " -> " << r.error().message();
    }
    const std::string h = kHash40;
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
        auto r = read_segment_reply(json(c.reply), 5);
        ASSERT_FALSE(r.ok()) << c.reply;
        EXPECT_EQ(r.error().kind(), c.kind) << c.reply;
        EXPECT_NE(r.error().message().find(c.names), std::string::npos) << c.reply << " -> " << r.error().message();
    }
}

TEST(HashTreeWire, SegmentLeavesInBothForms) {
    const std::string obj = R"({"segment": 9, "leaves": [{"leaf_id": "0003FFFFFFFFFFFFFFFF", "revision": -1, "hash": ")" +
                            kHash40 + R"("}, {"hash": "0000000000000000000000000000000000000000", "revision": 4,
                            "extra": 1, "leaf_id": "00000000000000002711"}]})";
    const std::string arr = R"([9, [["0003ffffffffffffffff", -1, ")" + kHash40 +
                            R"("], ["00000000000000002711", 4, "0000000000000000000000000000000000000000"]]])";
    for (const std::string& text : {obj, arr}) {
        auto r = read_segment_reply(json(text), 5);  // the requested segment is kept
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ(to_hex((*r)[0].leaf_id), "0003ffffffffffffffff");
        EXPECT_EQ((*r)[0].revision, -1);
        EXPECT_EQ((*r)[0].segment, 5u);
        EXPECT_EQ(to_hex((*r)[0].hash), kHash40);
        EXPECT_TRUE(is_tombstone((*r)[1].hash));
        EXPECT_EQ(sync_element((*r)[1].leaf_id.data()), (SyncElement{0, 10001}));
    }
}

}  // namespace
}  // namespace vellora::core::hashtree
