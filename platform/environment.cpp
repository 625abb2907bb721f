/*
 * Copies the text out of getenv's own storage before checking it, so the caller owns the result.
 */
#include "platform/environment.h"

#include <cstdlib>

#include "base/utf8.h"

namespace vellora::platform {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

}  // namespace vellora::platform
