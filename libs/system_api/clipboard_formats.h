// Byte formats of clipboard blocks, as pure functions: UTF-16 text with its
// terminating 0, the CF_HDROP file list, the "Preferred DropEffect" value, and
// the header checks of CF_DIB and CF_DIBV5 blocks. Readers take the block's
// bytes and never look past them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/system_api/raw_image.h"
#include "libs/system_api/system_error.h"

namespace vellora::system_api::clipboard_format {

inline constexpr std::string_view kPreferredDropEffect = "Preferred DropEffect";
inline constexpr uint32_t DROPEFFECT_COPY = 1;
inline constexpr uint32_t DROPEFFECT_MOVE = 2;

// UTF-16 little-endian code units of the text, then one 0 unit. Bytes that
// are not UTF-8 become U+FFFD.
std::vector<uint8_t> utf16z_text(std::string_view text);

// A CF_HDROP block: the 20-byte DROPFILES header (names at offset 20, wide
// names), each path in UTF-16 ended by a 0 unit, then one more 0 unit.
std::vector<uint8_t> hdrop_block(const std::vector<std::string>& paths);

// The names of a CF_HDROP block as UTF-16 units, in order (a DROPFILES
// header, then 0-terminated names ended by an empty one). A name that runs
// past the block's end is not taken; a narrow list is read byte for unit.
std::vector<std::u16string> hdrop_names(std::span<const uint8_t> block);

// Strict UTF-16 to UTF-8; a lone surrogate is an error with its text.
Result<std::string, std::string> utf16_to_utf8_strict(std::u16string_view units);
// Lossy UTF-8 clean-up: invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A preferred drop effect block: true for a move. A block that is not
// exactly 4 bytes long is an error.
Result<bool, SystemError> drop_effect_is_move(std::span<const uint8_t> block);

// Header checks of the two bitmap formats, then the pixels that follow the header.
inline constexpr size_t kDibHeaderSize = 40;
inline constexpr size_t kDibV5HeaderSize = 124;
Result<RawImage, SystemError> read_dib_block(std::span<const uint8_t> block, bool v5);

}  // namespace vellora::system_api::clipboard_format
