// The media type of a file ("image/png", ...): from its extension when that is
// known, else from its first bytes, else "application/octet-stream". Never
// fails and never logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/paths/paths.h"
#include "platform/file_system.h"

namespace vellora::core::fs::media_type {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

std::string from_path(platform::FileSystem& files, const std::filesystem::path& path);
std::string from_path(platform::FileSystem& files, paths::AbsPath path);
std::string from_path(platform::FileSystem& files, const paths::AbsPathBuf& path);

// Content sniffing alone.
std::optional<std::string> from_content(platform::FileSystem& files, const std::filesystem::path& path);
// An extension (no dot) that fits the file's content, or none.
std::optional<std::string> extension_by_content(platform::FileSystem& files, const std::filesystem::path& path);

struct Sniff {
    enum class Outcome { Detected, NoMatch, Io, Fault };
    Outcome outcome = Outcome::NoMatch;
    std::string_view mime;  // Detected only
    std::error_code error;  // Io only
};
// Reads at most the first 8192 bytes and matches them against the signatures.
Sniff sniff_file(platform::FileSystem& files, const std::filesystem::path& path);

// The signature match over bytes already read; none when nothing matches.
std::optional<std::string_view> sniff_bytes(std::string_view head);

}  // namespace vellora::core::fs::media_type
