// The clipboard format registry: one number per format name for the whole
// process, as the system's registration gives it, so the clipboard and a drag
// agree on the numbers. Registered numbers start at 0xC000; names compare
// exactly (the system compares them without case, which no caller relies on).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform {

// Standard format numbers.
inline constexpr uint16_t CF_DIB = 8;
inline constexpr uint16_t CF_UNICODETEXT = 13;
inline constexpr uint16_t CF_HDROP = 15;
inline constexpr uint16_t CF_DIBV5 = 17;

class FormatRegistry {
  public:
    // RegisterClipboardFormatW: the same number for the same name; 0 when the
    // table is full or the name is empty.
    uint16_t register_format(std::string_view name);
    // The registered name of a number, or the standard format's name.
    std::optional<std::string> name_of(uint16_t format) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, uint16_t, std::less<>> numbers_;
    std::map<uint16_t, std::string> names_;
};

// The process's registry.
FormatRegistry& clipboard_formats();

}  // namespace vellora::platform
