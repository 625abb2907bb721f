/*
 * Builds the reply texts that need a value: a folder name, inserted as given, or a core error.
 */
#include "vellora_uix/state/reply_text.h"

namespace vellora::uix::reply_text {

std::string folder_exists(std::string_view name) {
    std::string out = "文件夹 '";
    out += name;
    out += "' 已经存在";
    return out;
}

std::string library_failure(const core::Error& e) {
    if (e.kind() == core::ErrorKind::UserError) return e.text();
    return e.debug();
}

}  // namespace vellora::uix::reply_text
