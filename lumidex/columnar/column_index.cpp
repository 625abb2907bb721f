/*
 * Writes and opens the index that maps a column's rows to positions in its value list. The first
 * byte gives the cardinality: full stores nothing more, optional stores which rows have a value,
 * and multivalued stores start offsets. The optional form splits rows into blocks by their upper
 * 16 bits, each either a sorted list of 16-bit values or a bitmap with rank counters. Opening
 * rebuilds one meta entry per block, with the number of non-null rows before it, and lookup,
 * select and value_row_range work from those entries. Writer and reader must agree on the block
 * layout and the trailing table.
 */
#include "lumidex/columnar/column_index.h"

#include <algorithm>

#include "lumidex/common/binary.h"

namespace lumidex::columnar {

namespace vint = common::vint;

// non_null must be strictly ascending: the writer starts a new block whenever the upper 16 bits
// change, and open refuses a sparse list that is out of order or has duplicates.
SerializableColumnIndex SerializableColumnIndex::optional(std::vector<uint32_t> non_null, uint32_t num_rows) {
    SerializableColumnIndex s;
    s.cardinality = Cardinality::Optional;
    s.num_rows = num_rows;
    s.rows = std::make_shared<U32VecSource>(std::move(non_null));
    return s;
}

// Takes one offset more than there are rows: {0, 2, 2, 5} describes three rows with 2, 0 and 3
// values. num_rows is left unset, because serialisation does not use it for this cardinality.
SerializableColumnIndex SerializableColumnIndex::multivalued(std::vector<uint32_t> start_offsets) {
    SerializableColumnIndex s;
    s.cardinality = Cardinality::Multivalued;
    s.starts = std::make_shared<U32VecSource>(std::move(start_offsets));
    return s;
}

namespace {

IoResult<void> write_dense_block(const std::vector<uint16_t>& rows, Writer& out) {
    uint8_t buf[kDenseBlockBytes] = {};
    uint64_t words[1024] = {};
    for (uint16_t p : rows) words[p / 64] |= 1ULL << (p % 64);
    // Each word takes 10 bytes: 8 of bits, then the number of rows in the words before it. Rows 3
    // and 70 give rank 0 for word 0, 1 for word 1 and 2 from word 2 on. The largest rank stored is
    // 64 * 1023 = 65472, so 16 bits are enough, even if the sum after the last word wraps.
    uint16_t rank = 0;
    for (size_t w = 0; w < 1024; ++w) {
        common::store_u64_le(words[w], buf + 10 * w);
        buf[10 * w + 8] = static_cast<uint8_t>(rank);
        buf[10 * w + 9] = static_cast<uint8_t>(rank >> 8);
        rank = static_cast<uint16_t>(rank + __builtin_popcountll(words[w]));
    }
    return out.write_all(buf, sizeof buf);
}

class U32AsU64 final : public U64Source {
public:
    // Holds only a reference, so the wrapped source must outlive the adapter.
    explicit U32AsU64(const U32Source& s) : s_(s) {}
    void for_each(const std::function<void(uint64_t)>& f) const override {
        s_.for_each([&](uint32_t v) { f(v); });
    }

private:
    const U32Source& s_;
};

}  // namespace

IoResult<void> serialize_optional_index(const U32Source& rows, uint32_t num_rows, Writer& out) {
    VL_TRY(vint::serialize(num_rows, out));
    std::vector<std::pair<uint32_t, uint16_t>> blocks;  // (count, id)
    std::vector<uint16_t> buf;
    uint32_t current = 0;
    std::optional<common::IoError> error;
    auto flush = [&]() -> IoResult<void> {
        // Blocks without rows are left out of the data and the table; this also keeps n - 1 below
        // from wrapping.
        if (buf.empty()) return {};
        if (buf.size() >= kDenseBlockThreshold) {
            VL_TRY(write_dense_block(buf, out));
        } else {
            std::vector<uint8_t> bytes(buf.size() * 2);
            for (size_t i = 0; i < buf.size(); ++i) {
                bytes[2 * i] = static_cast<uint8_t>(buf[i]);
                bytes[2 * i + 1] = static_cast<uint8_t>(buf[i] >> 8);
            }
            VL_TRY(out.write_all(bytes.data(), bytes.size()));
        }
        // Records the block under current, so the callback must flush before it moves current to
        // the new id.
        blocks.emplace_back(static_cast<uint32_t>(buf.size()), static_cast<uint16_t>(current));
        buf.clear();
        return {};
    };
    rows.for_each([&](uint32_t row) {
        // The callback cannot return a failure to for_each, so the first error is kept, the
        // remaining rows are ignored, and the error is returned after the loop.
        if (error) return;
        // Row 70000 is 65536 + 4464, so it goes to block 1 as 4464.
        uint32_t id = row >> 16;
        if (id != current && !buf.empty()) {
            auto r = flush();
            if (!r.ok()) error = std::move(r).error();
        }
        current = id;
        buf.push_back(static_cast<uint16_t>(row & 0xFFFF));
    });
    if (error) return vellora::err(std::move(*error));
    // The last block has no later row to trigger its flush.
    VL_TRY(flush());
    // The count is stored minus one so that a full block of 65536 rows fits in 16 bits. Five rows
    // in block 2 give (4 << 16) | 2.
    for (const auto& [n, id] : blocks) VL_TRY(common::write_u32(((n - 1) << 16) | id, out));
    uint8_t count[2] = {static_cast<uint8_t>(blocks.size()), static_cast<uint8_t>(blocks.size() >> 8)};
    return out.write_all(count, 2);
}

IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index, Writer& out) {
    // Counting starts before the cardinality byte, so the returned length covers the whole index.
    common::CountingWriter counter(out);
    // The enum's numeric value goes into the data; open_column_index switches on the codes 0, 1
    // and 2, so the two must stay in step.
    VL_TRY(common::write_u8(static_cast<uint8_t>(index.cardinality), counter));
    switch (index.cardinality) {
        case Cardinality::Full: break;
        case Cardinality::Optional: VL_TRY(serialize_optional_index(*index.rows, index.num_rows, counter)); break;
        case Cardinality::Multivalued:
            VL_TRY(serialize_column_values(U32AsU64(*index.starts), kStartOffsetCodecs, counter));
            break;
    }
    return static_cast<uint32_t>(counter.written_bytes());
}

