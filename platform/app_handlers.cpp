/*
 * Turns a type key such as ".png" into an ordered list of programs by reading the desktop's own
 * text files, and starts one on a file. enum_recommended drives the lookup: the key becomes a MIME
 * type, the type a list of desktop-file ids, and each usable entry behind an id a handler that
 * owns its data. The folder list is the sole state of the XDG lookup, so a new enumeration sees
 * edits made on disk. A second, scripted implementation logs calls under a mutex and reuses the
 * same list enumerator.
 */
#include "platform/app_handlers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "platform/desktop_entry_text.h"
#include "platform/spawn.h"

namespace vellora::platform {

namespace {

// Empty pieces are dropped, so "image/png;;text/plain;" gives two items and "" gives none. Callers
// rely on this for the trailing ";" that desktop lists carry.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos) end = s.size();
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && v[0] == '/') ? std::string(v) : fallback;
}

std::string unescape(const std::string& s) { return desktop_entry::unescape_value(s); }

using Group = std::map<std::string, std::string>;

// Groups of an ini-style file; keys with a locale suffix are left out.
std::map<std::string, Group> read_ini(const std::string& path) {
    std::map<std::string, Group> groups;
    std::ifstream in(path);
    std::string line, group;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            group = close == std::string::npos ? std::string() : line.substr(1, close - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || group.empty()) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key.find('[') != std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // emplace keeps the first value when a key repeats, also when its group is opened twice. A
        // file that cannot be opened never enters the loop and reads as having no groups, so
        // callers need no existence check.
        groups[group].emplace(key, value);
    }
    return groups;
}

