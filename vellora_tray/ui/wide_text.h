// The UTF-16 text of the tray's window code: conversions and the fixed-size
// wide buffers the window structures carry.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vellora::tray::ui::util {

// The text as UTF-16 (invalid UTF-8 bytes become U+FFFD), without terminator;
// std::u16string keeps the terminating 0 of the wide form itself.
std::u16string to_wide(std::string_view text);
std::string to_utf8(std::u16string_view wide);

// Writes the text and a 0 into the buffer, stopping after its size; the last
// unit is 0 whatever was written. Units after the terminator are left alone.
void copy_to_wide_buffer(std::span<char16_t> buffer, std::string_view text);

}  // namespace vellora::tray::ui::util