// ---- optional index

IoResult<OptionalIndex> OptionalIndex::open(OwnedBytes bytes) {
    auto bad = [](const char* what) { return vellora::err(common::invalid_data(what)); };
    if (bytes.len() < 2) return vellora::err(common::unexpected_eof());
    size_t n = bytes.len();
    // The layout is read from both ends: the block count k sits in the last two bytes, the 4 * k
    // byte table before it, and the row count at the front. What lies between is block data.
    uint32_t k = bytes.data()[n - 2] | (static_cast<uint32_t>(bytes.data()[n - 1]) << 8);
    Bytes cur = bytes.as_slice().first(n - 2);
    VL_TRY_ASSIGN(uint64_t num_rows, vint::deserialize(cur));
    if (num_rows > 0xFFFFFFFFULL) return bad("Optional index row count beyond 32 bits");
    if (static_cast<uint64_t>(k) * 4 > cur.size()) return bad("Optional index block table longer than its bytes");
    // cur has lost the row count's bytes by now, so this difference is the length of that varint.
    // Block offsets count from here.
    size_t data_off = n - 2 - cur.size();
    size_t data_len = cur.size() - 4ULL * k;
    const uint8_t* table = cur.data() + data_len;
    uint64_t num_blocks = (num_rows + kOptionalBlockRows - 1) / kOptionalBlockRows;
    auto metas = std::make_shared<std::vector<OptionalBlockMeta>>();
    metas->reserve(num_blocks);
    uint64_t present = 0, offset = 0;
    for (uint32_t i = 0; i < k; ++i) {
        uint32_t entry = common::load_u32_le(table + 4 * i);
        uint32_t id = entry & 0xFFFF;
        uint32_t count = (entry >> 16) + 1;
        // metas->size() is the next id still free, so repeated and falling ids are refused. The
        // upper bound also keeps the subtraction for block_rows from wrapping.
        if (id < metas->size() || id >= num_blocks) return bad("Optional index block ids out of order");
        // Fills the gaps with empty entries, so that metas can be indexed directly by row >> 16.
        // With blocks 0 and 3 stored, entries 1 and 2 are added here, carrying the rank and offset
        // reached so far.
        while (metas->size() < id)
            metas->push_back({false, 0, static_cast<uint32_t>(present), static_cast<uint32_t>(offset)});
        bool dense = count > kDenseBlockThreshold - 1;
        // The last block may be partial: of 70000 rows, block 1 covers 4464.
        uint64_t block_rows = std::min<uint64_t>(kOptionalBlockRows, num_rows - uint64_t(id) * kOptionalBlockRows);
        if (count > block_rows) return bad("Optional index block holds more rows than it covers");
        uint64_t size = dense ? kDenseBlockBytes : 2ULL * count;
        // Must come before the payload is read by either check below.
        if (offset + size > data_len) return bad("Optional index block runs past its data");
        const uint8_t* payload = cur.data() + offset;
        if (dense) {
            // Stored rank counters feed value positions: they must be the real ones.
            uint32_t running = 0;
            for (size_t w = 0; w < 1024; ++w) {
                uint32_t c = payload[10 * w + 8] | (static_cast<uint32_t>(payload[10 * w + 9]) << 8);
                if (c != (running & 0xFFFF)) return bad("Optional index dense block with a wrong rank counter");
                running += static_cast<uint32_t>(__builtin_popcountll(common::load_u64_le(payload + 10 * w)));
            }
            if (running != count) return bad("Optional index dense block with a wrong row count");
        } else {
            for (uint32_t j = 1; j < count; ++j) {
                uint32_t a = payload[2 * j - 2] | (payload[2 * j - 1] << 8);
                uint32_t b = payload[2 * j] | (payload[2 * j + 1] << 8);
                // Strict order is what the binary search in lookup needs, and it rules out
                // duplicates that would distort ranks.
                if (b <= a) return bad("Optional index sparse block out of order");
            }
        }
        // num_vals is filled for sparse blocks only; dense ones answer from their own counters. A
        // sparse entry with num_vals 0 stands for an empty block, and select tests for that.
        metas->push_back({dense, static_cast<uint16_t>(dense ? 0 : count), static_cast<uint32_t>(present),
                          static_cast<uint32_t>(offset)});
        present += count;
        offset += size;
    }
    // Empty blocks after the last stored one get entries too, so rows there read as null with the
    // full count as rank.
    while (metas->size() < num_blocks)
        metas->push_back({false, 0, static_cast<uint32_t>(present), static_cast<uint32_t>(offset)});
    OptionalIndex idx;
    idx.data_ = bytes.slice(data_off, data_off + data_len);
    idx.metas_ = std::move(metas);
    idx.num_rows_ = static_cast<uint32_t>(num_rows);
    idx.num_non_null_rows_ = static_cast<uint32_t>(present);
    return idx;
}

