/*
 * Combines the columns of several readers into one columnar output, one merged column at a time.
 * merge_columnar first has group_columns open the input columns, gather them by name and category
 * and settle one type per group. For each group it then writes the rebuilt row index and the
 * values, with the merged dictionary ahead of both for Bytes and Str. Index and values are
 * produced separately, by merge_column_index and walk_merged, so both must follow the same
 * MergeRowOrder or values end up under the wrong rows. Columns that cannot share a type come back
 * as errors, while lists of the wrong length panic.
 */
#include "lumidex/columnar/merge.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <queue>

#include "lumidex/common/binary.h"

namespace lumidex::columnar {

// Keeps running totals rather than sizes: readers with 2 and 3 rows give {2, 5}. A segment's first
// merged row is then the entry before its own, and the last entry is the total row count. The
// reader pointers are dereferenced, so none may be null.
MergeRowOrder MergeRowOrder::stack(std::span<const ColumnarReader* const> readers) {
    MergeRowOrder o;
    uint32_t total = 0;
    for (const ColumnarReader* r : readers) {
        total += r->num_rows();
        o.cumulated_row_ids.push_back(total);
    }
    return o;
}

// Nothing is checked here. The alive list needs one entry per input, in reader order, and
// serialize_merged_dict panics when its length differs.
MergeRowOrder MergeRowOrder::shuffled(std::vector<RowAddr> new_to_old,
                                      std::vector<std::shared_ptr<const bitpacker::AliveBitSet>> alive) {
    MergeRowOrder o;
    o.kind = Kind::Shuffled;
    o.new_row_id_to_old_row_id = std::move(new_to_old);
    o.alive_bitsets = std::move(alive);
    return o;
}

uint32_t MergeRowOrder::num_rows() const {
    // With no readers there is no last total to read, so the empty list is answered with 0.
    if (kind == Kind::Stack) return cumulated_row_ids.empty() ? 0 : cumulated_row_ids.back();
    return static_cast<uint32_t>(new_row_id_to_old_row_id.size());
}

namespace {

// Value count of an old row; a missing index counts as Empty.
uint32_t row_value_count(const std::optional<ColumnIndex>& idx, uint32_t row) {
    if (!idx) return 0;
    auto [a, b] = idx->value_row_range(row);
    // The subtraction is unsigned, so a range whose end is not past its start is turned into 0
    // instead of wrapping to a huge count.
    return b > a ? b - a : 0;
}

// Undoes the running total: with {2, 5}, segment 1 has 5 - 2 = 3 rows. Valid for a stacked order
// and i below the number of totals.
uint32_t segment_rows(const MergeRowOrder& o, size_t i) {
    uint32_t before = i == 0 ? 0 : o.cumulated_row_ids[i - 1];
    return o.cumulated_row_ids[i] - before;
}

// The ordinal comes from the caller's row map, so it is checked before use. The result refers into
// v and lives no longer than it.
const std::optional<ColumnIndex>& index_of(const std::vector<std::optional<ColumnIndex>>& v, uint32_t seg) {
    if (seg >= v.size()) common::panic("segment ordinal outside the column index list");
    return v[seg];
}

}  // namespace

// Picks the widest cardinality among the inputs, then builds the matching index: nothing per row
// for Full, a list of rows that have a value for Optional, and running value offsets for
// Multivalued. It looks at whole inputs, not at the rows kept, so a shuffled merge stays Optional
// even if each kept row happens to have a value.
SerializableColumnIndex merge_column_index(const std::vector<std::optional<ColumnIndex>>& indexes,
                                           const MergeRowOrder& order) {
    Cardinality card = Cardinality::Full;
    for (const auto& idx : indexes) {
        // An input without the column has rows with no value, so the result can no longer be Full.
        Cardinality c = idx ? idx->cardinality() : Cardinality::Optional;
        // Compares the raw enum numbers, which works as long as Full, Optional and Multivalued are
        // numbered in that order.
        if (static_cast<uint8_t>(c) > static_cast<uint8_t>(card)) card = c;
    }
    // With one value in each old row, any stacking or reordering of rows is Full as well, so the
    // order is not consulted.
    if (card == Cardinality::Full) return SerializableColumnIndex::full();
    if (order.kind == MergeRowOrder::Kind::Stack) {
        if (card == Cardinality::Optional) {
            std::vector<uint32_t> rows;
            for (size_t i = 0; i < indexes.size() && i < order.cumulated_row_ids.size(); ++i) {
                // First merged row of this segment. With totals {2, 5}, row 0 of segment 1 becomes
                // row 2.
                uint32_t base = i == 0 ? 0 : order.cumulated_row_ids[i - 1];
                uint32_t n = segment_rows(order, i);
                const auto& idx = indexes[i];
                // The segment adds no rows to the list, yet the later segments stay aligned,
                // because base comes from the totals and not from what was pushed.
                if (!idx) continue;
                if (idx->kind() == ColumnIndex::Kind::Full) {
                    // A Full index stores no row list, so its rows are spelled out once the merged
                    // column is Optional.
                    for (uint32_t r = 0; r < n; ++r) rows.push_back(base + r);
                } else if (idx->kind() == ColumnIndex::Kind::Optional) {
                    for (uint32_t r : idx->optional().iter_rows())
                        if (r < n) rows.push_back(base + r);
                } else if (idx->kind() == ColumnIndex::Kind::Multivalued) {
                    // Cannot be reached through the cardinality choice above, which would have
                    // picked Multivalued. It guards against an index whose kind and cardinality
                    // disagree.
                    common::panic("No multivalued index is allowed when stacking column index");
                }
            }
            // The row list alone does not tell how many empty rows follow the last one, so the
            // total is passed along.
            return SerializableColumnIndex::optional(std::move(rows), order.num_rows());
        }
        // Offsets start with 0 and gain one entry per row, so row r owns the values from starts[r]
        // up to starts[r + 1]. A row without values repeats the previous offset.
        std::vector<uint32_t> starts{0};
        uint32_t total = 0;
        for (size_t i = 0; i < indexes.size() && i < order.cumulated_row_ids.size(); ++i) {
            uint32_t n = segment_rows(order, i);
            for (uint32_t r = 0; r < n; ++r) {
                // Going through row_value_count lets Full, Optional, Multivalued and absent inputs
                // share this loop. Each row of an absent input adds 0 and still gets its offset.
                total += row_value_count(indexes[i], r);
                starts.push_back(total);
            }
        }
        return SerializableColumnIndex::multivalued(std::move(starts));
    }
    if (card == Cardinality::Optional) {
        std::vector<uint32_t> rows;
        const auto& map = order.new_row_id_to_old_row_id;
        // n runs over the new rows, so the list comes out ascending whatever order the old rows
        // are in.
        for (uint32_t n = 0; n < map.size(); ++n)
            if (row_value_count(index_of(indexes, map[n].segment_ord), map[n].row_id) > 0) rows.push_back(n);
        return SerializableColumnIndex::optional(std::move(rows), order.num_rows());
    }
    std::vector<uint32_t> starts{0};
    uint32_t total = 0;
    // Same offsets as in the stacked case, but counted in the order of the row map. Old rows left
    // out of the map contribute neither an offset nor a value.
    for (const RowAddr& a : order.new_row_id_to_old_row_id) {
        total += row_value_count(index_of(indexes, a.segment_ord), a.row_id);
        starts.push_back(total);
    }
    return SerializableColumnIndex::multivalued(std::move(starts));
}

namespace {

// The values the merged index addresses, in index order.
template <class V, class Get>
void walk_merged(const std::vector<std::optional<ColumnIndex>>& indexes, const std::vector<V>& values,
                 const MergeRowOrder& order, Get&& emit) {
    if (order.kind == MergeRowOrder::Kind::Stack) {
        for (size_t s = 0; s < values.size(); ++s) {
            if (!values[s] || !indexes[s]) continue;
            uint32_t n = values[s]->num_values();
            // Stacking keeps the rows of a segment together and in order, so its values can be
            // copied straight through without asking the index for each row.
            for (uint32_t i = 0; i < n; ++i) emit(s, i);
        }
        return;
    }
    for (const RowAddr& a : order.new_row_id_to_old_row_id) {
        if (a.segment_ord >= values.size()) common::panic("segment ordinal outside the input lists");
        // An input without the column has no values to emit. Its rows were already counted as
        // empty in the merged index.
        if (!values[a.segment_ord] || !indexes[a.segment_ord]) continue;
        auto [b, e] = indexes[a.segment_ord]->value_row_range(a.row_id);
        // All values of a row stay together and in their old order. A row without values gives an
        // empty range and emits nothing.
        for (uint32_t i = b; i < e; ++i) emit(a.segment_ord, i);
    }
}

// Presents the merged values as a stream instead of gathering them in memory. It holds references
// only, so the lists and the order must outlive it. Each for_each call walks from the beginning
// again and gives the same sequence.
class MergedU64Values final : public U64Source {
public:
    MergedU64Values(const std::vector<std::optional<ColumnIndex>>& idx, const std::vector<ColumnValuesPtr>& vals,
                    const MergeRowOrder& order)
        : idx_(idx), vals_(vals), order_(order) {}
    void for_each(const std::function<void(uint64_t)>& f) const override {
        walk_merged(idx_, vals_, order_, [&](size_t s, uint32_t i) { f(vals_[s]->get_val(i)); });
    }

private:
    const std::vector<std::optional<ColumnIndex>>& idx_;
    const std::vector<ColumnValuesPtr>& vals_;
    const MergeRowOrder& order_;
};

// The 128-bit counterpart, with the same lifetime rule. It exists apart because IpAddr columns
// keep their values in u128_values rather than in values.
class MergedU128Values final : public U128Source {
public:
    MergedU128Values(const std::vector<std::optional<ColumnIndex>>& idx, const std::vector<U128ColumnValuesPtr>& vals,
                     const MergeRowOrder& order)
        : idx_(idx), vals_(vals), order_(order) {}
    void for_each(const std::function<void(common::u128)>& f) const override {
        walk_merged(idx_, vals_, order_, [&](size_t s, uint32_t i) { f(vals_[s]->get_val(i)); });
    }

private:
    const std::vector<std::optional<ColumnIndex>>& idx_;
    const std::vector<U128ColumnValuesPtr>& vals_;
    const MergeRowOrder& order_;
};

// Values of another numerical type seen through a monotone conversion.
class CoercedValues final : public ColumnValues {
public:
    CoercedValues(ColumnValuesPtr inner, uint64_t (*f)(uint64_t)) : inner_(std::move(inner)), f_(f) {}
    uint64_t get_val(uint32_t row) const override { return f_(inner_->get_val(row)); }
    uint32_t num_values() const override { return inner_->num_values(); }
    // Converting the inner minimum and maximum is enough because f keeps the order. A conversion
    // that did not would make both bounds wrong. Integers that round to the same double still keep
    // it.
    uint64_t min_value() const override { return f_(inner_->min_value()); }
    uint64_t max_value() const override { return f_(inner_->max_value()); }

private:
    ColumnValuesPtr inner_;
    uint64_t (*f_)(uint64_t);
};

// Turns the stored, order-preserving u64 back into a number. Types other than I64 and U64 are read
// as F64, so callers must check is_numerical first.
NumericalValue typed_value(ColumnType t, uint64_t stored) {
    switch (t) {
        case ColumnType::I64: return NumericalValue::i64(u64_to_i64(stored));
        case ColumnType::U64: return NumericalValue::u64(stored);
        default: return NumericalValue::f64(u64_to_f64(stored));
    }
}

// Returns the column converted to target, or nullopt if its values do not fit or there is no
// conversion for the pair, as from F64 to an integer type. Values are converted when read; only
// the bounds are examined here.
std::optional<DynamicColumn> coerce_numerical(const DynamicColumn& c, NumericalType target) {
    // Relies on the numerical types having the same numbers in both enums.
    auto to = static_cast<ColumnType>(target);
    if (c.type == to) return c;
    uint64_t (*f)(uint64_t) = nullptr;
    // An empty column has no value that could fail to fit, so the bound checks below are skipped
    // for it.
    bool empty = c.values->num_values() == 0;
    if (c.type == ColumnType::I64 && target == NumericalType::U64) {
        // The smallest value decides for the whole column: if it is not negative, none is.
        if (!empty && u64_to_i64(c.values->min_value()) < 0) return std::nullopt;
        f = [](uint64_t s) { return static_cast<uint64_t>(u64_to_i64(s)); };
    } else if (c.type == ColumnType::I64 && target == NumericalType::F64) {
        f = [](uint64_t s) { return f64_to_u64(static_cast<double>(u64_to_i64(s))); };
    } else if (c.type == ColumnType::U64 && target == NumericalType::I64) {
        // Here the largest value decides. One above the biggest signed 64-bit number rules out the
        // conversion.
        if (!empty && c.values->max_value() > 0x7FFFFFFFFFFFFFFFULL) return std::nullopt;
        f = [](uint64_t s) { return i64_to_u64(static_cast<int64_t>(s)); };
    } else if (c.type == ColumnType::U64 && target == NumericalType::F64) {
        f = [](uint64_t s) { return f64_to_u64(static_cast<double>(s)); };
    } else {
        return std::nullopt;
    }
    // The copy keeps the index and the other members of the input; only type and values are
    // replaced.
    DynamicColumn out = c;
    out.type = to;
    out.values = std::make_shared<CoercedValues>(c.values, f);
    return out;
}

// Columns of one name are merged together only within a category. An I64 and a U64 column named n
// become one column, while a Str column named n stays a separate one.
enum class Category : uint8_t { Bool = 0, Str = 1, Numerical = 2, DateTime = 3, Bytes = 4, IpAddr = 5 };

Category merge_category_of(ColumnType t) {
    switch (t) {
        case ColumnType::I64:
        case ColumnType::U64:
        case ColumnType::F64: return Category::Numerical;
        case ColumnType::Bytes: return Category::Bytes;
        case ColumnType::Str: return Category::Str;
        case ColumnType::Bool: return Category::Bool;
        case ColumnType::IpAddr: return Category::IpAddr;
        case ColumnType::DateTime: return Category::DateTime;
    }
    return Category::Bool;
}

using Slots = std::vector<std::optional<DynamicColumn>>;

// One group while its type is still open: the type the caller asked for, if any, and one slot per
// reader, left empty where the reader lacks the column.
struct Work {
    std::optional<ColumnType> required;
    Slots slots;
};

// Works in three steps: register the required columns, open and place each input column, then
// choose a type per group and convert the slots to it. The result is sorted by name and then by
// type, which is the order merge_columnar writes in.
IoResult<std::map<std::pair<std::string, ColumnType>, Slots>> group_columns(
    std::span<const ColumnarReader* const> readers, const std::vector<std::pair<std::string, ColumnType>>& required) {
    std::map<std::pair<std::string, Category>, Work> work;
    auto entry = [&](const std::string& name, Category cat) -> Work& {
        auto [it, fresh] = work.try_emplace({name, cat});
        // The slots are sized when a group is created, so a required column that no input has
        // still gets one empty slot per reader.
        if (fresh) it->second.slots.resize(readers.size());
        return it->second;
    };
    for (const auto& [name, type] : required) {
        Work& w = entry(name, merge_category_of(type));
        // Naming the same column twice with the same type is accepted. Two different types of one
        // category, such as I64 and F64, are not, as one group can have just one type.
        if (!w.required) {
            w.required = type;
        } else if (*w.required != type) {
            return vellora::err(common::invalid_input(
                "Required column conflicts with another required column of the same type category."));
        }
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        VL_TRY_ASSIGN(auto columns, readers[i]->list_columns());
        for (auto& [name, handle] : columns) {
            VL_TRY_ASSIGN(DynamicColumn col, handle.open());
            entry(name, merge_category_of(handle.column_type())).slots[i] = std::move(col);
        }
    }
    std::map<std::pair<std::string, ColumnType>, Slots> grouped;
    for (auto& [key, w] : work) {
        ColumnType merged;
        if (w.required) {
            merged = *w.required;
        } else {
            std::vector<ColumnType> types;
            for (const auto& s : w.slots)
                if (s && std::find(types.begin(), types.end(), s->type) == types.end()) types.push_back(s->type);
            // One common type needs no look at the values. A group without a required type was
            // created by an opened column, so the list is not empty here.
            if (types.size() == 1) {
                merged = types[0];
            } else {
                // With mixed types the extremes of each column go into the choice. Bounds -3 and
                // 100 allow I64, while -3 and 2^63 fit neither integer type and lead to F64.
                CompatibleNumericalTypes compat;
                for (const auto& s : w.slots) {
                    if (!s) continue;
                    // Numerical is the one category that covers several types, so a mix in another
                    // category means the grouping itself is broken.
                    if (!is_numerical(s->type)) common::panic("All columns re required to be numerical");
                    (void)compat.accept_value(typed_value(s->type, s->values->min_value()));
                    (void)compat.accept_value(typed_value(s->type, s->values->max_value()));
                }
                merged = static_cast<ColumnType>(compat.to_numerical_type());
            }
        }
        // Conversion also runs for required types, which were chosen without looking at the
        // values, so this is where a value that does not fit is refused.
        for (auto& s : w.slots) {
            if (!s) continue;
            if (is_numerical(merged)) {
                auto c = coerce_numerical(*s, static_cast<NumericalType>(merged));
                if (!c) return vellora::err(common::invalid_input(""));
                s = std::move(*c);
            } else if (s->type != merged) {
                return vellora::err(common::invalid_input("Cannot coerce column of type `" +
                                                          std::string(column_type_name(s->type)) + "` to `" +
                                                          std::string(column_type_name(merged)) + "`"));
            }
        }
        // Groups of one name cannot collide here, because their categories differ and so do their
        // merged types.
        grouped[{key.first, merged}] = std::move(w.slots);
    }
    return grouped;
}

// ---- dictionaries

// Merges the term streams of several dictionaries in byte order; equal keys
// come out together, lower segment ordinal first.
class ColumnTermMerger {
public:
    explicit ColumnTermMerger(std::vector<std::unique_ptr<sstable::KeyStream>> streams) : streams_(std::move(streams)) {
        // Starting with each present stream in current_ makes the first advance() load them all.
        // Null entries stand for inputs without the column and keep segment numbers equal to list
        // positions.
        for (size_t i = 0; i < streams_.size(); ++i)
            if (streams_[i]) current_.push_back(i);
    }

