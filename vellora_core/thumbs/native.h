// Thumbnails and icons from the desktop shell, for files our own readers
// cannot render: the shell's bitmap becomes an ordinary WebP thumbnail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "libs/system_api/raw_image.h"
#include "libs/system_api/services.h"
#include "platform/file_system.h"
#include "vellora_core/media/encoded_thumbnail.h"
#include "vellora_core/util/error.h"

namespace vellora::core::thumbs::native {

inline constexpr std::uint32_t kIconSize = 960;

// Each call reaches the shell's images and its file calls through `system`.

Result<media::EncodedThumbnail, Error> make_thumbnail(const system_api::Services& system, const std::string& path,
                                                     std::uint32_t limit);
// A missing file gets the icon of its name's type, through an empty stand-in.
Result<media::EncodedThumbnail, Error> make_icon(const system_api::Services& system, const std::string& path,
                                                std::uint32_t limit);
Result<media::EncodedThumbnail, Error> make_file_type_icon(const system_api::Services& system, std::string_view mime,
                                                          std::uint32_t limit);
Result<media::EncodedThumbnail, Error> make_default_icon(const system_api::Services& system, std::uint32_t limit);
// "application/octet-stream" and "application/folder" only.
std::optional<system_api::RawImage> file_type_icon(const system_api::Services& system, std::string_view mime);

}  // namespace vellora::core::thumbs::native
