#include "vellora_core/api/entry_tags.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "vellora_core/db/fe/entries.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace {

// One entry's tags as a single operation of the writer left them.
struct TagsWrite {
    MaybeEntry entry;  // as written, or as read when nothing changed; none without a row or when skipped
    std::vector<std::int64_t> ids;  // the list the new text was made from
    bool written = false;
};

// The new id list made from the entry as stored; none leaves it alone (none answered).
using MakeIds = std::function<std::optional<std::vector<std::int64_t>>(const Entry&)>;

// Reads the entry and writes its new tags in one operation of the writer: a
// change another caller wrote between a read and a later write of this one
// would otherwise be overwritten by a text made from the older tags.
ApiResult<TagsWrite> write_tags(Stores& ctx, std::int64_t id, const MakeIds& make) {
    const auto now = util::time::now(*ctx.clock);
    return ctx.database().execute<TagsWrite>(
        [&](db::sqlite::Connection& c, db::EventList* events) -> Result<TagsWrite, Error> {
            TagsWrite out;
            VL_TRY_ASSIGN(out.entry, db::fe::entries::fetch_entry_with_conn(c, id));
            if (!out.entry) return out;
            auto ids = make(*out.entry);
            if (!ids) {
                out.entry.reset();
                return out;
            }
            auto text = db::ids_to_tag_text(*ids);
            out.ids = std::move(*ids);
            if (text == out.entry->tags) return out;
            VL_TRY_ASSIGN(out.entry, db::fe::entries::update_entry_tags(c, id, text, now, events));
            out.written = out.entry.has_value();
            return out;
        });
}

// After an added or replaced list was written: `given` is the list as the
// caller passed it.
ApiResult<MaybeEntry> after_update(Stores& ctx, std::int64_t id, TagsWrite w, const std::vector<std::int64_t>& given,
                                   bool is_add) {
    if (!w.written) return std::move(w.entry);
    log_info("update_entry_tags", "API update entry tags",
             {{"id", id}, {"new_tags", ids_text(given)}, {"is_add", is_add}});
    const Entry& stored = *w.entry;
    if (is_remote(stored)) {
        remote::Operation op = is_add ? remote::Operation(remote::op::AddEntryTags{id, given, stored.updated_at})
                                      : remote::Operation(remote::op::UpdateEntryTags{id, given, stored.updated_at});
        VL_TRY(record_remote_event(ctx, stored.revision, op));
    }
    return std::move(w.entry);
}

}  // namespace

ApiResult<MaybeEntry> update_entry_tags(Stores& ctx, std::int64_t id, std::vector<std::int64_t> new_tags, bool is_add) {
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(TagsWrite w, write_tags(ctx, id, [&](const Entry& e) -> std::optional<std::vector<std::int64_t>> {
                      if (is_folder(e)) return std::nullopt;
                      std::vector<std::int64_t> ids;
                      if (is_add) ids = read_tag_ids(e.tags);
                      ids.insert(ids.end(), new_tags.begin(), new_tags.end());
                      return ids;
                  }));
    return after_update(ctx, id, std::move(w), new_tags, is_add);
}

ApiResult<MaybeEntry> edit_entry_tags(Stores& ctx, std::int64_t id, const TagsOfStored& edit) {
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(TagsWrite w, write_tags(ctx, id, [&](const Entry& e) -> std::optional<std::vector<std::int64_t>> {
                      if (is_folder(e)) return std::nullopt;
                      return edit(e);
                  }));
    auto given = w.ids;
    return after_update(ctx, id, std::move(w), given, false);
}

ApiResult<MaybeEntry> remove_entry_tags(Stores& ctx, std::int64_t id, std::vector<std::int64_t> tag_ids) {
    VL_TRY_ASSIGN(TagsWrite w, write_tags(ctx, id, [&](const Entry& e) -> std::optional<std::vector<std::int64_t>> {
                      std::vector<std::int64_t> ids = read_tag_ids(e.tags);
                      std::erase_if(ids, [&](std::int64_t t) {
                          return std::find(tag_ids.begin(), tag_ids.end(), t) != tag_ids.end();
                      });
                      return ids;
                  }));
    if (!w.written) return std::move(w.entry);
    log_info("remove_entry_tags", "API remove entry tags", {{"id", id}, {"tag_ids", ids_text(tag_ids)}});
    const Entry& stored = *w.entry;
    refresh_cached_folder(ctx, stored);
    if (is_remote(stored))
        VL_TRY(record_remote_event(ctx, stored.revision,
                                   remote::op::RemoveEntryTags{id, std::move(tag_ids), stored.updated_at}));
    return std::move(w.entry);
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