std::string find_in_path(const std::string& program) {
    // A name with a slash is already a path and is not searched for. A name found nowhere comes
    // back unchanged, so the result is no proof that the program exists; read_desktop tests it
    // again with access.
    if (program.empty() || program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    for (const auto& dir : split(path ? path : "/usr/bin:/bin", ':')) {
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return program;
}

// Exec's own quoting: blanks separate, "..." groups, backslash escapes inside quotes.
std::vector<std::string> split_exec(const std::string& exec) {
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false, quoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                cur.push_back(exec[++i]);
            } else if (c == '"') {
                quoted = false;
            } else {
                cur.push_back(c);
            }
        } else if (c == '"') {
            // A quote opens an argument even if nothing follows, so "" yields an empty argument.
            // Quoted and bare text join when no blank parts them: a"b c"d becomes the one argument
            // ab cd.
            quoted = in_arg = true;
        } else if (c == ' ' || c == '\t') {
            if (in_arg) args.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // argument is collected in it.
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

struct DesktopEntry {
    std::string file;
    std::string name;
    std::string exec;
    std::string icon;
    std::vector<std::string> mime_types;
};

// Gives an entry only if it can be offered: an application, not hidden, with a name and a command,
// and with its TryExec program, if one is named, executable. operator[] adds absent keys as empty
// strings, so a missing key and an empty one are treated alike.
std::optional<DesktopEntry> read_desktop(const std::string& file) {
    auto groups = read_ini(file);
    auto it = groups.find("Desktop Entry");
    if (it == groups.end()) return std::nullopt;
    Group& g = it->second;
    if (g["Type"] != "Application" || g["Hidden"] == "true" || g["Exec"].empty() || g["Name"].empty())
        return std::nullopt;
    if (!g["TryExec"].empty() && ::access(find_in_path(unescape(g["TryExec"])).c_str(), X_OK) != 0)
        return std::nullopt;
    DesktopEntry e{file, unescape(g["Name"]), unescape(g["Exec"]), unescape(g["Icon"]),
                   split(g["MimeType"], ';')};
    return e;
}

// An icon file is read whole: what a desktop entry names must be a regular
// file of an icon's size (a device or a pipe would be read without end).
constexpr off_t kMaxIconBytes = 16 << 20;

// `missing` is the answer for a path with nothing there.
bool icon_file(const std::string& p, bool missing) {
    struct stat st;
    // stat follows links, so a link is judged by its target. Only ENOENT counts as missing; a path
    // that fails for another reason, such as a folder without search permission, is refused
    // whatever the caller passes.
    if (::stat(p.c_str(), &st) != 0) return missing && errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_size <= kMaxIconBytes;
}

// Results take three forms: "@" and a path for a file, a bare name when no file was found, and ""
// for no icon. A value that already starts with "@" is refused because it would pass for a
// resolved file without having gone through icon_file.
std::string icon_reference(const std::vector<std::string>& data_dirs, const std::string& icon) {
    if (icon.empty()) return icon;
    if (icon[0] == '@') return "";  // the form of a resolved file, not an icon's name
    // A named file that is missing is kept: it just gets no icon when read.
    if (icon[0] == '/') return icon_file(icon, true) ? "@" + icon : "";
    static const char* kSizes[] = {"256x256", "128x128", "96x96", "64x64", "48x48", "32x32"};
    // All sizes are tried in one folder before the next folder, so a 32x32 icon in the user's data
    // folder beats a 256x256 one under /usr/share.
    for (const auto& d : data_dirs) {
        for (const char* size : kSizes) {
            std::string p = d + "/icons/hicolor/" + size + "/apps/" + icon + ".png";
            if (icon_file(p, false)) return "@" + p;
        }
    }
    for (const auto& d : data_dirs) {
        std::string p = d + "/pixmaps/" + icon + ".png";
        if (icon_file(p, false)) return "@" + p;
    }
    return icon;
}

// The entry keeps the raw Icon value, which %i passes to the program, while icon_ref_ holds the
// resolved form for icon_location.
class XdgHandler : public AssocHandler {
public:
    XdgHandler(DesktopEntry entry, std::string icon_ref) : e_(std::move(entry)), icon_ref_(std::move(icon_ref)) {}
    Result<std::string, OsError> ui_name() override { return e_.name; }
    Result<std::string, OsError> program_path() override {
        auto args = split_exec(e_.exec);
        if (args.empty()) return err(OsError::from_code(E_FAIL));
        return find_in_path(args[0]);
    }
    Result<IconLocation, OsError> icon_location() override { return IconLocation{icon_ref_, 0}; }
    Result<void, OsError> invoke(const std::string& file_path) override {
        struct stat st;
        if (::stat(file_path.c_str(), &st) != 0) return err(OsError::from_errno(errno));
        return spawn_detached(expand_exec(e_.exec, file_path, e_.name, e_.icon, e_.file));
    }

private:
    DesktopEntry e_;
    std::string icon_ref_;
};

// pos_ moves on with each call and never goes back, so with three items next(2) gives two, then
// one, then an empty list, which tells the caller it has reached the end.
class VectorEnum : public HandlerEnum {
public:
    explicit VectorEnum(std::vector<std::shared_ptr<AssocHandler>> items) : items_(std::move(items)) {}
    Result<std::vector<std::shared_ptr<AssocHandler>>, OsError> next(uint32_t count) override {
        std::vector<std::shared_ptr<AssocHandler>> out;
        while (pos_ < items_.size() && out.size() < count) out.push_back(items_[pos_++]);
        return out;
    }

private:
    std::vector<std::shared_ptr<AssocHandler>> items_;
    size_t pos_ = 0;
};

std::vector<std::string> application_dirs(const XdgDirs& d) {
    std::vector<std::string> out{d.data_home + "/applications"};
    for (const auto& dir : d.data_dirs) out.push_back(dir + "/applications");
    return out;
}

// Every desktop file id with its file, first folder winning; ids join subfolders with "-".
void collect_desktop_files(const std::string& root, const std::string& dir, const std::string& prefix,
                           std::map<std::string, std::string>& out, int depth) {
    if (depth > 4) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* ent = ::readdir(d)) {
        std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        std::string full = dir + "/" + n;
        struct stat st;
        // lstat does not follow links, so a linked folder is not entered and cannot send the walk
        // round in a loop. A linked .desktop file is still accepted, as it is not a folder.
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collect_desktop_files(root, full, prefix + n + "-", out, depth + 1);
        } else if (n.size() > 8 && n.compare(n.size() - 8, 8, ".desktop") == 0) {
            out.emplace(prefix + n, full);  // emplace keeps the earlier folder's file
        }
    }
    ::closedir(d);
}

}  // namespace