    // Moves to the next distinct key and collects each stream that holds it; false means all
    // streams are used up. It must be called once before key() or matching_segments().
    IoResult<bool> advance() {
        // Only the streams that supplied the last key move on. Streams in the heap must stay put,
        // since the heap compares their current keys and moving one would break its order.
        for (size_t s : current_) {
            VL_TRY_ASSIGN(bool more, streams_[s]->advance());
            if (more) heap_.push(Item{this, s});
        }
        current_.clear();
        if (heap_.empty()) return false;
        // The streams popped here keep their position until the next call, which is why key() and
        // term_ord() can be read in between.
        current_.push_back(heap_.top().seg);
        heap_.pop();
        Bytes key = streams_[current_[0]]->key();
        while (!heap_.empty()) {
            Bytes k = streams_[heap_.top().seg]->key();
            if (k.size() != key.size() || !std::equal(k.begin(), k.end(), key.begin())) break;
            current_.push_back(heap_.top().seg);
            heap_.pop();
        }
        return true;
    }
    Bytes key() const { return streams_[current_.front()]->key(); }
    std::vector<std::pair<size_t, uint64_t>> matching_segments() const {
        std::vector<std::pair<size_t, uint64_t>> out;
        for (size_t s : current_) out.emplace_back(s, streams_[s]->term_ord());
        return out;
    }

private:
    struct Item {
        // The heap entries point back at the merger, so it must not be moved once they exist.
        const ColumnTermMerger* m;
        size_t seg;
        // priority_queue is a max-heap: "less" means a larger (key, seg).
        bool operator<(const Item& o) const {
            Bytes a = m->streams_[seg]->key(), b = m->streams_[o.seg]->key();
            int c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()) < 0 ? -1
                    : std::equal(a.begin(), a.end(), b.begin(), b.end())                                ? 0
                                                                                                        : 1;
            if (c != 0) return c > 0;
            // Equal keys leave the heap with the lower segment first.
            return seg > o.seg;
        }
    };
    std::vector<std::unique_ptr<sstable::KeyStream>> streams_;
    std::priority_queue<Item> heap_;
    std::vector<size_t> current_;
};

// Collects the term ordinals used by alive rows. Returns nullopt when there are too many terms for
// a 32-bit bit set, and the caller then treats each term of that input as used.
std::optional<bitpacker::BitSet> compute_term_bitset(const DynamicColumn& col,
                                                     const bitpacker::AliveBitSet& alive) {
    uint64_t terms = col.dictionary->num_terms();
    if (terms > 0xFFFFFFFFULL) return std::nullopt;
    auto bits = bitpacker::BitSet::with_max_value(static_cast<uint32_t>(terms));
    uint32_t rows = col.index.num_rows();
    for (uint32_t r : alive.iter_alive()) {
        // Stopping at the first row past the index depends on alive rows coming in ascending
        // order.
        if (r >= rows) break;
        auto [a, b] = col.index.value_row_range(r);
        for (uint32_t i = a; i < b; ++i) {
            uint64_t o = col.values->get_val(i);
            if (o < terms) bits.insert(static_cast<uint32_t>(o));
        }
    }
    return bits;
}

}  // namespace

