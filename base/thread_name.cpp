#include "base/thread_name.h"

#include <pthread.h>

namespace vellora::thread {

namespace {
thread_local std::string t_name;
}

std::string os_name(std::string_view name) {
    constexpr size_t kMax = 15;
    if (name.size() <= kMax) return std::string(name);
    size_t cut = kMax;
    // Back off continuation bytes so a multi-byte character is not split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void set_current_name(std::string_view name) {
    t_name = std::string(name);
    std::string os = os_name(name);
    pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_name() { return t_name; }

}  // namespace vellora::thread
