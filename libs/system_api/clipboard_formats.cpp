#include "libs/system_api/clipboard_formats.h"

#include "base/utf8.h"

namespace vellora::system_api::clipboard_format {

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::vector<uint8_t> utf16z_text(std::string_view text) {
    std::vector<uint8_t> out;
    for (char16_t u : utf8::to_utf16(text)) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> hdrop_block(const std::vector<std::string>& paths) {
    // pFiles = 20, pt = (0, 0), fNC = 0, fWide = 1; all little-endian.
    std::vector<uint8_t> out(20, 0);
    out[0] = 20;
    out[16] = 1;
    for (const auto& p : paths) {
        auto units = utf16z_text(p);
        out.insert(out.end(), units.begin(), units.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::string utf8_lossy(std::string_view bytes) { return utf8::lossy(bytes); }

std::vector<std::u16string> hdrop_names(std::span<const uint8_t> block) {
    std::vector<std::u16string> names;
    constexpr size_t kHeader = 20;  // pFiles, pt.x, pt.y, fNC, fWide
    if (block.size() < kHeader) return names;
    const size_t offset = le32(&block[0]);
    const bool wide = le32(&block[16]) != 0;
    if (offset < kHeader || offset > block.size()) return names;
    const size_t unit_size = wide ? 2 : 1;
    size_t pos = offset;
    while (true) {
        std::u16string name;
        bool terminated = false;
        while (pos + unit_size <= block.size()) {
            char16_t u = wide ? static_cast<char16_t>(block[pos] | block[pos + 1] << 8) : char16_t{block[pos]};
            pos += unit_size;
            if (u == 0) {
                terminated = true;
                break;
            }
            name.push_back(u);
        }
        if (!terminated || name.empty()) break;
        names.push_back(std::move(name));
    }
    return names;
}

Result<std::string, std::string> utf16_to_utf8_strict(std::u16string_view units) {
    auto text = utf8::from_utf16_strict(units);
    if (!text) return err(std::string("invalid utf-16: lone surrogate found"));
    return std::move(*text);
}

Result<bool, SystemError> drop_effect_is_move(std::span<const uint8_t> block) {
    if (block.size() != 4) return err(SystemError::pasteboard());
    return le32(block.data()) == DROPEFFECT_MOVE;
}

Result<RawImage, SystemError> read_dib_block(std::span<const uint8_t> block, bool v5) {
    const size_t header_size = v5 ? kDibV5HeaderSize : kDibHeaderSize;
    if (block.size() < header_size) return err(SystemError::from_os(OsError::fail("Bitmap data is truncated")));
    auto header = parse_bitmap_info_header(block);
    bool compression_ok = header->compression == BI_RGB || (v5 && header->compression == BI_BITFIELDS);
    if (header->colors_used != 0 || !compression_ok)
        return err(SystemError::image("Bitmap with color table or of compressed data is not supported"));
    auto raw = image::raw_image_from_dib(*header, block.subspan(header_size));
    if (!raw.ok()) return err(SystemError::from_os(raw.error()));
    return std::move(raw).value();
}

}  // namespace vellora::system_api::clipboard_format
