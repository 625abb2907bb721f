/*
 * Buffers typed column values row by row and later writes them out as one columnar file. Each
 * record call finds or creates a small column record in a hash map chosen by type category, and
 * appends compact operations to a byte log in the shared arena: a "new row" marker followed by
 * that row's values. Nothing is encoded into its final form until serialize, which replays each
 * log, settles the numerical type and the cardinality, and hands index and values to the column
 * serializers. Rows must reach a column in non-decreasing order, because the log stores a row
 * number only when it moves forward.
 */
#include "lumidex/columnar/columnar_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "lumidex/common/binary.h"

namespace lumidex::columnar {

NumericalValue NumericalValue::f64(double v) {
    NumericalValue n{NumericalType::F64, 0};
    std::memcpy(&n.bits, &v, 8);
    return n;
}

// Renders a value for error messages, such as the one built in accept_value. The shortest
// round-trip form of a whole double has no point, so 1 is shown as 1.0 to tell it from an integer;
// infinities and NaN are left as they are.
std::string NumericalValue::debug_text() const {
    std::string s(numerical_type_name(type));
    s += '(';
    switch (type) {
        case NumericalType::I64: s += std::to_string(static_cast<int64_t>(bits)); break;
        case NumericalType::U64: s += std::to_string(bits); break;
        case NumericalType::F64: {
            double d;
            std::memcpy(&d, &bits, 8);
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            std::string t(buf, r.ptr);
            if (std::isfinite(d) && t.find_first_of(".e") == std::string::npos) t += ".0";
            s += t;
            break;
        }
    }
    s += ')';
    return s;
}

// Without a forced type, F64 is accepted whatever was seen before, while I64 and U64 depend on the
// values so far: after a -1, U64 is no longer accepted.
bool CompatibleNumericalTypes::is_type_accepted(NumericalType t) const {
    if (forced_) return *forced_ == t;
    switch (t) {
        case NumericalType::I64: return all_i64_;
        case NumericalType::U64: return all_u64_;
        case NumericalType::F64: return true;
    }
    return false;
}

// Narrows the set of types that can hold all values seen so far; the flags only ever go from true
// to false. A forced column does no narrowing and takes only the exact type, so the integer 5
// given as I64 is refused by a column forced to F64.
IoResult<void> CompatibleNumericalTypes::accept_value(NumericalValue v) {
    if (forced_) {
        if (v.type != *forced_)
            return vellora::err(common::invalid_input("Input type forbidden. This column has been forced to type " +
                                                      std::string(numerical_type_name(*forced_)) + ", received " +
                                                      v.debug_text()));
        return {};
    }
    switch (v.type) {
        case NumericalType::I64:
            if (static_cast<int64_t>(v.bits) < 0) all_u64_ = false;
            break;
        case NumericalType::U64:
            // The bound is inclusive: a U64 equal to 2^63 - 1 already rules out I64. Every U64
            // left in an I64 column therefore has the same bits as the signed value, which
            // numerical_to_u64 relies on.
            if (v.bits >= 0x7FFFFFFFFFFFFFFFULL) all_i64_ = false;
            break;
        case NumericalType::F64:
            all_i64_ = false;
            all_u64_ = false;
            break;
    }
    return {};
}

// I64 wins when both integer types fit. A column holding -1 and 2^63 fits neither, so it falls
// back to F64.
NumericalType CompatibleNumericalTypes::to_numerical_type() const {
    if (forced_) return *forced_;
    if (all_i64_) return NumericalType::I64;
    if (all_u64_) return NumericalType::U64;
    return NumericalType::F64;
}

// ---- operations

namespace {

// Marks an operation that carries a value; without it the operation starts a new row. The low six
// bits of the same byte hold the payload length, and the top bit must stay clear.
constexpr uint8_t kValueBit = 0x40;

// Counts the bytes left once the high zero bytes are dropped: 0 gives 0, 255 gives 1 and 256 gives
// 2. A zero is thus stored as an empty payload, and the decoders get it back by starting from 0.
size_t trimmed_len(uint64_t v) {
    size_t n = 8;
    while (n > 0 && ((v >> (8 * (n - 1))) & 0xFF) == 0) --n;
    return n;
}

IoError refuse(std::string msg) { return common::invalid_input(std::move(msg)); }

// Callers run this before they touch a map, so a refused name never creates a column.
IoResult<void> check_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return vellora::err(refuse("key may not contain the 0 byte"));
    return {};
}

struct Op {
    uint32_t row;      // current row (after remapping)
    bool is_value;
    // Points into the byte buffer passed to decode_ops, so that buffer must stay alive and
    // unchanged while the operations are in use.
    const uint8_t* payload;
    uint8_t len;
};

// Decodes the writer's own encoding; rows of NewDoc are remapped when asked.
std::vector<Op> decode_ops(const std::vector<uint8_t>& ops, const std::vector<uint32_t>* old_to_new) {
    std::vector<Op> out;
    uint32_t current = 0;
    size_t i = 0;
    while (i < ops.size()) {
        uint8_t meta = ops[i++];
        if (meta & 0x80) common::panic("Invalid op metadata byte");
        uint8_t len = meta & 0x3F;
        const uint8_t* p = ops.data() + i;
        i += len;
        if (meta & kValueBit) {
            out.push_back({current, true, p, len});
        } else {
            uint32_t row = 0;
            // Row numbers are little-endian with high zero bytes trimmed. Row 300 was written as
            // length 2 and bytes 0x2C 0x01, which gives 44 + 256; row 0 has no bytes at all.
            for (uint8_t k = 0; k < len; ++k) row |= static_cast<uint32_t>(p[k]) << (8 * k);
            if (old_to_new) {
                if (row >= old_to_new->size()) common::panic("row beyond old_to_new_row_ids");
                row = (*old_to_new)[row];
            }
            current = row;
            out.push_back({current, false, nullptr, 0});
        }
    }
    // The sort puts operations in new row order, which collect needs. It has to be stable: a row
    // marker and its values share one row number, and the marker must stay ahead of its values,
    // with the values in the order they were recorded.
    if (old_to_new)
        std::stable_sort(out.begin(), out.end(), [](const Op& a, const Op& b) { return a.row < b.row; });
    return out;
}

// Reads a trimmed little-endian integer that starts at payload byte `from`: 1 skips the type byte
// of a numerical value, 0 reads a dictionary id. An empty range gives 0.
uint64_t payload_u64(const Op& op, size_t from) {
    uint64_t v = 0;
    for (size_t k = from; k < op.len; ++k) v |= static_cast<uint64_t>(op.payload[k]) << (8 * (k - from));
    return v;
}

NumericalValue decode_numerical(const Op& op) {
    auto type = static_cast<NumericalType>(op.payload[0]);
    uint64_t raw = payload_u64(op, 1);
    if (type == NumericalType::I64) {
        // Undoes the zigzag step of record_numerical and record_datetime: raw 5 has its low bit
        // set, so it becomes 2 ^ -1 = -3, and raw 4 becomes 2.
        int64_t v = static_cast<int64_t>(raw >> 1) ^ -static_cast<int64_t>(raw & 1);
        return NumericalValue::i64(v);
    }
    return {type, raw};
}

// Maps a value to the 64-bit form of the column's final type. The integer cases reuse the raw bits
// without looking at v.type, which is right only because accept_value has dropped each integer
// type that could not hold some value. For F64 the original type decides the conversion, and
// integers beyond 2^53 may be rounded.
uint64_t numerical_to_u64(NumericalValue v, NumericalType column) {
    switch (column) {
        case NumericalType::I64: return i64_to_u64(static_cast<int64_t>(v.bits));
        case NumericalType::U64: return v.bits;
        case NumericalType::F64: {
            double d;
            if (v.type == NumericalType::I64) d = static_cast<double>(static_cast<int64_t>(v.bits));
            else if (v.type == NumericalType::U64) d = static_cast<double>(v.bits);
            else std::memcpy(&d, &v.bits, 8);
            return f64_to_u64(d);
        }
    }
    return 0;
}

}  // namespace

