// The "data" records of the struct variants of `PageEvent`: what the desktop
// application reports to the current page (layout, sorting, filters, facets,
// selection, drags, and the browser page's tabs and site groups).
// Tab numbers are unsigned, site-group numbers signed 32-bit, neither has a
// text form. Payloads are objects only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/codec/fwd.h"
#include "vellora_core/db/model.h"
#include "vellora_core/query/model.h"
#include "vellora_core/records/library_records.h"
#include "vellora_protocol/payload/values.h"

namespace vellora::protocol {

namespace page {
// An absent layout mode is distinct from an empty string, and the two compare unequal.
struct UpdateLayoutMode {
    std::optional<std::string> layout_mode;
    // The defaulted comparison covers the members in order, so a member added later is compared
    // without further work. The same holds for the other records here.
    friend bool operator==(const UpdateLayoutMode&, const UpdateLayoutMode&) = default;
};
// Declares the codec for the record; the matching VL_CODEC_RECORD stands in the .cpp file, which
// keeps the codec's templates out of this header. A new record needs both.
VL_CODEC_DECLARE_RECORD(UpdateLayoutMode);
struct UpdateSortBy {
    // The braces value-initialise the enum, so a default-made record never holds an indeterminate
    // value.
    core::db::SortBy sort_by{};
    friend bool operator==(const UpdateSortBy&, const UpdateSortBy&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateSortBy);
struct UpdateSortOrder {
    core::db::SortOrder sort_order{};
    friend bool operator==(const UpdateSortOrder&, const UpdateSortOrder&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateSortOrder);
// Shares its shape with SetFilters and DelFilters, so only the event's tag tells the three apart.
// On the wire, filters looks like {"tag": [{"must": "cat"}]}.
struct AddFilters {
    core::query::Filters filters;
    friend bool operator==(const AddFilters&, const AddFilters&) = default;
};
VL_CODEC_DECLARE_RECORD(AddFilters);
struct SetFilters {
    core::query::Filters filters;
    friend bool operator==(const SetFilters&, const SetFilters&) = default;
};
VL_CODEC_DECLARE_RECORD(SetFilters);
struct DelFilters {
    core::query::Filters filters;
    friend bool operator==(const DelFilters&, const DelFilters&) = default;
};
VL_CODEC_DECLARE_RECORD(DelFilters);
// Names a filter type and no filter texts, unlike DelFilters, which carries whole filters.
struct DelFilterType {
    core::query::FilterType filter_type{};
    friend bool operator==(const DelFilterType&, const DelFilterType&) = default;
};
VL_CODEC_DECLARE_RECORD(DelFilterType);
// Both enums travel as names, for example {"filter_type": "tag", "occur": "must_not"}.
struct SetFilterOccur {
    core::query::FilterType filter_type{};
    core::query::Occur occur{};
    friend bool operator==(const SetFilterOccur&, const SetFilterOccur&) = default;
};
VL_CODEC_DECLARE_RECORD(SetFilterOccur);
// Carries no target state, so the result depends on the state the receiver holds; ExpandFacet
// states the wanted value outright.
struct ToggleFacet {
    std::string facet;
    friend bool operator==(const ToggleFacet&, const ToggleFacet&) = default;
};
VL_CODEC_DECLARE_RECORD(ToggleFacet);
struct ExpandFacet {
    std::string facet;
    bool expand = false;
    friend bool operator==(const ExpandFacet&, const ExpandFacet&) = default;
};
VL_CODEC_DECLARE_RECORD(ExpandFacet);
struct SetTagGroup {
    // A 64-bit id, not to be confused with the 32-bit group_id of the browser's site groups below.
    std::int64_t group_id = 0;
    friend bool operator==(const SetTagGroup&, const SetTagGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(SetTagGroup);
// One op goes with the whole list. Equality respects order, so ids [1, 2] and [2, 1] make unequal
// records.
struct UpdateSelection {
    SelectionOp op{};
    std::vector<std::int64_t> ids;
    friend bool operator==(const UpdateSelection&, const UpdateSelection&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateSelection);
struct DragEntries {
    std::vector<std::int64_t> ids;
    // A plain string, so a drag without an image can only be expressed as an empty one.
    std::string image;
    friend bool operator==(const DragEntries&, const DragEntries&) = default;
};
VL_CODEC_DECLARE_RECORD(DragEntries);
struct BrowserTabNew {
    std::string url;
    // Has three states: absent, false and true. Code that reads it must decide what absent means
    // and not take it for false unawares.
    std::optional<bool> reuse;
    friend bool operator==(const BrowserTabNew&, const BrowserTabNew&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabNew);
struct BrowserTabClose {
    // The default 0 is also a possible tab number, so it cannot serve as a mark for "no tab".
    std::uint64_t tab_id = 0;
    friend bool operator==(const BrowserTabClose&, const BrowserTabClose&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabClose);
struct BrowserTabActivate {
    std::uint64_t tab_id = 0;
    friend bool operator==(const BrowserTabActivate&, const BrowserTabActivate&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabActivate);
struct BrowserTabLoad {
    std::uint64_t tab_id = 0;
    std::string url;
    friend bool operator==(const BrowserTabLoad&, const BrowserTabLoad&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabLoad);
// The three flags are plain booleans, so false is a reported value and cannot mean "unchanged".
// The texts are optional and can be left out one by one, for instance a record with a title but no
// url.
struct BrowserTabUpdate {
    std::uint64_t tab_id = 0;
    std::optional<std::string> view_id;
    std::optional<std::string> url;
    std::optional<std::string> title;
    bool is_loading = false;
    bool can_go_back = false;
    bool can_go_forward = false;
    friend bool operator==(const BrowserTabUpdate&, const BrowserTabUpdate&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabUpdate);
struct BrowserTabUpdateFavicon {
    std::uint64_t tab_id = 0;
    std::optional<std::string> view_id;
    // Optional, so a record can state that there is no icon text. BrowserTabUpdate has no such
    // member, which makes this record the one that carries it.
    std::optional<std::string> favicon;
    friend bool operator==(const BrowserTabUpdateFavicon&, const BrowserTabUpdateFavicon&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabUpdateFavicon);
struct BrowserTabFocus {
    bool focused = false;
    friend bool operator==(const BrowserTabFocus&, const BrowserTabFocus&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabFocus);
struct BrowserTabStartLoading {
    std::uint64_t tab_id = 0;
    std::optional<std::string> view_id;
    friend bool operator==(const BrowserTabStartLoading&, const BrowserTabStartLoading&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabStartLoading);
// Holds no group number, whereas the records that update, delete or select a group refer to it by
// group_id.
struct BrowserTabCreateGroup {
    std::string name;
    std::vector<std::string> sites;
    friend bool operator==(const BrowserTabCreateGroup&, const BrowserTabCreateGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabCreateGroup);
struct BrowserTabDeleteGroup {
    std::int32_t group_id = 0;
    friend bool operator==(const BrowserTabDeleteGroup&, const BrowserTabDeleteGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabDeleteGroup);
// Name and sites are both plain members, so a change to the name alone still has to carry the full
// site list.
struct BrowserTabUpdateGroup {
    std::int32_t group_id = 0;
    std::string name;
    std::vector<std::string> sites;
    friend bool operator==(const BrowserTabUpdateGroup&, const BrowserTabUpdateGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabUpdateGroup);
struct BrowserTabSetCurrentGroup {
    std::int32_t group_id = 0;
    friend bool operator==(const BrowserTabSetCurrentGroup&, const BrowserTabSetCurrentGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabSetCurrentGroup);
struct BrowserTabSortGroups {
    // The sequence is the content here: [3, 1, 2] and [1, 2, 3] hold the same groups but are
    // different records.
    std::vector<std::int32_t> group_ids;
    friend bool operator==(const BrowserTabSortGroups&, const BrowserTabSortGroups&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabSortGroups);
struct BrowserTabLoadSearchResult {
    std::uint64_t tab_id = 0;
    // An empty result is a valid value; there is no separate state for a missing one. FeedItem
    // needs its own equality for the defaulted comparison to work.
    std::vector<FeedItem> result;
    friend bool operator==(const BrowserTabLoadSearchResult&, const BrowserTabLoadSearchResult&) = default;
};
VL_CODEC_DECLARE_RECORD(BrowserTabLoadSearchResult);
}  // namespace page

}  // namespace vellora::protocol
