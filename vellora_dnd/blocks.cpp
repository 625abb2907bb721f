/*
 * Builds each block by appending to a byte vector through two small writers, one for 32-bit
 * integers and one for UTF-16 units. Sizes and offsets are worked out before the data they
 * describe, so a change of layout has to change both.
 */
#include "vellora_dnd/blocks.h"

namespace vellora::dnd {

namespace {

void blocks_put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void blocks_put_units(std::vector<uint8_t>& out, std::u16string_view units) {
    for (char16_t u : units) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
}

}  // namespace

std::vector<uint8_t> file_list_block(const std::vector<std::u16string>& paths) {
    // Header plus the final zero unit; each path adds its units and one zero unit. A single path
    // of 4 units makes 22 + 10 = 32 bytes.
    std::size_t size = 20 + 2;
    for (const auto& p : paths) size += 2 * (p.size() + 1);
    std::vector<uint8_t> out;
    out.reserve(size);
    blocks_put32(out, 20);  // pFiles
    blocks_put32(out, 0);   // pt.x
    blocks_put32(out, 0);   // pt.y
    blocks_put32(out, 0);   // fNC
    blocks_put32(out, 1);   // fWide
    for (const auto& p : paths) {
        blocks_put_units(out, p);
        // The length is given because a view made from the bare literal would stop at the zero and
        // be empty.
        blocks_put_units(out, std::u16string_view(u"\0", 1));
    }
    blocks_put_units(out, std::u16string_view(u"\0", 1));
    return out;
}

std::vector<uint8_t> shell_item_list_block(const std::vector<platform::ItemIdList>& items) {
    const auto n = static_cast<uint32_t>(items.size());
    std::vector<uint8_t> out;
    blocks_put32(out, n);
    // Count and n + 1 offsets: 4 + 4 * (n + 1). For two items the parent sits at 16 and the first
    // item at 18.
    uint32_t offset = 4 * n + 8;
    blocks_put32(out, offset);
    offset += 2;                      // the parent: the empty list
    for (const auto& item : items) {  // aoffset[1..n]
        blocks_put32(out, offset);
        offset += static_cast<uint32_t>(platform::il_get_size(item));
    }
    out.push_back(0);
    out.push_back(0);
    for (const auto& item : items) {
        std::size_t size = platform::il_get_size(item);
        out.insert(out.end(), item.begin(), item.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return out;
}

std::vector<uint8_t> custom_data_block(std::u16string_view id_text) {
    const auto d = static_cast<uint32_t>(2 * id_text.size());
    std::vector<uint8_t> out;
    out.reserve(32 + d);
    // 12 for the three fields that follow, 16 for the 8 units of kEntryType, which must change
    // with that name, and d for the text. A 3-unit id gives 34.
    blocks_put32(out, 12 + 16 + d);  // the bytes after this field
    blocks_put32(out, 1);            // one item
    blocks_put32(out, static_cast<uint32_t>(kEntryType.size()));
    blocks_put_units(out, kEntryType);
    blocks_put32(out, static_cast<uint32_t>(id_text.size()));
    blocks_put_units(out, id_text);
    return out;
}

}  // namespace vellora::dnd
