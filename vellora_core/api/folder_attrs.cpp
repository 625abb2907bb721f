/*
 * Both operations keep one order: the database row is written first, the cached folder is
 * refreshed from the row that came back, and then one remote event is recorded with that row's
 * revision. A step that fails ends the call, so the later ones do not run.
 */
#include "vellora_core/api/folder_attrs.h"

#include "vellora_core/db/fe/fe_inner.h"

namespace vellora::core::api {

ApiResult<std::optional<Folder>> update_folder_layout(Stores& ctx, std::int64_t id, std::optional<std::string> layout) {
    log_info("update_folder_layout", "API update folder layout", {{"id", id}, {"layout", layout.value_or("None")}});
    VL_TRY_ASSIGN(std::optional<Folder> f, db::fe::fe_inner::update_folder_layout(ctx.database(), id, layout));
    // Without a row the empty result goes back as success, with no cache refresh and no event.
    if (!f) return f;
    ctx.cache().update_folder(*f);
    VL_TRY(record_remote_event(ctx, f->revision, remote::op::UpdateFolderLayout{id, std::move(layout)}));
    return f;
}

ApiResult<std::optional<Folder>> update_folder_ranking(Stores& ctx, std::int64_t id, std::int64_t ranking) {
    log_info("update_folder_ranking", "API update folder ranking", {{"id", id}, {"ranking", ranking}});
    VL_TRY_ASSIGN(std::optional<Folder> f, db::fe::fe_inner::update_folder_ranking(ctx.database(), id, ranking));
    if (!f) return f;
    ctx.cache().update_folder(*f);
    VL_TRY(record_remote_event(ctx, f->revision, remote::op::UpdateFolderRanking{id, ranking}));
    return f;
}

}  // namespace vellora::core::api
