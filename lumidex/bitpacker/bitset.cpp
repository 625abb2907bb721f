/*
 * Stores sets of small integers as 64-bit words, element el being bit el % 64 of word el / 64. The
 * mutable set is filled, edited and serialised as its max value followed by its words; the
 * read-only set works on those bytes, and the alive set adds a member count computed once. Opening
 * checks sizes but not the unused high bits of the last word, so iteration and the alive counts
 * leave out bits at or above max_value themselves.
 */
#include "lumidex/bitpacker/bitset.h"

#include "lumidex/common/binary.h"

namespace lumidex::bitpacker {

using common::panic;

namespace {

// Rounds up, so 0 needs no word, 64 needs one and 65 needs two. The cast comes before the addition
// because + 63 in 32 bits would wrap near the top of the range.
size_t words_for(uint32_t max_value) { return (static_cast<size_t>(max_value) + 63) / 64; }

uint64_t popcount_words(const uint8_t* p, size_t nwords) {
    uint64_t n = 0;
    for (size_t i = 0; i < nwords; ++i) n += static_cast<uint64_t>(__builtin_popcountll(common::load_u64_le(p + 8 * i)));
    return n;
}

}  // namespace

BitSet BitSet::with_max_value(uint32_t max_value) {
    BitSet s;
    s.words_.assign(words_for(max_value), 0);
    s.max_value_ = max_value;
    return s;
}

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
    BitSet s;
    s.words_.assign(words_for(max_value), ~0ULL);
    // A partial last word keeps its low max_value % 64 bits: for 100 that is 36 bits, members
    // 64..99. Multiples of 64 skip this, among them 0, whose words_ is empty and has no back().
    if (max_value % 64 != 0) s.words_.back() = (1ULL << (max_value % 64)) - 1;
    s.len_ = max_value;
    s.max_value_ = max_value;
    return s;
}

void BitSet::insert(uint32_t el) {
    // The bound is the allocated words, not max_value: a set made for 130 has three words and
    // takes elements up to 191.
    if (el / 64 >= words_.size()) panic("index out of bounds: bit set element " + std::to_string(el));
    uint64_t bit = 1ULL << (el % 64);
    // len_ moves only when the bit really changes, so inserting a member twice counts it once.
    if (!(words_[el / 64] & bit)) {
        words_[el / 64] |= bit;
        ++len_;
    }
}

void BitSet::remove(uint32_t el) {
    if (el / 64 >= words_.size()) panic("index out of bounds: bit set element " + std::to_string(el));
    uint64_t bit = 1ULL << (el % 64);
    if (words_[el / 64] & bit) {
        words_[el / 64] &= ~bit;
        --len_;
    }
}

bool BitSet::contains(uint32_t el) const {
    return el / 64 < words_.size() && (words_[el / 64] >> (el % 64) & 1);
}

TinySet BitSet::tinyset(uint32_t bucket) const {
    if (bucket >= words_.size()) panic("index out of bounds: bit set bucket " + std::to_string(bucket));
    return TinySet{words_[bucket]};
}

std::optional<uint32_t> BitSet::first_non_empty_bucket(uint32_t bucket) const {
    // A bucket equal to the word count is allowed, so a scan that has just passed the last bucket
    // gets nullopt and no panic.
    if (bucket > words_.size()) panic("index out of bounds: bit set bucket " + std::to_string(bucket));
    for (size_t b = bucket; b < words_.size(); ++b)
        if (words_[b] != 0) return static_cast<uint32_t>(b);
    return std::nullopt;
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
    size_t n = std::min(words_.size(), other.num_words());
    uint64_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        words_[i] &= other.word(i);
        len += static_cast<uint64_t>(__builtin_popcountll(words_[i]));
    }
    len_ = len;
}

common::IoResult<void> BitSet::serialize(common::Writer& out) const {
    VL_TRY(common::write_u32(max_value_, out));
    for (uint64_t w : words_) VL_TRY(common::write_u64(w, out));
    return {};
}

