// The bytes of the three blocks a drag offers, all integers little-endian:
// the file list (CF_HDROP: a 20-byte header, then each path in UTF-16 with a
// zero unit, and one more zero unit), the shell item list ("Shell IDList
// Array": the count, n + 1 offsets, the empty parent item, then each path's
// item list) and the custom-data block that carries the entry ids under the
// type "vl/entry".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_items.h"

namespace vellora::dnd {

inline constexpr std::string_view kCustomFormatName = "Chromium Web Custom MIME Data Format";
inline constexpr std::string_view kShellIdListFormatName = "Shell IDList Array";
inline constexpr std::u16string_view kEntryType = u"vl/entry";

std::vector<uint8_t> file_list_block(const std::vector<std::u16string>& paths);

// `items` holds the item identifier list of each path, in order.
std::vector<uint8_t> shell_item_list_block(const std::vector<platform::ItemIdList>& items);

// The text length field counts the UTF-16 units of the text that follows, so
// a reader that takes that many units reads the whole text for any id.
std::vector<uint8_t> custom_data_block(std::u16string_view id_text);

}  // namespace vellora::dnd