// update, find and serialize move records in and out of map storage with memcpy, so a member with
// a constructor or owned memory would break them.
static_assert(std::is_trivially_copyable_v<ColumnarWriter::ColumnRecord>, "stored by value in an arena");

// Appends one value to the column's log, with a row marker first if the row is new, and keeps the
// cardinality up to date. The length shares a byte with the flag bits, so it must not exceed 63;
// the longest payload passed here is the 16 bytes of an IP address.
IoResult<void> ColumnarWriter::ColumnRecord::record(stacker::MemoryArena& arena, uint32_t row, uint8_t meta,
                                                    const uint8_t* payload, size_t len) {
    uint32_t expected = last_row ? *last_row + 1 : 0;
    uint8_t buf[1 + 4 + 1 + 63];
    size_t n = 0;
    if (!last_row || row >= expected) {
        // A gap means that some row has no value. With last_row 3, row 4 leaves the cardinality
        // alone, but row 6 turns Full into Optional. Multivalued is never lowered, as it can
        // describe empty rows too.
        if (row > expected && cardinality != Cardinality::Multivalued) cardinality = Cardinality::Optional;
        last_row = row;
        const size_t row_len = trimmed_len(row);
        buf[n++] = static_cast<uint8_t>(row_len);
        // Stores four bytes, but n moves on by row_len only, so the value's own header overwrites
        // the unused zero bytes.
        common::store_u32_le(row, buf + n);
        n += row_len;
    } else {
        // Reached when the row does not move past last_row. No marker is written, so on replay the
        // value belongs to the last marked row.
        cardinality = Cardinality::Multivalued;
    }
    buf[n++] = static_cast<uint8_t>(meta | len);
    std::memcpy(buf + n, payload, len);
    n += len;
    return ops.extend_from_slice(arena, buf, n);
}

