// The records a library is stored in: entries, folder attributes, tags and tag
// groups, with the small enumerations and the bit set their columns hold, and
// the column forms they are written and read in.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/special_members.h"

namespace vellora::codec {
class Value;
}

namespace vellora::core::db {

// Record times: UTC without zone (the same type as util::time::DateTime).
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::int64_t RESERVE_ID = 10000;
inline constexpr std::int64_t ROOT_ID = 1;
inline constexpr std::int64_t TRASH_ID = 2;
inline constexpr std::int64_t UNPLACED_RANKING = std::numeric_limits<std::int64_t>::min();

namespace model {
inline bool is_regular_id(std::int64_t id) { return id > RESERVE_ID; }
inline bool is_positive_id(std::int64_t id) { return id > 0; }
}  // namespace model

// Column `kind`.
enum class EntryKind : int { Folder = 0, File = 1 };
std::string_view display_name(EntryKind kind);  // "文件夹" / "文件"
std::string_view debug_name(EntryKind kind);
EntryKind entry_kind_from_sql(std::int64_t v);  // 0 folder, anything else file

// Column `is_hidden`.
enum class SyncMode : int { Normal = 0, OnlyOnline = 1, OnlyLocal = 2 };
std::string_view debug_name(SyncMode mode);
// "Unrecognized enum variant" for any other value.
Result<SyncMode, std::string> sync_mode_from_sql(std::int64_t v);

// Column `status`: 13 processing bits.
struct EntryFlags {
    std::int64_t bits = 0;

    static constexpr std::int64_t LOCAL_BLOB = 0x1;
    static constexpr std::int64_t LOCAL_BLOB_FAIL = 0x2;
    static constexpr std::int64_t LOCAL_THUMB = 0x4;
    static constexpr std::int64_t LOCAL_THUMB_FAIL = 0x8;
    static constexpr std::int64_t COLOR_PALETTE = 0x10;
    static constexpr std::int64_t COLOR_PALETTE_FAIL = 0x20;
    static constexpr std::int64_t REMOTE = 0x40;
    static constexpr std::int64_t REMOTE_FAIL = 0x80;
    static constexpr std::int64_t REMOTE_BLOB = 0x100;
    static constexpr std::int64_t REMOTE_BLOB_FAIL = 0x200;
    static constexpr std::int64_t REMOTE_THUMB = 0x400;
    static constexpr std::int64_t LOCAL_METADATA = 0x800;
    static constexpr std::int64_t LOCAL_METADATA_FAIL = 0x1000;
    static constexpr std::int64_t ALL = 0x1fff;

    bool contains(std::int64_t mask) const { return (bits & mask) == mask; }
    bool any(std::int64_t mask) const { return (bits & mask) != 0; }
    void insert(std::int64_t mask) { bits |= mask; }
    void remove(std::int64_t mask) { bits &= ~mask; }
    bool empty() const { return bits == 0; }
    friend bool operator==(EntryFlags, EntryFlags) = default;

    // Values above 8191 (taken as unsigned, so also negatives) fail with
    // "Unrecognized flags variant".
    static Result<EntryFlags, std::string> from_sql(std::int64_t v);
    // "EntryFlags(LOCAL_BLOB | REMOTE)", "EntryFlags(0x0)".
    std::string debug() const;
};

enum class SortBy : int {
    Id, Ranking, Name, Size, Dimensions, Rating, CreatedAt, UpdatedAt, DeletedAt, Creation, Modification
};
enum class SortOrder : int { Asc = 0, Desc = 1 };

std::string_view to_text(SortBy v);     // "created_at"
std::string_view to_text(SortOrder v);  // "asc"
std::string_view debug_name(SortBy v);  // "CreatedAt"
std::string_view debug_name(SortOrder v);
// Column readers: ASCII case ignored. Errors "Failed to parse SortBy: <text>".
Result<SortBy, std::string> sort_by_from_str(std::string_view text);
Result<SortOrder, std::string> sort_order_from_str(std::string_view text);
// Exact texts only (the JSON form).
std::optional<SortBy> sort_by_from_json_text(std::string_view text);
std::optional<SortOrder> sort_order_from_json_text(std::string_view text);
// "Unrecognized sort_by variant: <text>" / "Unrecognized sort_order variant".
Result<SortBy, std::string> sort_by_from_sql(std::string_view text);
Result<SortOrder, std::string> sort_order_from_sql(std::string_view text);

// The free-form metadata object of an entry, held as its canonical JSON text
// (compact, keys in byte order) so this header stays light; "" stands for
// null/empty. Its operations (merge, change tracking, column form) belong to
// the entry store.
struct Metadata {
    std::string json;
    std::optional<std::set<std::string>> changed;
    bool is_empty() const { return json.empty() || json == "{}" || json == "null"; }
};

// One row of `entries`, fields in column order.
struct Entry {
    std::int64_t id = -1;
    std::int32_t revision = 1;
    std::int64_t parent_id = ROOT_ID;
    std::string name;
    EntryKind kind = EntryKind::Folder;
    std::optional<std::string> description;
    std::optional<std::string> link;
    std::optional<std::string> tags;
    std::optional<std::int32_t> rating;
    std::int64_t size = 0;
    std::string content_type = "unknown";
    std::optional<std::string> content_hash;
    Metadata metadata;
    std::int64_t ranking = UNPLACED_RANKING;
    DateTime created_at{};
    DateTime updated_at{};
    std::optional<std::string> source_path;
    std::optional<std::string> name_pinyin;
    EntryFlags status;
    std::optional<std::int64_t> inode;
    std::optional<std::int64_t> mtime;
    SyncMode is_hidden = SyncMode::Normal;
    bool is_deleted = false;

