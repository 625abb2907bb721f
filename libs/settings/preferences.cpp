/*
 * Turns preferences into JSON and back, with two ways in that follow different rules. A config
 * table builds a new Preferences from the defaults and is read leniently, with fallbacks for many
 * values that cannot be read. A JSON patch changes an existing Preferences and is strict: a value
 * of the wrong type is skipped and the setting stays as it was. PreferencesAccess does the work
 * for both, called by the free functions and the class's own methods. The text namespace converts
 * names to kebab or snake case, which gives a locale its written form.
 */
#include "libs/settings/preferences.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "libs/settings/config_read.h"

namespace vellora::settings {

using nlohmann::json;

namespace {

std::string preferences_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The position in the table is the enum's value, cast in both directions, so the entries must keep
// the order of ColorTheme.
constexpr std::array<std::string_view, 3> kThemes = {"light", "dark", "system"};
// Both locale tables follow the order of Locale. The spellings must also agree: entry 2 is shown
// as ZhCn turned to kebab case, which has to equal zh-cn here for a written locale to be read
// back.
constexpr std::array<std::string_view, 5> kLocales = {"en", "zh", "zh-cn", "zh-tw", "zh-hk"};
constexpr std::array<std::string_view, 5> kLocaleNames = {"En", "Zh", "ZhCn", "ZhTw", "ZhHk"};

std::optional<ColorTheme> theme_exact(std::string_view s) {
    for (size_t i = 0; i < kThemes.size(); ++i)
        if (kThemes[i] == s) return static_cast<ColorTheme>(i);
    return std::nullopt;
}

std::optional<Locale> locale_exact(std::string_view s) {
    for (size_t i = 0; i < kLocales.size(); ++i)
        if (kLocales[i] == s) return static_cast<Locale>(i);
    return std::nullopt;
}

// The result lies between 2 and 40: 0, 1 and 2 give 2, 3 to 39 stay, and from 40 on it is 40.
uint64_t clamp_cell_space(uint64_t v) {
    if (v >= 40) return 40;
    if (v < 3) return 2;
    return v;
}

// Unsigned numbers are taken directly, so values above the signed 64-bit range survive. The rest
// goes through config_int, and a negative gives none.
std::optional<uint64_t> config_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    auto n = config_int(v);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
}

// Stricter than config_u64: a float such as 5.0 or a string gives none. The second test is for
// integers stored as signed, which a json built from a C++ int is even when it is not negative.
std::optional<uint64_t> json_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

json opt_string(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
json opt_u64(const std::optional<uint64_t>& n) { return n ? json(*n) : json(nullptr); }

// Paired by position with the pointers from cell_members, so a new key needs its pointer at the
// same place there.
constexpr std::array<std::string_view, 6> kCellKeys = {"filename", "extension", "size",
                                                       "dimensions", "sync_status", "link"};

std::array<bool*, 6> cell_members(CellInfo& c) {
    return {&c.filename, &c.extension, &c.size, &c.dimensions, &c.sync_status, &c.link};
}

}  // namespace

std::string_view color_theme_text(ColorTheme theme) { return kThemes[static_cast<size_t>(theme)]; }

std::optional<ColorTheme> parse_color_theme_lenient(std::string_view text) { return theme_exact(preferences_lower_ascii(text)); }

std::string_view locale_variant_name(Locale locale) { return kLocaleNames[static_cast<size_t>(locale)]; }
std::string locale_display(Locale locale) { return text::to_kebab_case(locale_variant_name(locale)); }
std::optional<Locale> parse_locale_lenient(std::string_view text) { return locale_exact(preferences_lower_ascii(text)); }

// One list, built on the first call and shared by reference; the constructor and a null in a patch
// copy it, so changing a Preferences leaves it alone.
const std::vector<std::string>& default_ignore_rules() {
    static const std::vector<std::string> rules = {
        "**/.[!/]*", "~$*",   "*.backup", "*.bak",           "*.swp",
        "*.temp",    "*.tmp", "*.undo",   "**/node_modules", "**/node_modules/**",
    };
    return rules;
}

Preferences::Preferences() : ignore_rules_(default_ignore_rules()) {}

// The switch and the value are kept apart, so turning the proxy off does not lose its address.
// None means either switched off or never set; the speed and height getters below work the same
// way.
std::optional<std::string> Preferences::effective_http_proxy() const {
    return http_proxy_enabled_ ? http_proxy_ : std::nullopt;
}
std::optional<uint64_t> Preferences::effective_max_send_speed() const {
    return max_send_speed_enabled_ ? max_send_speed_ : std::nullopt;
}
std::optional<uint64_t> Preferences::effective_max_recv_speed() const {
    return max_recv_speed_enabled_ ? max_recv_speed_ : std::nullopt;
}
std::optional<uint64_t> Preferences::effective_max_cell_height() const {
    return max_cell_height_enabled_ ? max_cell_height_ : std::nullopt;
}
std::optional<std::filesystem::path> Preferences::cache_path() const {
    if (!cache_path_) return std::nullopt;
    return std::filesystem::path(*cache_path_);
}

// A key that is missing, or that config_bool cannot read, keeps the default from CellInfo.
CellInfo cell_info_from_config(const json& table) {
    CellInfo c;
    if (!table.is_object()) return c;
    auto members = cell_members(c);
    for (size_t i = 0; i < kCellKeys.size(); ++i) {
        auto it = table.find(std::string(kCellKeys[i]));
        if (it == table.end()) continue;
        if (auto b = config_bool(*it)) *members[i] = *b;
    }
    return c;
}

CellInfo cell_info_from_json(const json& value) {
    CellInfo c;
    if (!value.is_object()) return c;
    auto members = cell_members(c);
    for (size_t i = 0; i < kCellKeys.size(); ++i) {
        auto it = value.find(std::string(kCellKeys[i]));
        if (it != value.end() && it->is_boolean()) *members[i] = it->get<bool>();
    }
    return c;
}

json cell_info_to_json(const CellInfo& info) {
    CellInfo c = info;
    auto members = cell_members(c);
    json out = json::object();
    for (size_t i = 0; i < kCellKeys.size(); ++i) out[std::string(kCellKeys[i])] = *members[i];
    return out;
}

struct PreferencesAccess {
    // Three outcomes per key: missing keeps the default, readable sets the value, and present but
    // unreadable mostly gets a fallback that may differ from the default. A table that is not an
    // object gives the defaults throughout.
    static Preferences from_config(const json& table) {
        Preferences p;
        if (!table.is_object()) return p;
        auto has = [&](const char* key) -> const json* {
            auto it = table.find(key);
            return it == table.end() ? nullptr : &*it;
        };
        auto boolean = [&](const char* key, bool& member, bool fallback) {
            if (const json* v = has(key)) member = config_bool(*v).value_or(fallback);
        };
        // An unreadable text or number clears the member to none instead of keeping what was
        // there.
        auto text = [&](const char* key, std::optional<std::string>& member) {
            if (const json* v = has(key)) member = config_text(*v);
        };
        auto number = [&](const char* key, std::optional<uint64_t>& member) {
            if (const json* v = has(key)) member = config_u64(*v);
        };
        if (const json* v = has("color_theme")) {
            auto t = config_text(*v);
            p.color_theme_ = t ? parse_color_theme_lenient(*t).value_or(ColorTheme::system) : ColorTheme::system;
        }
        if (const json* v = has("locale")) {
            auto t = config_text(*v);
            p.locale_ = t ? parse_locale_lenient(*t).value_or(Locale::Zh) : Locale::Zh;
        }
        // The fallbacks differ from some defaults (auto_start, max_cell_height_enabled) on purpose:
        // they are what earlier versions read malformed values as.
        boolean("auto_start", p.auto_start_, true);
        boolean("quit_app_keep_mini", p.quit_app_keep_mini_, true);
        boolean("auto_update", p.auto_update_, false);
        boolean("enable_embed_browser", p.enable_embed_browser_, true);
        boolean("http_proxy_enabled", p.http_proxy_enabled_, false);
        text("http_proxy", p.http_proxy_);
        boolean("max_send_speed_enabled", p.max_send_speed_enabled_, false);
        number("max_send_speed", p.max_send_speed_);
        boolean("max_recv_speed_enabled", p.max_recv_speed_enabled_, false);
        number("max_recv_speed", p.max_recv_speed_);
        text("ignore_version", p.ignore_version_);
        boolean("show_file_count", p.show_file_count_, true);
        boolean("zoom_on_wheel", p.zoom_on_wheel_, true);
        boolean("alpha_background", p.alpha_background_, true);
        if (const json* v = has("cell_space")) {
            auto n = config_int(*v);
            // 20 is used only for a value that config_int cannot read; a number that is too large
            // is clamped, so 100 gives 40.
            p.cell_space_ = n ? clamp_cell_space(static_cast<uint64_t>(*n)) : 20;
        }
        boolean("max_cell_height_enabled", p.max_cell_height_enabled_, false);
        number("max_cell_height", p.max_cell_height_);
        // A cell_info or keymap that is not a table falls back to its defaults, like every other key.
        if (const json* v = has("cell_info")) p.cell_info_ = cell_info_from_config(*v);
        boolean("pin_folders", p.pin_folders_, true);
        if (const json* v = has("keymap")) p.keymap_ = keymap_from_config(*v);
        text("cache_path", p.cache_path_);
        if (const json* v = has("max_cache_size")) {
            if (auto n = config_u64(*v)) p.max_cache_size_ = *n;
        }
        // An array replaces the default rules as a whole, so an empty one leaves no rules; a value
        // that is not an array keeps the defaults. Entries that config_text cannot read are
        // dropped.
        if (const json* v = has("ignore_rules"); v && v->is_array()) {
            p.ignore_rules_.clear();
            for (const auto& e : *v)
                if (auto t = config_text(e)) p.ignore_rules_.push_back(std::move(*t));
        }
        return p;
    }

