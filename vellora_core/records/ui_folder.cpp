/*
 * Builds a tree folder in layers: from_cached starts from from_entry, which turns the entry into a
 * UiEntry and passes it to from_ui_entry for the shared fields.
 */
#include "vellora_core/records/ui_folder.h"

#include "vellora_core/db/fe/cache.h"

namespace vellora::core::records {

UiFolder UiFolder::from_ui_entry(const UiEntry& ui) {
    UiFolder f;
    f.id = ui.id;
    f.parent_id = ui.parent_id;
    f.name = ui.name;
    f.name_pinyin = ui.name_pinyin;
    f.description = ui.description;
    f.created_at = ui.created_at;
    f.updated_at = ui.updated_at;
    f.mtime = ui.mtime;
    f.only_online = ui.only_online;
    f.only_local = ui.only_local;
    f.has_thumb = ui.has_thumb;
    f.is_deleted = ui.is_deleted;
    return f;
}

UiFolder UiFolder::from_entry(db::Entry entry) { return from_ui_entry(UiEntry::from_entry(std::move(entry))); }

UiFolder UiFolder::from_cached(const db::fe::CachedFolder& cached) {
    // from_entry takes its argument by value, so the cached entry stays as it was. The lines below
    // then replace the defaults; without them the ranking would stay at the int64 minimum.
    UiFolder f = from_entry(cached.entry);
    f.file_count = cached.folder.file_count;
    f.folder_count = cached.folder.folder_count;
    f.ranking = cached.folder.ranking;
    f.layout = cached.folder.layout;
    f.sort_by = cached.folder.sort_by;
    f.sort_order = cached.folder.sort_order;
    return f;
}

}  // namespace vellora::core::records
