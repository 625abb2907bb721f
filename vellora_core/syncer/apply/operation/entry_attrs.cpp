/*
 * Applies pulled changes of tags, content records and tag groups to the database. Tag changes go
 * through the text form of the list: adding reads the stored text into ids, appends the new ones
 * and hands the whole list to the replacing call. That call writes nothing when the text comes out
 * the same, and refreshes the folder cache after a write. Content and group changes each end in a
 * single database call.
 */
#include "vellora_core/syncer/apply/operation/entry_attrs.h"

#include "base/log.h"
#include "libs/codec/json_id.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/fe/sql_op.h"

namespace vellora::core::syncer::remote::operation {

namespace update_entry_tags {

// Example: " 5|x|7 " is trimmed to "5|x|7" and gives 5 and 7. A missing text gives an empty list.
std::vector<std::int64_t> ids_of(const std::optional<std::string>& tags) {
    std::vector<std::int64_t> ids;
    if (!tags) return ids;
    std::string_view s = *tags;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    while (true) {
        auto bar = s.find('|');
        // When no bar is left, the substring runs to the end, so the last piece is read before the
        // loop breaks.
        auto id = codec::json_id::parse_i64(s.substr(0, bar));
        if (id.ok()) ids.push_back(*id);
        if (bar == std::string_view::npos) break;
        s.remove_prefix(bar + 1);
    }
    return ids;
}

OpResult<MaybeEntry> apply(Stores& ctx, Entry entry, const std::vector<std::int64_t>& tag_ids, db::DateTime updated_at) {
    std::optional<std::string> text = db::ids_to_tag_text(tag_ids);
    // An unchanged list returns early, so the new update time is not stored either.
    if (text == entry.tags) return MaybeEntry(std::move(entry));
    log::info(target_of("update_entry_tags"), "RE updating entry tags", {{"id", entry.id}, {"tags", text.value_or("")}});
    VL_TRY_ASSIGN(MaybeEntry stored, db::fe::fe_inner::update_entry_tags(ctx.database(), entry.id, text, updated_at));
    // Cached folders carry their own copy of the entry, which would keep the old tags without
    // this. Files have no node there.
    if (stored && stored->kind == db::EntryKind::Folder) ctx.cache().update_entry(*stored);
    return stored;
}

OpResult<MaybeEntry> apply_add(Stores& ctx, Entry entry, const std::vector<std::int64_t>& tag_ids,
                               db::DateTime updated_at) {
    // The whole list is written anew, so pieces of the old text that do not read as ids are
    // dropped. Ids are joined without a check for duplicates here: "5|7" plus 7 and 9 passes on 5,
    // 7, 7, 9.
    std::vector<std::int64_t> ids = ids_of(entry.tags);
    ids.insert(ids.end(), tag_ids.begin(), tag_ids.end());
    return apply(ctx, std::move(entry), ids, updated_at);
}

}  // namespace update_entry_tags

namespace update_entry_content {

OpResult<MaybeEntry> apply(Stores& ctx, Entry entry, std::int64_t size, std::string content_type,
                           std::string content_hash, db::Metadata metadata, db::DateTime updated_at) {
    const std::string target = target_of("update_entry_content");
    if (entry.is_hidden == db::SyncMode::OnlyLocal) {
        log::warn(target, "RE update entry content with local", {{"id", entry.id}});
        return MaybeEntry();
    }
    log::info(target, "RE updating entry content", {{"id", entry.id}});
    // The flags start from the cloud's state rather than from the entry's present ones: the cloud
    // has both the record and the new content. The palette flag must be decided before the
    // metadata is moved into the call below.
    db::EntryFlags status{db::EntryFlags::REMOTE | db::EntryFlags::REMOTE_BLOB};
    if (db::fe::metadata::color_palette(metadata)) status.insert(db::EntryFlags::COLOR_PALETTE);
    return db::fe::fe_inner::update_entry_content(ctx.database(), entry.id, size, std::move(content_type),
                                                  std::move(content_hash), std::move(metadata), updated_at, status,
                                                  std::nullopt, std::nullopt);
}

}  // namespace update_entry_content

namespace move_tags_to_group {

OpResult<void> apply(Stores& ctx, const std::vector<RemoteTag>& tags, std::optional<std::int64_t> group_id) {
    std::vector<db::Tag> local;
    std::string listed;
    for (const auto& t : tags) {
        db::Tag tag = t.to_tag();
        // The target group replaces whatever group the pulled tag names, so the tags and the
        // operation's own group id agree. No group id means the tags end up in no group.
        tag.group_id = group_id;
        if (!listed.empty()) listed += ",";
        listed += std::to_string(t.id);
        local.push_back(std::move(tag));
    }
    log::info(target_of("move_tags_to_group"), "RE moving tags to group",
              {{"tags", "[" + listed + "]"}, {"group_id", group_id ? std::to_string(*group_id) : "None"}});
    VL_TRY(db::fe::run_expect<db::fe::reply::Tags>(ctx.database(), db::fe::op::MoveTagsToGroup{std::move(local), group_id}));
    return {};
}

}  // namespace move_tags_to_group

}  // namespace vellora::core::syncer::remote::operation
