#include "platform/run_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vellora::platform {

namespace {

bool valid_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string escape_value(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string unescape_value(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        char c = s[++i];
        out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == 's' ? ' ' : c);
    }
    return out;
}

bool mkdirs(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Temporary file, flushed, renamed over the entry, folder synced.
bool write_file_atomically(const std::string& dir, const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

constexpr const char* kDataKey = "X-Vellora-Run-Value=";

}  // namespace

std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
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
        bool quote = a.empty() || a.find_first_of(kReserved) != std::string::npos;
        if (quote) out.push_back('"');
        for (char c : a) {
            if (c == '%') {
                out += "%%";
                continue;
            }
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
            out.push_back(c);
        }
        if (quote) out.push_back('"');
    }
    return out;
}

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

bool XdgAutostartRunKey::set_value(const std::string& name, const std::string& data) {
    std::string dir = autostart_dir();
    if (!valid_name(name) || dir.empty() || !mkdirs(dir)) return false;
    std::string content = "[Desktop Entry]\nType=Application\nName=" + escape_value(name) +
                          "\nExec=" + escape_value(desktop_exec_line(split_command_line(data))) + "\n" +
                          kDataKey + escape_value(data) + "\nX-GNOME-Autostart-enabled=true\n";
    return write_file_atomically(dir, entry_path(name), content);
}

bool XdgAutostartRunKey::delete_value(const std::string& name) {
    if (!valid_name(name) || autostart_dir().empty()) return false;
    return ::unlink(entry_path(name).c_str()) == 0;
}

std::optional<std::string> XdgAutostartRunKey::get_value(const std::string& name) {
    if (!valid_name(name) || autostart_dir().empty()) return std::nullopt;
    std::ifstream in(entry_path(name));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(kDataKey, 0) == 0) return unescape_value(line.substr(std::string(kDataKey).size()));
    }
    return std::nullopt;
}

RunKey& linux_run_key() {
    static XdgAutostartRunKey* k = new XdgAutostartRunKey();
    return *k;
}

bool RecordingRunKey::set_value(const std::string& name, const std::string& data) {
    std::lock_guard lock(mu_);
    calls_.push_back("set " + name + " " + data);
    values_[name] = data;
    return true;
}

bool RecordingRunKey::delete_value(const std::string& name) {
    std::lock_guard lock(mu_);
    calls_.push_back("delete " + name);
    return values_.erase(name) > 0;
}

std::optional<std::string> RecordingRunKey::get_value(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> RecordingRunKey::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace vellora::platform
