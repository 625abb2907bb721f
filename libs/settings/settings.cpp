#include "libs/settings/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/settings/app_dirs.h"
#include "libs/settings/json_forms.h"
#include "platform/durable_file.h"

extern char** environ;

namespace vellora::settings {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

platform::FileSystem& files_of(const Settings& s) {
    static const auto machine = platform::linux_file_system();
    return s.files ? *s.files : *machine;
}

bool has_metadata(platform::FileSystem& files, const fs::path& p) { return files.stat(p).ok(); }

// Settings files nest a few levels; a deeper one is refused as it is read,
// before copies and writes of it would recurse that deep.
constexpr int kMaxNesting = 64;

struct TooDeep {};

// Reads one settings file whole; anything but a regular file (a pipe would
// hold the start for ever) is not read.
Result<std::string, SettingsError> read_text(platform::FileSystem& files, const fs::path& path) {
    if (auto st = files.stat(path); st.ok() && !st->is_regular())
        return err(SettingsError{SettingsErrorKind::Config, path.string() + ": not a regular file"});
    auto text = platform::read_file(files, path);
    if (!text.ok()) return err(SettingsError{SettingsErrorKind::Config, "cannot read " + path.string()});
    return std::move(text).value();
}

// Parses one settings file; its top level must be an object.
Result<json, SettingsError> parse_source(const fs::path& path, const std::string& text) {
    try {
        json v = json::parse(text, [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxNesting) throw TooDeep{};
            return true;
        });
        if (!v.is_object())
            return err(SettingsError{SettingsErrorKind::Config, path.string() + ": not a JSON object"});
        return v;
    } catch (const json::exception& e) {
        return err(SettingsError{SettingsErrorKind::Config, path.string() + ": " + e.what()});
    } catch (const TooDeep&) {
        return err(SettingsError{SettingsErrorKind::Config,
                                 path.string() + ": nested deeper than " + std::to_string(kMaxNesting) + " levels"});
    }
}

bool prefix_vl(std::string_view name) {
    return name.size() >= 3 && (name[0] == 'V' || name[0] == 'v') && (name[1] == 'L' || name[1] == 'l') &&
           name[2] == '_';
}

json environment_source() {
    json env = json::object();
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        std::string_view value = entry.substr(eq + 1);
        if (!prefix_vl(name)) continue;
        // Names or values that are not UTF-8 cannot become JSON text; they are left out.
        if (!utf8::is_valid(name) || !utf8::is_valid(value)) continue;
        std::string key(name.substr(3));
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        env[key] = std::string(value);
    }
    return env;
}

const json* find(const json& config, const char* key) {
    auto it = config.find(key);
    return it == config.end() ? nullptr : &*it;
}

std::vector<std::string> text_list(const json* v, bool empty_for_unreadable) {
    std::vector<std::string> out;
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v) {
        auto t = config_text(e);
        if (t)
            out.push_back(std::move(*t));
        else if (empty_for_unreadable)
            out.emplace_back();
    }
    return out;
}

Result<std::string, SettingsError> pretty(const json& v) {
    try {
        return v.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        return err(SettingsError{SettingsErrorKind::Json, e.what()});
    }
}

Result<json, SettingsError> read_source(platform::FileSystem& files, const fs::path& path) {
    VL_TRY_ASSIGN(std::string text, read_text(files, path));
    return parse_source(path, text);
}

Result<void, SettingsError> write_settings_file(platform::FileSystem& files, const fs::path& path,
                                                const std::string& text) {
    // Through a temporary file, so a crash never leaves a torn file that the next load would drop.
    auto r = platform::replace_file_durably(files, path, text);
    if (!r.ok()) return err(SettingsError{SettingsErrorKind::Io, path.string() + ": " + r.error().display()});
    return {};
}

