// The process environment, read one way by every component.
#pragma once

#include <optional>
#include <string>

namespace vellora::platform {

// The value of a variable that is set and valid UTF-8; an empty value counts
// as set. Anything else reads as unset.
std::optional<std::string> env_text(const char* name);

}  // namespace vellora::platform
