#include "lumidex/common/cbor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumidex::common::cbor {
namespace {

using V = std::vector<uint8_t>;

TEST(Cbor, HeadsUseTheShortestForm) {
    // The JSON library's CBOR writer is the oracle for unsigned heads.
    for (uint64_t v : {0ULL, 23ULL, 24ULL, 255ULL, 256ULL, 65535ULL, 65536ULL, 4294967295ULL, 4294967296ULL, ~0ULL}) {
        V out;
        write_unsigned(v, out);
        EXPECT_EQ(out, nlohmann::json::to_cbor(nlohmann::json(v))) << v;
    }
    V text;
    write_text("blocks", text);
    EXPECT_EQ(text, nlohmann::json::to_cbor(nlohmann::json("blocks")));
}

TEST(Cbor, ReaderSkipsTagsAndAcceptsIndefiniteLengths) {
    // tag 55799 { _ "a": [_ 1, 2], h'62': "x" }
    V in = {0xD9, 0xD9, 0xF7, 0xBF, 0x61, 'a', 0x9F, 0x01, 0x02, 0xFF, 0x41, 'b', 0x61, 'x', 0xFF};
    auto v = decode(in);
    ASSERT_TRUE(v.ok()) << v.error().message;
    ASSERT_EQ(v->type, Value::Type::Map);
    ASSERT_EQ(v->keys.size(), 2u);
    EXPECT_EQ(v->keys[0].data, "a");
    EXPECT_EQ(v->values[0].items.size(), 2u);
    EXPECT_EQ(v->keys[1].type, Value::Type::Bytes);
}

TEST(Cbor, ReaderRefusesDamage) {
    const V cases[] = {
        {},                          // nothing
        {0x82, 0x01},                // array cut short
        {0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // absurd count
        {0x63, 'a', 'b'},            // text cut short
        {0x62, 0xC3, 0x28},          // text not UTF-8
        {0xFF},                      // stray break
        {0x1C},                      // reserved additional information
        {0x01, 0x02},                // trailing data
        {0x9F, 0x01},                // indefinite array without break
    };
    for (const V& c : cases) EXPECT_FALSE(decode(c).ok());
    V deep(200, 0x81);
    deep.push_back(0x01);
    EXPECT_FALSE(decode(deep).ok()) << "nesting is bounded";
}

}  // namespace
}  // namespace lumidex::common::cbor
