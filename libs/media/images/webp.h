// The WebP bridge: still and animated files to 8-bit RGBA, RGBA to lossy WebP.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "libs/media/error.h"

namespace vellora::media::images::webp {

struct Rgba {
    std::vector<std::uint8_t> pixels;  // width x height x 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Guarded decode to an Rgba8 image (animations give their first frame).
// With a `limit`, a first frame that covers its whole canvas comes drawn at
// the size platform::scaled_size gives for the canvas under that limit (with
// `turned`, for a picture shown turned a quarter); any other picture comes
// at its own size.
ImageResult load_webp(std::span<const std::uint8_t> data, std::uint32_t limit = 0, bool turned = false);
// The canvas size from the bitstream features; nothing is decoded.
MediaResult<std::pair<std::uint64_t, std::uint64_t>> webp_dimensions(std::span<const std::uint8_t> data);
// The unguarded decode.
MediaResult<Rgba> decode_webp_rgba(std::span<const std::uint8_t> data, std::uint32_t limit = 0, bool turned = false);
MediaResult<std::vector<std::uint8_t>> encode_webp(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                   std::uint32_t height, std::int32_t quality);

}  // namespace vellora::media::images::webp
