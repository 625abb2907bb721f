/*
 * Sorts a vector of entries in place by one key and then reverses it for descending order.
 * order_entries hands less_by to std::sort, and entry_less exposes the same comparison to callers.
 * The Dimensions key parses the metadata JSON of both entries at each comparison, and metadata it
 * cannot use counts as area 0.
 */
#include "vellora_core/db/entry_sort.h"

#include <algorithm>
#include <limits>

#include "libs/codec/codec.h"
#include "vellora_core/util/name_order.h"

namespace vellora::core::db::sort {

namespace {

std::int64_t int32_key(const codec::Value& meta, std::string_view key) {
    const auto* v = meta.find(key);
    if (!v) return 0;
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    // The bound is tested before the cast, so 4294967296 gives 0 instead of a factor that would
    // break the 64-bit product.
    if (v->is_uint()) return v->as_uint() <= static_cast<std::uint64_t>(hi) ? static_cast<std::int64_t>(v->as_uint()) : 0;
    if (v->is_int()) return v->as_int() >= lo ? v->as_int() : 0;
    return 0;
}

// Absent first, then by value.
template <class T>
bool absent_first_less(const std::optional<T>& a, const std::optional<T>& b) {
    // True only when a is absent and b is present. Two absent values compare false both ways,
    // which makes them equivalent, as std::sort requires.
    if (!a || !b) return !a && b;
    return *a < *b;
}

bool less_by(SortBy key, const Entry& a, const Entry& b) {
    switch (key) {
        case SortBy::Id: return a.id < b.id;
        case SortBy::Ranking: return a.ranking < b.ranking;
        case SortBy::Name: return util::sort::cmp_names_natural(a.name, b.name) < 0;
        case SortBy::Size: return a.size < b.size;
        case SortBy::Dimensions: return entry_area(a) < entry_area(b);
        case SortBy::Rating: return absent_first_less(a.rating, b.rating);
        case SortBy::CreatedAt: return a.created_at < b.created_at;
        // Both keys read updated_at, so they give the same order.
        case SortBy::UpdatedAt:
        case SortBy::DeletedAt: return a.updated_at < b.updated_at;
        case SortBy::Creation: return absent_first_less(a.creation_time(), b.creation_time());
        case SortBy::Modification: return absent_first_less(a.modification_time(), b.modification_time());
    }
    return false;
}

}  // namespace

bool entry_less(SortBy key, const Entry& a, const Entry& b) { return less_by(key, a, b); }

std::uint64_t entry_area(const Entry& entry) {
    if (entry.metadata.is_empty()) return 0;
    auto meta = codec::parse(entry.metadata.json);
    if (!meta.ok()) return 0;
    return metadata_area(*meta);
}

std::uint64_t metadata_area(const codec::Value& meta) {
    if (!meta.is_object()) return 0;
    const std::int64_t w = int32_key(meta, "image_width"), h = int32_key(meta, "image_height");
    // Both fit in 32 bits, so the product fits in 64.
    return static_cast<std::uint64_t>(w * h);
}

void order_entries(std::vector<Entry>& entries, std::optional<SortBy> sort_by, std::optional<SortOrder> sort_order) {
    if (sort_by) {
        const SortBy key = *sort_by;
        std::sort(entries.begin(), entries.end(), [key](const Entry& a, const Entry& b) { return less_by(key, a, b); });
    }
    // Runs with or without a key. An absent sort_order does not equal Desc, so it leaves the list
    // ascending or as fetched.
    if (sort_order == SortOrder::Desc) std::reverse(entries.begin(), entries.end());
}

}  // namespace vellora::core::db::sort
