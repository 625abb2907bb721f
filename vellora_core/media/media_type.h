// The kinds of files a library holds, and the short format labels the UI shows.
// All of it is pure lookups over fixed tables: nothing here fails or keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/codec/fwd.h"

namespace vellora::core::media {

// Serialised to the UI as "folder", "image", ..., "proprietary_image", "other".
enum class MediaType : std::uint8_t {
    Folder = 0,
    Image = 1,
    Video = 2,
    Audio = 3,
    Text = 4,
    Pdf = 5,
    Font = 6,
    Psd = 7,
    Eps = 8,
    Gif = 9,
    Svg = 10,
    ProprietaryImage = 11,
    Other = 12,
};
VL_CODEC_DECLARE_ENUM(MediaType);

std::string_view to_text(MediaType t);  // the serialised name

// Kinds whose thumbnail the image code makes.
bool is_image_like(MediaType t);
bool is_raster_like(MediaType t);
bool is_audio(MediaType t);

// Exact, case-sensitive: "image/PNG" or "image/png; q=1" are Other.
MediaType mime_kind(std::string_view content_type);

// `extension` has no dot and is already lower case. The program's own rows
// decide first ("ai" gives none without looking further), then the general
// registry, then the table of types the registry lacks.
std::optional<std::string_view> mime_by_extension(std::string_view extension);

// The short format label ("PNG", "MP4", "AI", ...) of a file, or none.
std::optional<std::string> format_label(std::string_view content_type, std::string_view file_name);

}  // namespace vellora::core::media