// Returns whether the row has a value, and how many non-null rows come before it. For a row that
// is present, that rank is also the position of its value.
std::pair<bool, uint32_t> OptionalIndex::lookup(uint32_t row) const {
    uint32_t b = row >> 16;
    if (b >= metas_->size()) return {false, num_non_null_rows_};
    const OptionalBlockMeta& m = (*metas_)[b];
    uint16_t p = static_cast<uint16_t>(row & 0xFFFF);
    const uint8_t* base = data_.data() + m.start_byte_offset;
    if (m.dense) {
        const uint8_t* w = base + 10 * (p / 64);
        uint64_t bits = common::load_u64_le(w);
        uint32_t counter = w[8] | (static_cast<uint32_t>(w[9]) << 8);
        // Keeps the bits below p, so the row itself is not counted. For p = 70 this is word 1 and
        // mask 63, and the rank is the counter plus the set bits among 64..69. When p % 64 is 0
        // the mask is 0.
        uint64_t below = bits & ((1ULL << (p % 64)) - 1);
        return {(bits >> (p % 64)) & 1, m.non_null_rows_before_block + counter +
                                            static_cast<uint32_t>(__builtin_popcountll(below))};
    }
    // Binary search over the sparse u16 list.
    uint32_t lo = 0, hi = m.num_vals;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        uint16_t v = static_cast<uint16_t>(base[2 * mid] | (base[2 * mid + 1] << 8));
        if (v < p) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // lo can equal num_vals when all values are smaller; the first test prevents a read past the
    // list.
    bool found = lo < m.num_vals && (base[2 * lo] | (base[2 * lo + 1] << 8)) == p;
    return {found, m.non_null_rows_before_block + lo};
}

