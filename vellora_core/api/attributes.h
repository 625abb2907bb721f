// The descriptive attributes of one file entry: description, link, rating,
// and the metadata the processing pipeline extracts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

ApiResult<MaybeEntry> update_entry_description(Stores& ctx, std::int64_t id, std::string_view description);
ApiResult<MaybeEntry> update_entry_link(Stores& ctx, std::int64_t id, std::string_view link);
ApiResult<MaybeEntry> update_entry_rating(Stores& ctx, std::int64_t id, std::optional<std::int32_t> rating);
ApiResult<MaybeEntry> update_entry_metadata(Stores& ctx, const Entry& entry, std::string content_type,
                                            db::Metadata metadata);

namespace update_entry_metadata_ops {
// With `content_hash`, written (and announced) only while the stored entry
// still has that content; otherwise the row comes back as it is.
ApiResult<MaybeEntry> add_entry_metadata(Stores& ctx, const Entry& entry, db::Metadata metadata,
                                         std::optional<std::string> content_hash = std::nullopt);
}

// The keys the interface lays a thumbnail's cell out by and caches its
// picture under: its size, its hash and has_thumb.
void set_thumbnail_keys(db::Metadata& m, const db::ThumbRecord& thumbnail);

// A thumbnail just stored for the entry: those keys written to its row where
// they differ from `entry`'s, so the change is announced; none when nothing
// differs. The cloud learns them once it holds the thumbnail. With
// `content_hash`, only while the stored entry still has that content.
ApiResult<MaybeEntry> record_thumbnail(Stores& ctx, const Entry& entry, const db::ThumbRecord& thumbnail,
                                       std::optional<std::string> content_hash = std::nullopt);

// `thumbnail`, the picture stored for `content_hash`, taken by the entry in
// place of the one its row showed (made, or another entry's): recorded as by
// record_thumbnail. A row that changes loses REMOTE_THUMB, so the picture it
// shows now is uploaded: the cloud holds the one it showed before. A row that
// already recorded the picture keeps its mark.
ApiResult<void> record_taken_thumbnail(Stores& ctx, const Entry& entry, const db::ThumbRecord& thumbnail,
                                       const std::string& content_hash);

// The stored thumbnail of `content_hash` replaced: every live file entry of
// that content that shows a thumbnail records the new one. The others take it
// when their own thumbnail step runs. An entry whose row changed has its
// thumbnail uploaded again: the cloud holds the picture it showed before.
ApiResult<void> record_shared_thumbnail(Stores& ctx, const std::string& content_hash,
                                        const db::ThumbRecord& thumbnail);

// The content's turn for its one stored picture. Whoever stores a picture for
// the content, or takes the stored one for an entry, holds it from the look
// (or the write) until the rows record that picture, so that the entries of
// the content never end up showing a picture the store no longer keeps.
// The thumbnail step lets it go while it makes a picture and takes it again
// for the write.
std::unique_lock<std::mutex> content_thumbnail_turn(const std::string& content_hash);

// A picture of its own for the content (sent with an upload, or chosen by the
// user): `store` puts it in the thumbnail store, then `record` has the rows
// record it. When they cannot, the content gets back the picture it had (or
// none), which its other entries still record: a failed call changes no
// picture. The caller holds the content's turn.
ApiResult<MaybeEntry> replace_content_thumbnail(LocalSide& ctx, const std::string& content_hash,
                                                const std::function<ApiResult<db::ThumbRecord>()>& store,
                                                const std::function<ApiResult<MaybeEntry>(const db::ThumbRecord&)>& record);

}  // namespace vellora::core::api
