// Moving ids to just before or just after another id in an ordered id list
// that the interface holds (a files page in the user's own order).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vellora::core::util::sorting {

// The ids of `ids` found in `list` (each once, `at` itself left in place) go
// as one block, in their given order, just before `at` (before) or just
// after it; with no `at`, or one not in the list, to the front (before) or
// to the end. Ids not in the list are ignored.
void move_ids(std::vector<std::int64_t>& list, const std::vector<std::int64_t>& ids, std::optional<std::int64_t> at,
              bool before);

}  // namespace vellora::core::util::sorting
