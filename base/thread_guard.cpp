#include "base/thread_guard.h"

#include "base/log.h"

namespace vellora::thread {

void log_panic(std::string_view thread_name, std::string_view cause) {
    std::string msg = "Thread '";
    msg += thread_name.empty() ? std::string_view("<unnamed>") : thread_name;
    msg += "' panicked at '";
    msg += cause;
    msg += "'";
    log::error("vellora_core::util::panic", msg);
}

void log_current_panic(std::exception_ptr e) noexcept {
    try {
        std::string cause = "<cause unknown>";
        try {
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            cause = ex.what();
        } catch (...) {
        }
        log_panic(current_name(), cause);
    } catch (...) {
        // Logging itself failed (out of memory); the hook never fails.
    }
}

}  // namespace vellora::thread
