// The pixel size of an SVG drawing, read from the root element's width,
// height and viewBox without drawing anything. One reader serves the file
// metadata and the media library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include "platform/file_system.h"

namespace vellora::core::media::svg {

enum class Unit : std::uint8_t { None, Em, Ex, Px, In, Cm, Mm, Pt, Pc, Percent };

struct Length {
    double value = 0;
    Unit unit = Unit::None;
};

struct ViewBox {
    double min_x = 0, min_y = 0, width = 0, height = 0;
};

struct Size {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

inline constexpr Size kDefaultSize{300, 150};

// A length that fills the whole text (surrounding white space allowed), or none.
std::optional<Length> parse_length(std::string_view text);
// Four numbers separated by white space and/or commas, or none.
std::optional<ViewBox> parse_view_box(std::string_view text);

// The size rule over the three optional attributes; none when they settle no size.
std::optional<Size> resolve_size(const std::optional<Length>& width, const std::optional<Length>& height,
                                 const std::optional<ViewBox>& view_box);

// Takes the open file over and closes it. Never fails: an svg element that
// writes none of width, height and viewBox has no size; anything else that settles
// no size gives 300 x 150. Reading stops at the first "svg" element.
std::optional<Size> read_size(std::FILE* file);

// Same, over a descriptor read through `files` (left open).
std::optional<Size> read_size(platform::FileSystem& files, int fd);

// Same, over bytes held in memory.
std::optional<Size> read_size_bytes(std::string_view bytes);

}  // namespace vellora::core::media::svg
