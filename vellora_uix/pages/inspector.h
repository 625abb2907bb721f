// The inspector's content for what a page has selected: one folder, one
// file, several files merged, or a whole listing but some. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_core/records/entry.h"

namespace vellora::uix::pages {

// The entry's JSON form, as every client-state record of it.
codec::Value ui_entry_value(const core::records::UiEntry& entry);

namespace inspector {

// The entry's form with "parent_id" the decimal text of `parent`, or null.
codec::Value entry_value(const core::records::UiEntry& entry, std::optional<std::int64_t> parent);
codec::Value for_selection(const std::vector<const core::records::UiEntry*>& entries);
codec::Value for_all_but_excluded(core::records::UiEntry aggregate, std::optional<std::int64_t> parent,
                                  const std::unordered_set<std::uint64_t>& excluded, std::uint64_t count);

}  // namespace inspector
}  // namespace vellora::uix::pages
