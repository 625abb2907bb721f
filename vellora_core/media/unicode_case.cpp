/*
 * Maps text to lower or upper case on one of two paths: pure ASCII byte by byte, everything else
 * through ICU's full mapping, which may change the length. The root locale keeps results the same
 * on every machine, whatever its language settings.
 */
#include "vellora_core/media/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace vellora::core::media {
namespace {

bool ascii(std::string_view s) {
    // Taken as unsigned, since a signed char would never reach 0x80.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

template <class F>
std::string map_case(std::string_view text, F ascii_map, bool lower) {
    if (ascii(text)) {
        std::string out(text);
        for (char& c : out) c = ascii_map(c);
        return out;
    }
    // ICU would put replacement characters in place of bad bytes, so such text must not reach it.
    if (!utf8::is_valid(text)) return std::string(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (lower)
        u.toLower(icu::Locale::getRoot());
    else
        u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    return map_case(text, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }, true);
}

std::string unicode_upper(std::string_view text) {
    return map_case(text, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }, false);
}

}  // namespace vellora::core::media
