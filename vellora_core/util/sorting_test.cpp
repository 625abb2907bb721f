/*
 * Runs move_ids over a table of lists, moved ids and targets, on both sides of the target and with
 * targets that are missing.
 */
#include "vellora_core/util/sorting.h"

#include <gtest/gtest.h>

namespace vellora::core::util::sorting {
namespace {

using Ids = std::vector<std::int64_t>;

// The target 9 is in none of the lists, so its rows must match those without a target. In the last
// row the list is empty once 1 is taken out, and the block must still go back in.
TEST(MoveIds, BlocksGoBeforeOrAfterTheTarget) {
    struct Case {
        Ids list, ids;
        std::optional<std::int64_t> at;
        bool before;
        Ids out;
    } cases[] = {
        {{1, 2, 3, 4, 5}, {4, 2}, 1, false, {1, 4, 2, 3, 5}},
        {{1, 2, 3, 4, 5}, {4, 2}, 1, true, {4, 2, 1, 3, 5}},
        {{1, 2, 3, 4, 5}, {4, 2}, 9, false, {1, 3, 5, 4, 2}},
        {{1, 2, 3, 4, 5}, {4, 2}, 9, true, {4, 2, 1, 3, 5}},
        {{1, 2, 3, 4, 5}, {4, 2}, std::nullopt, false, {1, 3, 5, 4, 2}},
        // The target among the ids keeps its place; the others go around it.
        {{1, 2, 3, 4, 5}, {5, 3, 1}, 3, true, {2, 5, 1, 3, 4}},
        {{1, 2, 3, 4, 5}, {5, 3, 1}, 3, false, {2, 3, 5, 1, 4}},
        // Unknown and repeated ids are ignored.
        {{1, 2, 3}, {7, 3, 3}, 1, true, {3, 1, 2}},
        {{}, {1}, std::nullopt, false, {}},
        {{1}, {1}, std::nullopt, true, {1}},
    };
    for (auto& c : cases) {
        // The list is changed in place, so the call works on a copy of the table's row.
        Ids list = c.list;
        move_ids(list, c.ids, c.at, c.before);
        EXPECT_EQ(list, c.out);
    }
}

}  // namespace
}  // namespace vellora::core::util::sorting
