// The small built-in icon set that stands in for the shell's file icons:
// one drawn icon per kind of file, rendered at any square size as a 32-bit
// BGRA DIB section.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/gdi_bitmap.h"

namespace vellora::platform {

enum class FileIconKind { folder, image, video, audio, document, archive, application, generic };

// By the file's extension (letter case ignored); folders are the caller's test.
FileIconKind icon_kind_for_name(std::string_view file_name);

BitmapHandle render_file_icon(FileIconKind kind, uint32_t size);

}  // namespace vellora::platform
