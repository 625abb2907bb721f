/*
 * Passes both conversions on to the utf8 library and cuts converted text to fit fixed buffers.
 */
#include "vellora_tray/ui/wide_text.h"

#include "base/utf8.h"

namespace vellora::tray::ui::util {

std::u16string to_wide(std::string_view s) { return utf8::to_utf16(s); }

std::string to_utf8(std::u16string_view w) { return utf8::from_utf16_lossy(w); }

void copy_to_wide_buffer(std::span<char16_t> buffer, std::string_view text) {
    if (buffer.empty()) return;
    std::u16string w = to_wide(text);
    std::size_t n = 0;
    for (; n < w.size() && n < buffer.size(); ++n) buffer[n] = w[n];
    if (n < buffer.size()) buffer[n] = 0;
    // Text that filled the buffer loses its last unit here: "Vellora" in four units ends as Vel
    // and 0.
    buffer[buffer.size() - 1] = 0;
}

}  // namespace vellora::tray::ui::util
