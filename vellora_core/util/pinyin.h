// The ASCII (pinyin) form of names, and the category letter of tags.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::core::util::pinyin {

// The transliteration of the whole name, or nothing when it is byte for byte
// the name itself (a plain ASCII name).
std::optional<std::string> maybe_to_pinyin(std::string_view name);

// 'A'..'Z' from the first letter of the first character's transliteration,
// '#' for everything else (empty name, digits, symbols, no transliteration).
char tag_category(std::string_view name);

}  // namespace vellora::core::util::pinyin
