// Byte sizes for messages: 1536 is "1.5 KiB", 1048575 is "1024 KiB".
#pragma once

#include <string>

namespace vellora::core::util {

std::string human_size(double size);

}  // namespace vellora::core::util
