// The library's order of entry names: ASCII letters without case, a number
// that ends the stem by its value, every other character by the initial of
// its ASCII transliteration, after all ASCII characters.
//
// Both comparisons are strict weak orders, so any sort may use them: texts
// compare by their folded keys; when one text's keys are a prefix of the
// other's, the shorter comes first; texts with equal keys are ordered by
// their length in bytes ("Ž" before "中") and are otherwise equal.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellora::core::util::sort {

// The folded key of one character.
char32_t fold_char(char32_t c);

// The folded comparison of two UTF-8 texts.
std::strong_ordering cmp_chars_folded(std::string_view a, std::string_view b);

// Prefix folded, then the number ending the stem, then the rest folded;
// `reverse` inverts the result (equal stays equal).
std::strong_ordering cmp_names_natural(std::string_view a, std::string_view b, bool reverse = false);

// Bytes whose plain comparison orders names as `cmp_names_natural` does
// (equal keys for names it finds equal), for sorting many names at once.
std::string natural_key(std::string_view name);

// Sixteen bytes of a shorter form of a `natural_key`, as two big-endian
// numbers: where two heads differ, they order as the keys do; equal heads
// leave the keys to decide. Each character takes one byte rather than three.
struct KeyHead {
    std::uint64_t high = 0, low = 0;
    friend auto operator<=>(const KeyHead&, const KeyHead&) = default;
};
KeyHead natural_key_head(std::string_view key);
// `natural_key_head(natural_key(name))`, without building the key where the
// name is ASCII. `whole`, if given, tells whether the head holds all of the
// key (only ever said of ASCII names): another key's head equals it only when
// that key equals this one.
KeyHead natural_name_head(std::string_view name, bool* whole = nullptr);

}  // namespace vellora::core::util::sort
