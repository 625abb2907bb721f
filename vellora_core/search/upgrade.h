// The index version check at library open: an index built with an older
// document layout is replaced by an empty one, which the periodic rebuild
// then fills from main.db.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "vellora_core/context/search_services.h"
#include "vellora_core/db/database.h"
#include "vellora_core/util/error.h"

namespace vellora::core::search::upgrade {

inline constexpr std::uint32_t kIndexVersion = kIndexDocumentVersion;

// True when the stored version (none: the first) is older than the current one.
inline bool is_older(std::optional<std::uint32_t> stored) { return stored.value_or(1) < kIndexVersion; }

Result<void, Error> upgrade_index(SearchIndex& indexing, db::Database& database);

}  // namespace vellora::core::search::upgrade
