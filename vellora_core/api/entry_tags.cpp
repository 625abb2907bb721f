#include "vellora_core/api/entry_tags.h"

#include <algorithm>
#include <unordered_set>

#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

ApiResult<MaybeEntry> update_entry_tags(Stores& ctx, std::int64_t id, std::vector<std::int64_t> new_tags, bool is_add) {
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(MaybeEntry current, fetch_entry(ctx, id));
    if (!current) return current;
    if (is_folder(*current)) return MaybeEntry{};
    std::vector<std::int64_t> ids;
    if (is_add) ids = read_tag_ids(current->tags);
    ids.insert(ids.end(), new_tags.begin(), new_tags.end());
    auto text = db::ids_to_tag_text(ids);
    if (text == current->tags) return current;
    log_info("update_entry_tags", "API update entry tags",
             {{"id", id}, {"new_tags", ids_text(new_tags)}, {"is_add", is_add}});
    VL_TRY_ASSIGN(MaybeEntry stored, db::fe::fe_inner::update_entry_tags(ctx.database(), id, std::move(text),
                                                                          util::time::now(*ctx.clock)));
    if (!stored) return stored;
    if (is_remote(*stored)) {
        remote::Operation op = is_add ? remote::Operation(remote::op::AddEntryTags{id, new_tags, stored->updated_at})
                                      : remote::Operation(remote::op::UpdateEntryTags{id, new_tags, stored->updated_at});
        VL_TRY(record_remote_event(ctx, stored->revision, op));
    }
    return stored;
}

ApiResult<MaybeEntry> remove_entry_tags(Stores& ctx, std::int64_t id, std::vector<std::int64_t> tag_ids) {
    VL_TRY_ASSIGN(MaybeEntry current, fetch_entry(ctx, id));
    if (!current) return current;
    std::vector<std::int64_t> ids = read_tag_ids(current->tags);
    std::erase_if(ids, [&](std::int64_t t) { return std::find(tag_ids.begin(), tag_ids.end(), t) != tag_ids.end(); });
    auto text = db::ids_to_tag_text(ids);
    if (text == current->tags) return current;
    log_info("remove_entry_tags", "API remove entry tags", {{"id", id}, {"tag_ids", ids_text(tag_ids)}});
    VL_TRY_ASSIGN(MaybeEntry stored, db::fe::fe_inner::update_entry_tags(ctx.database(), id, std::move(text),
                                                                          util::time::now(*ctx.clock)));
    if (!stored) return stored;
    refresh_cached_folder(ctx, *stored);
    if (is_remote(*stored))
        VL_TRY(record_remote_event(ctx, stored->revision,
                                   remote::op::RemoveEntryTags{id, std::move(tag_ids), stored->updated_at}));
    return stored;
}

std::optional<std::vector<std::int64_t>> ids_to_u64(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::nullopt;
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> out;
    for (auto id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

}  // namespace vellora::core::api
