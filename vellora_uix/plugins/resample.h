// Scaling 8-bit RGBA pictures with a Catmull-Rom filter (the cubic with
// B = 0, C = 1/2), for the open-with icons: fitted into a square keeping the
// aspect ratio, never padded.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vellora::uix::plugins {

struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4, rows top-down
};

// The size that fits (w, h) into side x side, each at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_into(std::uint32_t w, std::uint32_t h, std::uint32_t side);
Rgba resize_catmull_rom(const Rgba& src, std::uint32_t width, std::uint32_t height);
// Unchanged when already side x side, else fitted.
Rgba fit_square(const Rgba& src, std::uint32_t side);

}  // namespace vellora::uix::plugins
