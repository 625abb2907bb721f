/*
 * Reads plugin manifests from the cache file, the remote endpoint and the plugin folders, and
 * builds the listing from them. load_from_file gathers the state: first the installed plugins,
 * then the repository from the cached manifest.json, with the endpoint asked only when that cache
 * fails outside development mode. A decoded fetch is written back to the same cache, so later
 * loads can do without the network. list_plugins then joins both halves by plugin id, which
 * load_installed takes from the folder name.
 */
#include "vellora_uix/plugins/repository.h"

#include "base/hex.h"
#include "base/log.h"
#include "base/semver.h"
#include "base/utf8.h"
#include "platform/file_system.h"
#include "vellora_uix/plugins/files.h"
#include "vellora_uix/state/app_state.h"

namespace vellora::uix::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kManifestTimeout{3};

// `missing` is assigned only when the read itself fails; text that is not UTF-8 leaves it
// untouched, so callers must start it at false.
std::optional<std::string> read_text(platform::FileSystem& files, const fs::path& path, std::string& error,
                                     bool& missing) {
    auto read = platform::read_file(files, path);
    if (!read.ok()) {
        missing = read.error() == std::errc::no_such_file_or_directory;
        error = read.error().message();
        return std::nullopt;
    }
    std::string text = std::move(read).value();
    if (!utf8::is_valid(text)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return text;
}

bool inside_folder_as_written(const std::string& main) {
    if (main.empty()) return false;
    const fs::path p(main);
    if (p.is_absolute() || main.find('\\') != std::string::npos || main.find('\0') != std::string::npos) return false;
    // Compares whole path parts, so "a..b/x.html" passes, while "a/../x.html" is refused even
    // though it would end up inside the folder.
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

// A page inside the plugin's folder: relative, never climbing out, also for
// the browser that loads it and reads "%2e%2e" as "..".
bool inside_folder(const std::string& main) {
    // Both forms must pass: "%2e%2e/x.html" has no ".." part as written, but decodes to
    // "../x.html" and is refused by the second check.
    return inside_folder_as_written(main) && inside_folder_as_written(percent_decoded(main));
}

// The page's path as a file URL that leads to that very file: what a URL
// parser would read otherwise ("%", "?", "#", "\", blanks and controls) is
// escaped; everything else stays as it is.
std::string file_url(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : path) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass
        // the `<= 0x20` test and index kHex out of range. As it is, non-ASCII bytes are copied
        // unescaped.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '%' || c == '?' || c == '#' || c == '\\') {
            out.push_back('%');
            // High half first, then low: "%" is 0x25, so it becomes "%25".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

codec::Value opt_text(const std::optional<std::string>& s) { return s ? codec::Value(*s) : codec::Value(nullptr); }

}  // namespace

Result<void, Error> save_manifest(platform::FileSystem& files, const fs::path& path, const Repository& repository) {
    auto written = write_file(files, path, state::plugins::repository_text(repository));
    if (!written) return err(Error::io(written.error()));
    return {};
}

std::optional<Repository> fetch_remote_manifest(platform::FileSystem& files, const fs::path& dir,
                                                const std::string& endpoint) {
    auto value = fetch_json(endpoint + "/manifest.json", kManifestTimeout);
    if (!value) {
        log::warn(kPluginsTarget, "Failed to load repository manifest from remote", {{"error", value.error().debug}});
        return std::nullopt;
    }
    auto repo = state::plugins::read_repository(*value);
    if (!repo) {
        log::warn(kPluginsTarget, "Failed to decode repository manifest", {{"error", repo.error().message()}});
        return std::nullopt;
    }
    log::info(kPluginsTarget, "Saving plugins manifest");
    const fs::path path = dir / "manifest.json";
    // A failed save only costs the cache; the decoded manifest is still returned for this run.
    if (auto saved = save_manifest(files, path, *repo); !saved) {
        log::warn(kPluginsTarget, "Failed to save repository manifest",
                  {{"error", saved.error().log_debug()}, {"path", path.string()}});
    }
    return std::move(repo).value();
}

state::PluginState load_from_file(platform::FileSystem& files, bool dev_mode, const std::string& endpoint,
                                  const fs::path& dir) {
    state::PluginState out;
    out.installed = load_installed(files, dev_mode, dir);
    const fs::path path = dir / "manifest.json";
    std::string error;
    bool missing = false;
    if (auto text = read_text(files, path, error, missing)) {
        auto repo = state::plugins::read_repository_text(*text);
        if (repo) {
            out.repository = std::move(repo).value();
            // A cache that decodes ends the load here, so a newer remote manifest is not looked
            // for.
            return out;
        }
        // Text was read but did not decode: `missing` is still false, so this is logged as a
        // warning, and the fetch below may replace the bad cache.
        error = repo.error().message();
    }
    // No cache yet is how every first start begins, not something to warn of.
    if (missing) {
        log::info(kPluginsTarget, "Failed to load repository manifest from file", {{"error", error}, {"path", path.string()}});
    } else {
        log::warn(kPluginsTarget, "Failed to load repository manifest from file", {{"error", error}, {"path", path.string()}});
    }
    if (!dev_mode) out.repository = fetch_remote_manifest(files, dir, endpoint);
    // An empty Repository stands in when cache and fetch both gave nothing, so the returned state
    // has a repository on either path.
    if (!out.repository) out.repository = Repository{};
    return out;
}

Installed load_installed(platform::FileSystem& files, bool dev_mode, const fs::path& dir) {
    (void)dev_mode;  // the folder is already the mode's
    Installed installed;
    auto items = files.list_dir(dir);
    // A plugins folder that cannot be listed counts as having no plugins installed.
    if (!items.ok()) return installed;
    for (const auto& item : items.value()) {
        // A link could make another folder of the machine pass for a plugin.
        if (!item.meta || !item.meta->is_dir()) continue;
        const std::string& name = item.name;
        if (!utf8::is_valid(name) || !plain_name(name)) continue;
        const fs::path manifest = dir / name / "manifest.json";
        // A folder without a manifest is passed over silently; one whose manifest is there but
        // unreadable is logged below.
        if (!platform::exists_no_follow(files, manifest)) continue;
        std::string error;
        bool missing = false;
        auto text = read_text(files, manifest, error, missing);
        if (!text) {
            log::warn(kPluginsTarget, "FS failed to read manifest file", {{"error", error}, {"path", manifest.string()}});
            continue;
        }
        auto plugin = state::plugins::read_plugin_text(*text);
        // Copied before plugin->main is overwritten below. The default covers only an absent main;
        // an empty one is kept and then refused by inside_folder.
        const std::string main = plugin && plugin->main ? *plugin->main : std::string("index.html");
        if (!plugin || !inside_folder(main)) {
            log::warn(kPluginsTarget, "FS failed to decode manifest file",
                      {{"error", plugin ? std::string("main must name a file inside the plugin's folder")
                                        : plugin.error().message()},
                       {"path", manifest.string()}});
            continue;
        }
        // The folder name overrides any id in the manifest, since list_plugins looks installed
        // plugins up by it.
        plugin->id = name;
        plugin->path = utf8::lossy((dir / name / main).native());
        plugin->main = file_url(*plugin->path);
        installed.insert_or_assign(name, std::move(plugin).value());
    }
    return installed;
}

bool is_compatible(const std::optional<std::string>& minimum, const std::string& client_version) {
    // Comes before any parsing, so a plugin without a minimum is compatible even if the client
    // version does not parse.
    if (!minimum) return true;
    auto client = semver::parse(client_version);
    auto least = semver::parse(*minimum);
    if (!client || !least) return false;
    // Compares parsed versions, not text: 1.10.0 satisfies a minimum of 1.9.0, though as a string
    // it would sort below it.
    return *client >= *least;
}

codec::Value list_plugins(const state::PluginState& st, const std::string& client_version, const fs::path& dir) {
    codec::Value list = codec::Value::array();
    if (st.repository) {
        list.as_array().reserve(st.repository->plugins.size());
        // Walks the repository only, so an installed plugin that the repository does not name is
        // not listed.
        for (const auto& [id, p] : st.repository->plugins) {
            auto inst = st.installed.find(id);
            // Points into st.installed and is used only within this pass of the loop; null means
            // not installed.
            const Plugin* installed = inst == st.installed.end() ? nullptr : &inst->second;
            codec::Value v = codec::Value::object();
            if (p.associated_file_types) {
                codec::Array types;
                for (const auto& t : *p.associated_file_types) types.emplace_back(t);
                v.push("associated_file_types", codec::Value(std::move(types)));
            } else {
                // Null says the manifest gave no file types; an empty array says it gave an empty
                // list.
                v.push("associated_file_types", codec::Value(nullptr));
            }
            v.push("author", p.author);
            v.push("description", p.description);
            v.push("icon", opt_text(p.icon));
            v.push("id", id);
            v.push("installed", installed != nullptr);
            v.push("installed_version", installed ? codec::Value(installed->version) : codec::Value(nullptr));
            v.push("is_compatible", is_compatible(p.minimum_core_version, client_version));
            v.push("label", opt_text(p.label));
            // An installed plugin gives the local file URL built by load_installed, any other the
            // main from the repository manifest.
            v.push("main", opt_text(installed ? installed->main : p.main));
            v.push("minimum_core_version", opt_text(p.minimum_core_version));
            v.push("name", p.name);
            v.push("plugin_type", codec::Value(std::string(p.plugin_type == state::PluginType::Viewer ? "viewer" : "importer")));
            // The repository's version; comparing it with installed_version shows whether the two
            // differ.
            v.push("version", p.version);
            v.push("window", state::plugins::window_value(p.window));
            list.as_array().push_back(std::move(v));
        }
    }
    codec::Value out = codec::Value::object();
    out.push("install_path", utf8::lossy(dir.native()));
    out.push("plugins", std::move(list));
    return out;
}

}  // namespace vellora::uix::plugins
