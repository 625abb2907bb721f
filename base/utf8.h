// UTF-8 text, and UTF-16 beside it. One rule for what is well formed, used
// wherever outside input is checked: no overlong forms, no surrogates, nothing
// past U+10FFFF, no cut sequence. Lenient decoding reads every byte that does
// not start a well-formed sequence as U+FFFD and moves on by one byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The character at the start of `s`: its byte length, or 0 when `s` does not
// start with a well-formed sequence (`out` is then left alone).
std::size_t decode_strict(std::string_view s, char32_t& out);
// Where the sequence at the start of `s` breaks when decode_strict refuses it:
// 0 for a byte that starts no character, else the continuation byte that is
// wrong or s.size() when the text ends inside the character.
std::size_t malformed_at(std::string_view s);
bool is_valid(std::string_view s);

struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes taken, at least 1
};
// The character at s[pos] (pos < s.size()), U+FFFD for a malformed byte.
Decoded decode(std::string_view s, std::size_t pos);
// The text with every malformed byte replaced by U+FFFD.
std::string lossy(std::string_view s);

// `c` must be a scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t c);

// Characters of valid text: the bytes that are not continuation bytes.
std::size_t count_chars(std::string_view s);
// The first `n` characters (lenient: a malformed byte counts as one).
std::string_view first_chars(std::string_view s, std::size_t n);
// The start of the character that byte `pos` belongs to (pos <= s.size()).
std::size_t floor_boundary(std::string_view s, std::size_t pos);
// At most `max_bytes` bytes, never ending inside a character.
std::string_view cut(std::string_view s, std::size_t max_bytes);

// The Unicode White_Space property, and text without it at either end
// (a malformed byte is not white space).
bool is_white_space(char32_t c);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// Lenient: malformed bytes become U+FFFD.
std::u16string to_utf16(std::string_view s);
// Lone surrogates become U+FFFD.
std::string from_utf16_lossy(std::u16string_view units);
// None when the units hold a lone surrogate.
std::optional<std::string> from_utf16_strict(std::u16string_view units);

}  // namespace vellora::utf8