// I64, U64 and F64 all fall to the default and share one map, since a numerical column's type may
// stay open until serialize. Callers pass I64 to stand for the whole group.
stacker::ArenaHashMap& ColumnarWriter::map_of(ColumnType category) {
    switch (category) {
        case ColumnType::DateTime: return datetime_;
        case ColumnType::Bool: return bool_;
        case ColumnType::IpAddr: return ip_addr_;
        case ColumnType::Bytes: return bytes_;
        case ColumnType::Str: return str_;
        default: return numerical_;
    }
}

// Applies `change` to the column's record, creating the column (and the
// dictionary of a bytes or text column) when missing.
template <class F>
IoResult<void> ColumnarWriter::update(ColumnType category, std::string_view name, F&& change) {
    IoResult<void> outcome{};
    auto created = map_of(category).mutate_or_create(common::as_bytes(name), [&](const uint8_t* old, uint8_t* out) {
        ColumnRecord rec;
        if (old) {
            std::memcpy(&rec, old, sizeof rec);
        } else if (category == ColumnType::Bytes || category == ColumnType::Str) {
            // The record keeps an index rather than a pointer, so it stays valid when
            // dictionaries_ grows and moves its elements.
            rec.dictionary = static_cast<uint32_t>(dictionaries_.size());
            dictionaries_.emplace_back();
        }
        // The callback has no way to return an error, so the result is carried out through
        // `outcome`. The record is copied back in either case, so a column created by a call whose
        // change fails remains in the map.
        outcome = change(rec);
        std::memcpy(out, &rec, sizeof rec);
    });
    VL_TRY(created);
    return outcome;
}

