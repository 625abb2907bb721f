// The quoted debug form of text that error and log lines show: the quote and
// backslash escaped, tab, CR and LF as \t \r \n, other control characters
// (U+0000-U+001F, U+007F-U+009F) as \u{x}, and bytes that are not UTF-8 as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace vellora {

void append_debug_escaped(std::string& out, char32_t c, char quote);
void append_debug_escaped(std::string& out, std::string_view text, char quote = '"');
// The text between double quotes.
std::string debug_quoted(std::string_view text);

}  // namespace vellora