// Merges the sorted dictionaries term by term and numbers the kept terms from 0, recording for
// each input where its old ordinals went. Inputs {a, c} and {b, c} give a=0, b=1, c=2 and the
// mappings {0, 2} and {1, 2}.
IoResult<TermOrdinalMapping> serialize_merged_dict(const std::vector<const DynamicColumn*>& columns,
                                                   const MergeRowOrder& order, Writer& out) {
    TermOrdinalMapping mapping;
    std::vector<std::unique_ptr<sstable::KeyStream>> streams;
    for (const DynamicColumn* c : columns) {
        if (!c) {
            // Absent inputs get an empty list and a null stream so that positions still match
            // segment ordinals.
            mapping.per_segment.emplace_back();
            streams.push_back(nullptr);
            continue;
        }
        mapping.per_segment.emplace_back(c->dictionary->num_terms(), 0);
        VL_TRY_ASSIGN(sstable::Streamer s, c->dictionary->stream());
        streams.push_back(std::make_unique<sstable::Streamer>(std::move(s)));
    }
    // An empty entry means that usage is unknown or that all rows are alive, and the terms of that
    // input are then kept.
    std::vector<std::optional<bitpacker::BitSet>> present(columns.size());
    if (order.kind == MergeRowOrder::Kind::Shuffled) {
        if (order.alive_bitsets.size() != columns.size()) common::panic("one alive set per input is required");
        for (size_t s = 0; s < columns.size(); ++s)
            if (columns[s] && order.alive_bitsets[s]) present[s] = compute_term_bitset(*columns[s], *order.alive_bitsets[s]);
    }
    ColumnTermMerger merger(std::move(streams));
    sstable::Writer table(out, sstable::ValueKind::Unit);
    uint64_t t = 0;
    while (true) {
        VL_TRY_ASSIGN(bool more, merger.advance());
        if (!more) break;
        auto matching = merger.matching_segments();
        // A stacked merge keeps all rows, so it keeps all terms without looking at usage.
        bool keep = order.kind == MergeRowOrder::Kind::Stack;
        for (const auto& [s, o] : matching) {
            if (keep) break;
            // One input that still uses the term is enough to keep it for all.
            if (!present[s] || (o < present[s]->max_value() && present[s]->contains(static_cast<uint32_t>(o)))) keep = true;
        }
        // A dropped term takes no new ordinal, and its mapping entries stay 0. That 0 is a filler
        // and not a real target, so the row map must list alive rows only.
        if (!keep) continue;
        VL_TRY(table.insert(merger.key()));
        for (const auto& [s, o] : matching)
            if (o < mapping.per_segment[s].size()) mapping.per_segment[s][o] = t;
        ++t;
    }
    VL_TRY(table.finish());
    return mapping;
}

