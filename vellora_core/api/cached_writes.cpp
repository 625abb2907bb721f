/*
 * Each write goes to the database first; the folder cache follows only when that succeeded and
 * gave back a folder.
 */
#include "vellora_core/api/cached_writes.h"

#include "vellora_core/db/fe/fe_inner.h"

namespace vellora::core::api {

ApiResult<MaybeEntry> apply_name(db::fe::FeStore& store, std::int64_t id, std::string name, db::DateTime updated_at) {
    VL_TRY_ASSIGN(MaybeEntry e, db::fe::fe_inner::update_entry_name(store.database, id, std::move(name), updated_at));
    // An empty result or a plain file leaves the cache alone.
    if (e && is_folder(*e)) store.cache->update_entry(*e);
    return e;
}

ApiResult<MaybeEntry> apply_only_local(db::fe::FeStore& store, std::int64_t id) {
    VL_TRY_ASSIGN(MaybeEntry e, db::fe::fe_inner::update_entry_only_local(store.database, id));
    if (e && is_folder(*e)) store.cache->set_subtree_only_local(e->id);
    return e;
}

}  // namespace vellora::core::api
