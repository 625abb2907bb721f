// Pictures of vector and page formats for the shell's thumbnails: SVG
// (librsvg), PDF and PDF-based AI (poppler, first page), EPS and PostScript
// (Ghostscript in a child process under -dSAFER with time and memory
// limits) and XPM (a small decoder). The libraries are opened at the first
// such file, so a start that renders none maps none of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/image_codecs.h"
#include "platform/os_error.h"

namespace vellora::platform {

class FileSystem;

enum class PageFormat { none, svg, pdf, postscript, xpm };

// By the leading bytes; an SVG also by its name when its text starts late.
PageFormat page_format(std::span<const uint8_t> head, const std::string& path);

// A BGRA frame that fits max_w × max_h (vector formats are drawn at that
// box; XPM comes at its own size). Files over the budget fail before any
// pixel is allocated. The file is opened and read through `files`; only
// PostScript is read by Ghostscript itself, from its path.
Result<BitmapSource, OsError> render_page_image(FileSystem& files, PageFormat format, const std::string& path,
                                                uint32_t max_w, uint32_t max_h);

// XPM text to BGRA, exposed for its tests and fuzzing.
Result<BitmapSource, OsError> decode_xpm(std::span<const uint8_t> text);

// The first "%%BoundingBox" of PostScript text, in points (llx, lly, urx, ury).
bool postscript_bounding_box(std::span<const uint8_t> text, double box[4]);

// Pixel cap of one rendered page and of an XPM, like the other decoders'.
inline constexpr uint64_t kMaxPagePixels = uint64_t{1} << 27;

}  // namespace vellora::platform
