#include "base/thread_name.h"

#include <pthread.h>

#include "base/utf8.h"

namespace vellora::thread {

namespace {
thread_local std::string t_name;
}

std::string os_name(std::string_view name) {
    constexpr size_t kMax = 15;
    // A multi-byte character is not split.
    return std::string(utf8::cut(name, kMax));
}

void set_current_name(std::string_view name) {
    t_name = std::string(name);
    std::string os = os_name(name);
    pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_name() { return t_name; }

}  // namespace vellora::thread
