/*
 * Encodes an absolute path as a byte list of length-prefixed items ended by a zero count, and
 * measures such a list by stepping from count to count.
 */
#include "platform/shell_items.h"

namespace vellora::platform {

std::size_t il_get_size(const ItemIdList& list) {
    std::size_t at = 0;
    while (at + 2 <= list.size()) {
        // The count is little-endian and includes its own two bytes, so adding it lands on the
        // next item.
        std::size_t cb = list[at] | (static_cast<std::size_t>(list[at + 1]) << 8);
        if (cb == 0) return at + 2;
        at += cb;
    }
    return list.size();  // not terminated: the model never makes such a list
}

std::optional<ItemIdList> PathShellItems::create_from_path(std::u16string_view path) {
    if (path.empty() || path.front() != u'/') return std::nullopt;
    if (failing_.count(std::u16string(path))) return std::nullopt;
    ItemIdList out;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find(u'/', at);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;  // "//" and a trailing "/" add no item
        // "ab" takes 2 + 2 * 2 = 6 bytes: 06 00 61 00 62 00. The longest name that fits is 32766
        // units, since 32767 would need 65536.
        std::size_t cb = 2 + 2 * name.size();
        if (cb > 0xFFFF) return std::nullopt;
        out.push_back(static_cast<uint8_t>(cb & 0xFF));
        out.push_back(static_cast<uint8_t>(cb >> 8));
        for (char16_t u : name) {
            out.push_back(static_cast<uint8_t>(u & 0xFF));
            out.push_back(static_cast<uint8_t>(u >> 8));
        }
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace vellora::platform
