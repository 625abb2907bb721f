/*
 * Checks the text and value forms of the block records: a list written by write_blocks must have
 * an exact shape and read back equal, and read_blocks must accept or refuse a table of small
 * variations. The index and blob readers are fed parsed values directly, covering absent fields, a
 * value of the wrong shape, and debug text that leaves the secret out.
 */
#include "libs/files/block.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"

namespace vellora::files {
namespace {

Block sample(std::uint64_t offset) {
    // The weak hash is the largest 32-bit value, so a round trip through a signed or narrower
    // number would show up as a difference.
    return Block{offset, 5, 4294967295u, std::string(64, 'a'), "b1", "SUFFIX00", std::string(32, 'S'), "3:2:2:0"};
}

TEST(BlockJson, RoundTripWithKeysInOrder) {
    const std::vector<Block> list{sample(0), sample(5)};
    const std::string text = write_blocks(list);
    EXPECT_EQ(text.find(' '), std::string::npos);
    // Cuts just after the first closing brace, so the expected text begins with the list's opening
    // bracket and holds one whole object.
    const std::string first = text.substr(0, text.find('}') + 1);
    EXPECT_EQ(first, "[{\"offset\":0,\"size\":5,\"weak_hash\":4294967295,\"hash\":\"" + std::string(64, 'a') +
                         "\",\"bucket\":\"b1\",\"suffix\":\"SUFFIX00\",\"secret\":\"" + std::string(32, 'S') +
                         "\",\"chunker\":\"3:2:2:0\"}");
    auto back = read_blocks(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, list);
    EXPECT_EQ(write_blocks({}), "[]");
    auto empty = read_blocks("[]");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(BlockJson, ReadingRules) {
    const std::string h = std::string(64, 'a');
    auto block = [&](const std::string& offset, const std::string& size, const std::string& weak, bool chunker = true,
                     const std::string& extra = "") {
        // Numbers are pasted in as raw text, which lets a case pass -1, 2.0 or a quoted "1" where
        // a plain integer belongs.
        return "{\"offset\":" + offset + ",\"size\":" + size + ",\"weak_hash\":" + weak + ",\"hash\":\"" + h +
               "\",\"bucket\":\"b\",\"suffix\":\"s\",\"secret\":\"k\"" + (chunker ? ",\"chunker\":\"3:2:2:0\"" : "") +
               extra + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // Unknown keys are accepted, while a missing or repeated known key is refused. The weak hash
    // may reach 4294967295 but not 4294967296, and one bad block fails the whole list. The array
    // form needs all eight values.
    const Case cases[] = {
        {"plain", "[" + block("0", "1", "0") + "]", true},
        {"extra key", "[" + block("0", "1", "0", true, ",\"newer\":1") + "]", true},
        {"no chunker", "[" + block("0", "1", "0", false) + "]", false},
        {"weak max", "[" + block("0", "1", "4294967295") + "]", true},
        {"weak over", "[" + block("0", "1", "4294967296") + "]", false},
        {"negative offset", "[" + block("-1", "1", "0") + "]", false},
        {"fraction size", "[" + block("0", "2.0", "0") + "]", false},
        {"text size", "[" + block("0", "\"1\"", "0") + "]", false},
        {"duplicate key", "[" + block("0", "1", "0", true, ",\"size\":1") + "]", false},
        {"one bad of two", "[" + block("0", "1", "0") + "," + block("-1", "1", "0") + "]", false},
        {"array form", "[[0,1,0,\"" + h + "\",\"b\",\"s\",\"k\",\"3:2:2:0\"]]", true},
        {"short array form", "[[0,1,0,\"" + h + "\",\"b\",\"s\",\"k\"]]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_blocks(c.text).ok(), c.ok);
    }
}

TEST(BlockJson, IndexAndBlobReplies) {
    auto v = codec::parse(R"({"file_hash":"f","blocks":[],"size":null})");
    ASSERT_TRUE(v.ok());
    auto idx = read_block_index(*v);
    ASSERT_TRUE(idx.ok());
    // A null size and an absent content_type both read as an empty optional.
    EXPECT_FALSE(idx->size);
    EXPECT_FALSE(idx->content_type);
    auto wrong = codec::parse(R"("text")");
    auto e = read_block_index(*wrong);
    ASSERT_FALSE(e.ok());
    // The error has to name the expected record, not merely report a failure.
    EXPECT_NE(e.error().message().find("struct BlockIndex"), std::string::npos);
    auto blob = codec::parse(R"({"hash":"h","bucket":"b","suffix":"s","secret":"TOPSECRET","chunker":"3:2:2:0","size":41})");
    auto b = read_remote_blob(*blob);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->size, 41u);
    EXPECT_EQ(b->debug_without_secret().find("TOPSECRET"), std::string::npos);
}

}  // namespace
}  // namespace vellora::files
