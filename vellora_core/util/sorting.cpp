/*
 * Reorders an id list in two passes: the ids to move are taken out first, then the target is
 * looked up in what remains and the block goes in beside it.
 */
#include "vellora_core/util/sorting.h"

#include <algorithm>

namespace vellora::core::util::sorting {

void move_ids(std::vector<std::int64_t>& list, const std::vector<std::int64_t>& ids, std::optional<std::int64_t> at,
              bool before) {
    std::vector<std::int64_t> moved;
    for (std::int64_t id : ids) {
        if (at && *at == id) continue;
        auto it = std::find(list.begin(), list.end(), id);
        if (it == list.end()) continue;  // not in the list, or moved already
        list.erase(it);
        moved.push_back(id);
    }
    // Searched only now because the erasures shift positions: moving 5, 3, 1 after 3 in 1..5
    // leaves {2, 3, 4}, so the anchor is 1 and the block goes in at 2.
    std::size_t anchor = 0;
    auto found = at ? std::find(list.begin(), list.end(), *at) : list.end();
    if (found != list.end()) anchor = static_cast<std::size_t>(found - list.begin());
    else if (!before && !list.empty()) anchor = list.size() - 1;
    const std::size_t pos = (!before && !list.empty()) ? anchor + 1 : anchor;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), moved.begin(), moved.end());
}

}  // namespace vellora::core::util::sorting
