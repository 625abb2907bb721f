/*
 * Exercises the arena, the byte list and the hash map at the sizes where their behaviour changes:
 * a full page, a full block, the table's growth point and the longest key. Expected addresses and
 * bucket counts are exact, so a change to block sizes, record layout or growth policy shows up
 * here. The map tests share the counter updater and count_of, which both assume 4-byte values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "lumidex/common/binary.h"
#include "lumidex/common/hash.h"
#include "lumidex/stacker/arena_hashmap.h"
#include "lumidex/stacker/memory_arena.h"

namespace lumidex::stacker {
namespace {

using V = std::vector<uint8_t>;

TEST(MemoryArena, PagesOpenOnOverflow) {
    MemoryArena a;
    EXPECT_EQ(a.mem_usage(), 1'048'576u);
    EXPECT_EQ(a.allocate_space(100)->raw, 0u);
    EXPECT_EQ(a.allocate_space(kPageSize - 100)->raw, 100u) << "exactly fills page 0";
    EXPECT_EQ(a.mem_usage(), 1'048'576u);
    Addr next = *a.allocate_space(1);
    EXPECT_EQ(next.page_id(), 1u);
    EXPECT_EQ(next.page_local_addr(), 0u);
    EXPECT_EQ(a.mem_usage(), 2'097'152u);
    // Page 1 already holds one byte, so a full-page request must open page 2.
    Addr whole = *a.allocate_space(kPageSize);
    EXPECT_EQ(whole, Addr::make(2, 0));
    EXPECT_THROW((void)a.allocate_space(kPageSize + 1), std::logic_error);
    EXPECT_THROW((void)a.slice(Addr::make(9, 0), 1), std::logic_error);
    // The offset itself is valid, but the second byte would lie past the page end.
    EXPECT_THROW((void)a.slice(Addr::make(0, kPageSize - 1), 2), std::logic_error);
}

TEST(MemoryArena, RefusesToOutgrowItsPageLimit) {
    MemoryArena a(2);
    ASSERT_TRUE(a.allocate_space(kPageSize).ok());
    // The second request fills page 1 exactly, so the one-byte request below needs a third page
    // and meets the limit.
    ASSERT_TRUE(a.allocate_space(kPageSize).ok());
    auto full = a.allocate_space(1);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, common::IoErrorKind::Other);
    EXPECT_EQ(a.num_pages(), 2u);
}

V pattern(size_t n) {
    V v(n);
    // Since 7 is odd, the bytes repeat only after 256 positions, so data shifted by less than that
    // does not compare equal.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

TEST(ExpUnrolledLinkedList, BlocksDoubleUpTo32K) {
    MemoryArena arena;
    ExpUnrolledLinkedList list;
    V data = pattern(100);
    ASSERT_TRUE(list.extend_from_slice(arena, data.data(), data.size()).ok());
    EXPECT_EQ(list.len, 100u);
    EXPECT_EQ(V(list.inline_bytes, list.inline_bytes + 16), V(data.begin(), data.begin() + 16));
    // Blocks of 20, 36 and 68 bytes: the third holds 36 bytes so far.
    EXPECT_EQ(list.head.raw, 0u);
    // The 100 bytes split into 16 inline, 16, 32 and 36. The third block starts at 20 + 36 = 56,
    // and tail stands 36 bytes into it, at 92.
    EXPECT_EQ(list.tail.raw, 20u + 36u + 36u);
    V back;
    list.read_to_end(arena, back);
    EXPECT_EQ(back, data);
}

TEST(ExpUnrolledLinkedList, SeventeenthByteOpensTheFirstBlock) {
    MemoryArena arena;
    (void)arena.allocate_space(5);
    ExpUnrolledLinkedList list;
    V data = pattern(16);
    ASSERT_TRUE(list.extend_from_slice(arena, data.data(), 16).ok());
    EXPECT_TRUE(list.tail.is_null());
    // An empty append at exactly 16 bytes must not open a block.
    ASSERT_TRUE(list.extend_from_slice(arena, data.data(), 0).ok());
    EXPECT_EQ(list.len, 16u);
    uint8_t one = 0xAB;
    ASSERT_TRUE(list.extend_from_slice(arena, &one, 1).ok());
    EXPECT_EQ(list.head.raw, 5u);
    // One past the single byte stored at address 5: tail marks the next write position, not the
    // start of the block.
    EXPECT_EQ(list.tail.raw, 6u);
    EXPECT_EQ(*arena.slice(list.head, 1), 0xAB);
    V empty_back;
    ExpUnrolledLinkedList().read_to_end(arena, empty_back);
    EXPECT_TRUE(empty_back.empty());
}

TEST(ExpUnrolledLinkedList, LongListsReadBackInOrder) {
    MemoryArena arena;
    ExpUnrolledLinkedList a, b;
    // A fixed seed gives the same chunk sizes on every run.
    std::mt19937 rng(3);
    V expect_a, expect_b;
    // Interleaved appends of odd sizes past 65,536 bytes, plus VInts.
    while (expect_a.size() < 200'000) {
        // Both lists share one arena, so their blocks interleave and reading back depends on the
        // links. List a grows past 65,536 bytes and so also reaches the blocks of constant size.
        V chunk = pattern(rng() % 3000);
        ASSERT_TRUE(a.extend_from_slice(arena, chunk.data(), chunk.size()).ok());
        expect_a.insert(expect_a.end(), chunk.begin(), chunk.end());
        uint32_t v = rng();
        ASSERT_TRUE(b.write_u32_vint(arena, v).ok());
        uint8_t buf[10];
        size_t n = common::vint::serialize_into_buffer(v, buf);
        expect_b.insert(expect_b.end(), buf, buf + n);
    }
    V back_a, back_b;
    a.read_to_end(arena, back_a);
    b.read_to_end(arena, back_b);
    EXPECT_EQ(back_a, expect_a);
    EXPECT_EQ(back_b, expect_b);
}

common::Bytes key(const std::string& s) { return common::as_bytes(s); }

// The map must have a value size of 4, because get copies value_size bytes into v. A missing key
// fails the expectation and returns 0.
uint32_t count_of(const ArenaHashMap& m, const std::string& k) {
    uint32_t v = 0;
    EXPECT_TRUE(m.get(key(k), reinterpret_cast<uint8_t*>(&v)));
    return v;
}

// A null old marks a new key, so its count starts at 1. The bytes are copied with memcpy because
// the pointers carry no promise of alignment for a uint32_t.
auto counter = [](const uint8_t* old, uint8_t* out) {
    uint32_t v = 0;
    if (old) std::memcpy(&v, old, 4);
    ++v;
    std::memcpy(out, &v, 4);
};

TEST(ArenaHashMap, CapacityAndGrowthThresholds) {
    EXPECT_EQ(ArenaHashMap::with_capacity(1000, 4).num_buckets(), 512u);
    EXPECT_EQ(ArenaHashMap::with_capacity(1024, 4).num_buckets(), 1024u);
    try {
        (void)ArenaHashMap::with_capacity(0, 4);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "assertion failed: n > 0");
    }

    ArenaHashMap m = ArenaHashMap::with_capacity(1024, 4);
    // The check runs before each insert: at the last of these the map holds 340 keys, and 3 x 340
    // = 1,020 is still below 1,024.
    for (int i = 0; i < 341; ++i) ASSERT_TRUE(m.mutate_or_create(key("k" + std::to_string(i)), counter).ok());
    EXPECT_EQ(m.num_buckets(), 1024u);
    ASSERT_TRUE(m.mutate_or_create(key("k341"), counter).ok());
    EXPECT_EQ(m.num_buckets(), 1024u) << "1,024 > 3 x 341";
    // Now 342 keys are stored and 3 x 342 = 1,026 reaches the limit. Doubling would give 2,048,
    // but the minimum of 8,192 applies.
    ASSERT_TRUE(m.mutate_or_create(key("k0"), counter).ok());
    EXPECT_EQ(m.num_buckets(), 8192u) << "grows before an update of an existing key too";

    ArenaHashMap big = ArenaHashMap::with_capacity(16384, 4);
    // The last insert finds 5,462 keys, and 3 x 5,462 = 16,386 passes 16,384, so the table
    // doubles; with 5,461 keys the product was 16,383.
    for (int i = 0; i <= 5462; ++i) ASSERT_TRUE(big.mutate_or_create(key(std::to_string(i)), counter).ok());
    EXPECT_EQ(big.num_buckets(), 32768u);

    ArenaHashMap empty(4);
    uint32_t v;
    // A lookup in a map without buckets must return before it probes.
    EXPECT_FALSE(empty.get(key("x"), reinterpret_cast<uint8_t*>(&v)));
    ASSERT_TRUE(empty.mutate_or_create(key("x"), counter).ok());
    EXPECT_EQ(empty.num_buckets(), 8192u);
}

TEST(ArenaHashMap, InsertionOrderAndIdsSurviveGrowth) {
    ArenaHashMap m(4);
    std::vector<std::string> keys;
    // The keys are all different: 7919 and 20011 share no factor and i stays below 20011. The
    // table goes from none through 8,192, 16,384 and 32,768 to 65,536 buckets on the way.
    for (int i = 0; i < 20000; ++i) keys.push_back("term" + std::to_string(i * 7919 % 20011));
    for (size_t i = 0; i < keys.size(); ++i) {
        auto id = m.mutate_or_create(key(keys[i]), counter);
        ASSERT_TRUE(id.ok());
        ASSERT_EQ(*id, i);
    }
    EXPECT_EQ(*m.mutate_or_create(key(keys[5]), counter), 5u) << "same id again";
    EXPECT_EQ(m.len(), keys.size());
    EXPECT_EQ(count_of(m, keys[5]), 2u);
    auto entries = m.iter();
    ASSERT_EQ(entries.size(), keys.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(common::as_text(entries[i].key), keys[i]);
        ASSERT_EQ(entries[i].unordered_id, i);
        uint32_t v;
        // value_addr is an arena address, not a pointer, so the value is read through the map's
        // arena.
        std::memcpy(&v, m.arena().slice(entries[i].value_addr, 4), 4);
        ASSERT_EQ(v, i == 5 ? 2u : 1u);
    }
}

TEST(ArenaHashMap, PrefixesEmptyKeysAndEqualHashesStayDistinct) {
    ArenaHashMap m(4);
    // Two keys of one length with the same 32-bit hash, found by a birthday search.
    std::unordered_map<uint32_t, std::string> seen;
    std::string a, b;
    for (uint32_t i = 0; a.empty(); ++i) {
        std::string k = std::to_string(i);
        // Padding gives every candidate the same length, and as '_' is not a digit, different
        // numbers stay different keys.
        k.resize(8, '_');
        uint32_t h = common::murmurhash2(key(k));
        auto [it, fresh] = seen.try_emplace(h, k);
        // A failed insertion means an earlier key has this hash; it->second is that key. Setting a
        // ends the loop.
        if (!fresh) {
            a = it->second;
            b = k;
        }
    }
    // For a and b both the hash and the stored length agree, so only the byte comparison can tell
    // them apart.
    for (const std::string& k : {std::string(), std::string("ab"), std::string("abc"), a, b})
        ASSERT_TRUE(m.mutate_or_create(key(k), counter).ok());
    EXPECT_EQ(m.len(), 5u);
    for (const std::string& k : {std::string(), std::string("ab"), std::string("abc"), a, b}) EXPECT_EQ(count_of(m, k), 1u);
    uint32_t v;
    // A prefix of stored keys must not be found as a key itself.
    EXPECT_FALSE(m.get(key("a"), reinterpret_cast<uint8_t*>(&v)));
}

TEST(ArenaHashMap, RefusesKeysLongerThan65535Bytes) {
    ArenaHashMap m(4);
    // 65,535 is the largest length the 2-byte prefix can hold; 65,536 would be stored as 0.
    std::string longest(65535, 'x'), too_long(65536, 'x');
    ASSERT_TRUE(m.mutate_or_create(key(longest), counter).ok());
    auto r = m.mutate_or_create(key(too_long), counter);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, common::IoErrorKind::InvalidInput);
    // The refusal comes before any change to the map, so the first key remains the only one.
    EXPECT_EQ(m.len(), 1u);
    EXPECT_EQ(count_of(m, longest), 1u);
}

}  // namespace
}  // namespace lumidex::stacker
