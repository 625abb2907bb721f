#include "platform/standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vellora::platform {

void open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one: those below it are open by now.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) return;
        if (null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void ignore_stray_signals() {
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) ::signal(sig, SIG_IGN);
}

}  // namespace vellora::platform