XdgDirs XdgDirs::from_environment() {
    const char* h = std::getenv("HOME");
    std::string home = h ? h : "";
    XdgDirs d;
    d.config_home = env_or("XDG_CONFIG_HOME", home + "/.config");
    d.data_home = env_or("XDG_DATA_HOME", home + "/.local/share");
    const char* cd = std::getenv("XDG_CONFIG_DIRS");
    d.config_dirs = split(cd && *cd ? cd : "/etc/xdg", ':');
    const char* dd = std::getenv("XDG_DATA_DIRS");
    d.data_dirs = split(dd && *dd ? dd : "/usr/local/share:/usr/share", ':');
    return d;
}

// Within one folder's list the highest weight wins, and the strict comparison keeps the earlier
// line on a tie. With "50:text/plain:*.txt" and "60:text/x-special:*.TXT:cs", ".TXT" matches both
// and takes the second, while ".txt" matches the first alone.
std::string XdgAssocHandlers::mime_type_for(std::string_view type_key) const {
    if (type_key.size() < 2 || type_key[0] != '.') return {};
    std::string ext(type_key.substr(1));
    std::string ext_lower = lower(ext);
    std::vector<std::string> roots{dirs_.data_home};
    roots.insert(roots.end(), dirs_.data_dirs.begin(), dirs_.data_dirs.end());
    int best_weight = -1;
    std::string best;
    for (const auto& root : roots) {
        std::ifstream in(root + "/mime/globs2");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            auto parts = split(line, ':');
            if (parts.size() < 3 || parts[2].rfind("*.", 0) != 0) continue;
            bool case_sensitive = parts.size() > 3 && parts[3].find("cs") != std::string::npos;
            std::string glob_ext = parts[2].substr(2);
            bool match = case_sensitive ? glob_ext == ext : lower(glob_ext) == ext_lower;
            int weight = std::atoi(parts[0].c_str());
            if (match && weight > best_weight) {
                best_weight = weight;
                best = parts[1];
            }
        }
        if (!best.empty()) break;  // the user's own lists come first
    }
    return best;
}

std::vector<std::string> XdgAssocHandlers::mimeapps_lists() const {
    std::vector<std::string> lists{dirs_.config_home + "/mimeapps.list"};
    for (const auto& d : dirs_.config_dirs) lists.push_back(d + "/mimeapps.list");
    for (const auto& d : application_dirs(dirs_)) lists.push_back(d + "/mimeapps.list");
    return lists;
}

// desktop_ids_for leaves removed ids out without a trace, so the scan in enum_recommended needs
// this set to tell a removed program from one that no list mentions.
std::set<std::string> XdgAssocHandlers::removed_ids_for(const std::string& mime) const {
    std::set<std::string> removed;
    for (const auto& list : mimeapps_lists()) {
        auto groups = read_ini(list);
        auto g = groups.find("Removed Associations");
        if (g == groups.end()) continue;
        auto v = g->second.find(mime);
        if (v != g->second.end())
            for (auto& id : split(v->second, ';')) removed.insert(id);
    }
    return removed;
}

