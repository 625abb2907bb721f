/*
 * Picks an icon kind from the extension in a file name and paints a kind as a square 32-bit
 * bitmap. The two steps meet only in the kind value: a caller takes it from the name, or supplies
 * it directly for a folder, and hands it to the renderer. The renderer looks up one flat colour
 * and tests each pixel against a simple outline. Nothing is cached, so each render asks for a new
 * bitmap.
 */
#include "platform/file_icons.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace vellora::platform {

namespace {

// The members stand in the byte order of a BGRA pixel, so the folder's {0x3C, 0xB4, 0xF0} is the
// RGB colour F0B43C.
struct Colour {
    uint8_t b, g, r;
};

Colour colour_of(FileIconKind kind) {
    switch (kind) {
        case FileIconKind::folder: return {0x3C, 0xB4, 0xF0};
        case FileIconKind::image: return {0x50, 0xAF, 0x4C};
        case FileIconKind::video: return {0x36, 0x43, 0xF4};
        case FileIconKind::audio: return {0xB0, 0x27, 0x9C};
        case FileIconKind::document: return {0xF3, 0x96, 0x21};
        case FileIconKind::archive: return {0x48, 0x55, 0x79};
        case FileIconKind::application: return {0x8B, 0x7D, 0x60};
        case FileIconKind::generic: return {0x9E, 0x9E, 0x9E};
    }
    return {0x9E, 0x9E, 0x9E};
}

}  // namespace

FileIconKind icon_kind_for_name(std::string_view name) {
    size_t dot = name.rfind('.');
    // A name without a dot, with its last dot in front (".png") or at the end ("a.") has no
    // extension. Otherwise the last dot decides: "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return FileIconKind::generic;
    std::string ext(name.substr(dot + 1));
    // tolower is undefined for negative values other than EOF, which bytes above 127 would be
    // where char is signed; hence the unsigned parameter.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    struct Entry {
        const char* ext;
        FileIconKind kind;
    };
    static constexpr Entry kTable[] = {
        {"png", FileIconKind::image},    {"jpg", FileIconKind::image},    {"jpeg", FileIconKind::image},
        {"gif", FileIconKind::image},    {"webp", FileIconKind::image},   {"bmp", FileIconKind::image},
        {"tif", FileIconKind::image},    {"tiff", FileIconKind::image},   {"heic", FileIconKind::image},
        {"heif", FileIconKind::image},   {"svg", FileIconKind::image},    {"psd", FileIconKind::image},
        {"mp4", FileIconKind::video},    {"mov", FileIconKind::video},    {"mkv", FileIconKind::video},
        {"webm", FileIconKind::video},   {"avi", FileIconKind::video},    {"mp3", FileIconKind::audio},
        {"wav", FileIconKind::audio},    {"flac", FileIconKind::audio},   {"ogg", FileIconKind::audio},
        {"m4a", FileIconKind::audio},    {"pdf", FileIconKind::document}, {"txt", FileIconKind::document},
        {"md", FileIconKind::document},  {"doc", FileIconKind::document}, {"docx", FileIconKind::document},
        {"zip", FileIconKind::archive},  {"gz", FileIconKind::archive},   {"tar", FileIconKind::archive},
        {"7z", FileIconKind::archive},   {"rar", FileIconKind::archive},  {"exe", FileIconKind::application},
        {"desktop", FileIconKind::application}, {"appimage", FileIconKind::application},
    };
    for (const auto& e : kTable)
        if (ext == e.ext) return e.kind;
    return FileIconKind::generic;
}

// A sheet with a folded corner (a tab for folders) in the kind's colour, on a
// transparent ground. Straight-alpha BGRA.
BitmapHandle render_file_icon(FileIconKind kind, uint32_t size) {
    BitmapHandle bmp = make_dib_section(size, size);
    if (size == 0) return bmp;
    const Colour c = colour_of(kind);
    // At size 32 the margin is 4 and the fold 8, so the sheet covers pixels 4 to 27 both ways.
    // Below size 4 both are 0 and the whole square is filled.
    const uint32_t margin = size / 8;
    const uint32_t fold = size / 4;
    for (uint32_t y = margin; y < size - margin; ++y) {
        for (uint32_t x = margin; x < size - margin; ++x) {
            bool inside;
            if (kind == FileIconKind::folder) {
                // body below the tab line; the tab spans the left half
                inside = y >= margin + fold / 2 || x < size / 2;
            } else {
                // cut the top-right corner
                uint32_t right = size - margin - 1;
                // At size 32 right is 27: on row 4, x = 20 gives 7 + 0 < 8 and is cut, while x =
                // 19 stays. The loops keep x <= right and y >= margin, so the unsigned
                // subtractions cannot wrap.
                inside = !(x + fold > right && y < margin + fold && (right - x) + (y - margin) < fold);
            }
            // Skipped pixels are never written, so the transparent ground depends on the bitmap
            // starting out zeroed.
            if (!inside) continue;
            uint8_t* p = &bmp->bits[(static_cast<size_t>(y) * size + x) * 4];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
    return bmp;
}

}  // namespace vellora::platform
