/*
 * Keeps a set of ids together with a mode that tells whether the set holds the selected items or
 * the exceptions to a selection of all. update() changes both, handing range selection to
 * select_range(), and contains() and leave() read the set according to the mode.
 */
#include "vellora_uix/state/selection.h"

namespace vellora::uix::state {

void Selection::update(SelectionOp op, std::vector<std::uint64_t> ids,
                       const std::optional<std::vector<std::uint64_t>>& shown) {
    // In the other mode the set lists exceptions, so selecting erases ids and deselecting inserts
    // them.
    const bool listed_mode = mode_ == SelectionMode::OnlyListed;
    switch (op) {
        case SelectionOp::Clear:
            mode_ = SelectionMode::OnlyListed;
            ids_ = {};
            break;
        case SelectionOp::SelectAll:
            mode_ = SelectionMode::AllExceptListed;
            ids_ = {};
            break;
        case SelectionOp::Exclusive:
            mode_ = SelectionMode::OnlyListed;
            ids_ = std::unordered_set<std::uint64_t>(ids.begin(), ids.end());
            break;
        case SelectionOp::Toggle:
            // Flipping membership flips the selection in either mode. An id given twice flips
            // twice and ends as it was.
            for (auto id : ids)
                if (!ids_.erase(id)) ids_.insert(id);
            break;
        case SelectionOp::Select:
            for (auto id : ids) listed_mode ? (void)ids_.insert(id) : (void)ids_.erase(id);
            break;
        case SelectionOp::Deselect:
            for (auto id : ids) listed_mode ? (void)ids_.erase(id) : (void)ids_.insert(id);
            break;
        case SelectionOp::SelectRange:
            // After select_all everything is selected already.
            if (listed_mode) select_range(ids, shown);
            break;
    }
}

void Selection::select_range(const std::vector<std::uint64_t>& ids,
                             const std::optional<std::vector<std::uint64_t>>& shown) {
    // Only the first id counts as the target.
    if (ids.empty() || !shown || shown->empty()) return;
    const std::uint64_t target = ids.front();
    const auto& list = *shown;
    std::size_t p = 0;
    while (p < list.size() && list[p] != target) ++p;
    if (p == list.size()) return;
    // The nearest selected item before the target wins over one after it.
    for (std::size_t a = p; a-- > 0;) {
        // With 1, 2, 7, 8, 9 shown, 1 and 9 selected and target 7, this stops at 1 and adds 1, 2
        // and 7.
        if (ids_.count(list[a])) {
            for (std::size_t i = a; i <= p; ++i) ids_.insert(list[i]);
            return;
        }
    }
    for (std::size_t b = p + 1; b < list.size(); ++b) {
        if (ids_.count(list[b])) {
            for (std::size_t i = p; i <= b; ++i) ids_.insert(list[i]);
            return;
        }
    }
    ids_.insert(target);
}

bool Selection::contains(std::uint64_t id) const {
    const bool listed = ids_.count(id) != 0;
    return mode_ == SelectionMode::OnlyListed ? listed : !listed;
}

bool Selection::leave(std::uint64_t id) {
    if (mode_ == SelectionMode::OnlyListed) return ids_.erase(id) != 0;
    // Nothing erased means the id was no exception, so it was selected.
    return ids_.erase(id) == 0;
}

}  // namespace vellora::uix::state
