// The clipboard as the user actions use it: a builder that collects formats
// with their blocks, the data object a finished builder becomes, and the two
// readers for pasted files and images. Readers answer none when the
// clipboard does not offer the data and report every failure as Pasteboard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/system_api/raw_image.h"
#include "libs/system_api/services.h"
#include "libs/system_api/system_error.h"
#include "platform/clipboard.h"

namespace vellora::system_api {

struct Pasteboard {
    std::vector<platform::FormatEtc> formats;
    std::vector<platform::GlobalBlock> media;  // media[i] holds the data of formats[i]
};

struct ClipboardFiles {
    std::vector<std::string> paths;
    bool is_move = false;
};

namespace pasteboard {

inline constexpr std::string_view kLogTarget = "system_api::win::pasteboard";

Pasteboard new_builder(const Services& s);
void add_hglobal(Pasteboard& builder, uint16_t cf_format, platform::GlobalBlock block);
void set_text(Pasteboard& builder, std::string_view text);

Result<std::optional<ClipboardFiles>, SystemError> read_files(const Services& s);
Result<std::optional<RawImage>, SystemError> read_image(const Services& s);

// Puts the file list (CF_HDROP) or the lines joined by "\r\n" (Unicode
// text) on the clipboard and flushes it, so it stays after the program ends.
// No lines leave the clipboard as it was.
Result<void, SystemError> copy_files(const Services& s, const std::vector<std::string>& paths);
Result<void, SystemError> copy_text(const Services& s, const std::vector<std::string>& lines);

// OS errors are logged; every error becomes Pasteboard.
SystemError log_clipboard_error(const SystemError& e);

}  // namespace pasteboard

namespace ole {

// The data object that owns the builder, for the clipboard.
std::shared_ptr<platform::DataObject> into_data_object(Pasteboard builder);

}  // namespace ole

}  // namespace vellora::system_api
