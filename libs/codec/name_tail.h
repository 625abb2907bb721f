// The readers' last step in matching a name: texts whose name_key words are
// equal have the same length and the same first seven bytes, so only the
// bytes past those are left to compare.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellora::codec::detail {

inline bool same_tail(std::string_view a, std::string_view b) {
    for (std::size_t i = 7; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace vellora::codec::detail
