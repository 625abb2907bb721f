// The folder-attribute operations: a folder's layout and its ranking among
// its sibling folders. Each writes the folders row, refreshes the cached
// folder and queues the change for the cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

// none clears the layout. Result: the stored folder, or none without a row.
ApiResult<std::optional<Folder>> update_folder_layout(Stores& ctx, std::int64_t id, std::optional<std::string> layout);
ApiResult<std::optional<Folder>> update_folder_ranking(Stores& ctx, std::int64_t id, std::int64_t ranking);

}  // namespace vellora::core::api
