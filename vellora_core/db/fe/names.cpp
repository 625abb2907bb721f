#include "vellora_core/db/fe/names.h"

#include "libs/paths/validate.h"
#include "vellora_core/util/name.h"

namespace vellora::core::db::fe::fe_impl {

std::string next_available_name(std::string_view name) {
    // The counter must not push the name past what a disk holds in one name.
    constexpr std::size_t max = paths::validate::kMaxNameBytes;
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        std::string_view tail = name.substr(dot);
        return util::name::dedupe_name_within(name.substr(0, dot), tail.size(), max) + std::string(tail);
    }
    return util::name::dedupe_name_within(name, 0, max);
}

}  // namespace vellora::core::db::fe::fe_impl