// What a save starts from: the file's own object when it parses as one, else
// nothing. A file that is there and cannot be read is an error: writing over
// it would drop the keys the program never writes (the key stores' key).
// A library's file that is a link is not followed: its place gets the
// library's own keys, and what it pointed to (the user's own file, say) stays
// out of the library folder.
Result<json, SettingsError> kept_keys_of(platform::FileSystem& files, const fs::path& path, bool follow_link) {
    if (!follow_link) {
        if (auto l = files.lstat(path); l.ok() && l->is_symlink()) return json::object();
    }
    auto st = files.stat(path);
    if (!st.ok()) {
        if (st.error() == std::errc::no_such_file_or_directory) return json::object();
        return err(SettingsError{SettingsErrorKind::Io, path.string() + ": " + st.error().message()});
    }
    if (!st->is_regular()) return err(SettingsError{SettingsErrorKind::Io, path.string() + ": not a regular file"});
    auto text = platform::read_file(files, path);
    if (!text.ok()) return err(SettingsError{SettingsErrorKind::Io, path.string() + ": " + text.error().message()});
    auto src = parse_source(path, text.value());
    if (src.ok()) return std::move(*src);
    // Written over, it would be gone for good, with the keys only the user
    // put there: a copy stays beside it, and beside an older copy kept so.
    fs::path aside = path;
    aside += ".broken";
    for (int n = 2; n <= 100 && files.lstat(aside).ok(); ++n) {
        aside = path;
        aside += ".broken-" + std::to_string(n);
    }
    // The copy is as closed as the file it keeps (a settings file may hold a key).
    if (auto kept = platform::replace_file_durably(files, aside, text.value(), st->mode & 0666); kept.ok()) {
        log::warn("settings::settings", "Settings file could not be read, kept as " + aside.string());
    } else {
        return err(SettingsError{SettingsErrorKind::Io, aside.string() + ": " + kept.error().display()});
    }
    return json::object();
}

}  // namespace

std::string SettingsError::message() const {
    switch (kind) {
        case SettingsErrorKind::Config: return "Config error: " + detail;
        case SettingsErrorKind::Io: return "IO error: " + detail;
        case SettingsErrorKind::Json: return "Json error: " + detail;
    }
    return detail;
}

Settings::Settings(Settings&& other) noexcept
    : libraries(std::move(other.libraries)),
      library_path(std::move(other.library_path)),
      preferences(std::move(other.preferences)),
      local_mode(other.local_mode),
      dev_mode(other.dev_mode),
      local_mode_arg(other.local_mode_arg),
      dev_mode_arg(other.dev_mode_arg),
      tracing(std::move(other.tracing)),
      log_levels(std::move(other.log_levels)),
      allowed_origins(std::move(other.allowed_origins)),
      keystore_key(std::move(other.keystore_key)),
      client_id(std::move(other.client_id)),
      app_key(std::move(other.app_key)),
      ca_file(std::move(other.ca_file)),
      log_path(std::move(other.log_path)),
      files(std::move(other.files)),
      dirty(std::exchange(other.dirty, false)) {}

Settings& Settings::operator=(Settings&& other) noexcept {
    if (this != &other) {
        save_if_dirty(*this);
        libraries = std::move(other.libraries);
        library_path = std::move(other.library_path);
        preferences = std::move(other.preferences);
        local_mode = other.local_mode;
        dev_mode = other.dev_mode;
        local_mode_arg = other.local_mode_arg;
        dev_mode_arg = other.dev_mode_arg;
        tracing = std::move(other.tracing);
        log_levels = std::move(other.log_levels);
        allowed_origins = std::move(other.allowed_origins);
        keystore_key = std::move(other.keystore_key);
        client_id = std::move(other.client_id);
        app_key = std::move(other.app_key);
        ca_file = std::move(other.ca_file);
        log_path = std::move(other.log_path);
        files = std::move(other.files);
        dirty = std::exchange(other.dirty, false);
    }
    return *this;
}

Settings::~Settings() { save_if_dirty(*this); }

fs::path library_settings_file(const fs::path& library_path) { return library_path / ".vellora" / "config.json"; }

