/*
 * Stores each login command as a desktop entry file of its own, and offers a recording variant
 * that keeps values in memory. Setting a value splits its command line into arguments, quotes them
 * anew for the Exec line and replaces the whole file; the data as given goes under a separate key.
 * Reading uses only that key, so the Exec line is never turned back into a command line. The name
 * becomes part of a path, so setting, deleting and reading check it before they touch a file.
 */
#include "platform/run_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/desktop_entry_text.h"
#include "platform/durable_file.h"

namespace vellora::platform {

namespace {

// A slash would lead to another folder, as "a/b" does, and a zero byte would cut the path short
// once it is passed as a C string.
bool valid_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

using desktop_entry::escape_value;
using desktop_entry::unescape_value;

// The system's reason, with the file or folder it concerns.
OsError failed_at(const std::string& path, const OsError& e) { return OsError{e.code, path + ": " + e.display()}; }

// Makes every leading part in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 keeps the
// leading slash from yielding an empty part.
Result<void, OsError> mkdirs(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        // A part that already exists is the normal case and no error. New folders are open to
        // their owner only.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return err(failed_at(part, OsError::from_errno(errno)));
    }
    return {};
}

// Written by set_value and looked for by get_value; with another key, entries already on disk
// would no longer be found. The equals sign belongs to it, so a longer key does not match.
constexpr const char* kDataKey = "X-Vellora-Run-Value=";

}  // namespace

// in_arg is kept apart from cur so that "" yields an empty argument. Quotes may sit inside a word:
// a"b c"d is the one argument ab cd. An unclosed quote runs to the end of the line.
std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Tested before the plain quote, so an escaped one never opens or closes a group. A
        // backslash before anything else stays as it is, as in C:\dir.
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            cur.push_back('"');
            ++i;
            in_arg = true;
        } else if (c == '"') {
            quoted = !quoted;
            in_arg = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_arg) args.push_back(std::move(cur));
            cur.clear();
            in_arg = false;
        } else {
            cur.push_back(c);
            in_arg = true;
        }
    }
    if (in_arg) args.push_back(std::move(cur));
    return args;
}

std::string desktop_exec_line(const std::vector<std::string>& args) {
    static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out.push_back(' ');
        // An empty argument needs quotes or it would vanish from the line. As it then adds two
        // characters, an empty out above really means the first argument.
        bool quote = a.empty() || a.find_first_of(kReserved) != std::string::npos;
        if (quote) out.push_back('"');
        for (char c : a) {
            // A percent sign starts a field code in Exec, so it is doubled, quoted or not: 100%
            // becomes 100%%.
            if (c == '%') {
                out += "%%";
                continue;
            }
            // Inside quotes these four need a backslash. set_value escapes the result once more
            // for the file, so the two levels must stay separate.
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
            out.push_back(c);
        }
        if (quote) out.push_back('"');
    }
    return out;
}

// The folder given at construction wins, then XDG_CONFIG_HOME if it is absolute, then HOME. A
// relative XDG_CONFIG_HOME is passed over. An empty result means there is no folder, which callers
// must check.
std::string XdgAutostartRunKey::autostart_dir() const {
    std::string home = config_home_;
    if (home.empty()) {
        const char* x = std::getenv("XDG_CONFIG_HOME");
        if (x && x[0] == '/') {
            home = x;
        } else if (const char* h = std::getenv("HOME"); h && *h) {
            home = std::string(h) + "/.config";
        }
    }
    return home.empty() ? std::string() : home + "/autostart";
}

std::string XdgAutostartRunKey::entry_path(const std::string& name) const {
    return autostart_dir() + "/" + name + ".desktop";
}

Result<void, OsError> XdgAutostartRunKey::set_value(const std::string& name, const std::string& data) {
    std::string dir = autostart_dir();
    if (!valid_name(name)) return err(OsError::from_code(E_INVALIDARG));
    if (dir.empty()) return err(OsError::fail("no folder for the autostart entries: HOME is not set"));
    VL_TRY(mkdirs(dir));
    // Splitting loses the original spacing and quoting, so the data is stored beside the Exec line
    // made from it.
    std::string content = "[Desktop Entry]\nType=Application\nName=" + escape_value(name) +
                          "\nExec=" + escape_value(desktop_exec_line(split_command_line(data))) + "\n" +
                          kDataKey + escape_value(data) + "\nX-GNOME-Autostart-enabled=true\n";
    const std::string path = entry_path(name);
    if (auto written = replace_file_durably(*linux_file_system(), path, content, 0600); !written.ok())
        return err(failed_at(path, written.error()));
    return {};
}

Result<void, OsError> XdgAutostartRunKey::delete_value(const std::string& name) {
    // Such a name can never have been stored, so the answer is the same as for a missing value.
    if (!valid_name(name) || autostart_dir().empty()) return err(OsError::from_errno(ENOENT));
    const std::string path = entry_path(name);
    if (::unlink(path.c_str()) != 0) return err(failed_at(path, OsError::from_errno(errno)));
    return {};
}

std::optional<std::string> XdgAutostartRunKey::get_value(const std::string& name) {
    if (!valid_name(name) || autostart_dir().empty()) return std::nullopt;
    // If the file cannot be opened the first getline fails, so a missing entry and one without the
    // data key both give nullopt.
    std::ifstream in(entry_path(name));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(kDataKey, 0) == 0) return unescape_value(line.substr(std::string(kDataKey).size()));
    }
    return std::nullopt;
}

RunKey& linux_run_key() {
    // Never deleted, so the reference stays valid even while other static objects are destroyed at
    // exit.
    static XdgAutostartRunKey* k = new XdgAutostartRunKey();
    return *k;
}

Result<void, OsError> RecordingRunKey::set_value(const std::string& name, const std::string& data) {
    std::lock_guard lock(mu_);
    // Names are not checked here, unlike in the file-backed class.
    calls_.push_back("set " + name + " " + data);
    values_[name] = data;
    return {};
}

Result<void, OsError> RecordingRunKey::delete_value(const std::string& name) {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so a delete that fails with ENOENT shows up in the calls too.
    calls_.push_back("delete " + name);
    if (values_.erase(name) == 0) return err(OsError::from_errno(ENOENT));
    return {};
}

std::optional<std::string> RecordingRunKey::get_value(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// Returns a copy made under the lock, which later calls do not change.
std::vector<std::string> RecordingRunKey::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace vellora::platform
