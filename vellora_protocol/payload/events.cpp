/*
 * Ties the view, window, client, router and application event structs to their wire form, one
 * VL_CODEC_RECORD per struct. A record gives the text that names the struct in error messages,
 * then its fields in order. That order is also the order of the written keys, of the elements when
 * a record is read from an array, and of the search for a missing field. A second template
 * argument to field picks the wire kind; without one the member's own type decides. The mark
 * optional lets a key be left out.
 */
#include "vellora_protocol/payload/events.h"

#include "libs/codec/codec.h"
#include "vellora_protocol/payload/kinds.h"

namespace vellora::protocol {

namespace view {
// Page and view ids are unsigned numbers on the wire, while folder ids go through codec::Id, which
// takes the string form "1". Zoom's factor names no kind: the number 2 is read and written back as
// 2.0, and the text "1.25" is refused.
VL_CODEC_RECORD(Scroll, "struct variant ViewEvent::Scroll",
                field<&Scroll::page_id, codec::Usize>("page_id"),
                field<&Scroll::view_id, codec::Usize>("view_id"),
                field<&Scroll::x, codec::Usize>("x"),
                field<&Scroll::y, codec::Usize>("y"))
VL_CODEC_RECORD(Resize, "struct variant ViewEvent::Resize",
                field<&Resize::page_id, codec::Usize>("page_id"),
                field<&Resize::view_id, codec::Usize>("view_id"),
                field<&Resize::width, codec::Usize>("width"),
                field<&Resize::height, codec::Usize>("height"))
VL_CODEC_RECORD(Zoom, "struct variant ViewEvent::Zoom",
                field<&Zoom::page_id, codec::Usize>("page_id"),
                field<&Zoom::view_id, codec::Usize>("view_id"),
                field<&Zoom::factor>("factor"))
VL_CODEC_RECORD(FocusFolder, "struct variant ViewEvent::FocusFolder",
                field<&FocusFolder::id, codec::Id>("id"))
VL_CODEC_RECORD(StartEditingFolderName, "struct variant ViewEvent::StartEditingFolderName",
                field<&StartEditingFolderName::id, codec::Id>("id"))
VL_CODEC_RECORD(FinishEditingFolderName, "struct variant ViewEvent::FinishEditingFolderName",
                field<&FinishEditingFolderName::id, codec::Id>("id"),
                field<&FinishEditingFolderName::name>("name", optional))
VL_CODEC_RECORD(ExpandFolder, "struct variant ViewEvent::ExpandFolder",
                field<&ExpandFolder::id, codec::Id>("id"),
                field<&ExpandFolder::expand>("expand"))
VL_CODEC_RECORD(ExpandFoldersRecursively, "struct variant ViewEvent::ExpandFoldersRecursively",
                field<&ExpandFoldersRecursively::id, codec::Id>("id"),
                field<&ExpandFoldersRecursively::expand>("expand"))
VL_CODEC_RECORD(SetShowStatus, "struct variant ViewEvent::SetShowStatus",
                field<&SetShowStatus::show>("show"))
VL_CODEC_RECORD(CommanderInput, "struct variant ViewEvent::CommanderInput",
                field<&CommanderInput::text>("text"))
VL_CODEC_RECORD(CommanderExecute, "struct variant ViewEvent::CommanderExecute",
                field<&CommanderExecute::command>("command"))
}  // namespace view

namespace window {
// Init needs its five sizes, whereas Resize needs width and height and takes the rest if sent.
// codec::Optional lets null through and the trailing optional lets the key be absent, so a Resize
// of 800 by 600 is written back with null for the other five. Move is signed 32-bit: -1920 is
// read, 2147483648 is refused.
VL_CODEC_RECORD(Init, "struct variant WindowEvent::Init",
                field<&Init::width, codec::Usize>("width"),
                field<&Init::height, codec::Usize>("height"),
                field<&Init::navbar_height, codec::Usize>("navbar_height"),
                field<&Init::filter_bar_height, codec::Usize>("filter_bar_height"),
                field<&Init::scrollbar_width, codec::Usize>("scrollbar_width"))
VL_CODEC_RECORD(Move, "struct variant WindowEvent::Move",
                field<&Move::x>("x"),
                field<&Move::y>("y"))
VL_CODEC_RECORD(Resize, "struct variant WindowEvent::Resize",
                field<&Resize::width, codec::Usize>("width"),
                field<&Resize::height, codec::Usize>("height"),
                field<&Resize::navbar_height, codec::Optional<codec::Usize>>("navbar_height", optional),
                field<&Resize::filter_bar_height, codec::Optional<codec::Usize>>("filter_bar_height", optional),
                field<&Resize::sidebar_width, codec::Optional<codec::Usize>>("sidebar_width", optional),
                field<&Resize::inspector_width, codec::Optional<codec::Usize>>("inspector_width", optional),
                field<&Resize::scrollbar_width, codec::Optional<codec::Usize>>("scrollbar_width", optional))
VL_CODEC_RECORD(Layout, "struct variant WindowEvent::Layout",
                field<&Layout::mode>("mode"),
                field<&Layout::show_sidebar>("show_sidebar"),
                field<&Layout::show_inspector>("show_inspector"),
                field<&Layout::show_filter_bar>("show_filter_bar"))
}  // namespace window

namespace client {
// The three filter records share kinds::Filters, so a change to that kind changes them together.
// CopyTags reads through codec::IdList, which refuses a lone string such as "1" with "Need an
// array".
VL_CODEC_RECORD(AddFilters, "struct variant ClientEvent::AddFilters",
                field<&AddFilters::filters, kinds::Filters>("filters"))
VL_CODEC_RECORD(SetFilters, "struct variant ClientEvent::SetFilters",
                field<&SetFilters::filters, kinds::Filters>("filters"))
VL_CODEC_RECORD(DelFilters, "struct variant ClientEvent::DelFilters",
                field<&DelFilters::filters, kinds::Filters>("filters"))
VL_CODEC_RECORD(CopyTags, "struct variant ClientEvent::CopyTags",
                field<&CopyTags::tag_ids, codec::IdList>("tag_ids"))
VL_CODEC_RECORD(AddColor, "struct variant ClientEvent::AddColor",
                field<&AddColor::color>("color"))
}  // namespace client

namespace router {
// Push and Replace have the same content and differ in the name used in errors, so the event's tag
// outside the record must tell them apart.
VL_CODEC_RECORD(Push, "struct variant RouterEvent::Push",
                field<&Push::route, kinds::Route>("route"))
VL_CODEC_RECORD(Replace, "struct variant RouterEvent::Replace",
                field<&Replace::route, kinds::Route>("route"))
}  // namespace router

namespace app_event {
// The status kind makes status a nested object, as in {"status":{"status":"ready"}}. StartDrag can
// also come as an array, [[],"img"], so swapping its two fields would change what that text means.
VL_CODEC_RECORD(StateChanged, "struct variant AppEvent::StateChanged",
                field<&StateChanged::path>("path"),
                field<&StateChanged::status, core::records::LibraryStatusWireKind>("status"),
                field<&StateChanged::file_server_endpoint>("file_server_endpoint"),
                field<&StateChanged::auth>("auth", optional))
VL_CODEC_RECORD(StartDrag, "struct variant AppEvent::StartDrag",
                field<&StartDrag::items>("items"),
                field<&StartDrag::image>("image"))
}  // namespace app_event

}  // namespace vellora::protocol
