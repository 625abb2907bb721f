// Path checks the entry operations share: a name trimmed of white space, a
// PathError as the core's error, the future paths of an entry and everything
// below it, and the test for something on disk that the library does not own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "libs/paths/path_error.h"
#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// Unicode White_Space removed at both ends.
std::string trim_white(std::string_view text);
Error path_error(const paths::PathError& e);
// The library's own folders (.vellora, .vellora.cache) may not be taken as
// entry names at the root: refused with the path error given to "." and "..".
ApiResult<void> check_root_name(std::int64_t parent_id, std::string_view name);
// The target path must be a valid path; for a folder, so must every path that
// the entries below it would get under the target. The first fault is returned.
ApiResult<void> check_entry_tree_at(Stores& ctx, const Entry& entry, const std::filesystem::path& target);
// As check_entry_tree_at, for a change the disk has made already (`from_fs`):
// paths below the target that grew too long do not refuse it, since the
// folder already stands there; the watcher's handling repairs them after.
ApiResult<void> check_entry_tree_for(Stores& ctx, const Entry& entry, const std::filesystem::path& target, bool from_fs);
// True when something exists at `target` (links not followed) that is not
// `source` itself (a case-only rename of one file on a case-folding disk).
bool foreign_target_exists(platform::FileSystem& files, const std::filesystem::path& source,
                           const std::filesystem::path& target);

}  // namespace vellora::core::api
