#include "libs/system_api/workspace.h"

#include <sys/stat.h>

#include <optional>

#include "base/log.h"
#include "libs/system_api/thread_setup.h"
#include "platform/file_system.h"
#include "platform/run_key.h"
#include "platform/shell_launcher.h"

namespace vellora::system_api::workspace {

namespace {

bool has_control(std::string_view t) {
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool iequal_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_web_address(std::string_view t) {
    size_t rest = iequal_prefix(t, "http://") ? 7 : iequal_prefix(t, "https://") ? 8 : 0;
    return rest > 0 && t.size() > rest && !has_control(t) && t.find(' ') == std::string_view::npos;
}

bool open(const Services& s, const std::string& target) {
    ensure_com(s);
    // Web addresses go to the browser; anything else must be a file or folder of ours.
    if (is_web_address(target)) return s.shell->open(target);
    if (target.empty() || target[0] != '/' || has_control(target) || !s.file_system().stat(target).ok()) return false;
    return s.shell->open(target);
}

bool reveal(const Services& s, const std::string& path) {
    ensure_com(s);
    std::optional<platform::FsStat> st;
    if (!path.empty() && path[0] == '/') {
        if (auto found = s.file_system().stat(path); found.ok()) st = *found;
    }
    if (!st) {
        log::error(kLogTarget, "Cannot get PIDL");
        return false;
    }
    if (!st->is_dir()) return s.shell->reveal_file(path);
    return s.shell->explore_folder(path);
}

Result<void, platform::OsError> set_run_value(const Services& s, const std::string& name, const std::string& data) {
    return s.run_key->set_value(name, data);
}

Result<void, platform::OsError> delete_run_value(const Services& s, const std::string& name) {
    return s.run_key->delete_value(name);
}

bool has_run_value(const Services& s, const std::string& name) { return s.run_key->get_value(name).has_value(); }

std::string run_value_data(const std::string& program_path) {
    // A quote in the path is escaped, so that the value reads back as that path.
    std::string quoted;
    for (char c : program_path) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    return "\"" + quoted + "\" --agent-mode";
}

}  // namespace vellora::system_api::workspace
