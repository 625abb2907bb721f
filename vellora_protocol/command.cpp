/*
 * Defines the special members of `Command` out of line and ties each alternative to the name that
 * its "type" carries.
 */
#include "vellora_protocol/command.h"

#include "libs/codec/codec.h"

namespace vellora::protocol {

VL_SPECIAL_MEMBERS_DEFAULT(Command);


// The names stand in the order of the variant's alternatives, "import" at 2 in both, so a new
// command goes to the same place in each list.
VL_CODEC_UNION(Command, "Command", internally("type"), record("action"), unit("shutdown"), unit("import"),
               unit("pause_sync"), unit("resume_sync"), record("set_keymap"), record("reset_keymap"),
               record("set_preferences"), record("open_modal"), unit("close_modal"), record("reveal_entry"),
               unit("reveal_library"), unit("reveal_logs"), record("start_drag"), unit("spawn_auto_updater"),
               unit("open_main_window"), unit("open_preferences_window"), unit("close_current_window"),
               record("close_browser_view"), unit("reload_settings"), unit("schedule_anti_entropy"),
               unit("rebuild_hashtree"), unit("rebuild_index"), unit("remake_thumbs"), record("begin_import"),
               unit("finish_import"), record("open_url"))

}  // namespace vellora::protocol