    VL_SPECIAL_MEMBERS(Entry);

    // Defaults of a new, not yet stored entry; both times one reading of the clock.
    static Entry make_new();
    static Entry new_root_folder();
    static Entry new_trash_folder();

    // Tag ids of the `tags` column: every piece that parses, duplicates kept.
    std::vector<std::int64_t> tag_ids() const;
    std::string debug() const;

    // Readings of the metadata ("creation", "modification", "color_palette");
    // anything unreadable counts as absent.
    std::optional<DateTime> creation_time() const;
    std::optional<DateTime> modification_time() const;
    std::vector<std::uint32_t> color_palette() const;
    // Content classes from the content type (entry_facts.cpp).
    bool has_image_content() const;
    bool is_raster_like() const;
    // Whether every processing step its sync mode needs is done or failed.
    bool is_processed() const;
    bool is_remote_processed() const;
};

// The metadata readers above, on the metadata alone.
std::optional<DateTime> metadata_time(const Metadata& m, std::string_view key);
// `metadata_time` of a metadata object already parsed.
std::optional<DateTime> metadata_value_time(const codec::Value& meta, std::string_view key);
std::vector<std::uint32_t> metadata_color_palette(const Metadata& m);
std::optional<std::string> metadata_text(const Metadata& m, std::string_view key);
// An integer number within the 32-bit signed range ("image_width",
// "image_height"); a fraction, a text or a value out of range is none.
std::optional<std::int32_t> metadata_i32(const Metadata& m, std::string_view key);

// The `tags` column text of an id list: each id once, first place kept, "|"
// joined; none for an empty list (stored as NULL).
std::optional<std::string> ids_to_tag_text(const std::vector<std::int64_t>& ids);

// One row of thumbs.db's `thumbnails` as the thumbnail store hands it out;
// `data` comes before the two times.
struct ThumbRecord {
    std::string key;
    std::string content_type;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t size = 0;
    std::string hash;
    std::vector<std::uint8_t> data;
    DateTime created_at{};
    DateTime accessed_at{};
};

// One row of `folders`.
struct Folder {
    std::int64_t entry_id = 0;
    std::int32_t revision = 1;
    std::int32_t file_count = 0;
    std::int32_t folder_count = 0;
    std::int64_t ranking = 0;
    std::optional<std::string> layout;
    std::optional<SortBy> sort_by;
    std::optional<SortOrder> sort_order;
    friend bool operator==(const Folder&, const Folder&) = default;
    std::string debug() const;
};

// The state of a task, stored in `tasks`.`status` as its position.
enum class TaskState : std::int16_t { Init = 0, Running = 1, Done = 2, Failed = 3, Suspended = 4, Paused = 5 };
// "Unrecognized enum variant" for any other value.
Result<TaskState, std::string> task_state_from_sql(std::int64_t v);

// One row of `tasks`, fields in column order.
struct Task {
    std::int64_t id = 0;
    std::string name;
    std::string key;
    std::int32_t priority = 1;
    bool is_long = false;
    DateTime created_at{};
    DateTime run_at{};
    std::string data;
    std::string cascades;
    TaskState status = TaskState::Init;
    std::int32_t run_count = 0;
    std::string progress;
    std::optional<std::string> message;
    friend bool operator==(const Task&, const Task&) = default;
    std::string debug() const;
};

// One row of `tags`.
struct Tag {
    std::int64_t id = 0;
    std::int32_t revision = 1;
    std::optional<std::int64_t> group_id;
    std::string name;
    std::string pinyin;
    std::string category;
    friend bool operator==(const Tag&, const Tag&) = default;
    std::string debug() const;
};

// One row of `tag_groups`.
struct TagGroup {
    std::int64_t id = 0;
    std::int32_t revision = 1;
    std::string name;
    std::string pinyin;
    std::optional<std::string> color;
    std::int64_t ranking = 1;
    friend bool operator==(const TagGroup&, const TagGroup&) = default;
    std::string debug() const;
};

}  // namespace vellora::core::db
