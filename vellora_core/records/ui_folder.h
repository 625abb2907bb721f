// `UiFolder`: one folder as the interface's folder tree shows it: the fields a
// folder shares with its `UiEntry` plus its counters, ranking, layout and sort
// settings.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "vellora_core/db/model.h"
#include "vellora_core/records/entry.h"

namespace vellora::core::db::fe {
struct CachedFolder;
}

namespace vellora::core::records {

struct UiFolder {
    std::int64_t id = 0;
    std::int64_t parent_id = 0;
    std::string name;
    std::optional<std::string> name_pinyin;
    std::optional<std::string> description;
    DateTime created_at{};
    DateTime updated_at{};
    std::optional<std::int64_t> mtime;
    bool only_online = false;
    bool only_local = false;
    bool has_thumb = false;
    bool is_deleted = false;
    std::int64_t file_count = 0;
    std::int64_t folder_count = 0;
    std::int64_t ranking = std::numeric_limits<std::int64_t>::min();
    std::optional<std::string> layout;
    std::optional<db::SortBy> sort_by;
    std::optional<db::SortOrder> sort_order;

    // The shared fields of the entry's UiEntry; counters 0, ranking unplaced,
    // no layout or sort settings.
    static UiFolder from_entry(db::Entry entry);
    static UiFolder from_ui_entry(const UiEntry& ui);
    // The entry part and the folder row of a cached folder.
    static UiFolder from_cached(const db::fe::CachedFolder& cached);

    friend bool operator==(const UiFolder&, const UiFolder&) = default;
};

}  // namespace vellora::core::records