common::IoResult<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes bytes) {
    if (bytes.len() < 4) return vellora::err(common::invalid_data("bit set payload shorter than 4 bytes"));
    auto [head, words] = bytes.split(4);
    uint32_t max_value = common::load_u32_le(head.data());
    if (words.len() % 8 != 0) return vellora::err(common::invalid_data("bit set payload is not made of whole words"));
    // The match is exact: a longer word area is refused as well as a shorter one.
    if (words.len() / 8 != words_for(max_value))
        return vellora::err(common::invalid_data("bit set payload size does not fit its max value"));
    return ReadOnlyBitSet(max_value, std::move(words));
}

uint64_t ReadOnlyBitSet::word(size_t i) const { return common::load_u64_le(data_.data() + 8 * i); }

// Keeps a reference, so the set must outlive the iterator. A set without words starts finished, as
// there is no word 0 to load.
ReadOnlyBitSet::Iterator::Iterator(const ReadOnlyBitSet& set) : set_(set) {
    if (set_.num_words() > 0) cur_ = set_.word(0);
    else done_ = true;
}

std::optional<uint32_t> ReadOnlyBitSet::Iterator::next() {
    while (!done_) {
        if (cur_ != 0) {
            uint64_t v = 64 * static_cast<uint64_t>(word_) + static_cast<uint64_t>(__builtin_ctzll(cur_));
            // Clears the lowest set bit, the one just turned into v, so the next call goes on with
            // the following member.
            cur_ &= cur_ - 1;
            if (v >= set_.max_value_) {
                done_ = true;  // every later bit is past max_value too
                break;
            }
            return static_cast<uint32_t>(v);
        }
        if (++word_ >= set_.num_words()) {
            done_ = true;
            break;
        }
        cur_ = set_.word(word_);
    }
    return std::nullopt;
}

std::vector<uint32_t> ReadOnlyBitSet::members() const {
    std::vector<uint32_t> out;
    Iterator it(*this);
    while (auto v = it.next()) out.push_back(*v);
    return out;
}

ReadOnlyBitSet ReadOnlyBitSet::intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
    if (a.max_value_ != b.max_value_ || a.num_bytes() != b.num_bytes())
        panic("assertion failed: bit sets of different sizes");
    std::vector<uint8_t> out(a.num_bytes());
    for (size_t i = 0; i < a.num_words(); ++i) common::store_u64_le(a.word(i) & b.word(i), out.data() + 8 * i);
    return ReadOnlyBitSet(a.max_value_, OwnedBytes(std::move(out)));
}

common::IoResult<AliveBitSet> AliveBitSet::open(OwnedBytes payload) {
    VL_TRY_ASSIGN(ReadOnlyBitSet bits, ReadOnlyBitSet::open(std::move(payload)));
    // Stray bits at or above max_value are not documents: count only those below.
    uint64_t n = popcount_words(bits.data().data(), bits.num_words());
    if (bits.max_value() % 64 != 0 && bits.num_words() > 0) {
        uint64_t last = bits.word(bits.num_words() - 1);
        // With max_value 100 the inverted mask selects bits 36..63 of the last word, and their
        // popcount comes off the total.
        n -= static_cast<uint64_t>(__builtin_popcountll(last & ~((1ULL << (bits.max_value() % 64)) - 1)));
    }
    return AliveBitSet(std::move(bits), static_cast<uint32_t>(n));
}

AliveBitSet AliveBitSet::intersect(const AliveBitSet& a, const AliveBitSet& b) {
    if (a.bitset_.max_value() != b.bitset_.max_value()) panic("assertion failed: alive sets of different max values");
    ReadOnlyBitSet bits = ReadOnlyBitSet::intersect(a.bitset_, b.bitset_);
    uint64_t n = 0;
    // Counts through members() and not by word, since a stray bit set in both inputs survives the
    // AND and must stay out of the count.
    for (uint32_t d : bits.members()) (void)d, ++n;
    return AliveBitSet(std::move(bits), static_cast<uint32_t>(n));
}

std::vector<uint8_t> serialize_alive_bitset(const BitSet& alive) {
    std::vector<uint8_t> out;
    common::VecWriter w(out);
    (void)alive.serialize(w);
    return out;
}

}  // namespace lumidex::bitpacker
