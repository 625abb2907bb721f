// The scratch library folder ("roaming" in the per-user roaming folder): the
// library used when no other is configured and after a logout. Engine start
// and logout reset it. A scratch library holding nothing but its metadata and
// cache folders is deleted; one that holds anything else (files the user put
// there, trashed files) is moved aside under a free name ("roaming-(1)", ...)
// so nothing the user made is lost.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "vellora_core/library/library.h"
#include "vellora_core/records/error.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix {

// Only ".vellora" (with an empty or missing trash) and ".vellora.cache" at the top.
bool scratch_is_empty(platform::FileSystem& files, const std::filesystem::path& root);

// "<root>-(1)", "<root>-(2)", ...: the first that does not exist.
std::filesystem::path free_aside_path(platform::FileSystem& files, const std::filesystem::path& root);

struct ScratchReset {
    std::filesystem::path root;
    // Where a non-empty scratch library went; none when it was deleted or absent.
    std::optional<std::filesystem::path> moved_to;
};

// Resets `root`: nothing there is fine; an empty scratch library is deleted;
// anything else, and always when `keep_contents` is set (the folder holds the
// library being closed), is moved aside and logged. Errors are Error::Io.
Result<ScratchReset, core::Error> reset_scratch_library(platform::FileSystem& files, const std::filesystem::path& root,
                                                        bool keep_contents = false);

}  // namespace vellora::uix
