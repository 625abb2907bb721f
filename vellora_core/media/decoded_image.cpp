/*
 * Answers two questions about a pixel layout: whether it carries alpha and what its name is.
 */
#include "vellora_core/media/decoded_image.h"

namespace vellora::core::media {

bool has_alpha(ColorType t) {
    return t == ColorType::La8 || t == ColorType::Rgba8 || t == ColorType::La16 || t == ColorType::Rgba16 ||
           t == ColorType::Rgba32F;
}

std::string_view color_type_name(ColorType t) {
    // Indexed by the enum's value, so the order must match ColorType exactly.
    static constexpr std::string_view kNames[] = {"L8",  "La8",  "Rgb8",   "Rgba8",   "L16",
                                                  "La16", "Rgb16", "Rgba16", "Rgb32F", "Rgba32F"};
    return kNames[static_cast<int>(t)];
}

}  // namespace vellora::core::media
