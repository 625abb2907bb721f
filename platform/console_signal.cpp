/*
 * Signals are turned into bytes in a pipe. The signal function may use only async-signal-safe
 * calls, so it just writes one byte. A detached thread blocks on the other end and runs the
 * caller's handler once per byte, where it is free to lock or allocate.
 */
#include "platform/console_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/thread_name.h"

namespace vellora::platform {

namespace {

std::atomic<int> g_write_fd{-1};

extern "C" void on_signal(int) {
    // write() may change errno, which the interrupted code could be about to read.
    int saved = errno;
    int fd = g_write_fd.load();
    if (fd >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t r = ::write(fd, &b, 1);
    }
    errno = saved;
}

}  // namespace

Result<void, OsError> set_ctrl_c_handler(std::function<bool()> handler) {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return err(OsError::fail("a Ctrl-C handler is already installed"));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        // Frees the slot again, so a later call can try.
        installed = false;
        return err(OsError::from_errno(errno));
    }
    // Set before sigaction, so the first signal already finds a pipe to write to.
    g_write_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // SIGHUP: the terminal the program runs in was closed, as a console window's close.
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0 ||
        ::sigaction(SIGHUP, &sa, nullptr) != 0) {
        return err(OsError::from_errno(errno));
    }
    int read_fd = fds[0];
    std::thread([read_fd, handler = std::move(handler)] {
        thread::set_current_name("ctrl-c-handler");
        for (;;) {
            char b;
            ssize_t r = ::read(read_fd, &b, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            if (!handler()) {
                std::fputs("Could not send signal on channel.\n", stderr);
                return;
            }
        }
    }).detach();
    return {};
}

}  // namespace vellora::platform
