// Window sizes of the tray's window code: window rectangles, the window's DPI
// and the rounded multiply-divide that scales 96-dpi sizes to it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/desktop.h"

namespace vellora::tray::ui::util {

// The window's rectangle in screen coordinates; the zero rectangle when it fails.
platform::Rect window_rect(const platform::Desktop& desktop, platform::WindowHandle h);

// a*b/c rounded half away from zero; none when it does not fit. c == 0 ends the program.
std::optional<std::int32_t> mul_div(std::int32_t a, std::int32_t b, std::int32_t c);
std::optional<std::uint32_t> mul_div_u32(std::uint32_t a, std::uint32_t b, std::uint32_t c);

// The window's DPI, 96 when the system cannot tell.
std::uint32_t dpi_of(const platform::Desktop& desktop, platform::WindowHandle h);

}  // namespace vellora::tray::ui::util
