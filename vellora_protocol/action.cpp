/*
 * Ties the action types to their JSON form by listing a wire name for each alternative of the two
 * variants, next to the codec that reads and writes its data. An `Action` travels inside the
 * `create` command, and an `ActionCommand` inside the record at the end.
 */
#include "vellora_protocol/action.h"

#include "libs/codec/codec.h"

namespace vellora::protocol {

VL_SPECIAL_MEMBERS_DEFAULT(Action);
VL_SPECIAL_MEMBERS_DEFAULT(ActionCommand);

namespace {

// An action number: a plain unsigned 64-bit JSON integer.
struct NumberKind {
    using type = action_command::Number;
    // Abort, dismiss, pause and resume all use this codec and the same C++ type, so only the index
    // in the variant tells them apart.
    static codec::Status read(const codec::Value& v, type& out) { return codec::U64::read(v, out.value); }
    static void write(codec::Writer& w, const type& n) { w.uinteger(n.value); }
};

}  // namespace

// Names go by position and must follow the order of the variant in the header: "paste" is third
// here and `action::Paste` has index 2. A new action needs its entry at the same place in both
// lists. `unit` marks the actions that have no values.
VL_CODEC_UNION(Action, "Action", adjacently("type", "data"), record("copy_file"), record("copy_file_path"),
               unit("paste"), record("create_entry"), record("create_folder"), record("sort_subfolders_by_name"),
               unit("delete_all_trash_entries"), record("delete_entry"), record("move_entry"), record("move_folder"),
               record("move_folder_to_edge"), record("move_entry_to_trash"), record("open_entry_with"),
               record("refresh_thumbs"), record("customize_thumb"), record("re_upload_files"),
               unit("restore_all_trash_entries"), record("restore_trash_entry"),
               record("update_entry_description"), record("update_entry_link"), record("update_entry_rating"),
               record("update_entry_name"), record("update_entry_sync_normal"), record("update_entry_only_local"),
               record("update_entry_only_online"), record("update_entry_tags"), record("add_entry_tags"),
               record("remove_entry_tags"), record("create_tag"), record("delete_tags"), record("rename_tags"),
               record("create_tag_group"), record("delete_tag_group"), record("update_tag_group_name"),
               record("update_tag_group_color"), record("move_tags_to_group"), record("sort_tag_groups"))

VL_CODEC_UNION(ActionCommand, "ActionCommand", adjacently("type", "data"), tuple("create"),
               newtype<NumberKind>("abort"), newtype<NumberKind>("dismiss"), newtype<NumberKind>("pause"),
               newtype<NumberKind>("resume"), tuple("select"), unit("ping"))

namespace command {
VL_CODEC_RECORD(Action, "struct variant Command::Action", field<&Action::action>("action"))
}  // namespace command

}  // namespace vellora::protocol
