#include "vellora_protocol/payload/values.h"

#include "libs/codec/codec.h"

namespace vellora::protocol {

namespace tag_ref {
VL_CODEC_RECORD(Name, "struct variant Tag::Name",
                field<&Name::temp_id>("temp_id"),
                field<&Name::name>("name"))
}  // namespace tag_ref

VL_CODEC_UNION(TagRef, "Tag", adjacently("type", "value"),
               newtype<codec::Id>("id", "Id"), record("name", "Name"))

VL_CODEC_UNION(Id, "Id", adjacently("type", "value"),
               newtype<codec::Id>("real", "Real"), newtype<codec::Text>("temp", "Temp"))

VL_CODEC_ENUM(OptionKind, "OptionKind", "entry_name_conflict")
VL_CODEC_ENUM(LayoutMode, "LayoutMode", "waterfall", "timeline")
VL_CODEC_ENUM(SelectionOp, "SelectionOp", "clear", "toggle", "select", "deselect", "exclusive", "select_range",
              "select_all")

VL_CODEC_RECORD(FeedItem, "struct FeedItem",
                field<&FeedItem::site_id>("site_id"),
                field<&FeedItem::title>("title"),
                field<&FeedItem::link>("link"),
                field<&FeedItem::src>("src"),
                field<&FeedItem::alt>("alt", optional),
                field<&FeedItem::width>("width", optional),
                field<&FeedItem::height>("height", optional))

VL_CODEC_RECORD(DragItem, "struct DragItem",
                field<&DragItem::id>("id"),
                field<&DragItem::path>("path", optional))

VL_CODEC_RECORD(ActionOption, "struct ActionOption",
                field<&ActionOption::kind>("kind"),
                field<&ActionOption::value>("value"),
                field<&ActionOption::apply_all>("apply_all"))

}  // namespace vellora::protocol
