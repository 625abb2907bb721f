// The in-memory order of a folder listing: entries arranged by one of the
// sort keys, ascending or as the exact mirror of that. Every key derives from
// the record afresh at each comparison; no key has a tie-break, so entries
// with equal keys end in no defined order.
#pragma once

#include <optional>
#include <vector>

#include "vellora_core/db/model.h"

namespace vellora::codec {
class Value;
}

namespace vellora::core::db::sort {

// Without a key the fetched order is kept; Desc reverses the whole list
// afterwards (absent ratings, times and zero areas then come last).
void order_entries(std::vector<Entry>& entries, std::optional<SortBy> sort_by, std::optional<SortOrder> sort_order);

// "image_width" times "image_height" of the metadata, each a JSON integer
// within the signed 32-bit range or else 0, multiplied in 64 bits and
// compared as unsigned: a negative product orders after every other area.
std::uint64_t entry_area(const Entry& entry);
// The same of a metadata object already parsed (0 for any other value).
std::uint64_t metadata_area(const codec::Value& meta);

// The comparison `order_entries` sorts by.
bool entry_less(SortBy key, const Entry& a, const Entry& b);

}  // namespace vellora::core::db::sort
