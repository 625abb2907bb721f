/*
 * Defines how `UiEntry` and `EntrySyncStatus` are read and written as JSON. The field list ties
 * each member to its key, and its order is both the order of the written keys and the order of
 * elements in the array form, so moving a line changes the format. A kind given beside a member
 * replaces the usual reading and writing of its type, as for ids and times. `optional` lets a key
 * be absent; "creation", "modification" and "mtime" lack it, so they may be null but must be
 * present.
 */
#include "vellora_core/records/entry.h"

#include <array>

#include "vellora_core/records/wire_kinds.h"

namespace vellora::core::records {

VL_SPECIAL_MEMBERS_DEFAULT(UiEntry);

namespace {

// Indexed by the enumerator's number, so the order must follow the enum: `Fetching` is 4 and gives
// "fetching".
constexpr std::array<std::string_view, 7> kSyncStatusNames = {
    "only_online", "only_local", "uploading", "upload_failed", "fetching", "fetch_failed", "finished"};

using wire::DateTimeKind;
using wire::OptDateTimeKind;

}  // namespace

// `at` checks the index, so a value outside 0 to 6 throws `std::out_of_range` instead of reading
// past the table.
std::string_view to_text(EntrySyncStatus s) { return kSyncStatusNames.at(static_cast<std::size_t>(s)); }

// The codec has its own list of the names. Keep it in step with `kSyncStatusNames`, or the JSON
// and `to_text` would disagree.
VL_CODEC_ENUM(EntrySyncStatus, "EntrySyncStatus", "only_online", "only_local", "uploading", "upload_failed",
              "fetching", "fetch_failed", "finished")

VL_CODEC_RECORD(UiEntry, "struct UiEntry",
                field<&UiEntry::id, Id>("id"),
                field<&UiEntry::parent_id, Id>("parent_id"),
                field<&UiEntry::name>("name"),
                field<&UiEntry::name_pinyin>("name_pinyin", optional),
                field<&UiEntry::description>("description", optional),
                field<&UiEntry::link>("link", optional),
                field<&UiEntry::tag_ids, codec::LenientIdList>("tag_ids"),
                field<&UiEntry::rating>("rating", optional),
                field<&UiEntry::size>("size"),
                field<&UiEntry::content_type>("content_type"),
                field<&UiEntry::content_hash>("content_hash", optional),
                field<&UiEntry::created_at, DateTimeKind>("created_at"),
                field<&UiEntry::updated_at, DateTimeKind>("updated_at"),
                field<&UiEntry::creation, OptDateTimeKind>("creation"),
                field<&UiEntry::modification, OptDateTimeKind>("modification"),
                field<&UiEntry::source_path>("source_path", optional),
                field<&UiEntry::mtime, OptId>("mtime"),
                field<&UiEntry::is_folder>("is_folder"),
                field<&UiEntry::file_type>("file_type", optional),
                field<&UiEntry::media_type>("media_type"),
                field<&UiEntry::image_width>("image_width"),
                field<&UiEntry::image_height>("image_height"),
                field<&UiEntry::thumb_width>("thumb_width"),
                field<&UiEntry::thumb_height>("thumb_height"),
                field<&UiEntry::colors>("colors"),
                field<&UiEntry::has_alpha>("has_alpha"),
                field<&UiEntry::only_online>("only_online"),
                field<&UiEntry::only_local>("only_local"),
                field<&UiEntry::has_thumb>("has_thumb"),
                field<&UiEntry::thumb_hash>("thumb_hash", optional),
                field<&UiEntry::sync_status>("sync_status"),
                field<&UiEntry::is_deleted>("is_deleted"))

}  // namespace vellora::core::records
