// Thread bodies never let an exception out (that would end the process): the
// guard catches it, logs it the way the process panic hook does, and lets the
// thread end cleanly.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/thread_name.h"

namespace vellora::thread {

// Logs a panic of the thread `thread_name` ("" for an unnamed thread) with the
// text `cause`; the body of the process-wide panic hook.
void log_panic(std::string_view thread_name, std::string_view cause);

// log_panic for the calling thread, with the cause of `e` ("<cause unknown>"
// when it carries no text).
void log_current_panic(std::exception_ptr e) noexcept;

// Runs `body`; an exception that escapes it is logged and swallowed.
template <class F>
void run_guarded(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        log_current_panic(std::current_exception());
    }
}

// Starts a thread named `name` ("" leaves it unnamed) that runs `body` under
// the guard. Throws std::system_error when the system refuses the thread.
template <class F>
std::thread spawn(std::string name, F&& body) {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        if (!name.empty()) set_current_name(name);
        run_guarded(body);
    });
}

}  // namespace vellora::thread
