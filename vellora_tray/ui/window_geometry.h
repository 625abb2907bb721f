// Small helpers of the tray's window code: UTF-16 buffers, window rectangles
// and the rounded multiply-divide that scales 96-dpi sizes to a window's DPI.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace vellora::tray::ui::util {

// The text as UTF-16 (invalid UTF-8 bytes become U+FFFD), without terminator;
// std::u16string keeps the terminating 0 of the wide form itself.
std::u16string to_wide(std::string_view text);
std::string to_utf8(std::u16string_view wide);

// Writes the text and a 0 into the buffer, stopping after its size; the last
// unit is 0 whatever was written. Units after the terminator are left alone.
void copy_to_wide_buffer(std::span<char16_t> buffer, std::string_view text);

// The window's rectangle in screen coordinates; the zero rectangle when it fails.
platform::Rect window_rect(const platform::Desktop& desktop, platform::WindowHandle h);

// a*b/c rounded half away from zero; none when it does not fit. c == 0 ends the program.
std::optional<std::int32_t> mul_div(std::int32_t a, std::int32_t b, std::int32_t c);
std::optional<std::uint32_t> mul_div_u32(std::uint32_t a, std::uint32_t b, std::uint32_t c);

// The window's DPI, 96 when the system cannot tell.
std::uint32_t dpi_of(const platform::Desktop& desktop, platform::WindowHandle h);

}  // namespace vellora::tray::ui::util
