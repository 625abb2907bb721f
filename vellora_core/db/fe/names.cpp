#include "vellora_core/db/fe/names.h"

#include <cstdint>
#include <limits>

namespace vellora::core::db::fe {

std::string dedupe_name(std::string_view stem) {
    // Match -\((\d+)\)$ with ASCII digits only.
    if (stem.size() >= 4 && stem.back() == ')') {
        size_t close = stem.size() - 1;
        size_t i = close;
        while (i > 0 && stem[i - 1] >= '0' && stem[i - 1] <= '9') --i;
        size_t digits = close - i;
        if (digits > 0 && i >= 2 && stem[i - 1] == '(' && stem[i - 2] == '-') {
            int64_t n = 0;
            bool fits = digits <= 10;
            for (size_t k = i; fits && k < close; ++k) {
                n = n * 10 + (stem[k] - '0');
                if (n > std::numeric_limits<int32_t>::max()) fits = false;
            }
            // The step after the largest counter would overflow: start a new counter.
            if (fits && n < std::numeric_limits<int32_t>::max()) {
                return std::string(stem.substr(0, i)) + std::to_string(n + 1) + ")";
            }
        }
    }
    return std::string(stem) + "-(1)";
}

namespace fe_impl {

std::string next_available_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        return dedupe_name(name.substr(0, dot)) + "." + std::string(name.substr(dot + 1));
    }
    return dedupe_name(name);
}

}  // namespace fe_impl
}  // namespace vellora::core::db::fe
