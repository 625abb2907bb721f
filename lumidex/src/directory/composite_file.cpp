/*
 * Packs many byte sections into one file and finds them again. When writing, each new address
 * notes the current byte count and gets the one shared writer, and `close` appends the table of
 * starts and its length. Reading goes from the end: length word, table, then slices of what lies
 * before it. Ends are not stored, so a section must be fully written before the next one starts.
 */
#include "lumidex/src/directory/composite_file.h"

#include "lumidex/common/binary.h"

namespace lumidex {
using vellora::err;

// The counter wraps the member, which by then owns the moved writer.
CompositeWrite::CompositeWrite(FileWriter writer) : file_(std::move(writer)), counter_(file_) {}

common::Writer& CompositeWrite::for_field_with_idx(Field field, size_t idx) {
    const FileAddr addr{field, idx};
    for (const auto& e : offsets_) {
        if (e.first == addr) common::panic("assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
    }
    offsets_.emplace_back(addr, counter_.written_bytes());
    return counter_;
}

IoResult<void> CompositeWrite::close() {
    // Taken before the count is written, so the stored length covers count and entries but not the
    // length word.
    const uint64_t table_start = counter_.written_bytes();
    VL_TRY(common::vint::serialize(offsets_.size(), counter_));
    uint64_t previous = 0;
    for (const auto& [addr, start] : offsets_) {
        // Starts are stored as differences: 0, 10 and 15 become 0, 10 and 5.
        VL_TRY(common::vint::serialize(start - previous, counter_));
        VL_TRY(common::write_u32(addr.field, counter_));
        VL_TRY(common::vint::serialize(addr.idx, counter_));
        previous = start;
    }
    VL_TRY(common::write_u32(static_cast<uint32_t>(counter_.written_bytes() - table_start), counter_));
    VL_TRY(file_.flush());
    return file_.terminate();
}

IoResult<CompositeFile> CompositeFile::parse(const FileSlice& body) {
    const uint64_t len = body.len();
    if (len < 4) return err(common::unexpected_eof());
    VL_TRY_ASSIGN(auto len_bytes, body.read_bytes_range(len - 4, len));
    const uint64_t table_len = common::load_u32_le(len_bytes.data());
    // Nothing is read on the word of a length that runs past the file.
    if (table_len > len - 4) {
        return err(common::invalid_data("composite file table of " + std::to_string(table_len) +
                                        " bytes is longer than the file"));
    }
    const uint64_t table_start = len - 4 - table_len;
    VL_TRY_ASSIGN(auto table, body.read_bytes_range(table_start, len - 4));
    common::Bytes cur = table.as_slice();
    VL_TRY_ASSIGN(uint64_t n, common::vint::deserialize(cur));
    // Every entry takes at least 6 bytes.
    if (n > cur.size() / 6 + 1) return err(common::invalid_data("composite file table names too many sections"));
    std::vector<std::pair<FileAddr, uint64_t>> entries;
    // The check on `n` keeps this reservation in proportion to the table's real size.
    entries.reserve(n);
    uint64_t start = 0;
    for (uint64_t i = 0; i < n; ++i) {
        VL_TRY_ASSIGN(uint64_t delta, common::vint::deserialize(cur));
        VL_TRY_ASSIGN(uint32_t field, common::read_u32(cur));
        VL_TRY_ASSIGN(uint64_t idx, common::vint::deserialize(cur));
        // `start` never passes `table_start`, so neither this subtraction nor the addition below
        // can wrap.
        if (delta > table_start - start) {
            return err(common::invalid_data("composite file section runs past the offset table"));
        }
        start += delta;
        entries.push_back({FileAddr{field, static_cast<size_t>(idx)}, start});
    }
    CompositeFile out;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The last section has no successor and ends where the table begins.
        const uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
        out.offsets_[entries[i].first] = {entries[i].second, end};
    }
    out.data_ = body.slice_to(table_start);
    return out;
}

LumidexResult<std::shared_ptr<const CompositeFile>> CompositeFile::open(const FileSlice& body) {
    auto r = parse(body);
    if (!r.ok()) return err(LumidexError::from_io_error(std::move(r).error()));
    return std::make_shared<const CompositeFile>(std::move(r).value());
}

// An unknown address gives nullopt; a section started but left empty gives a slice of length 0.
std::optional<FileSlice> CompositeFile::open_read_with_idx(Field field, size_t idx) const {
    auto it = offsets_.find(FileAddr{field, idx});
    if (it == offsets_.end()) return std::nullopt;
    return data_.slice(it->second.first, it->second.second);
}

}  // namespace lumidex
