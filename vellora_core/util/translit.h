// The Unicode-to-ASCII transliteration used everywhere the core needs an ASCII
// form of a name: Chinese characters to their pinyin syllables (capitalised,
// "Zhong"), accented letters to their base letters, ASCII unchanged. The table
// is generated at build time from packaged transliteration data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::core::util::translit {

// The rendering of one character; absent when it has none. ASCII gives itself.
std::optional<std::string_view> of_char(char32_t cp);

// The rendering of a whole text: each character replaced by its rendering
// (characters without one are dropped), with one space between a syllable and
// a following letter or digit, so "中文" is "Zhong Wen" and "中文.png" "Zhong Wen.png".
std::string text(std::string_view s);

}  // namespace vellora::core::util::translit
