#include "vellora_core/db/fe/names.h"

#include "vellora_core/util/name.h"

namespace vellora::core::db::fe::fe_impl {

std::string next_available_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        return util::name::dedupe_name(name.substr(0, dot)) + "." + std::string(name.substr(dot + 1));
    }
    return util::name::dedupe_name(name);
}

}  // namespace vellora::core::db::fe::fe_impl