    static void apply(Preferences& p, const json& patch) {
        if (!patch.is_object()) return;
        auto find = [&](const char* key) -> const json* {
            auto it = patch.find(key);
            return it == patch.end() ? nullptr : &*it;
        };
        auto boolean = [&](const char* key, bool& member) {
            if (const json* v = find(key); v && v->is_boolean()) member = v->get<bool>();
        };
        // Null is not a string, so it leaves the member as it is; an empty string is stored as an
        // empty string.
        auto text = [&](const char* key, std::optional<std::string>& member) {
            if (const json* v = find(key); v && v->is_string()) member = v->get<std::string>();
        };
        auto number = [&](const char* key, std::optional<uint64_t>& member) {
            if (const json* v = find(key))
                if (auto n = json_u64(*v)) member = *n;
        };
        if (const json* v = find("color_theme"); v && v->is_string())
            if (auto t = theme_exact(v->get<std::string>())) p.color_theme_ = *t;
        if (const json* v = find("locale"); v && v->is_string())
            if (auto l = locale_exact(v->get<std::string>())) p.locale_ = *l;
        boolean("auto_start", p.auto_start_);
        boolean("quit_app_keep_mini", p.quit_app_keep_mini_);
        boolean("auto_update", p.auto_update_);
        boolean("enable_embed_browser", p.enable_embed_browser_);
        boolean("http_proxy_enabled", p.http_proxy_enabled_);
        text("http_proxy", p.http_proxy_);
        boolean("max_send_speed_enabled", p.max_send_speed_enabled_);
        number("max_send_speed", p.max_send_speed_);
        boolean("max_recv_speed_enabled", p.max_recv_speed_enabled_);
        number("max_recv_speed", p.max_recv_speed_);
        text("ignore_version", p.ignore_version_);
        boolean("show_file_count", p.show_file_count_);
        boolean("zoom_on_wheel", p.zoom_on_wheel_);
        boolean("alpha_background", p.alpha_background_);
        if (const json* v = find("cell_space"))
            if (auto n = json_u64(*v)) p.cell_space_ = clamp_cell_space(*n);
        boolean("max_cell_height_enabled", p.max_cell_height_enabled_);
        number("max_cell_height", p.max_cell_height_);
        // A partial object changes only the members it names: {"size": true} leaves the other five
        // alone.
        if (const json* v = find("cell_info"); v && v->is_object()) {
            auto members = cell_members(p.cell_info_);
            for (size_t i = 0; i < kCellKeys.size(); ++i) {
                auto it = v->find(std::string(kCellKeys[i]));
                if (it != v->end() && it->is_boolean()) *members[i] = it->get<bool>();
            }
        }
        boolean("pin_folders", p.pin_folders_);
        text("cache_path", p.cache_path_);
        if (const json* v = find("max_cache_size"))
            if (auto n = json_u64(*v)) p.max_cache_size_ = *n;
        if (const json* v = find("ignore_rules")) {
            // Null brings the default rules back. An array is the whole new list, without its
            // non-strings and empty strings, so [] ends with no rules; any other type changes
            // nothing.
            if (v->is_null()) {
                p.ignore_rules_ = default_ignore_rules();
            } else if (v->is_array()) {
                p.ignore_rules_.clear();
                for (const auto& e : *v)
                    if (e.is_string() && !e.get<std::string>().empty()) p.ignore_rules_.push_back(e.get<std::string>());
            }
        }
    }

