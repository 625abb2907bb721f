// Expands the sources the interface sends into a flat, ordered list of
// creation requests: every local folder is walked, each file and sub-folder
// gets its own request, children refer to their folder by a pending key.
// Nothing is created and nothing on disk changes here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/api/entry_source.h"
#include "vellora_core/util/error.h"

namespace vellora::fs_watch {
class IgnoreRules;
}

namespace vellora::core::api::create_entry {

// The library's name order (folded names, numbers by value), as "less".
using NameLess = std::function<bool(std::string_view, std::string_view)>;

struct CollectEnv {
    const fs_watch::IgnoreRules* ignores = nullptr;  // the watcher's rules; none: nothing ignored
    NameLess name_less;
    // What the walk reads the dropped folders through.
    std::shared_ptr<platform::FileSystem> files = platform::linux_file_system();
    // True for the library's own metadata and cache folders and what lies in
    // them: never walked into; a source there is left to the creation to refuse.
    std::function<bool(const std::filesystem::path&)> own_folder;
    // For such a source that is the cached copy of one of the library's
    // entries: that entry's name, which the copy is imported under.
    std::function<std::optional<std::string>(const std::filesystem::path&)> cached_copy_name;
};

Result<std::vector<CreateEntryArgs>, Error> collect_requests(const CollectEnv& env, std::vector<EntrySource> sources);

// The next pending key of the process (from 1, never reused).
std::uint64_t next_pending_key();

}  // namespace vellora::core::api::create_entry