bool OptionalIndex::contains(uint32_t row) const { return lookup(row).first; }
uint32_t OptionalIndex::rank(uint32_t row) const { return lookup(row).second; }

// Inverse of rank: finds the row that holds the value at position rank. Expects rank below
// num_non_null_rows_, which also implies at least one block.
uint32_t OptionalIndex::select(uint32_t rank) const {
    const auto& metas = *metas_;
    // The last block whose first rank is <= rank and which holds rows.
    size_t lo = 0, hi = metas.size();
    // lo stays at a block whose first rank is at most rank, while hi is past the end or at a block
    // that starts above it.
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (metas[mid].non_null_rows_before_block <= rank) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    // Skip trailing empty blocks that share the first rank.
    while (lo > 0 && !metas[lo].dense && metas[lo].num_vals == 0) --lo;
    const OptionalBlockMeta& m = metas[lo];
    // From here on the rank is relative to the block, like the stored dense counters.
    uint32_t q = rank - m.non_null_rows_before_block;
    const uint8_t* base = data_.data() + m.start_byte_offset;
    uint32_t block_first = static_cast<uint32_t>(lo) << 16;
    if (!m.dense) {
        if (q >= m.num_vals) return block_first;  // damaged data: any bounded answer
        return block_first + (base[2 * q] | (base[2 * q + 1] << 8));
    }
    size_t w = 0;
    while (w + 1 < 1024) {
        const uint8_t* next = base + 10 * (w + 1);
        uint32_t c = next[8] | (static_cast<uint32_t>(next[9]) << 8);
        // Stops at the last word whose counter is at most q. Empty words repeat the counter of the
        // word after them, so the scan moves past them.
        if (c > q) break;
        ++w;
    }
    const uint8_t* word = base + 10 * w;
    uint64_t bits = common::load_u64_le(word);
    uint32_t counter = word[8] | (static_cast<uint32_t>(word[9]) << 8);
    // Drops the q - counter lowest set bits, leaving the wanted one lowest. With counter 10 and q
    // 12, two bits go and the third is the answer.
    for (uint32_t i = counter; i < q && bits; ++i) bits &= bits - 1;
    if (!bits) return block_first + static_cast<uint32_t>(64 * w);
    return block_first + static_cast<uint32_t>(64 * w) + static_cast<uint32_t>(__builtin_ctzll(bits));
}

std::vector<uint32_t> OptionalIndex::iter_rows() const {
    std::vector<uint32_t> rows;
    rows.reserve(num_non_null_rows_);
    const auto& metas = *metas_;
    for (size_t b = 0; b < metas.size(); ++b) {
        const OptionalBlockMeta& m = metas[b];
        const uint8_t* base = data_.data() + m.start_byte_offset;
        uint32_t first = static_cast<uint32_t>(b) << 16;
        if (m.dense) {
            for (size_t w = 0; w < 1024; ++w) {
                uint64_t bits = common::load_u64_le(base + 10 * w);
                while (bits) {
                    uint32_t row = first + static_cast<uint32_t>(64 * w) + static_cast<uint32_t>(__builtin_ctzll(bits));
                    // In the last block a bitmap has room for rows beyond num_rows_; such bits are
                    // left out.
                    if (row < num_rows_) rows.push_back(row);
                    bits &= bits - 1;
                }
            }
        } else {
            for (uint32_t i = 0; i < m.num_vals; ++i) rows.push_back(first + (base[2 * i] | (base[2 * i + 1] << 8)));
        }
    }
    return rows;
}

