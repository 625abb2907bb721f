// Sets of small integers (document ids, term ordinals), 64 members per word,
// and the alive-document set read straight from a deletion file's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lumidex/common/io_error.h"
#include "lumidex/common/writer.h"
#include "lumidex/ownedbytes/owned_bytes.h"

namespace lumidex::bitpacker {

using ownedbytes::OwnedBytes;

// The document id that ends every document set; never a member.
constexpr uint32_t TERMINATED = 0x7FFFFFFF;

struct TinySet {
    uint64_t bits = 0;

    static TinySet range_greater_or_equal(uint32_t from) { return TinySet{from >= 64 ? 0 : ~0ULL << from}; }
    bool is_empty() const { return bits == 0; }
    std::optional<uint32_t> pop_lowest() {
        if (bits == 0) return std::nullopt;
        uint32_t b = static_cast<uint32_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        return b;
    }
    uint32_t len() const { return static_cast<uint32_t>(__builtin_popcountll(bits)); }
};

class ReadOnlyBitSet;

class BitSet {
public:
    static BitSet with_max_value(uint32_t max_value);
    static BitSet with_max_value_and_full(uint32_t max_value);

    // Elements outside the words are mistakes of the calling code (panic).
    void insert(uint32_t el);
    void remove(uint32_t el);
    bool contains(uint32_t el) const;
    uint64_t len() const { return len_; }
    uint32_t max_value() const { return max_value_; }
    size_t num_buckets() const { return words_.size(); }
    TinySet tinyset(uint32_t bucket) const;
    std::optional<uint32_t> first_non_empty_bucket(uint32_t bucket) const;
    void intersect_update(const ReadOnlyBitSet& other);
    common::IoResult<void> serialize(common::Writer& out) const;
    const std::vector<uint64_t>& words() const { return words_; }

private:
    std::vector<uint64_t> words_;
    uint64_t len_ = 0;
    uint32_t max_value_ = 0;
};

class ReadOnlyBitSet {
public:
    // The serialised form: u32 max_value, then the words. Fails (invalid data)
    // on fewer than 4 bytes, a word area that is not whole words, or one too
    // short for max_value.
    static common::IoResult<ReadOnlyBitSet> open(OwnedBytes bytes);
    ReadOnlyBitSet(uint32_t max_value, OwnedBytes words) : data_(std::move(words)), max_value_(max_value) {}

    // Members past the stored bytes read as absent.
    bool contains(uint32_t el) const {
        size_t byte = el / 8;
        return byte < data_.len() && (data_.data()[byte] >> (el % 8) & 1);
    }
    uint32_t max_value() const { return max_value_; }
    size_t num_bytes() const { return data_.len(); }
    size_t num_words() const { return data_.len() / 8; }
    uint64_t word(size_t i) const;
    const OwnedBytes& data() const { return data_; }

    // Members below max_value, ascending.
    class Iterator {
    public:
        explicit Iterator(const ReadOnlyBitSet& set);
        std::optional<uint32_t> next();

    private:
        const ReadOnlyBitSet& set_;
        size_t word_ = 0;
        uint64_t cur_ = 0;
        bool done_ = false;
    };
    Iterator iter() const { return Iterator(*this); }
    std::vector<uint32_t> members() const;

    static ReadOnlyBitSet intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

private:
    OwnedBytes data_;
    uint32_t max_value_;
};

class AliveBitSet {
public:
    static common::IoResult<AliveBitSet> open(OwnedBytes payload);
    static AliveBitSet intersect(const AliveBitSet& a, const AliveBitSet& b);

    bool is_alive(uint32_t doc) const { return bitset_.contains(doc); }
    bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
    uint32_t num_alive_docs() const { return num_alive_docs_; }
    const ReadOnlyBitSet& bitset() const { return bitset_; }
    std::vector<uint32_t> iter_alive() const { return bitset_.members(); }

private:
    AliveBitSet(ReadOnlyBitSet bits, uint32_t n) : bitset_(std::move(bits)), num_alive_docs_(n) {}
    ReadOnlyBitSet bitset_;
    uint32_t num_alive_docs_;
};

// Serialised form of an alive set (the deletion file payload).
std::vector<uint8_t> serialize_alive_bitset(const BitSet& alive);

}  // namespace lumidex::bitpacker