// Returns a copy of the record; changes to it do not reach the map. The operations themselves stay
// in arena_ and are read through the copy's ops.
std::optional<ColumnarWriter::ColumnRecord> ColumnarWriter::find(ColumnType category, std::string_view name) const {
    ColumnRecord rec;
    uint8_t raw[sizeof(ColumnRecord)];
    if (!const_cast<ColumnarWriter*>(this)->map_of(category).get(common::as_bytes(name), raw)) return std::nullopt;
    std::memcpy(&rec, raw, sizeof rec);
    return rec;
}

// Declares a column ahead of its values, or fixes the type of one that has some. A column that
// never gets a value is still created, and serialize writes it out.
IoResult<void> ColumnarWriter::record_column_type(std::string_view name, ColumnType type, bool sort_within_row) {
    VL_TRY(check_name(name));
    if (sort_within_row && type != ColumnType::Bytes && type != ColumnType::Str)
        return vellora::err(refuse("sort_values_within_row is only allowed for Bytes and Str columns"));
    if (is_numerical(type)) {
        // Numerical types are cast between the two enums here and back again in serialize, so
        // their members must keep equal values in both.
        auto nt = static_cast<NumericalType>(type);
        return update(ColumnType::I64, name, [&](ColumnRecord& c) -> IoResult<void> {
            if (!c.numerical.is_type_accepted(nt))
                return vellora::err(
                    refuse("assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)"));
            // Forcing comes after the check, so values already in the log can be expressed in the
            // forced type. A column that has seen -1 cannot be forced to U64.
            c.numerical.force(nt);
            return {};
        });
    }
    return update(type, name, [&](ColumnRecord& c) -> IoResult<void> {
        if (type == ColumnType::Bytes || type == ColumnType::Str) c.sort_values_within_row = sort_within_row;
        return {};
    });
}

// Encodes the value as a type byte followed by its bits. Keeping the type with each value lets
// integers and floats mix in one log, to be converted once the column type is known.
IoResult<void> ColumnarWriter::record_numerical(uint32_t row, std::string_view name, NumericalValue value) {
    VL_TRY(check_name(name));
    uint8_t payload[9];
    payload[0] = static_cast<uint8_t>(value.type);
    uint64_t v = value.bits;
    size_t n;
    if (value.type == NumericalType::I64) {
        int64_t s = static_cast<int64_t>(value.bits);
        // Zigzag moves the sign to the low bit, so small negative numbers trim well too: -1
        // becomes 1, 1 becomes 2 and -3 becomes 5. Without it, -1 would take all eight bytes.
        v = (static_cast<uint64_t>(s) << 1) ^ static_cast<uint64_t>(s >> 63);
        n = trimmed_len(v);
    } else if (value.type == NumericalType::U64) {
        n = trimmed_len(v);
    } else {
        n = 8;
    }
    common::store_u64_le(v, payload + 1);
    return update(ColumnType::I64, name, [&](ColumnRecord& c) -> IoResult<void> {
        // The type check comes before the log is written, so a refused value leaves neither an
        // operation nor a changed last_row.
        VL_TRY(c.numerical.accept_value(value));
        return c.record(arena_, row, kValueBit, payload, 1 + n);
    });
}

IoResult<void> ColumnarWriter::record_datetime(uint32_t row, std::string_view name, int64_t micros) {
    VL_TRY(check_name(name));
    uint64_t z = (static_cast<uint64_t>(micros) << 1) ^ static_cast<uint64_t>(micros >> 63);
    uint8_t payload[9];
    // Uses the I64 tag and zigzag form of record_numerical, so that serialize can read datetimes
    // with decode_numerical.
    payload[0] = static_cast<uint8_t>(NumericalType::I64);
    common::store_u64_le(z, payload + 1);
    return update(ColumnType::DateTime, name,
                  [&](ColumnRecord& c) { return c.record(arena_, row, kValueBit, payload, 1 + trimmed_len(z)); });
}

IoResult<void> ColumnarWriter::record_bool(uint32_t row, std::string_view name, bool value) {
    VL_TRY(check_name(name));
    uint8_t b = value ? 1 : 0;
    return update(ColumnType::Bool, name, [&](ColumnRecord& c) { return c.record(arena_, row, kValueBit, &b, 1); });
}

