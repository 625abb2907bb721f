// Full Unicode case mapping of short texts (file extensions), through ICU.
#pragma once

#include <string>
#include <string_view>

namespace vellora::core::media {

// Text that is not valid UTF-8 comes back unchanged.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace vellora::core::media
