/*
 * Checks the bit sets through their sizes, counts and exact serialised bytes. The alive-set tests
 * start from one payload, a set of 100 with 3 and 70 removed, and open it as it is, cut or
 * extended, or with bytes changed. A panic is expected to surface as std::logic_error.
 */
#include "lumidex/bitpacker/bitset.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lumidex::bitpacker {
namespace {

using V = std::vector<uint8_t>;

TEST(BitSet, FullSetsClearBitsPastMaxValue) {
    // Each case is max value, word count and last word: 65 spills one bit into a second word, and
    // 100 leaves 36 bits there.
    const std::tuple<uint32_t, size_t, uint64_t> cases[] = {{64, 1, ~0ULL}, {65, 2, 1}, {0, 0, 0}, {100, 2, (1ULL << 36) - 1}};
    for (auto [max, words, last] : cases) {
        BitSet s = BitSet::with_max_value_and_full(max);
        EXPECT_EQ(s.num_buckets(), words) << max;
        EXPECT_EQ(s.len(), max);
        // The set for 0 has no words, and back() on an empty vector is undefined.
        if (words) {
            EXPECT_EQ(s.words().back(), last) << max;
        }
    }
}

TEST(BitSet, InsertRemoveKeepTheCount) {
    BitSet s = BitSet::with_max_value(130);
    s.insert(3);
    s.insert(3);
    s.insert(129);
    EXPECT_EQ(s.len(), 2u);
    s.remove(4);
    s.remove(3);
    EXPECT_EQ(s.len(), 1u);
    EXPECT_FALSE(s.contains(3));
    EXPECT_EQ(s.first_non_empty_bucket(0), std::optional<uint32_t>(2));
    // 130 gives three buckets, so 3 is the allowed end position and 4 is out of range.
    EXPECT_EQ(s.first_non_empty_bucket(3), std::nullopt);
    EXPECT_THROW(s.first_non_empty_bucket(4), std::logic_error);
    EXPECT_THROW(s.insert(192), std::logic_error);
    TinySet t = s.tinyset(2);
    // 129 is 2 * 64 + 1, hence bit 1 of bucket 2.
    EXPECT_EQ(t.pop_lowest(), std::optional<uint32_t>(1));
    EXPECT_TRUE(t.is_empty());
    EXPECT_EQ(TinySet::range_greater_or_equal(62).bits, 0xC000000000000000ULL);
}

V deletion_payload_3_70() {
    BitSet alive = BitSet::with_max_value_and_full(100);
    alive.remove(3);
    alive.remove(70);
    return serialize_alive_bitset(alive);
}

TEST(AliveBitSet, DeletionPayloadBytes) {
    // 0x64 is the max value 100. 0xF7 lacks bit 3, 0xBF lacks bit 6 of the second word (64 + 6 =
    // 70), and 0x0F holds 96..99.
    const V expected = {0x64, 0x00, 0x00, 0x00, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xBF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00};
    V payload = deletion_payload_3_70();
    EXPECT_EQ(payload, expected);

    // Read back through a memory map of a real file.
    auto dir = std::filesystem::temp_directory_path() / ("lumidex-del-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = (dir / "seg.7.del").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is mapped.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()), 20);
    auto mapped = ownedbytes::mmap_file(*vellora::platform::linux_file_system(), path);
    ASSERT_TRUE(mapped.ok());
    // On Linux a mapping stays readable after its file is unlinked, so the directory can go before
    // the set is read.
    std::filesystem::remove_all(dir);
    auto set = AliveBitSet::open(std::move(mapped).value());
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->num_alive_docs(), 98u);
    EXPECT_FALSE(set->is_alive(3));
    EXPECT_FALSE(set->is_alive(70));
    EXPECT_TRUE(set->is_alive(99));
    EXPECT_EQ(set->iter_alive().size(), 98u);

    auto both = AliveBitSet::intersect(*set, *AliveBitSet::open(OwnedBytes(V(payload))));
    EXPECT_EQ(both.num_alive_docs(), 98u);
}

TEST(AliveBitSet, PayloadsThatDoNotFitFailToOpen) {
    // 0 and 3 are shorter than the header, 16 leaves 12 bytes and so a broken word, 12 leaves one
    // word and 28 leaves three, where 100 needs two.
    for (size_t n : {0, 3, 16, 12, 28}) {
        V p = deletion_payload_3_70();
        p.resize(n);
        auto r = AliveBitSet::open(OwnedBytes(std::move(p)));
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().kind, common::IoErrorKind::InvalidData);
    }
}

TEST(AliveBitSet, StrayBitsPastMaxValueAreNotMembers) {
    V p = deletion_payload_3_70();
    p[19] = 0xFF;  // bits 120..127 of a 100-document set
    auto set = AliveBitSet::open(OwnedBytes(std::move(p)));
    ASSERT_TRUE(set.ok());
    auto ids = set->iter_alive();
    EXPECT_EQ(ids.size(), 98u);
    EXPECT_LT(ids.back(), 100u);
    EXPECT_EQ(set->num_alive_docs(), 98u);
}

TEST(AliveBitSet, PrefixesAndByteFlipsNeverReadOutOfBounds) {
    const V good = deletion_payload_3_70();
    for (size_t n = 0; n <= good.size(); ++n) {
        auto r = AliveBitSet::open(OwnedBytes(V(good.begin(), good.begin() + static_cast<ptrdiff_t>(n))));
        if (r.ok()) (void)r->iter_alive();
    }
    // Flips in the first four bytes give a max_value that needs more than two words, so those fail
    // to open; flips in the words still open.
    for (size_t i = 0; i < good.size(); ++i) {
        V p = good;
        p[i] ^= 0xFF;
        auto r = AliveBitSet::open(OwnedBytes(std::move(p)));
        if (r.ok()) {
            for (uint32_t d : r->iter_alive()) ASSERT_LT(d, r->bitset().max_value());
        }
    }
}

TEST(BitSet, IntersectUpdateRecounts) {
    BitSet s = BitSet::with_max_value_and_full(100);
    auto other = ReadOnlyBitSet::open(OwnedBytes(deletion_payload_3_70()));
    ASSERT_TRUE(other.ok());
    s.intersect_update(*other);
    EXPECT_EQ(s.len(), 98u);
    EXPECT_FALSE(s.contains(70));
}

}  // namespace
}  // namespace lumidex::bitpacker
