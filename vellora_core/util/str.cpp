/*
 * Cuts text by stepping over one decoded character at a time, and returns a view into the caller's
 * text.
 */
#include "vellora_core/util/str.h"

#include "base/utf8.h"

namespace vellora::core::util::str {

std::string_view truncate_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    for (size_t count = 0; count < n && pos < text.size(); ++count) pos += utf8::decode(text, pos).len;
    return text.substr(0, pos);
}

}  // namespace vellora::core::util::str
