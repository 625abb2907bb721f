// The descriptive attributes of one file entry: description, link, rating,
// and the metadata the processing pipeline extracts.
#pragma once

#include <cstdint>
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

}  // namespace vellora::core::api
