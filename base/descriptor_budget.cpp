#include "base/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace vellora::descriptor_budget {

std::size_t connection_cap(std::size_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
    const auto soft = static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t reserve = std::max<std::size_t>(64, soft / 8);
    return std::min(wanted, soft > reserve + 16 ? soft - reserve : 16);
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace vellora::descriptor_budget
