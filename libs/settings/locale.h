// The interface language, apart from the preferences so that a library's
// open options can name it without them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::settings {

enum class Locale { En = 0, Zh = 1, ZhCn = 2, ZhTw = 3, ZhHk = 4 };
std::string_view locale_variant_name(Locale locale);        // "En", "ZhCn", ...
std::string locale_display(Locale locale);                  // "en", "zh-cn", ...
std::optional<Locale> parse_locale_lenient(std::string_view text);

}  // namespace vellora::settings