Result<Settings, SettingsError> load_app_config(std::optional<fs::path> path,
                                                std::shared_ptr<platform::FileSystem> fs_in) {
    json config = json::object();
    Settings s;
    s.files = std::move(fs_in);
    platform::FileSystem& files = files_of(s);

    fs::path global = settings_file();
    if (has_metadata(files, global)) {
        auto src = read_source(files, global);
        if (src.ok()) config_merge(config, *src);  // a broken global file is skipped
    }

    fs::path library_path;
    if (path) {
        // A path given relative means the folder it names from here; kept
        // relative it would name another folder at the next start.
        std::error_code ec;
        library_path = path->is_relative() ? fs::absolute(*path, ec) : *path;
        if (ec) library_path = *path;
    } else if (const json* v = find(config, "library_path"); v && config_text(*v)) {
        library_path = *config_text(*v);
    } else {
        library_path = roaming_dir();
    }

    fs::path lib_file = library_settings_file(library_path);
    if (auto l = files.lstat(lib_file); l.ok() && l->is_symlink()) {
        log::warn("settings::settings", "The library's settings file is a link, not followed: " + lib_file.string());
    } else if (l.ok()) {
        VL_TRY_ASSIGN(json src, read_source(files, lib_file));
        // What protects the process comes only from the user's own file and the
        // environment: a library folder copied from someone else must not widen
        // who may drive the server, nor choose the key of the key stores.
        for (const char* key : {"allowed_origins", "keystore_key", "client_id", "app_key", "ca_file"}) src.erase(key);
        config_merge(config, src);
    }

    config_merge(config, environment_source());

    if (const json* v = find(config, "preferences"); v && v->is_object())
        s.preferences = preferences_from_config(*v);
    s.libraries = text_list(find(config, "libraries"), true);
    s.library_path = std::move(library_path);
    if (const json* v = find(config, "local_mode")) s.local_mode = config_bool(*v).value_or(false);
    if (const json* v = find(config, "dev_mode")) s.dev_mode = config_bool(*v).value_or(false);
    if (const json* v = find(config, "tracing")) s.tracing = config_text(*v);
    s.log_levels = text_list(find(config, "log_levels"), false);
    s.allowed_origins = text_list(find(config, "allowed_origins"), false);
    if (const json* v = find(config, "keystore_key")) s.keystore_key = config_text(*v);
    if (const json* v = find(config, "client_id")) s.client_id = config_text(*v);
    if (const json* v = find(config, "app_key")) s.app_key = config_text(*v);
    if (const json* v = find(config, "ca_file")) s.ca_file = config_text(*v);
    s.log_path = logs_dir();
    s.dirty = false;
    return s;
}

Result<void, SettingsError> save(Settings& s, bool force) {
    if (!force && !s.dirty) return {};
    log::info("settings::settings", "saving settings");

    // Keys the program does not write (the key store's key, the cloud
    // credential, allowed origins …) stay as the user left them.
    platform::FileSystem& files = files_of(s);
    VL_TRY_ASSIGN(json global, kept_keys_of(files, settings_file(), true));
    global["libraries"] = s.libraries;
    global["library_path"] = s.library_path.string();
    global["preferences"] = preferences_to_json(s.preferences);
    VL_TRY_ASSIGN(std::string global_text, pretty(global));
    VL_TRY(write_settings_file(files, settings_file(), global_text));

    VL_TRY_ASSIGN(json lib, kept_keys_of(files, library_settings_file(s.library_path), false));
    lib["preferences"] = preferences_library_json(s.preferences);
    VL_TRY_ASSIGN(std::string lib_text, pretty(lib));
    VL_TRY(write_settings_file(files, library_settings_file(s.library_path), lib_text));

    s.dirty = false;
    return {};
}

void save_if_dirty(Settings& s) {
    if (!s.dirty) return;
    (void)save(s, false);
}

bool is_dirty(const Settings& s) { return s.dirty; }

void apply_switch_args(Settings& s) {
    if (s.local_mode_arg) s.local_mode = *s.local_mode_arg;
    if (s.dev_mode_arg) s.dev_mode = *s.dev_mode_arg;
}

void add_library(Settings& s, std::string_view path) {
    if (std::find(s.libraries.begin(), s.libraries.end(), path) != s.libraries.end()) return;
    s.libraries.emplace_back(path);
    s.dirty = true;
}

void remove_library(Settings& s, std::string_view path) {
    auto it = std::remove(s.libraries.begin(), s.libraries.end(), path);
    if (it == s.libraries.end()) return;
    s.libraries.erase(it, s.libraries.end());
    s.dirty = true;
}

}  // namespace vellora::settings
