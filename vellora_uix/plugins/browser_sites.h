// The browser page's sites on disk and on the release host: the sites
// manifest (cached in the sites folder, fetched again when two hours old)
// and each site's script (fetched once, then always read from the folder).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "libs/codec/value.h"
#include "vellora_uix/state/error.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix::plugins {

inline constexpr std::string_view kBrowserSitesTarget = "vellora_uix::app::pages::browser_sites";
inline constexpr std::chrono::seconds kSitesManifestFreshness{7200};
inline constexpr std::chrono::seconds kSitesRequestTimeout{10};

// The sites base address: the release endpoint followed by "/sites".
std::string sites_base(const std::string& release_endpoint);

// Compact JSON, members sorted, written through a temporary name.
Result<void, Error> save_json(platform::FileSystem& files, const std::filesystem::path& path,
                              const codec::Value& value);

// The manifest value, fetched when the cache is stale; null when none could be had.
codec::Value load_manifest(platform::FileSystem& files, const std::filesystem::path& sites_dir,
                           const std::string& base);

// The cached "scripts/<id>", else fetched (2xx, UTF-8) and cached.
Result<std::string, Error> load_script(platform::FileSystem& files, const std::filesystem::path& sites_dir,
                                       const std::string& base, const std::string& site_id);

}  // namespace vellora::uix::plugins
