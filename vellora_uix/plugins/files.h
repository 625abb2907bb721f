// Small file and network helpers of the plugins, sites and open-with lists:
// the check of one plain name, whole-file writes that are never seen torn,
// the freshness test of a cache file, and the fetches of manifests, scripts
// and archives, which go only to https addresses (plain http only to this
// machine's loopback address) and take only a 2xx answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "libs/codec/value.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix::plugins {

// Not empty, not "." or "..", and no "/", "\", ":" or NUL.
bool plain_name(std::string_view name);

// A plain name that is none of the folder's own files: the repository cache
// and the temporary names of the staging folders and of the cache's writes.
bool plugin_id_ok(std::string_view id);

// Creates the missing parent folders, writes the bytes to a fresh temporary
// name in the same folder, flushes and renames it over `path`.
Result<void, std::error_code> write_file(platform::FileSystem& files, const std::filesystem::path& path,
                                         std::string_view bytes);

// True when the file cannot be inspected, its time lies in the future, or
// `age` or more has passed since it was modified.
bool is_stale(platform::FileSystem& files, const std::filesystem::path& path, std::chrono::seconds age,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// https, or http to 127.0.0.1, [::1] or localhost.
bool allowed_url(std::string_view url);

struct FetchError {
    std::string display;
    std::string debug;
};

// The most a fetched manifest or script may hold.
inline constexpr std::uint64_t kMaxFetchBytes = std::uint64_t{16} << 20;

// A GET whose answer must be 2xx and at most kMaxFetchBytes long.
Result<std::vector<std::uint8_t>, FetchError> fetch(const std::string& url, std::chrono::seconds timeout);
// The same, the body read as one JSON value.
Result<codec::Value, FetchError> fetch_json(const std::string& url, std::chrono::seconds timeout);
// Into `destination` through a temporary name; only a 200 answer is kept,
// and a redirect is followed only to an address allowed_url takes.
// `durable`: flushed to disk before the rename (a staging copy that is
// deleted after use needs no flush). With `max_bytes`, a body past it is
// refused: at once when its declared length says so, else at the limit.
Result<void, FetchError> download(platform::FileSystem& files, const std::string& url,
                                  const std::filesystem::path& destination, bool durable = true,
                                  std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace vellora::uix::plugins
