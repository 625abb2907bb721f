/*
 * Defines how each page event record is read from and written to its wire object. A definition
 * ties a struct from the header to the type name used in error texts and to its list of fields,
 * where a member pointer is paired with a key. Filter fields are handed on to the kinds for filter
 * types, occurs and filter maps, which turn the core's values into names and nested objects. The
 * records do not refer to one another, and none of them holds the event's own tag, so the enum
 * that carries them has to supply it.
 */
#include "vellora_protocol/payload/page_events.h"

#include "libs/codec/codec.h"
#include "vellora_protocol/payload/kinds.h"

namespace vellora::protocol {

namespace page {
// A field's second template argument names the codec kind to use; without one the member's C++
// type decides. Here the fields marked optional are exactly the std::optional members, so a change
// to one side needs the same change on the other. Mind the numbers: tab_id goes through
// codec::Usize and the tag group's group_id through codec::Id, while the site groups' group_id and
// group_ids name no kind. The key strings are the wire contract, so renaming a C++ member leaves
// the format alone, but editing a key changes it.
VL_CODEC_RECORD(UpdateLayoutMode, "struct variant PageEvent::UpdateLayoutMode",
                field<&UpdateLayoutMode::layout_mode>("layout_mode", optional))
VL_CODEC_RECORD(UpdateSortBy, "struct variant PageEvent::UpdateSortBy",
                field<&UpdateSortBy::sort_by>("sort_by"))
VL_CODEC_RECORD(UpdateSortOrder, "struct variant PageEvent::UpdateSortOrder",
                field<&UpdateSortOrder::sort_order>("sort_order"))
VL_CODEC_RECORD(AddFilters, "struct variant PageEvent::AddFilters",
                field<&AddFilters::filters, kinds::Filters>("filters"))
VL_CODEC_RECORD(SetFilters, "struct variant PageEvent::SetFilters",
                field<&SetFilters::filters, kinds::Filters>("filters"))
VL_CODEC_RECORD(DelFilters, "struct variant PageEvent::DelFilters",
                field<&DelFilters::filters, kinds::Filters>("filters"))
VL_CODEC_RECORD(DelFilterType, "struct variant PageEvent::DelFilterType",
                field<&DelFilterType::filter_type, kinds::FilterType>("filter_type"))
VL_CODEC_RECORD(SetFilterOccur, "struct variant PageEvent::SetFilterOccur",
                field<&SetFilterOccur::filter_type, kinds::FilterType>("filter_type"),
                field<&SetFilterOccur::occur, kinds::Occur>("occur"))
VL_CODEC_RECORD(ToggleFacet, "struct variant PageEvent::ToggleFacet",
                field<&ToggleFacet::facet>("facet"))
VL_CODEC_RECORD(ExpandFacet, "struct variant PageEvent::ExpandFacet",
                field<&ExpandFacet::facet>("facet"),
                field<&ExpandFacet::expand>("expand"))
VL_CODEC_RECORD(SetTagGroup, "struct variant PageEvent::SetTagGroup",
                field<&SetTagGroup::group_id, codec::Id>("group_id"))
VL_CODEC_RECORD(UpdateSelection, "struct variant PageEvent::UpdateSelection",
                field<&UpdateSelection::op>("op"),
                field<&UpdateSelection::ids, codec::IdList>("ids"))
VL_CODEC_RECORD(DragEntries, "struct variant PageEvent::DragEntries",
                field<&DragEntries::ids, codec::IdList>("ids"),
                field<&DragEntries::image>("image"))
VL_CODEC_RECORD(BrowserTabNew, "struct variant PageEvent::BrowserTabNew",
                field<&BrowserTabNew::url>("url"),
                field<&BrowserTabNew::reuse>("reuse", optional))
VL_CODEC_RECORD(BrowserTabClose, "struct variant PageEvent::BrowserTabClose",
                field<&BrowserTabClose::tab_id, codec::Usize>("tab_id"))
VL_CODEC_RECORD(BrowserTabActivate, "struct variant PageEvent::BrowserTabActivate",
                field<&BrowserTabActivate::tab_id, codec::Usize>("tab_id"))
VL_CODEC_RECORD(BrowserTabLoad, "struct variant PageEvent::BrowserTabLoad",
                field<&BrowserTabLoad::tab_id, codec::Usize>("tab_id"),
                field<&BrowserTabLoad::url>("url"))
VL_CODEC_RECORD(BrowserTabUpdate, "struct variant PageEvent::BrowserTabUpdate",
                field<&BrowserTabUpdate::tab_id, codec::Usize>("tab_id"),
                field<&BrowserTabUpdate::view_id>("view_id", optional),
                field<&BrowserTabUpdate::url>("url", optional),
                field<&BrowserTabUpdate::title>("title", optional),
                field<&BrowserTabUpdate::is_loading>("is_loading"),
                field<&BrowserTabUpdate::can_go_back>("can_go_back"),
                field<&BrowserTabUpdate::can_go_forward>("can_go_forward"))
VL_CODEC_RECORD(BrowserTabUpdateFavicon, "struct variant PageEvent::BrowserTabUpdateFavicon",
                field<&BrowserTabUpdateFavicon::tab_id, codec::Usize>("tab_id"),
                field<&BrowserTabUpdateFavicon::view_id>("view_id", optional),
                field<&BrowserTabUpdateFavicon::favicon>("favicon", optional))
VL_CODEC_RECORD(BrowserTabFocus, "struct variant PageEvent::BrowserTabFocus",
                field<&BrowserTabFocus::focused>("focused"))
VL_CODEC_RECORD(BrowserTabStartLoading, "struct variant PageEvent::BrowserTabStartLoading",
                field<&BrowserTabStartLoading::tab_id, codec::Usize>("tab_id"),
                field<&BrowserTabStartLoading::view_id>("view_id", optional))
VL_CODEC_RECORD(BrowserTabCreateGroup, "struct variant PageEvent::BrowserTabCreateGroup",
                field<&BrowserTabCreateGroup::name>("name"),
                field<&BrowserTabCreateGroup::sites>("sites"))
VL_CODEC_RECORD(BrowserTabDeleteGroup, "struct variant PageEvent::BrowserTabDeleteGroup",
                field<&BrowserTabDeleteGroup::group_id>("group_id"))
VL_CODEC_RECORD(BrowserTabUpdateGroup, "struct variant PageEvent::BrowserTabUpdateGroup",
                field<&BrowserTabUpdateGroup::group_id>("group_id"),
                field<&BrowserTabUpdateGroup::name>("name"),
                field<&BrowserTabUpdateGroup::sites>("sites"))
VL_CODEC_RECORD(BrowserTabSetCurrentGroup, "struct variant PageEvent::BrowserTabSetCurrentGroup",
                field<&BrowserTabSetCurrentGroup::group_id>("group_id"))
VL_CODEC_RECORD(BrowserTabSortGroups, "struct variant PageEvent::BrowserTabSortGroups",
                field<&BrowserTabSortGroups::group_ids>("group_ids"))
VL_CODEC_RECORD(BrowserTabLoadSearchResult, "struct variant PageEvent::BrowserTabLoadSearchResult",
                field<&BrowserTabLoadSearchResult::tab_id, codec::Usize>("tab_id"),
                field<&BrowserTabLoadSearchResult::result>("result"))
}  // namespace page

}  // namespace vellora::protocol