    // The stored values are written, not the effective ones, so a limit that is switched off still
    // appears with its number. Optionals without a value become null, and theme and locale are
    // written in the exact spelling that apply accepts.
    static json to_json(const Preferences& p) {
        json o = json::object();
        o["color_theme"] = std::string(color_theme_text(p.color_theme_));
        o["locale"] = locale_display(p.locale_);
        o["auto_start"] = p.auto_start_;
        o["quit_app_keep_mini"] = p.quit_app_keep_mini_;
        o["auto_update"] = p.auto_update_;
        o["enable_embed_browser"] = p.enable_embed_browser_;
        o["http_proxy_enabled"] = p.http_proxy_enabled_;
        o["http_proxy"] = opt_string(p.http_proxy_);
        o["max_send_speed_enabled"] = p.max_send_speed_enabled_;
        o["max_send_speed"] = opt_u64(p.max_send_speed_);
        o["max_recv_speed_enabled"] = p.max_recv_speed_enabled_;
        o["max_recv_speed"] = opt_u64(p.max_recv_speed_);
        o["ignore_version"] = opt_string(p.ignore_version_);
        o["show_file_count"] = p.show_file_count_;
        o["zoom_on_wheel"] = p.zoom_on_wheel_;
        o["alpha_background"] = p.alpha_background_;
        o["cell_space"] = p.cell_space_;
        o["max_cell_height_enabled"] = p.max_cell_height_enabled_;
        o["max_cell_height"] = opt_u64(p.max_cell_height_);
        o["cell_info"] = cell_info_to_json(p.cell_info_);
        o["pin_folders"] = p.pin_folders_;
        o["keymap"] = keymap_to_json(p.keymap_);
        o["cache_path"] = opt_string(p.cache_path_);
        o["max_cache_size"] = p.max_cache_size_;
        o["ignore_rules"] = p.ignore_rules_;
        return o;
    }

