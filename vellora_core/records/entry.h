// `UiEntry`: one library entry, file or folder, in the form the desktop
// application receives it (pages, inspector, change events). Built from the
// entry's row and metadata; written with all 32 keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/special_members.h"
#include "libs/codec/fwd.h"
#include "vellora_core/db/model.h"
#include "vellora_core/media/media_type.h"

namespace vellora::core::records {

// UTC without zone, to the nanosecond (the same type as db::DateTime).
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Serialised as "only_online", "only_local", "uploading", "upload_failed",
// "fetching", "fetch_failed", "finished".
enum class EntrySyncStatus : std::uint8_t {
    OnlyOnline = 0,
    OnlyLocal = 1,
    Uploading = 2,
    UploadFailed = 3,
    Fetching = 4,
    FetchFailed = 5,
    Finished = 6,
};
VL_CODEC_DECLARE_ENUM(EntrySyncStatus);
std::string_view to_text(EntrySyncStatus s);

// The size the grid lays out when an entry's own is not known.
inline constexpr std::uint64_t DEFAULT_UI_SIZE = 480;

struct UiEntry {
    VL_SPECIAL_MEMBERS(UiEntry);

    std::int64_t id = 0;
    std::int64_t parent_id = 0;
    std::string name;
    std::optional<std::string> name_pinyin;
    std::optional<std::string> description;
    std::optional<std::string> link;
    std::vector<std::int64_t> tag_ids;
    std::optional<std::int32_t> rating;
    std::int64_t size = 0;
    std::string content_type;
    std::optional<std::string> content_hash;
    DateTime created_at{};
    DateTime updated_at{};
    std::optional<DateTime> creation;
    std::optional<DateTime> modification;
    std::optional<std::string> source_path;
    std::optional<std::int64_t> mtime;
    bool is_folder = false;
    std::optional<std::string> file_type;
    media::MediaType media_type = media::MediaType::Other;
    std::uint64_t image_width = DEFAULT_UI_SIZE;
    std::uint64_t image_height = DEFAULT_UI_SIZE;
    std::uint64_t thumb_width = DEFAULT_UI_SIZE;
    std::uint64_t thumb_height = DEFAULT_UI_SIZE;
    std::vector<std::uint32_t> colors;
    bool has_alpha = false;
    bool only_online = false;
    bool only_local = false;
    bool has_thumb = false;
    std::optional<std::string> thumb_hash;
    EntrySyncStatus sync_status = EntrySyncStatus::Finished;
    bool is_deleted = false;

    // Never fails: metadata values that cannot be read give the defaults.
    static UiEntry from_entry(db::Entry entry);

    friend bool operator==(const UiEntry&, const UiEntry&) = default;
};
VL_CODEC_DECLARE_RECORD(UiEntry);

// The one status the interface shows for an entry's processing flags and sync mode.
EntrySyncStatus sync_status_of(db::EntryKind kind, db::EntryFlags flags, db::SyncMode mode);

// Metadata readers the record is built with (the metadata is the entry's JSON
// object text; anything unreadable counts as absent).
std::optional<DateTime> creation_time(const db::Metadata& m);      // "creation"
std::optional<DateTime> modification_time(const db::Metadata& m);  // "modification"
std::vector<std::uint32_t> split_comma_ids(const db::Metadata& m); // "color_palette"
std::optional<std::string> thumb_hash(const db::Metadata& m);      // "thumb_hash"
// The `tags` column text as ids: trimmed, split at "|", pieces that are no
// signed decimal dropped.
std::vector<std::int64_t> tag_ids_of(const std::optional<std::string>& tags);

}  // namespace vellora::core::records