// ---- column index

Cardinality ColumnIndex::cardinality() const {
    switch (kind_) {
        case Kind::Full: return Cardinality::Full;
        case Kind::Multivalued: return Cardinality::Multivalued;
        // An Empty index also reports Optional.
        default: return Cardinality::Optional;
    }
}

uint32_t ColumnIndex::num_rows() const {
    switch (kind_) {
        case Kind::Empty: return 0;
        case Kind::Full: return full_rows_;
        case Kind::Optional: return optional_->num_rows();
        // There is one offset more than rows. open_column_index refuses an empty offset list, so
        // this does not wrap for an index it opened.
        case Kind::Multivalued: return starts_->num_values() - 1;
    }
    return 0;
}

// Gives the half-open range of value positions for a row; equal ends mean the row has no value.
// For a multivalued index row must be below num_rows(), since offset row + 1 is read.
std::pair<uint32_t, uint32_t> ColumnIndex::value_row_range(uint32_t row) const {
    switch (kind_) {
        case Kind::Empty: return {0, 0};
        case Kind::Full: return {row, row + 1};
        case Kind::Optional: {
            auto [found, rank] = optional_->lookup(row);
            return found ? std::pair{rank, rank + 1} : std::pair{0u, 0u};
        }
        case Kind::Multivalued: {
            // Offsets are not all checked at open (a few stored bytes can
            // describe billions): a damaged pair reads as fewer values, never
            // as values past the column's.
            const uint64_t end = std::min<uint64_t>(starts_->get_val(row + 1), multi_values_);
            // Clamping start to end keeps the range from running backwards. With 10 values, a
            // stored pair 4, 900 reads as 4..10, and 12, 8 as the empty range 8..8.
            const uint64_t start = std::min<uint64_t>(starts_->get_val(row), end);
            return {static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
        }
    }
    return {0, 0};
}

IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, uint32_t num_values) {
    if (bytes.is_empty())
        return vellora::err(common::IoError{common::IoErrorKind::UnexpectedEof, 0,
                                            "Failed to deserialize column index. Empty buffer."});
    uint8_t code = bytes.data()[0];
    OwnedBytes body = bytes.slice(1, bytes.len());
    switch (code) {
        // A full index has no body: each row has one value, so the row count is num_values.
        case 0: return ColumnIndex::full(num_values);
        case 1: {
            VL_TRY_ASSIGN(OptionalIndex opt, OptionalIndex::open(std::move(body)));
            // Ranks are used as value positions, so a different count would point outside the
            // column's values or leave some unreachable.
            if (opt.num_non_null_rows() != num_values)
                return vellora::err(common::invalid_data("Optional index does not match the column's values"));
            ColumnIndex c(ColumnIndex::Kind::Optional);
            c.optional_ = std::make_shared<OptionalIndex>(std::move(opt));
            return c;
        }
        case 2: {
            VL_TRY_ASSIGN(ColumnValuesPtr starts, open_column_values(std::move(body)));
            uint32_t n = starts->num_values();
            // Comes before the next check because n - 1 would wrap at 0.
            if (n == 0) return vellora::err(common::invalid_data("Multivalued index without start offsets"));
            // Only the two outer offsets are compared here; multi_values_ is kept so that
            // value_row_range can clamp the inner ones when they are read.
            if (starts->get_val(0) != 0 || starts->get_val(n - 1) != num_values)
                return vellora::err(common::invalid_data("Multivalued index does not match the column's values"));
            ColumnIndex c(ColumnIndex::Kind::Multivalued);
            c.starts_ = std::move(starts);
            c.multi_values_ = num_values;
            return c;
        }
        default: return vellora::err(common::invalid_data("Invalid data"));
    }
}

}  // namespace lumidex::columnar
