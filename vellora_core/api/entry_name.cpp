#include "vellora_core/api/entry_name.h"

#include "base/utf8.h"
#include "libs/paths/paths.h"
#include "libs/paths/validate.h"
#include "vellora_core/api/entry_paths.h"

namespace vellora::core::api {

ApiResult<std::string> normalize_entry_name(std::string_view name) {
    auto v = paths::validate::validate_name(name);
    if (v.ok()) return std::string(name);
    if (v.error().kind != paths::PathErrorKind::NotCrossPlatform) return err(path_error(v.error()));
    std::string out;
    out.reserve(name.size() + 8);
    for (std::string_view rest = name; !rest.empty();) {
        char32_t c;
        std::size_t n = utf8::decode_strict(rest, c);
        paths::sanitize_char(c, out);
        rest.remove_prefix(n);
    }
    return out;
}

}  // namespace vellora::core::api
