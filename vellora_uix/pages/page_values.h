// Small conversions the pages share when they write the client state: ids
// in their key form, the names of filter kinds and occurrences, the error
// notification, and the tag counts of a facet search.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_core/library/library.h"
#include "vellora_core/records/query.h"
#include "vellora_uix/state/client_state.h"

namespace vellora::uix::pages {

// "~n" and the id in decimal.
std::string id_key(std::uint64_t id);
// "/pages/~i" and the page id.
std::string page_path(std::uint64_t page_id);

std::string_view filter_type_name(core::query::FilterType t);
std::string_view occur_name(core::query::Occur o);

// Appends {"message":..,"type":"error"} to "/notifications".
state::StateChange notify_error_change(const std::string& message);

// A facet value as a key: "~n" and the value for tag and folder ids, "~s"
// and the value for every other kind and for the "__"-prefixed facets.
std::string facet_key(core::query::FilterType t, std::string_view value);

// Only decimal digits, within range.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);

// Bounds-checked split at every "/" (empty pieces kept).
std::vector<std::string_view> split_slash(std::string_view text);

// "/tag/<id>" keys: the text after the first five bytes read as an id; any
// other key, shorter ones included, counts for id 0.
std::unordered_map<std::int64_t, std::uint64_t> tag_counts_from_facets(const std::map<std::string, std::uint64_t>& facets);

struct RankedTag {
    std::uint64_t count = 0;
    const core::db::Tag* tag = nullptr;
};
// Highest count first, ties by the larger (newer) id first.
void sort_ranked_tags(std::vector<RankedTag>& list);

}  // namespace vellora::uix::pages
