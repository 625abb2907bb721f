// The plugin manager's work: the repository manifest (its cache file in the
// plugins folder, the fetch from the plugins endpoint), the installed plugins
// read back from their folders, the listing the desktop application gets,
// and installing and removing a plugin's folder from its ZIP archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "libs/codec/value.h"
#include "vellora_uix/state/error.h"
#include "vellora_uix/state/plugins.h"

namespace vellora::uix::state {
struct PluginState;
}
namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix::plugins {

using state::plugins::Plugin;
using state::plugins::Repository;
using Installed = std::unordered_map<std::string, Plugin>;

inline constexpr std::string_view kPluginsTarget = "vellora_uix::app::plugins";

// Limits of one plugin archive.
inline constexpr std::uint64_t kMaxArchiveMembers = 10'000;
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;

// The cache, or else (outside development mode) the remote manifest; the
// repository is absent when neither could be had.
state::PluginState load_from_file(platform::FileSystem& files, bool dev_mode, const std::string& endpoint,
                                  const std::filesystem::path& dir);
// endpoint + "/manifest.json", written to the cache when decoded.
std::optional<Repository> fetch_remote_manifest(platform::FileSystem& files, const std::filesystem::path& dir,
                                                const std::string& endpoint);
Result<void, Error> save_manifest(platform::FileSystem& files, const std::filesystem::path& path,
                                  const Repository& repository);

// Folder name -> its manifest, id and main rewritten; symbolic links and
// folders whose manifest does not read are left out.
Installed load_installed(platform::FileSystem& files, bool dev_mode, const std::filesystem::path& dir);

// {"install_path": dir, "plugins": one 15-member entry per repository plugin}.
codec::Value list_plugins(const state::PluginState& state, const std::string& client_version,
                          const std::filesystem::path& dir);
// No minimum, or the client version at or above it (both must parse).
bool is_compatible(const std::optional<std::string>& minimum, const std::string& client_version);

// Downloads "<id>-v<version>.zip" from the endpoint, extracts it into a
// staging folder inside `dir` and moves its top-level folders into place
// (files of an earlier version that the archive lacks stay); with
// `replace`, the installed folder is removed only once the new one is
// staged. Every failure is Error::plugin_install() and leaves `dir` as it was.
Result<void, Error> install(platform::FileSystem& files, const std::string& endpoint, const std::filesystem::path& dir,
                            const std::string& id, const Plugin& plugin, bool replace = false);
// Removes the staging folders an install left when the program ended in
// the middle of it; called once at start, before any install can run.
void remove_stale_staging(platform::FileSystem& files, const std::filesystem::path& dir);
// Removes dir/id (a symbolic link itself, never its target).
Result<void, Error> uninstall(platform::FileSystem& files, const std::filesystem::path& dir, const std::string& id);

// The checked extraction on its own: every member below `into`, which must
// not exist yet. The first refusal or failure as text.
Result<void, std::string> extract_zip(platform::FileSystem& files, const std::filesystem::path& archive,
                                      const std::filesystem::path& into);

}  // namespace vellora::uix::plugins