IoResult<void> ColumnarWriter::record_ip_addr(uint32_t row, std::string_view name, common::u128 value) {
    VL_TRY(check_name(name));
    uint8_t buf[16];
    // Least significant byte first and never trimmed; serialize reads back exactly 16 bytes from
    // the top down.
    for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(value >> (8 * i));
    return update(ColumnType::IpAddr, name, [&](ColumnRecord& c) { return c.record(arena_, row, kValueBit, buf, 16); });
}

IoResult<void> ColumnarWriter::record_str(uint32_t row, std::string_view name, std::string_view text) {
    return record_bytes_impl(row, name, common::as_bytes(text), ColumnType::Str);
}

IoResult<void> ColumnarWriter::record_bytes(uint32_t row, std::string_view name, Bytes bytes) {
    return record_bytes_impl(row, name, bytes, ColumnType::Bytes);
}

IoResult<void> ColumnarWriter::record_bytes_impl(uint32_t row, std::string_view name, Bytes bytes, ColumnType t) {
    VL_TRY(check_name(name));
    return update(t, name, [&](ColumnRecord& c) {
        // The log holds the dictionary's provisional id, not the text. serialize replaces it with
        // the ordinal that the dictionary returns when it is written.
        uint32_t id = dictionaries_[c.dictionary].term_id(bytes);
        uint8_t buf[4];
        common::store_u32_le(id, buf);
        return c.record(arena_, row, kValueBit, buf, trimmed_len(id));
    });
}

uint64_t ColumnarWriter::mem_usage() const {
    uint64_t buckets = 0;
    for (const stacker::ArenaHashMap* m : {&numerical_, &datetime_, &bool_, &ip_addr_, &bytes_, &str_})
        buckets += m->num_buckets();
    return arena_.mem_usage() + 16 * buckets;
}

// Gives the old row numbers in their new order: values 3, 1, 2 yield {1, 2, 0}. That is the
// inverse of the old-to-new table that serialize expects, here {2, 0, 1}. Only numerical columns
// are looked up, and an unknown name gives an empty vector rather than an error.
IoResult<std::vector<uint32_t>> ColumnarWriter::sort_order(std::string_view name, uint32_t num_rows,
                                                           bool reversed) const {
    const std::optional<ColumnRecord> column = find(ColumnType::I64, name);
    if (!column) return std::vector<uint32_t>();
    std::vector<uint8_t> ops;
    column->ops.read_to_end(arena_, ops);
    std::vector<std::pair<float, uint32_t>> pairs;
    std::optional<uint32_t> current;
    bool one_per_row = true;
    for (const Op& op : decode_ops(ops, nullptr)) {
        if (!op.is_value) {
            current = op.row;
            continue;
        }
        if (!current) continue;
        // pairs.size() is the next row due. A second value in row 0 finds size 1, and a first
        // value in row 1 finds size 0, so both repeats and gaps are caught by this one test.
        if (*current != pairs.size()) one_per_row = false;
        NumericalValue v = decode_numerical(op);
        double d = u64_to_f64(numerical_to_u64(v, NumericalType::F64));
        // Keys are narrowed to float, so values that differ only beyond float precision compare as
        // equal and keep their row order.
        pairs.emplace_back(static_cast<float>(d), *current);
    }
    if (!one_per_row || pairs.size() > num_rows)
        return vellora::err(refuse("Sort field must hold one value per row, for the first rows only"));
    // Trailing rows without a value take part as 0, so they land between negative and positive
    // values, not at one end.
    for (uint32_t r = static_cast<uint32_t>(pairs.size()); r < num_rows; ++r) pairs.emplace_back(0.0f, r);
    // NaN sorts above every number, so the order stays total.
    auto less = [](float a, float b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    };
    // Reversing swaps the arguments instead of reversing the result, so equal keys keep ascending
    // row order in both directions. NaN comes last normally and first when reversed.
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        return reversed ? less(b.first, a.first) : less(a.first, b.first);
    });
    std::vector<uint32_t> rows;
    rows.reserve(pairs.size());
    for (const auto& p : pairs) rows.push_back(p.second);
    return rows;
}

