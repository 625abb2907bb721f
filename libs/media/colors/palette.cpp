/*
 * Turns encoded image bytes into a palette: decode to RGBA, run quantize, then pack the boxes that
 * hold a visible share. Decoder errors pass through unchanged, while quantiser errors are logged
 * and wrapped as a colour extraction error.
 */
#include "libs/media/colors/palette.h"

#include "base/log.h"
#include "libs/media/colors/mmcq.h"
#include "libs/media/images/decode.h"
#include "libs/media/images/webp.h"

namespace vellora::media::colors {

MediaResult<std::vector<std::uint32_t>> make_color_palette(std::span<const std::uint8_t> data,
                                                           std::string_view content_type, std::uint8_t max_colors) {
    std::vector<std::uint8_t> rgba;
    if (content_type == "image/webp") {
        auto r = images::webp::decode_webp_rgba(data);
        if (!r) return err(std::move(r).error());
        rgba = std::move(r->pixels);
    } else {
        // This decoder is not given content_type; on this path the type only affects the ranking
        // below.
        auto img = images::decode_guessed(data);
        if (!img) return err(std::move(img).error());
        rgba = to_rgba8(*img);
    }
    // An image without pixels has no colours.
    if (rgba.empty()) return std::vector<std::uint32_t>{};
    // These exact type strings rank boxes by pixel count in phase two; others, such as image/jpeg,
    // also weigh volume.
    const bool by_population = content_type == "image/png" || content_type == "image/gif" ||
                               content_type == "image/bmp" || content_type == "image/ico" ||
                               content_type == "image/pnm" || content_type == "image/tga" ||
                               content_type == "image/webp";
    auto q = quantize(rgba, PixelLayout::Rgba, 10, max_colors, by_population);
    if (!q) {
        log::error("media::colors", "Color palette extraction error: " + q.error().text);
        return err(MediaError::color_extract(q.error().text));
    }
    std::vector<std::uint32_t> out;
    // Splitting a single colour leaves boxes without pixels, and their share of 0 keeps them out.
    // The order from quantize is preserved.
    for (const auto& c : *q)
        if (c.share != 0)
            out.push_back(std::uint32_t(c.r) << 24 | std::uint32_t(c.g) << 16 | std::uint32_t(c.b) << 8 | c.share);
    return out;
}

}  // namespace vellora::media::colors
