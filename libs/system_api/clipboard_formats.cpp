#include "libs/system_api/clipboard_formats.h"

#include "libs/paths/utf8.h"

namespace vellora::system_api::clipboard_format {

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Next code point of UTF-8 text; U+FFFD (consuming one byte) for an invalid sequence.
uint32_t next_code_point(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

}  // namespace

std::vector<uint8_t> utf16z_text(std::string_view utf8) {
    std::vector<uint8_t> out;
    auto unit = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = next_code_point(utf8, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    unit(0);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) paths::append_utf8(out, next_code_point(bytes, i));
    return out;
}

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
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                uint32_t lo = units[++i];
                paths::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                continue;
            }
            return err(std::string("invalid utf-16: lone surrogate found"));
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return err(std::string("invalid utf-16: lone surrogate found"));
        paths::append_utf8(out, u);
    }
    return out;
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