// ---- serialize

namespace {

struct Collected {
    SerializableColumnIndex index;
    std::vector<uint32_t> starts;  // Multivalued, for sorting within rows
};

// Builds the column index from the ops; `value` appends one value per Value op.
template <class F>
SerializableColumnIndex collect(const std::vector<Op>& ops, Cardinality card, uint32_t num_rows, F&& value,
                                std::vector<uint32_t>* starts_out) {
    switch (card) {
        case Cardinality::Full:
            // With exactly one value per row, a value's position is its row number, so the row
            // markers can be dropped.
            for (const Op& op : ops)
                if (op.is_value) value(op);
            return SerializableColumnIndex::full();
        case Cardinality::Optional: {
            std::vector<uint32_t> rows;
            for (const Op& op : ops) {
                if (op.is_value) value(op);
                else rows.push_back(op.row);
            }
            return SerializableColumnIndex::optional(std::move(rows), num_rows);
        }
        case Cardinality::Multivalued: {
            // Entry r is where row r's values begin and entry r + 1 is where they end. Take 3 rows
            // with two values in row 0 and one in row 2: the marker for row 2 appends 2 twice, and
            // the final padding appends 3, giving {0, 2, 2, 3}. Row 1 is empty because its start
            // and end are equal.
            std::vector<uint32_t> starts{0};
            uint32_t count = 0;
            for (const Op& op : ops) {
                if (op.is_value) {
                    value(op);
                    ++count;
                } else {
                    while (starts.size() <= op.row) starts.push_back(count);
                }
            }
            while (starts.size() < static_cast<size_t>(num_rows) + 1) starts.push_back(count);
            if (starts_out) *starts_out = starts;
            return SerializableColumnIndex::multivalued(std::move(starts));
        }
    }
    return SerializableColumnIndex::full();
}

IoResult<void> write_u64_column(const SerializableColumnIndex& index, const std::vector<uint64_t>& values, Writer& out) {
    VL_TRY_ASSIGN(uint32_t n, serialize_column_index(index, out));
    VL_TRY(serialize_column_values(values, kDefaultCodecs, out));
    // The index length goes last, so a reader that knows where the column ends can step back from
    // there to split index from values.
    return common::write_u32(n, out);
}

}  // namespace

