/*
 * Counts overlapping guarded calls under one mutex: the handler is swapped when the depth leaves 0
 * and restored when it returns there.
 */
#include "libs/media/guard.h"

#include <cstdlib>
#include <mutex>

namespace vellora::media::guard_detail {
namespace {

std::mutex g_mu;
int g_depth = 0;
std::terminate_handler g_saved = nullptr;

[[noreturn]] void silent_terminate() { std::abort(); }

}  // namespace

void enter() {
    std::lock_guard lock(g_mu);
    if (g_depth++ == 0) g_saved = std::set_terminate(silent_terminate);
}

void leave() {
    std::lock_guard lock(g_mu);
    if (--g_depth == 0) std::set_terminate(g_saved);
}

}  // namespace vellora::media::guard_detail