std::vector<std::string> XdgAssocHandlers::desktop_ids_for(const std::string& mime) const {
    std::vector<std::string> lists = mimeapps_lists();

    std::vector<std::string> defaults, added;
    std::set<std::string> removed;
    for (const auto& list : lists) {
        auto groups = read_ini(list);
        auto ids = [&](const char* group) {
            auto g = groups.find(group);
            if (g == groups.end()) return std::vector<std::string>();
            auto v = g->second.find(mime);
            return v == g->second.end() ? std::vector<std::string>() : split(v->second, ';');
        };
        for (auto& id : ids("Default Applications")) defaults.push_back(id);
        for (auto& id : ids("Added Associations"))
            if (!removed.count(id)) added.push_back(id);
        for (auto& id : ids("Removed Associations")) removed.insert(id);
    }
    std::vector<std::string> out;
    auto add = [&](const std::string& id) {
        if (!removed.count(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    // Defaults go in before additions, and add skips an id already present, so a program that is
    // both keeps its place among the defaults.
    for (auto& id : defaults) add(id);
    for (auto& id : added) add(id);
    return out;
}

// An unknown type gives an enumerator with no items, not a null one. Ids from the lists come
// first, in their order; the programs found by MimeType follow in id order, since files is a
// sorted map.
Result<std::unique_ptr<HandlerEnum>, OsError> XdgAssocHandlers::enum_recommended(std::string_view type_key) {
    std::string mime = mime_type_for(type_key);
    std::vector<std::shared_ptr<AssocHandler>> handlers;
    if (!mime.empty()) {
        std::map<std::string, std::string> files;
        // One map serves all folders, so an id is settled before its file is read: a user's copy
        // with Hidden=true masks the system file of that id instead of falling back to it.
        for (const auto& dir : application_dirs(dirs_)) collect_desktop_files(dir, dir, "", files, 0);
        std::vector<std::string> ids = desktop_ids_for(mime);
        std::set<std::string> removed = removed_ids_for(mime);
        // Then every program whose entry lists the type.
        for (const auto& [id, file] : files) {
            if (removed.count(id) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
            auto e = read_desktop(file);
            if (e && std::find(e->mime_types.begin(), e->mime_types.end(), mime) != e->mime_types.end())
                ids.push_back(id);
        }
        std::vector<std::string> icon_roots{dirs_.data_home};
        icon_roots.insert(icon_roots.end(), dirs_.data_dirs.begin(), dirs_.data_dirs.end());
        for (const auto& id : ids) {
            auto f = files.find(id);
            if (f == files.end()) continue;
            auto e = read_desktop(f->second);
            if (!e) continue;
            std::string icon = icon_reference(icon_roots, e->icon);
            handlers.push_back(std::make_shared<XdgHandler>(std::move(*e), std::move(icon)));
        }
    }
    return std::unique_ptr<HandlerEnum>(std::make_unique<VectorEnum>(std::move(handlers)));
}

// Splitting comes before expansion, so a file path with blanks or quotes stays one argument:
// "viewer %f" with the file "/a b.png" gives two arguments, not three.
std::vector<std::string> expand_exec(const std::string& exec, const std::string& file_path,
                                     const std::string& name, const std::string& icon,
                                     const std::string& desktop_file) {
    std::vector<std::string> out;
    bool used_file = false;
    for (const auto& arg : split_exec(exec)) {
        if (arg == "%f" || arg == "%F") {
            out.push_back(file_path);
            used_file = true;
        } else if (arg == "%u" || arg == "%U") {
            out.push_back(file_uri(file_path));
            used_file = true;
        } else if (arg == "%i") {
            if (!icon.empty()) {
                out.push_back("--icon");
                out.push_back(icon);
            }
        } else if (arg == "%c") {
            out.push_back(name);
        } else if (arg == "%k") {
            out.push_back(desktop_file);
        } else {
            std::string a;
            for (size_t i = 0; i < arg.size(); ++i) {
                // A "%" at the very end has no code after it and is kept as it is. "%%" gives one
                // "%", so --level=100%% becomes --level=100%.
                if (arg[i] != '%' || i + 1 == arg.size()) {
                    a.push_back(arg[i]);
                } else if (arg[++i] == '%') {
                    a.push_back('%');
                }  // other field codes inside an argument are dropped
            }
            // An argument that held nothing but dropped codes, such as %d, disappears, while one
            // written as "" in the command is kept.
            if (!a.empty() || arg.empty()) out.push_back(a);
        }
    }
    // A command without a file code still has to open the file, so the path goes last.
    if (!used_file) out.push_back(file_path);
    return out;
}

AssocHandlers& linux_assoc_handlers() {
    // Built on first use, when the environment is read for the one time, and never destroyed, so
    // the reference stays valid even while other statics are torn down at exit.
    static XdgAssocHandlers* h = new XdgAssocHandlers(XdgDirs::from_environment());
    return *h;
}

// ---- recording model ----

class RecordingHandler : public AssocHandler {
public:
    RecordingHandler(RecordingHandlers& owner, RecordingHandlers::Spec spec) : owner_(owner), s_(std::move(spec)) {}
    Result<std::string, OsError> ui_name() override {
        if (s_.fail_name) return err(OsError::from_code(E_FAIL));
        return s_.ui_name;
    }
    Result<std::string, OsError> program_path() override {
        if (s_.fail_path) return err(OsError::from_code(E_FAIL));
        return s_.program_path;
    }
    Result<IconLocation, OsError> icon_location() override { return s_.icon; }
    Result<void, OsError> invoke(const std::string& file_path) override {
        owner_.record("invoke " + s_.ui_name + " " + file_path);
        if (s_.invoke_error) return err(*s_.invoke_error);
        return {};
    }

private:
    RecordingHandlers& owner_;
    RecordingHandlers::Spec s_;
};

// Outside the unnamed namespace because the header befriends this class by name, and record is
// private. The owner is held by reference and must outlive the enumerator.
class RecordingEnum : public HandlerEnum {
public:
    RecordingEnum(RecordingHandlers& owner, std::vector<std::shared_ptr<AssocHandler>> items)
        : owner_(owner), inner_(std::move(items)) {}
    Result<std::vector<std::shared_ptr<AssocHandler>>, OsError> next(uint32_t count) override {
        owner_.record("next " + std::to_string(count));
        return inner_.next(count);
    }

private:
    RecordingHandlers& owner_;
    VectorEnum inner_;
};

void RecordingHandlers::record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
}

Result<std::unique_ptr<HandlerEnum>, OsError> RecordingHandlers::enum_recommended(std::string_view type_key) {
    // record takes mu_ itself and std::mutex is not recursive, so this call must stay outside the
    // locked block below.
    record("enum " + std::string(type_key));
    std::vector<std::shared_ptr<AssocHandler>> items;
    {
        std::lock_guard lock(mu_);
        if (enum_error_) return err(*enum_error_);
        if (null_enum_) return std::unique_ptr<HandlerEnum>();
        for (const auto& [key, specs] : types_)
            if (key == type_key)
                for (const auto& s : specs) items.push_back(std::make_shared<RecordingHandler>(*this, s));
    }
    return std::unique_ptr<HandlerEnum>(std::make_unique<RecordingEnum>(*this, std::move(items)));
}

void RecordingHandlers::set_handlers(std::string type_key, std::vector<Spec> handlers) {
    std::lock_guard lock(mu_);
    // Appends without looking for the key, so a second call for ".png" adds handlers after the
    // first ones instead of replacing them.
    types_.emplace_back(std::move(type_key), std::move(handlers));
}

void RecordingHandlers::fail_enum(OsError e) {
    std::lock_guard lock(mu_);
    enum_error_ = std::move(e);
}

void RecordingHandlers::return_null_enum(bool on) {
    std::lock_guard lock(mu_);
    null_enum_ = on;
}

std::vector<std::string> RecordingHandlers::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace vellora::platform
