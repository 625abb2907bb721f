// The per-entry makers that store what they make, and the icon makers of
// entries and paths. The thumbnail step tries them in its fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vellora_core/context/file_side.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::system_api {
struct Services;
}

namespace vellora::core::entry_state::make_thumbnail {

inline constexpr std::uint32_t kThumbnailBound = 480;
// width x height at or above this many pixels is made the fast way.
inline constexpr std::int64_t kLargeImagePixels = std::int64_t{1} << 27;

bool is_large_image(std::int32_t width, std::int32_t height);

Result<db::ThumbRecord, Error> store_image_thumbnail(FileSide& ctx, const std::string& hash, const std::string& path,
                                                     std::string_view content_type, std::int32_t orientation,
                                                     bool large);
Result<db::ThumbRecord, Error> store_audio_thumbnail(FileSide& ctx, const std::string& hash, const std::string& path);
Result<db::ThumbRecord, Error> store_native_thumbnail(FileSide& ctx, const std::string& hash, const std::string& path);
Result<db::ThumbRecord, Error> store_video_thumbnail(FileSide& ctx, const std::string& hash, const std::string& path);
// The desktop's services the providers gave the library (its shell images
// make the native thumbnails and icons); none when none were given.
const system_api::Services* desktop_of(const FileSide& ctx);
// The icon under "icon/" + the MIME type: the type's own icon for
// "application/octet-stream" and "application/folder", the file's otherwise.
Result<db::ThumbRecord, Error> entry_icon(const system_api::Services& system, ThumbnailStore& store,
                                          std::string_view mime, const std::string& path);
Result<db::ThumbRecord, Error> path_icon(const system_api::Services& system, ThumbnailStore& store,
                                         std::string_view mime, std::string path);

// The first thumbnail made and stored; none when every maker failed (the
// icon is made last and never counts).
std::optional<db::ThumbRecord> make_thumbnail_by_kind(FileSide& ctx, const db::Entry& entry, const std::string& hash,
                                                      const std::string& path);

}  // namespace vellora::core::entry_state::make_thumbnail
