/*
 * Writes and reads a sorted table of byte-string keys, optionally with a range per key. The Writer
 * prefix-compresses rising keys into length-framed blocks and ends with a zero length, the block
 * index and a 16-byte footer. Dictionary::open starts from that footer and checks the index;
 * lookups then ask the index for one candidate block and scan it. BlockDecoder rebuilds keys front
 * to back, and the streamers sit on top of it: Streamer applies bounds, MatcherStreamer filters
 * its results, AutomatonStreamer passes over blocks and entries whose prefix is already dead.
 */
#include "lumidex/sstable/sstable.h"

#include <algorithm>
#include <cstring>

#include "lumidex/common/binary.h"

namespace lumidex::sstable {

using common::invalid_data;
using common::IoError;
using common::panic;

namespace {

IoError corruption() { return invalid_data("SSTable corruption"); }

std::string key_list(Bytes k) {
    std::string s = "[";
    for (size_t i = 0; i < k.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(k[i]);
    }
    return s + "]";
}

size_t common_prefix(Bytes a, Bytes b) {
    size_t n = std::min(a.size(), b.size()), i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Inside a block: a value cut by the block's end keeps what was read.
uint64_t read_leb128_lenient(Bytes block, size_t& offset) {
    uint64_t v = 0;
    unsigned shift = 0;
    while (offset < block.size()) {
        uint8_t b = block[offset++];
        if (shift < 64) v |= static_cast<uint64_t>(b & 0x7F) << shift;
        shift += 7;
        if (!(b & 0x80)) break;
    }
    return v;
}

// Unlike in the lenient reader, input that ends in the middle of a number is an error here,
// because a cut value would give a wrong range.
IoResult<uint64_t> read_leb128_strict(Bytes block, size_t& offset) {
    uint64_t v = 0;
    unsigned shift = 0;
    while (offset < block.size()) {
        uint8_t b = block[offset++];
        if (shift < 64) v |= static_cast<uint64_t>(b & 0x7F) << shift;
        shift += 7;
        if (!(b & 0x80)) return v;
    }
    return vellora::err(invalid_data("SSTable corruption: value section runs past its block"));
}

}  // namespace

using common::IoError;

void write_leb128(uint64_t v, std::vector<uint8_t>& out) {
    while (v >= 0x80) {
        // The cast keeps the low eight bits and 0x80 marks that more follow: 300 is written as AC
        // 02.
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Neighbouring ranges must touch, so n ranges are kept as n + 1 bounds: 0..5 and 5..12 become 0,
// 5, 12. A gap or overlap panics because the stored form could not express it.
void RangeValueWriter::push(Range r) {
    if (bounds_.empty()) {
        bounds_.push_back(r.start);
    } else if (bounds_.back() != r.start) {
        panic("assertion failed: `(left == right)`\n  left: `" + std::to_string(bounds_.back()) + "`,\n right: `" +
              std::to_string(r.start) + "`");
    }
    bounds_.push_back(r.end);
}

// Bounds go out as a count and then differences: 0, 5, 12 is written as 3, 0, 5, 7.
void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
    write_leb128(bounds_.size(), out);
    uint64_t prev = 0;
    for (uint64_t b : bounds_) {
        write_leb128(b - prev, out);
        prev = b;
    }
}

// ---- writer ----

struct Writer::Sink {
    // buffered has to be declared first, as counting is built on it. Counting happens in front of
    // the buffer, so offsets include bytes that have not reached out yet.
    explicit Sink(common::Writer& out) : buffered(out, 8192), counting(buffered) {}
    common::BufferedWriter buffered;
    common::CountingWriter counting;
};

Writer::Writer(common::Writer& sink, ValueKind kind, size_t block_len)
    : sink_(std::make_unique<Sink>(sink)), kind_(kind), block_len_(block_len) {
    previous_key_.reserve(50);
    keys_.reserve(64000);
}

Writer::~Writer() = default;

IoResult<void> Writer::insert(Bytes key) {
    if (kind_ != ValueKind::Unit) panic("assertion failed: a range table needs a value per key");
    return insert_impl(key, nullptr);
}

IoResult<void> Writer::insert(Bytes key, Range value) {
    if (kind_ != ValueKind::Range) panic("assertion failed: a unit table takes no values");
    return insert_impl(key, &value);
}

IoResult<void> Writer::insert_impl(Bytes key, const Range* value) {
    // Both counters are equal when nothing has been added since the last flush.
    const bool first_of_block = first_ordinal_of_block_ == num_terms_;
    // The next key is known at this point, so the previous block's index bound can be shortened.
    // shorten_key also panics if the order is broken across the block edge, where previous_key_ is
    // already empty and the check below does not apply.
    if (first_of_block) index_.shorten_last_block_key_given_next_key(key);
    if (!first_of_block && !(compare_keys(Bytes(previous_key_), key) < 0))
        panic("Keys should be increasing. (" + key_list(Bytes(previous_key_)) + " > " + key_list(key) + ")");
    const size_t keep = common_prefix(Bytes(previous_key_), key);
    const size_t add = key.size() - keep;
    previous_key_.assign(key.begin(), key.end());
    // Lengths under 16 share one header byte: "abd" after "abc" keeps 2, adds 1 and gives 0x12.
    // The value 0x01 would mean keep 1, add 0, a key that is a prefix of the one before; rising
    // order rules that out, so it is free to mark the long form.
    if (keep < 16 && add < 16) {
        keys_.push_back(static_cast<uint8_t>(keep | add << 4));
    } else {
        keys_.push_back(0x01);
        write_leb128(keep, keys_);
        write_leb128(add, keys_);
    }
    keys_.insert(keys_.end(), key.begin() + static_cast<ptrdiff_t>(keep), key.end());
    if (value) ranges_.push(*value);
    ++num_terms_;
    if (keys_.size() > block_len_) {
        uint64_t start = sink_->counting.written_bytes();
        VL_TRY_ASSIGN(bool written, flush_block());
        if (written) {
            index_.add_block(Bytes(previous_key_), start, sink_->counting.written_bytes(), first_ordinal_of_block_);
            first_ordinal_of_block_ = num_terms_;
            // A block has to begin with a complete key so that it can be decoded alone; emptying
            // this makes the next shared prefix 0. add_block has taken its copy by now.
            previous_key_.clear();
        }
    }
    return {};
}

IoResult<bool> Writer::flush_block() {
    if (keys_.empty()) return false;
    scratch_.clear();
    if (kind_ == ValueKind::Range) {
        ranges_.serialize_block(scratch_);
        ranges_.clear();
    }
    // The length covers the values and the keys but not its own four bytes, while the index range
    // taken by the callers covers all of them.
    VL_TRY(common::write_u32(static_cast<uint32_t>(scratch_.size() + keys_.size()), sink_->counting));
    VL_TRY(sink_->counting.write_all(scratch_.data(), scratch_.size()));
    VL_TRY(sink_->counting.write_all(keys_.data(), keys_.size()));
    keys_.clear();
    scratch_.clear();
    return true;
}

IoResult<void> Writer::finish() {
    uint64_t start = sink_->counting.written_bytes();
    VL_TRY_ASSIGN(bool written, flush_block());
    if (written) {
        index_.add_block(Bytes(previous_key_), start, sink_->counting.written_bytes(), first_ordinal_of_block_);
        first_ordinal_of_block_ = num_terms_;
        previous_key_.clear();
    }
    VL_TRY(common::write_u32(0, sink_->counting));
    // Taken after the zero length, so the block area in front of it contains that mark and a
    // decoder reading to its end stops there.
    const uint64_t index_offset = sink_->counting.written_bytes();
    std::vector<uint8_t> index = index_.serialize();
    VL_TRY(sink_->counting.write_all(index.data(), index.size()));
    VL_TRY(common::write_u64(index_offset, sink_->counting));
    VL_TRY(common::write_u64(num_terms_, sink_->counting));
    return sink_->counting.flush();
}

std::vector<uint8_t> build_table(ValueKind kind, const std::vector<std::vector<uint8_t>>& keys,
                                 const std::vector<Range>& values, size_t block_len) {
    std::vector<uint8_t> out;
    common::VecWriter sink(out);
    Writer w(sink, kind, block_len);
    for (size_t i = 0; i < keys.size(); ++i) {
        auto r = kind == ValueKind::Range ? w.insert(Bytes(keys[i]), values.at(i)) : w.insert(Bytes(keys[i]));
        if (!r.ok()) panic("SSTable over a Vec should never fail");
    }
    if (!w.finish().ok()) panic("SSTable over a Vec should never fail");
    return out;
}

// ---- block decoding ----

IoResult<bool> BlockDecoder::next_block() {
    // A slice cut after some block has no zero mark, so running out of bytes is a normal end too.
    // The errors below drop the rest, which makes later calls report the end instead of reading
    // on.
    if (rest_.empty()) return false;
    if (rest_.size() < 4) {
        rest_ = {};
        return vellora::err(common::unexpected_eof());
    }
    uint32_t len = common::load_u32_le(rest_.data());
    rest_ = rest_.subspan(4);
    if (len == 0) {
        rest_ = {};
        block_ = {};
        offset_ = 0;
        return false;
    }
    if (len > rest_.size()) {
        rest_ = {};
        return vellora::err(common::unexpected_eof());
    }
    block_ = rest_.first(len);
    rest_ = rest_.subspan(len);
    offset_ = 0;
    return true;
}

// Decodes the next entry into key_, building on what the previous key left there; the key is
// therefore good until the next call.
IoResult<bool> BlockDecoder::advance() {
    if (offset_ >= block_.size()) {
        VL_TRY_ASSIGN(bool more, next_block());
        if (!more) return false;
        if (kind_ == ValueKind::Range) {
            ranges_.clear();
            VL_TRY_ASSIGN(uint64_t count, read_leb128_strict(block_, offset_));
            // Each value takes at least one byte, so a larger count cannot be true; checking first
            // keeps the reserve below within the block's size.
            if (count > block_.size()) return vellora::err(invalid_data("SSTable corruption: too many values"));
            if (count > 0) {
                ranges_.reserve(static_cast<size_t>(count - 1));
                // count bounds make count - 1 ranges: 3, 0, 5, 7 yields 0..5 and 5..12.
                VL_TRY_ASSIGN(uint64_t prev, read_leb128_strict(block_, offset_));
                for (uint64_t i = 1; i < count; ++i) {
                    VL_TRY_ASSIGN(uint64_t delta, read_leb128_strict(block_, offset_));
                    if (delta > UINT64_MAX - prev) return vellora::err(invalid_data("SSTable corruption: range overflows"));
                    ranges_.push_back(Range{prev, prev + delta});
                    prev += delta;
                }
            }
        }
        key_index_ = 0;
        if (offset_ >= block_.size()) return vellora::err(invalid_data("SSTable corruption: block without keys"));
    } else {
        ++key_index_;
    }
    const uint8_t header = block_[offset_++];
    uint64_t keep, add;
    if (header == 0x01) {
        keep = read_leb128_lenient(block_, offset_);
        add = read_leb128_lenient(block_, offset_);
    } else {
        keep = header & 0x0F;
        add = header >> 4;
    }
    // A block must decode without the one before it, yet key_ still holds that block's last key,
    // and a shared prefix would silently take bytes from it.
    if (key_index_ == 0 && keep != 0) return vellora::err(invalid_data("SSTable corruption: block starts with a shared prefix"));
    if (keep > key_len_) return vellora::err(invalid_data("SSTable corruption: shared prefix longer than the key"));
    if (add > block_.size() - offset_) return vellora::err(invalid_data("SSTable corruption: key suffix runs past its block"));
    if (kind_ == ValueKind::Range && key_index_ >= ranges_.size())
        return vellora::err(invalid_data("SSTable corruption: fewer values than keys"));
    // The buffer only grows: a key is its first `key_len_` bytes.
    if (keep + add > key_.size()) key_.resize(static_cast<size_t>(keep + add));
    if (add > 0) std::memcpy(key_.data() + keep, block_.data() + offset_, static_cast<size_t>(add));
    key_len_ = static_cast<size_t>(keep + add);
    offset_ += static_cast<size_t>(add);
    keep_ = static_cast<uint32_t>(keep);
    return true;
}

// ---- dictionary ----

IoResult<Dictionary> Dictionary::open(FileSlice file, ValueKind kind) {
    if (file.len() < 16) return vellora::err(common::unexpected_eof());
    auto [body, footer_slice] = file.split_from_end(16);
    VL_TRY_ASSIGN(OwnedBytes footer, footer_slice.read_bytes());
    const uint64_t index_offset = common::load_u64_le(footer.data());
    const uint64_t num_terms = common::load_u64_le(footer.data() + 8);
    if (index_offset > body.len()) return vellora::err(corruption());
    auto [blocks, index_slice] = body.split(index_offset);
    VL_TRY_ASSIGN(OwnedBytes index_bytes, index_slice.read_bytes());
    auto index = SSTableIndex::load(index_bytes.as_slice());
    if (!index.ok()) return vellora::err(corruption());
    // The lookups rely on these; a table that breaks them is damaged.
    const auto& metas = index->blocks();
    for (size_t i = 0; i < metas.size(); ++i) {
        const BlockAddr& a = metas[i].block_addr;
        if (a.start > a.end || a.end > blocks.len()) return vellora::err(corruption());
        // The first block must start at ordinal 0 and later ones strictly higher, which is what
        // the binary search in locate_with_ord needs.
        if (i == 0 ? a.first_ordinal != 0 : a.first_ordinal <= metas[i - 1].block_addr.first_ordinal)
            return vellora::err(corruption());
        if (a.first_ordinal >= num_terms) return vellora::err(corruption());
        // Likewise for key lookups; equal bounds are refused too, as the second block could never
        // be chosen by key.
        if (i > 0 && compare_keys(Bytes(metas[i - 1].last_key_or_greater), Bytes(metas[i].last_key_or_greater)) >= 0)
            return vellora::err(corruption());
    }
    return Dictionary(std::move(blocks), std::move(index).value(), num_terms, kind);
}

IoResult<BlockDecoder> Dictionary::block_decoder(size_t block) const {
    const BlockAddr& a = index_.blocks().at(block).block_addr;
    VL_TRY_ASSIGN(OwnedBytes bytes, block_area_.read_bytes_range(a.start, a.end));
    return BlockDecoder(std::move(bytes), kind_);
}

// Decodes from the start of the block, as keys build on one another. With ord 7 in a block
// starting at 5 it advances three times, for 5, 6 and 7. Past the last term it returns false; key
// may be overwritten then too, so go by the return value.
IoResult<bool> Dictionary::term_for_ordinal(uint64_t ord, std::vector<uint8_t>& key) const {
    auto block = index_.locate_with_ord(ord);
    if (!block) {
        if (ord < num_terms_) return vellora::err(corruption());
        return false;
    }
    VL_TRY_ASSIGN(BlockDecoder d, block_decoder(*block));
    const uint64_t first = index_.blocks()[*block].block_addr.first_ordinal;
    for (uint64_t i = first; i <= ord; ++i) {
        VL_TRY_ASSIGN(bool more, d.advance());
        if (!more) {
            key.assign(d.key().begin(), d.key().end());
            return false;
        }
    }
    key.assign(d.key().begin(), d.key().end());
    return true;
}

namespace {

struct Found {
    size_t index;  // within the block
    Range value;
};

// Looks for `target` in one framed block without rebuilding keys: it tracks
// how many leading bytes the previous key shares with the target, so most
// entries are passed over from their header alone.
IoResult<std::optional<Found>> find_in_block(Bytes framed, ValueKind kind, Bytes target) {
    if (framed.size() < 4) return vellora::err(common::unexpected_eof());
    const uint32_t len = common::load_u32_le(framed.data());
    if (len > framed.size() - 4) return vellora::err(common::unexpected_eof());
    const Bytes block = framed.subspan(4, len);
    size_t offset = 0;
    uint64_t count = 0;
    size_t values_at = 0;
    if (kind == ValueKind::Range) {
        VL_TRY_ASSIGN(count, read_leb128_strict(block, offset));
        if (count > block.size()) return vellora::err(invalid_data("SSTable corruption: too many values"));
        values_at = offset;
        // The values come first and have no stored byte length, so they are read through once to
        // reach the keys; values_at remembers where to return.
        for (uint64_t i = 0; i < count; ++i) VL_TRY(read_leb128_strict(block, offset));
    }
    if (offset >= block.size()) return vellora::err(invalid_data("SSTable corruption: block without keys"));
    // Pointer walk: the skip of an entry is the hot path of every lookup.
    const uint8_t* p = block.data() + offset;
    const uint8_t* const end = block.data() + block.size();
    const uint8_t* const t = target.data();
    const size_t t_len = target.size();
    // matched is how many bytes the last key shares with the target. For target "abd" and keys
    // "abc", "abcx", "abd": the first sets matched to 2, the second keeps 3 and is skipped, the
    // third keeps 2 and its suffix completes the match at index 2.
    size_t matched = 0, prev_len = 0, index = 0;
    std::optional<size_t> hit;
    for (; p < end; ++index) {
        const uint8_t header = *p++;
        size_t keep, add;
        if (header != 0x01) [[likely]] {
            keep = header & 0x0F;
            add = header >> 4;
        } else if (end - p >= 2 && p[0] < 0x80 && p[1] < 0x80) {  // long form, one-byte values
            keep = p[0];
            add = p[1];
            p += 2;
        } else {
            size_t at = static_cast<size_t>(p - block.data());
            const uint64_t k = read_leb128_lenient(block, at);
            const uint64_t a = read_leb128_lenient(block, at);
            p = block.data() + at;
            // Lengths here can be any 64-bit value, so they are clamped to one past the limit: the
            // checks below still refuse them, and the casts lose no bits.
            keep = k > prev_len ? prev_len + 1 : static_cast<size_t>(k);  // only to fail below
            add = a > static_cast<uint64_t>(end - p) ? static_cast<size_t>(end - p) + 1 : static_cast<size_t>(a);
        }
        if (keep > prev_len) [[unlikely]]
            return vellora::err(invalid_data(index == 0 ? "SSTable corruption: block starts with a shared prefix"
                                                        : "SSTable corruption: shared prefix longer than the key"));
        if (add > static_cast<size_t>(end - p)) [[unlikely]]
            return vellora::err(invalid_data("SSTable corruption: key suffix runs past its block"));
        const uint8_t* suffix = p;
        p += add;
        prev_len = keep + add;
        // The key repeats the byte at which the last key fell below the target, so it is below
        // too.
        if (keep > matched) continue;  // still below the target, same shared part
        // Keys rise, so at position keep this one has a larger byte than the last key, which
        // agreed with the target there: it and those after it are above the target.
        if (keep < matched) break;     // the key now differs upward where the last one matched
        size_t j = 0;
        while (j < add && matched + j < t_len && suffix[j] == t[matched + j]) ++j;
        const size_t m = matched + j;
        if (m == prev_len && m == t_len) {
            hit = index;
            break;
        }
        if (m == prev_len) {  // the key is a proper prefix of the target
            matched = m;
            continue;
        }
        if (m == t_len || suffix[j] > t[m]) break;  // past the target
        matched = m;
    }
    if (!hit) return std::optional<Found>();
    Found f{*hit, {}};
    if (kind == ValueKind::Range) {
        // Entry hit needs bounds hit and hit + 1. For stored values 3, 0, 5, 7 and hit 1, the
        // running sums are 0, 5, 12, giving 5..12.
        if (*hit + 1 >= count) return vellora::err(invalid_data("SSTable corruption: fewer values than keys"));
        size_t at = values_at;
        uint64_t b = 0;
        for (size_t i = 0; i <= *hit + 1; ++i) {
            VL_TRY_ASSIGN(uint64_t d, read_leb128_strict(block, at));
            if (d > UINT64_MAX - b) return vellora::err(invalid_data("SSTable corruption: range overflows"));
            b += d;
            if (i == *hit) f.value.start = b;
        }
        f.value.end = b;
    }
    return std::optional<Found>(f);
}

}  // namespace

// The index just names the block where the key would be; the scan decides. The ordinal is the
// block's first plus the position in it: first ordinal 5 and the third entry give 7.
IoResult<std::optional<uint64_t>> Dictionary::term_ord(Bytes key) const {
    auto block = index_.locate_with_key(key);
    if (!block) return std::optional<uint64_t>();
    const BlockAddr& a = index_.blocks()[*block].block_addr;
    VL_TRY_ASSIGN(OwnedBytes bytes, block_area_.read_bytes_range(a.start, a.end));
    VL_TRY_ASSIGN(std::optional<Found> f, find_in_block(bytes.as_slice(), kind_, key));
    if (!f) return std::optional<uint64_t>();
    return std::optional<uint64_t>(a.first_ordinal + f->index);
}

// In a unit table a present key gives a default Range, so presence shows in the optional, not in
// the value.
IoResult<std::optional<Range>> Dictionary::get(Bytes key) const {
    auto block = index_.locate_with_key(key);
    if (!block) return std::optional<Range>();
    const BlockAddr& a = index_.blocks()[*block].block_addr;
    VL_TRY_ASSIGN(OwnedBytes bytes, block_area_.read_bytes_range(a.start, a.end));
    VL_TRY_ASSIGN(std::optional<Found> f, find_in_block(bytes.as_slice(), kind_, key));
    if (!f) return std::optional<Range>();
    return std::optional<Range>(f->value);
}

// Picks the run of neighbouring blocks that can hold the answer and reads it in one go. Bounds and
// limit trim to whole blocks here; Streamer applies the exact bounds but is not told the limit, so
// a stream may give more than limit terms.
IoResult<BlockDecoder> Dictionary::blocks_for_range(const Bound& lower, const Bound& upper,
                                                    std::optional<uint64_t> limit) const {
    const auto& metas = index_.blocks();
    size_t first = 0;
    uint64_t start = 0;
    if (lower.kind != Bound::Kind::Unbounded) {
        auto i = index_.locate_with_key(Bytes(lower.key));
        // The lower key is above the last block's bound, so no term qualifies.
        if (!i) return BlockDecoder(OwnedBytes(), kind_);
        first = *i;
        start = metas[first].block_addr.start;
    }
    std::optional<size_t> last;
    if (upper.kind != Bound::Kind::Unbounded) last = index_.locate_with_key(Bytes(upper.key));
    if (limit) {
        // The lower bound may fall anywhere in block first, even after its last key, so the limit
        // is counted from the block after it. With first ordinals 0, 5, 9, lower in block 0 and
        // limit 3, the target is 8 and reading ends with block 1.
        size_t after = lower.kind == Bound::Kind::Unbounded ? 0 : first + 1;
        if (after < metas.size()) {
            const uint64_t first_ord = metas[after].block_addr.first_ordinal;
            const uint64_t target = *limit > UINT64_MAX - first_ord ? UINT64_MAX : first_ord + *limit;
            size_t limit_block = *index_.locate_with_ord(target);
            last = last ? std::min(*last, limit_block) : limit_block;
        }
    }
    const uint64_t end = last ? metas[*last].block_addr.end : block_area_.len();
    if (end < start) return BlockDecoder(OwnedBytes(), kind_);
    VL_TRY_ASSIGN(OwnedBytes bytes, block_area_.read_bytes_range(start, end));
    return BlockDecoder(std::move(bytes), kind_);
}

IoResult<Streamer> StreamerBuilder::into_stream() {
    VL_TRY_ASSIGN(BlockDecoder d, dict_.blocks_for_range(lower_, upper_, limit_));
    uint64_t first_ord = 0;
    if (lower_.kind != Bound::Kind::Unbounded) {
        auto a = dict_.index().get_block_with_key(Bytes(lower_.key));
        first_ord = a ? a->first_ordinal : 0;
    }
    std::optional<uint64_t> ord;
    // advance adds one before reporting, so the counter starts one below the first ordinal; for
    // ordinal 0 it stays empty and the first step sets 0.
    if (first_ord > 0) ord = first_ord - 1;
    return Streamer(std::move(d), lower_, upper_, ord);
}

IoResult<bool> Streamer::advance() {
    while (!done_) {
        VL_TRY_ASSIGN(bool more, decoder_.advance());
        if (!more) break;
        // Counts skipped keys as well, since ordinals belong to the table and not to the result.
        ordinal_ = ordinal_ ? *ordinal_ + 1 : 0;
        Bytes key = decoder_.key();
        if (lower_.kind != Bound::Kind::Unbounded) {
            int c = compare_keys(key, Bytes(lower_.key));
            if (lower_.kind == Bound::Kind::Included ? c < 0 : c <= 0) continue;
            // Keys rise, so once one has passed the lower bound the rest do; dropping it saves a
            // comparison per key.
            lower_ = Bound::unbounded();
        }
        if (upper_.kind == Bound::Kind::Unbounded) return true;
        int c = compare_keys(key, Bytes(upper_.key));
        if (upper_.kind == Bound::Kind::Included ? c <= 0 : c < 0) return true;
        break;
    }
    done_ = true;
    return false;
}

// ---- automaton and matcher streams ----

IoResult<bool> AutomatonStreamer::open_next_block() {
    const auto& metas = dict_.index().blocks();
    while (next_block_ < metas.size()) {
        const size_t i = next_block_++;
        if (i > 0) {
            // Every key of block i lies in (bound[i-1], bound[i]] and so starts
            // with the bounds' common prefix: a dead prefix rules the block out.
            Bytes prev(metas[i - 1].last_key_or_greater), cur(metas[i].last_key_or_greater);
            const size_t p = common_prefix(prev, cur);
            Automaton::State s = automaton_.start();
            bool alive = automaton_.can_match(s);
            for (size_t k = 0; alive && k < p; ++k) {
                s = automaton_.accept(s, cur[k]);
                alive = automaton_.can_match(s);
            }
            if (!alive) continue;
        }
        VL_TRY_ASSIGN(BlockDecoder d, dict_.block_decoder(i));
        decoder_.emplace(std::move(d));
        block_first_ordinal_ = metas[i].block_addr.first_ordinal;
        states_.assign(1, automaton_.start());
        valid_ = 0;
        return true;
    }
    return false;
}

IoResult<bool> AutomatonStreamer::advance() {
    if (states_.empty()) {
        states_.assign(1, automaton_.start());
        if (!automaton_.can_match(states_[0])) {
            // With a dead start state nothing can match; moving next_block_ to the end makes later
            // calls stop too.
            next_block_ = dict_.index().num_blocks();
            return false;
        }
    }
    for (;;) {
        if (!decoder_) {
            VL_TRY_ASSIGN(bool opened, open_next_block());
            if (!opened) return false;
        }
        VL_TRY_ASSIGN(bool more, decoder_->advance());
        if (!more) {
            decoder_.reset();
            continue;
        }
        Bytes key = decoder_->key();
        // states_[k] is the state after k bytes of the key and depends on those bytes alone, so
        // states up to the shared prefix stay good. valid_ also remembers where the last key died:
        // if that was after 2 bytes and this key keeps 2 or more, it is rejected with no new step.
        valid_ = std::min<size_t>(valid_, decoder_->keep());
        if (states_.size() < key.size() + 1) states_.resize(key.size() + 1);
        // states_[0..valid_) can match; states_[valid_] is still to be checked.
        bool dead = false;
        for (;;) {
            if (!automaton_.can_match(states_[valid_])) {
                dead = true;
                break;
            }
            if (valid_ == key.size()) break;
            states_[valid_ + 1] = automaton_.accept(states_[valid_], key[valid_]);
            ++valid_;
        }
        if (dead || !automaton_.is_match(states_[key.size()])) continue;
        // Computed rather than counted, as whole blocks may have been left out before this one.
        ordinal_ = block_first_ordinal_ + decoder_->key_index();
        return true;
    }
}

Bytes AutomatonStreamer::key() const { return decoder_ ? decoder_->key() : Bytes(); }
Range AutomatonStreamer::value() const { return decoder_ ? decoder_->value() : Range{}; }

// Plain filter: the matcher runs on the keys the inner stream yields, and no block is skipped on
// its account.
IoResult<bool> MatcherStreamer::advance() {
    for (;;) {
        VL_TRY_ASSIGN(bool more, inner_.advance());
        if (!more) return false;
        if (matcher_(inner_.key())) return true;
    }
}

IoResult<MatcherStreamer> Dictionary::search_matching(std::function<bool(Bytes)> matcher, Bound lower,
                                                      Bound upper) const {
    StreamerBuilder b(*this);
    if (lower.kind == Bound::Kind::Included) b.ge(Bytes(lower.key));
    if (lower.kind == Bound::Kind::Excluded) b.gt(Bytes(lower.key));
    if (upper.kind == Bound::Kind::Included) b.le(Bytes(upper.key));
    if (upper.kind == Bound::Kind::Excluded) b.lt(Bytes(upper.key));
    VL_TRY_ASSIGN(Streamer s, b.into_stream());
    return MatcherStreamer(std::move(s), std::move(matcher));
}

}  // namespace lumidex::sstable
