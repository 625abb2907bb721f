/*
 * Builds the ASCII form of names and the grouping letter of tags on top of the translit tables.
 * One function converts the whole name and reports only a real change; the other needs just the
 * first character.
 */
#include "vellora_core/util/pinyin.h"

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"
#include "vellora_core/util/translit.h"

namespace vellora::core::util::pinyin {

std::optional<std::string> maybe_to_pinyin(std::string_view name) {
    log::Span span("maybe_to_pinyin");
    // Plain ASCII transliterates to itself (most file names): no copy to compare.
    if (std::all_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        return std::nullopt;
    std::string t = translit::text(name);
    if (t == name) return std::nullopt;
    return t;
}

char tag_category(std::string_view name) {
    log::Span span("tag_category");
    if (name.empty()) return '#';
    auto r = translit::of_char(utf8::decode(name, 0).cp);
    if (!r || r->empty()) return '#';
    // Only the first letter counts: '中' gives "Zhong" and so 'Z', while 'é' gives "e", which the
    // next line raises to 'E'.
    char c = r->front();
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return (c >= 'A' && c <= 'Z') ? c : '#';
}

}  // namespace vellora::core::util::pinyin
