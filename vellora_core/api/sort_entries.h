// Rankings of entries and folders placed before or after a sibling or at the
// front of a folder, the rebalancing that makes room when neighbours are too
// close, and the pinned-folders step in front of the entry placement.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vellora_core/api/folder_attrs.h"
#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

using Rankings = std::vector<std::pair<std::int64_t, std::int64_t>>;

inline constexpr std::int64_t kMaxStep = 1000000000;
inline constexpr std::int64_t kFrontUpper = 9000000000000000000;

// One (id, ranking) pair per given id, in the given order. Writes only when the
// position is crowded (a rebalance of the neighbours first).
ApiResult<Rankings> sort_entries(Stores& ctx, const std::vector<std::int64_t>& ids, std::int64_t parent_id,
                                 std::optional<std::int64_t> at, bool before);

namespace sort_entries_ops {

ApiResult<void> rebalance(Stores& ctx, std::size_t n, std::int64_t parent_id, const std::optional<Entry>& target,
                          bool before, std::size_t window);
ApiResult<void> update_entry_ranking(Stores& ctx, const Entry& entry, std::int64_t ranking);
ApiResult<Rankings> compute_folder_rankings(db::fe::FeStore& store, const std::vector<std::int64_t>& ids,
                                            std::int64_t parent_id, std::optional<std::int64_t> at, bool before);
ApiResult<void> sort_folders(Stores& ctx, const std::vector<std::int64_t>& ids, std::int64_t parent_id,
                             std::optional<std::int64_t> at, bool before);
ApiResult<void> sort_subfolders(Stores& ctx, std::int64_t parent_id, bool reverse);
ApiResult<std::int64_t> place_new_folder(Stores& ctx, std::int64_t id, std::int64_t parent_id,
                                         std::optional<std::int64_t> at, bool before);
// Drops the parent from the ids, orders the rest by their current ranking and,
// with pinned folders, moves the anchor to the first file when the moved
// entries and the anchor differ in kind; then sort_entries.
ApiResult<Rankings> sort_with_pinned_folders(Stores& ctx, std::vector<std::int64_t> ids, std::int64_t parent_id,
                                             std::optional<std::int64_t> anchor, bool before);

}  // namespace sort_entries_ops
}  // namespace vellora::core::api