namespace {

// Replays the old ordinals in merged order, translated through the mapping of the segment each
// came from. The dictionary must therefore be merged before these values are written.
class RemappedOrdinals final : public U64Source {
public:
    RemappedOrdinals(const std::vector<std::optional<ColumnIndex>>& idx, const std::vector<ColumnValuesPtr>& vals,
                     const TermOrdinalMapping& map, const MergeRowOrder& order)
        : idx_(idx), vals_(vals), map_(map), order_(order) {}
    void for_each(const std::function<void(uint64_t)>& f) const override {
        walk_merged(idx_, vals_, order_, [&](size_t s, uint32_t i) {
            uint64_t o = vals_[s]->get_val(i);
            const auto& m = map_.per_segment[s];
            f(o < m.size() ? m[o] : 0);
        });
    }

private:
    const std::vector<std::optional<ColumnIndex>>& idx_;
    const std::vector<ColumnValuesPtr>& vals_;
    const TermOrdinalMapping& map_;
    const MergeRowOrder& order_;
};

}  // namespace

// Writes one column per group and then finalizes with the order's row count. readers and the order
// must describe the same inputs in the same sequence. Output already written stays in out when a
// later step fails.
IoResult<void> merge_columnar(std::span<const ColumnarReader* const> readers,
                              const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                              const MergeRowOrder& order, Writer& out) {
    ColumnarSerializer serializer(out);
    VL_TRY_ASSIGN(auto grouped, group_columns(readers, required_columns));
    for (const auto& [key, slots] : grouped) {
        const auto& [name, type] = key;
        serializer.start_column(name, type);
        Writer& w = serializer.column();
        std::vector<std::optional<ColumnIndex>> indexes;
        // Empty slots become nullopt, keeping all lists in step with the reader positions.
        for (const auto& s : slots) indexes.push_back(s ? std::optional<ColumnIndex>(s->index) : std::nullopt);
        SerializableColumnIndex merged = merge_column_index(indexes, order);
        if (type == ColumnType::IpAddr) {
            std::vector<U128ColumnValuesPtr> vals;
            for (const auto& s : slots) vals.push_back(s ? s->u128_values : nullptr);
            // The number returned for the index is held back and written after the values, at the
            // end of the column.
            VL_TRY_ASSIGN(uint32_t n, serialize_column_index(merged, w));
            VL_TRY(serialize_u128_column_values(MergedU128Values(indexes, vals, order), w));
            VL_TRY(common::write_u32(n, w));
        } else if (type == ColumnType::Bytes || type == ColumnType::Str) {
            std::vector<const DynamicColumn*> cols;
            std::vector<ColumnValuesPtr> vals;
            for (const auto& s : slots) {
                cols.push_back(s ? &*s : nullptr);
                vals.push_back(s ? s->values : nullptr);
            }
            // Counts the dictionary's bytes as they pass through to w, so its length can be stored
            // at the end of the column without buffering the dictionary.
            common::CountingWriter dict_counter(w);
            VL_TRY_ASSIGN(TermOrdinalMapping mapping, serialize_merged_dict(cols, order, dict_counter));
            uint32_t d = static_cast<uint32_t>(dict_counter.written_bytes());
            VL_TRY_ASSIGN(uint32_t n, serialize_column_index(merged, w));
            VL_TRY(serialize_column_values(RemappedOrdinals(indexes, vals, mapping, order), kDefaultCodecs, w));
            VL_TRY(common::write_u32(n, w));
            // Two trailing numbers are written for dictionary columns, the index one first and the
            // dictionary length last.
            VL_TRY(common::write_u32(d, w));
        } else {
            std::vector<ColumnValuesPtr> vals;
            for (const auto& s : slots) vals.push_back(s ? s->values : nullptr);
            VL_TRY_ASSIGN(uint32_t n, serialize_column_index(merged, w));
            VL_TRY(serialize_column_values(MergedU64Values(indexes, vals, order), kDefaultCodecs, w));
            VL_TRY(common::write_u32(n, w));
        }
        VL_TRY(serializer.end_column());
    }
    // The row count comes from the order, so it is right even when there are no columns at all.
    return serializer.finalize(order.num_rows());
}

}  // namespace lumidex::columnar
