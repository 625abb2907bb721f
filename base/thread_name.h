// Thread names: the full name is kept for logs; the OS name (pthread) is cut to
// the 15 bytes Linux allows, on a UTF-8 character boundary.
#pragma once

#include <string>
#include <string_view>

namespace vellora::thread {

void set_current_name(std::string_view name);
// The full name given to set_current_name, or "" for an unnamed thread.
const std::string& current_name();
// `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string os_name(std::string_view name);

}  // namespace vellora::thread
