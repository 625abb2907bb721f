// Selection: which items of a page are selected. After "select_all" it lists
// the ids taken out again instead of the selected ones, since those may be
// more than the page has loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "vellora_protocol/payload/values.h"

namespace vellora::uix::state {

using protocol::SelectionOp;

enum class SelectionMode : std::uint8_t { OnlyListed, AllExceptListed };

class Selection {
public:
    // `shown` is the page's ordered list of the ids it shows; only
    // "select_range" reads it.
    void update(SelectionOp op, std::vector<std::uint64_t> ids,
                const std::optional<std::vector<std::uint64_t>>& shown = std::nullopt);
    bool contains(std::uint64_t id) const;
    // The id left the page's listing (removed, or no longer matching): it is
    // no longer selected, nor kept among the ids taken out of a selection of
    // all, whose count is the listing's less those ids. True when it was
    // selected before.
    bool leave(std::uint64_t id);

    SelectionMode mode() const { return mode_; }
    const std::unordered_set<std::uint64_t>& ids() const { return ids_; }

private:
    void select_range(const std::vector<std::uint64_t>& ids, const std::optional<std::vector<std::uint64_t>>& shown);

    SelectionMode mode_ = SelectionMode::OnlyListed;
    std::unordered_set<std::uint64_t> ids_;
};

}  // namespace vellora::uix::state
