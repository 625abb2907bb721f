#include "lumidex/common/hash.h"

#include <gtest/gtest.h>

#include <set>

namespace lumidex::common {
namespace {

TEST(Hash, Fnv1aStartsFromTheOffsetBasisOverTheLength) {
    // Eight zero length bytes folded into the offset basis, nothing else.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 8; ++i) h = (h ^ 0) * 0x100000001b3ULL;
    EXPECT_EQ(fnv1a64_with_len(Bytes()), h);
    EXPECT_NE(fnv1a64_with_len(as_bytes("a")), fnv1a64_with_len(as_bytes("b")));
}

TEST(Hash, MurmurCoversTailBytesAndLength) {
    // Keys differing only in a tail byte, or in length, hash apart.
    std::set<uint32_t> seen;
    for (const char* k : {"", "a", "ab", "abc", "abcd", "abcde", "abcdf", "\0", "\0\0"})
        seen.insert(murmurhash2(as_bytes(std::string_view(k, std::char_traits<char>::length(k)))));
    EXPECT_EQ(seen.size(), 7u);
    std::string z1(1, '\0'), z2(2, '\0');
    EXPECT_NE(murmurhash2(as_bytes(z1)), murmurhash2(as_bytes(z2)));
    EXPECT_NE(murmurhash2(as_bytes("abc")), murmurhash2(as_bytes("abc"), 0));
}

}  // namespace
}  // namespace lumidex::common
