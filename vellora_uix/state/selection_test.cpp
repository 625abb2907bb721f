/*
 * Runs sequences of operations against fresh selections and checks the mode and the stored ids,
 * then follows single ids through contains() and leave(). The table covers each operation, with
 * most cases on ranges, where the order of the shown list decides the result.
 */
#include "vellora_uix/state/selection.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellora::uix::state {
namespace {

using Ids = std::vector<std::uint64_t>;
using Op = SelectionOp;

// An unordered_set has no fixed order, so the ids are sorted before they are compared.
Ids sorted(const Selection& s) {
    Ids v(s.ids().begin(), s.ids().end());
    std::sort(v.begin(), v.end());
    return v;
}

struct Step {
    Op op;
    Ids ids;
    // Left out, it stands for a page without a list, which a range must survive unchanged.
    std::optional<Ids> shown = std::nullopt;
};

struct SelectionCase {
    const char* name;
    std::vector<Step> steps;
    SelectionMode mode;
    // The stored ids, not always the selected ones: under AllExceptListed these are the
    // exceptions.
    Ids listed;
};

TEST(SelectionTest, Updates) {
    // The target 7 sits in the middle, so a range can reach either way, and 2 next to 7 shows that
    // ids are taken by position, not by value.
    const Ids shown = {1, 2, 7, 8, 9};
    const std::vector<SelectionCase> cases = {
        {"range reaches back to the nearest selected before", {{Op::Select, {2}}, {Op::SelectRange, {7}, shown}},
         SelectionMode::OnlyListed, {2, 7}},
        {"range reaches forward when nothing before", {{Op::Select, {9}}, {Op::SelectRange, {7}, shown}},
         SelectionMode::OnlyListed, {7, 8, 9}},
        {"backward search wins", {{Op::Select, {1, 9}}, {Op::SelectRange, {7}, shown}}, SelectionMode::OnlyListed,
         {1, 2, 7, 9}},
        {"range with nothing selected takes the target", {{Op::SelectRange, {7, 1}, shown}}, SelectionMode::OnlyListed,
         {7}},
        {"range uses the first position of a repeated target",
         {{Op::Select, {5}}, {Op::SelectRange, {7}, Ids{5, 7, 6, 7}}}, SelectionMode::OnlyListed, {5, 7}},
        {"range without ids, without shown, or with a target not shown changes nothing",
         {{Op::Select, {1}}, {Op::SelectRange, {}, shown}, {Op::SelectRange, {7}}, {Op::SelectRange, {7}, Ids{}},
          {Op::SelectRange, {42}, shown}},
         SelectionMode::OnlyListed, {1}},
        {"range after select_all changes nothing", {{Op::SelectAll, {}}, {Op::SelectRange, {7}, shown}},
         SelectionMode::AllExceptListed, {}},
        {"exclusive with nothing is clear", {{Op::Select, {1, 2}}, {Op::Exclusive, {}}}, SelectionMode::OnlyListed, {}},
        {"exclusive replaces", {{Op::SelectAll, {}}, {Op::Deselect, {3}}, {Op::Exclusive, {4, 5}}},
         SelectionMode::OnlyListed, {4, 5}},
        {"toggle flips in either mode", {{Op::Toggle, {1, 2}}, {Op::Toggle, {2}}}, SelectionMode::OnlyListed, {1}},
        {"select and deselect after select_all work on the exceptions",
         {{Op::SelectAll, {}}, {Op::Deselect, {3, 4}}, {Op::Select, {4}}}, SelectionMode::AllExceptListed, {3}},
        {"clear", {{Op::SelectAll, {}}, {Op::Deselect, {3}}, {Op::Clear, {}}}, SelectionMode::OnlyListed, {}},
    };
    for (const auto& c : cases) {
        // Each case starts with an empty selection, and its steps build on one another.
        Selection s;
        for (const auto& step : c.steps) s.update(step.op, step.ids, step.shown);
        EXPECT_EQ(s.mode(), c.mode) << c.name;
        EXPECT_EQ(sorted(s), c.listed) << c.name;
    }
}

TEST(SelectionTest, ContainsAndDeselectOne) {
    Selection s;
    EXPECT_FALSE(s.contains(1));
    s.update(Op::SelectAll, {});
    EXPECT_TRUE(s.contains(1));
    s.update(Op::Deselect, {3, 4});
    EXPECT_FALSE(s.contains(3));
    EXPECT_FALSE(s.contains(4));
    EXPECT_TRUE(s.contains(5));
    s.update(Op::Toggle, {3});
    // Two toggles cancel out, so 3 is an exception again; the third one below takes it off the
    // list and leaves only 4.
    s.update(Op::Toggle, {3});
    EXPECT_FALSE(s.contains(3));
    s.update(Op::Toggle, {3});
    EXPECT_TRUE(s.contains(3));

    // Ids that left the listing: the count of all less those taken out
    // neither counts them nor takes them out again.
    EXPECT_FALSE(s.leave(4));  // not selected: nothing changes
    // 5 counts as selected because it is not listed, so leaving reports true without storing it.
    EXPECT_TRUE(s.leave(5));
    // The exception 4 was dropped when it left, and 5 never entered the set.
    EXPECT_TRUE(sorted(s).empty());

    Selection only;
    only.update(Op::Select, {8});
    // In this mode an id that was never listed was not selected, so the answer is the reverse of
    // the one for 5 above.
    EXPECT_FALSE(only.leave(9));
    EXPECT_TRUE(only.leave(8));
    EXPECT_FALSE(only.contains(8));
    EXPECT_TRUE(only.ids().empty());
}

}  // namespace
}  // namespace vellora::uix::state