// Writes the columns ordered by name, then type. old_to_new, when given, must cover every recorded
// row and send no two rows to the same place; num_rows must be greater than every row number.
IoResult<void> ColumnarWriter::serialize(uint32_t num_rows, const std::vector<uint32_t>* old_to_new,
                                         Writer& out) const {
    ColumnarSerializer serializer(out);
    struct Entry {
        // A view of the key bytes held by the map, so the maps must not change while the entries
        // are in use.
        std::string_view name;
        ColumnType type;
        ColumnRecord state;
    };
    std::vector<Entry> entries;
    for (ColumnType category : {ColumnType::I64, ColumnType::DateTime, ColumnType::Bool, ColumnType::IpAddr,
                                ColumnType::Bytes, ColumnType::Str}) {
        const stacker::ArenaHashMap& map = const_cast<ColumnarWriter*>(this)->map_of(category);
        for (const stacker::ArenaHashMap::Entry& m : map.iter()) {
            Entry e{std::string_view(reinterpret_cast<const char*>(m.key.data()), m.key.size()), category, {}};
            std::memcpy(&e.state, map.arena().slice(m.value_addr, sizeof(ColumnRecord)), sizeof(ColumnRecord));
            // The final type is settled before sorting, because it is part of the sort key.
            if (category == ColumnType::I64) e.type = static_cast<ColumnType>(e.state.numerical.to_numerical_type());
            entries.push_back(e);
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.type < b.type;
    });
    std::vector<uint8_t> op_bytes;  // reused by every column
    for (const Entry& e : entries) {
        const ColumnRecord& c = e.state;
        Cardinality card = c.cardinality;
        uint32_t covered = c.last_row ? *c.last_row + 1 : 0;
        // The log cannot show rows missing at the end. If rows 0 to 2 each had a value but
        // num_rows is 5, the column only looks full and must list its rows. Multivalued columns
        // need no change, as collect pads their starts.
        if (card == Cardinality::Full && covered < num_rows) card = Cardinality::Optional;
        serializer.start_column(e.name, e.type);
        Writer& w = serializer.column();
        op_bytes.clear();
        c.ops.read_to_end(arena_, op_bytes);
        std::vector<Op> ops = decode_ops(op_bytes, old_to_new);
        std::vector<uint64_t> values;
        switch (e.type) {
            case ColumnType::I64:
            case ColumnType::U64:
            case ColumnType::F64: {
                auto nt = static_cast<NumericalType>(e.type);
                auto index = collect(ops, card, num_rows,
                                     [&](const Op& op) { values.push_back(numerical_to_u64(decode_numerical(op), nt)); },
                                     nullptr);
                VL_TRY(write_u64_column(index, values, w));
                break;
            }
            case ColumnType::DateTime: {
                auto index = collect(ops, card, num_rows,
                                     [&](const Op& op) {
                                         values.push_back(numerical_to_u64(decode_numerical(op), NumericalType::I64));
                                     },
                                     nullptr);
                VL_TRY(write_u64_column(index, values, w));
                break;
            }
            case ColumnType::Bool: {
                auto index = collect(ops, card, num_rows, [&](const Op& op) { values.push_back(op.payload[0] ? 1 : 0); },
                                     nullptr);
                VL_TRY(write_u64_column(index, values, w));
                break;
            }
            case ColumnType::IpAddr: {
                std::vector<common::u128> ips;
                auto index = collect(ops, card, num_rows,
                                     [&](const Op& op) {
                                         common::u128 v = 0;
                                         for (int i = 15; i >= 0; --i) v = (v << 8) | op.payload[i];
                                         ips.push_back(v);
                                     },
                                     nullptr);
                VL_TRY_ASSIGN(uint32_t n, serialize_column_index(index, w));
                VL_TRY(serialize_u128_column_values(U128VecSource(ips), w));
                VL_TRY(common::write_u32(n, w));
                break;
            }
            case ColumnType::Bytes:
            case ColumnType::Str: {
                // Counts the dictionary bytes written ahead of the index. The length goes after
                // everything else, so a reader working back from the end meets it first, then the
                // index length.
                common::CountingWriter dict_counter(w);
                VL_TRY_ASSIGN(std::vector<uint32_t> ordinal_of, dictionaries_[c.dictionary].serialize(dict_counter));
                uint32_t d = static_cast<uint32_t>(dict_counter.written_bytes());
                std::vector<uint32_t> starts;
                auto index = collect(ops, card, num_rows,
                                     [&](const Op& op) {
                                         values.push_back(ordinal_of[static_cast<uint32_t>(payload_u64(op, 0))]);
                                     },
                                     &starts);
                // Sorting has to wait until the values are final ordinals, since provisional ids
                // would give another order. Other cardinalities hold at most one value per row,
                // and collect leaves starts empty for them.
                if (card == Cardinality::Multivalued && c.sort_values_within_row) {
                    for (size_t r = 0; r + 1 < starts.size(); ++r)
                        std::sort(values.begin() + starts[r], values.begin() + starts[r + 1]);
                }
                VL_TRY(write_u64_column(index, values, w));
                VL_TRY(common::write_u32(d, w));
                break;
            }
        }
        VL_TRY(serializer.end_column());
    }
    return serializer.finalize(num_rows);
}

}  // namespace lumidex::columnar
