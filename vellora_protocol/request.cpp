#include "vellora_protocol/request.h"

#include "libs/codec/codec.h"

namespace vellora::protocol {

VL_SPECIAL_MEMBERS_DEFAULT(Request);
VL_SPECIAL_MEMBERS_DEFAULT(Response);


VL_CODEC_UNION(Request, "Request", internally("type"), record("login"), unit("logout"), unit("check_for_updates"),
               unit("get_sessions"), unit("get_settings"), unit("get_library_status"), unit("get_library_size"),
               record("get_entry_path"), record("get_assoc_apps"), record("create_entry"), record("create_folder"),
               unit("get_selected_entries"), record("tokenize"), unit("get_selected_tags"), record("get_tags"),
               record("get_tag_groups"), record("create_tag"), record("create_tag_group"),
               record("validate_library"), record("switch_library"), record("remove_session"),
               unit("finish_setup"), unit("get_plugins"), record("install_plugin"), record("uninstall_plugin"),
               record("upgrade_plugin"), record("get_browser_site_script"), unit("dump_state"), unit("ping"),
               unit("get_core_version"), unit("get_all_folders"), record("upload_file"))

VL_CODEC_UNION(Response, "Response", internally("type"), record("ok"), record("error"))

}  // namespace vellora::protocol