    static json library_json(const Preferences& p) {
        json o = json::object();
        o["cache_path"] = opt_string(p.cache_path_);
        return o;
    }
};

Preferences preferences_from_config(const json& table) { return PreferencesAccess::from_config(table); }

bool preferences_apply_json(Preferences& prefs, const json& value) {
    PreferencesAccess::apply(prefs, value);
    return true;
}

json preferences_to_json(const Preferences& prefs) { return PreferencesAccess::to_json(prefs); }
json preferences_library_json(const Preferences& prefs) { return PreferencesAccess::library_json(prefs); }

bool Preferences::apply_json(std::string_view json_text) {
    // With exceptions off, text that does not parse gives a discarded value; the preferences then
    // stay as they are.
    json v = json::parse(json_text, nullptr, false);
    if (!v.is_discarded()) PreferencesAccess::apply(*this, v);
    return true;
}

std::string Preferences::to_json() const {
    // Invalid UTF-8 in a stored string would make dump throw by default; with replace it is
    // written as U+FFFD. The indent of -1 gives one compact line.
    return PreferencesAccess::to_json(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Preferences::library_json() const {
    return PreferencesAccess::library_json(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace text {

namespace {

bool is_lower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
        return;
    }
    // Full case mapping: one character may lower-case to several.
    icu::UnicodeString s(static_cast<UChar32>(c));
    // The root locale is named because the default would depend on the machine: U+0130 gives i and
    // a combining dot above here, but a plain i under Turkish rules.
    s.toLower(icu::Locale::getRoot());
    s.toUTF8String(out);
}

// A word break is found only where a lower-case character is followed by an upper-case one. ZhCn
// with '-' gives z, h, the separator because C follows h, then c and n: zh-cn. A run of capitals
// stays together, so HTTPProxy gives httpproxy, and a capital after a digit starts no word, so
// max2Size gives max2size.
std::string convert(std::string_view text, char sep) {
    std::string out;
    std::vector<char32_t> chars;
    while (!text.empty()) {
        char32_t c;
        size_t n = utf8::decode_strict(text, c);
        // A byte that does not decode becomes one U+FFFD and is stepped over alone, so the loop
        // moves on and the valid text after it is kept.
        if (n == 0) {
            c = 0xFFFD;
            n = 1;
        }
        chars.push_back(c);
        text.remove_prefix(n);
    }
    for (size_t i = 0; i < chars.size(); ++i) {
        char32_t c = chars[i];
        if (c == U' ' || c == U'-' || c == U'_')
            out.push_back(sep);
        else
            append_lower(out, c);
        // The test uses the original characters, since the output is already lowered; the bound
        // keeps the last character from looking past the end.
        if (is_lower(c) && i + 1 < chars.size() && is_upper(chars[i + 1])) out.push_back(sep);
    }
    return out;
}

}  // namespace

std::string to_kebab_case(std::string_view text) { return convert(text, '-'); }
std::string to_snake_case(std::string_view text) { return convert(text, '_'); }

}  // namespace text

}  // namespace vellora::settings
