/*
 * Gives each distinct term an id in order of first sight, then writes the terms sorted into a unit
 * table and returns how ids map to sorted ordinals.
 */
#include "lumidex/sstable/column_dictionary.h"

#include <algorithm>

#include "lumidex/common/hash.h"
#include "lumidex/sstable/sstable.h"

namespace lumidex::sstable {

size_t ColumnDictionaryBuilder::Hash::operator()(const std::string& s) const {
    return static_cast<size_t>(common::fnv1a64_with_len(common::as_bytes(s)));
}

uint32_t ColumnDictionaryBuilder::term_id(common::Bytes term) {
    // The size is read before insertion, so a new term gets the next id; a known term keeps its
    // own.
    auto [it, inserted] = terms_.try_emplace(std::string(common::as_text(term)), static_cast<uint32_t>(terms_.size()));
    return it->second;
}

common::IoResult<std::vector<uint32_t>> ColumnDictionaryBuilder::serialize(common::Writer& sink) const {
    std::vector<std::pair<const std::string*, uint32_t>> sorted;
    sorted.reserve(terms_.size());
    for (const auto& [term, id] : terms_) sorted.emplace_back(&term, id);
    // std::string compares bytes as unsigned, the order Writer::insert demands.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::vector<uint32_t> mapping(terms_.size(), 0);
    Writer w(sink, ValueKind::Unit);
    for (size_t p = 0; p < sorted.size(); ++p) {
        VL_TRY(w.insert(common::as_bytes(*sorted[p].first)));
        // With b seen before a, the ids are 0 and 1 and mapping becomes {1, 0}.
        mapping[sorted[p].second] = static_cast<uint32_t>(p);
    }
    VL_TRY(w.finish());
    return mapping;
}

}  // namespace lumidex::sstable
