/*
 * Replaces the search index when the version stored in the database is older than kIndexVersion,
 * and leaves a current index alone.
 */
#include "vellora_core/search/upgrade.h"

#include <string>

#include "base/log.h"
#include "vellora_core/db/kv.h"

namespace vellora::core::search::upgrade {

Result<void, Error> upgrade_index(SearchIndex& indexing, db::Database& database) {
    VL_TRY_ASSIGN(std::optional<std::uint32_t> stored, db::kv::get_u32(database, "index_version"));
    if (!is_older(stored)) return {};
    const std::uint32_t v = stored.value_or(1);
    log::info("vellora_core::search::upgrade",
              "Upgrading indexing version: " + std::to_string(v) + " => " + std::to_string(kIndexVersion));
    VL_TRY(indexing.rebuild());
    VL_TRY(indexing.finish_rebuild());
    // Written last: if either rebuild step fails, the old number stays and the next check starts
    // over.
    return db::kv::set_json_value(database, "index_version", std::to_string(kIndexVersion));
}

}  // namespace vellora::core::search::upgrade
