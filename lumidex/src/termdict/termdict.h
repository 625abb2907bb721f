// A field's term dictionary: the key -> ordinal table (a sorted string table
// with unit values), then the term-info store that gives each ordinal its
// document frequency and its postings and positions byte ranges, then the
// store's length as u64.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumidex/common/writer.h"
#include "lumidex/ownedbytes/owned_bytes.h"
#include "lumidex/sstable/sstable.h"

namespace lumidex {
using common::Bytes;
using common::IoResult;
using ownedbytes::FileSlice;
using ownedbytes::OwnedBytes;

using TermOrdinal = uint64_t;

struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t len() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

struct TermInfo {
    static constexpr size_t kSize = 28;
    uint32_t doc_freq = 0;
    ByteRange postings_range;
    ByteRange positions_range;
    bool operator==(const TermInfo&) const = default;

    // A range of 4 GiB or more does not fit the 28-byte form.
    IoResult<void> serialize(uint8_t out[kSize]) const;
    // Needs 28 bytes; a range whose end would pass 2^64 is invalid data.
    static IoResult<TermInfo> deserialize(Bytes in);
};

class TermInfoStoreWriter {
public:
    static constexpr size_t kBlockLen = 256;
    static constexpr size_t kBlockMetaSize = 39;
    IoResult<void> write_term_info(const TermInfo& info);
    IoResult<void> serialize(common::Writer& out);
    uint64_t num_terms() const { return num_terms_; }

private:
    IoResult<void> serialize_block();
    std::vector<uint8_t> block_metas_;
    std::vector<uint8_t> term_infos_data_;
    std::vector<TermInfo> pending_;
    uint64_t num_terms_ = 0;
};

class TermInfoStore {
public:
    // Lengths, block count and block offsets are checked here; widths and
    // ordinals on every `get`.
    static IoResult<TermInfoStore> open(const FileSlice& store);
    uint64_t num_terms() const { return num_terms_; }
    IoResult<TermInfo> get(TermOrdinal ord) const;

private:
    uint64_t num_terms_ = 0;
    OwnedBytes block_metas_;
    OwnedBytes data_;
};

class TermDictionaryBuilder {
public:
    explicit TermDictionaryBuilder(common::Writer& out);
    // Keys must be strictly increasing: a key at or below the previous one is
    // refused with an I/O error of kind other.
    IoResult<void> insert_key(Bytes key);
    IoResult<void> insert_value(const TermInfo& info) { return store_.write_term_info(info); }
    IoResult<void> finish();
    uint64_t num_terms() const { return term_ord_; }

private:
    common::Writer& out_;
    std::unique_ptr<sstable::Writer> keys_;
    TermInfoStoreWriter store_;
    std::vector<uint8_t> last_key_;
    uint64_t term_ord_ = 0;
};

class TermDictionary {
public:
    static IoResult<TermDictionary> open(const FileSlice& section);
    static TermDictionary empty();

    uint64_t num_terms() const { return store_->num_terms(); }
    IoResult<std::optional<TermOrdinal>> term_ord(Bytes key) const { return keys_->term_ord(key); }
    IoResult<TermInfo> term_info_from_ord(TermOrdinal ord) const { return store_->get(ord); }
    IoResult<std::optional<TermInfo>> get(Bytes key) const;
    // The key of an ordinal; false when there is none.
    IoResult<bool> ord_to_term(TermOrdinal ord, std::vector<uint8_t>& key) const {
        return keys_->term_for_ordinal(ord, key);
    }
    // Keys the automaton accepts, in order, with their ordinals.
    sstable::AutomatonStreamer search(const sstable::Automaton& automaton) const { return keys_->search(automaton); }
    IoResult<sstable::MatcherStreamer> search_matching(std::function<bool(Bytes)> matcher) const {
        return keys_->search_matching(std::move(matcher));
    }
    IoResult<sstable::Streamer> stream() const { return keys_->stream(); }
    const sstable::Dictionary& keys() const { return *keys_; }

private:
    std::shared_ptr<const sstable::Dictionary> keys_;
    std::shared_ptr<const TermInfoStore> store_;
};

}  // namespace lumidex
