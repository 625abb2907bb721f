/*
 * Checks the three start-up calls by their effect on descriptors and signals, in the calling
 * process and, for signals, in a shell it then starts. The test bodies run through in_child, so
 * closed streams and ignored signals end with a forked child and the test runner keeps its own. A
 * child reports by exit code: 0 when all held, another number for the step that failed.
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace vellora::platform {
namespace {

// Runs `body` in a child process; its exit status, or -1 when it did not exit.
template <class F>
int in_child(F body) {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the test runner, which would
    // otherwise run or be written a second time.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status, so -1 is also how a signal that was not
    // ignored shows up.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TEST(StandardStreams, ClosedOnesAreHeldAndOpenOnesKept) {
    // {0, 2} leaves an open stream between two closed ones; the empty set checks that open streams
    // are left alone.
    const std::vector<std::vector<int>> cases{{2}, {1}, {0, 1, 2}, {0, 2}, {}};
    for (const auto& closed : cases) {
        const int code = in_child([&] {
            int pipe_fds[2];
            if (::pipe(pipe_fds) != 0) return 10;
            // The streams left open are a pipe, to tell them from /dev/null.
            for (int fd = 0; fd <= 2; ++fd) ::dup2(pipe_fds[1], fd);
            for (int fd : closed) ::close(fd);
            open_closed_standard_streams();
            const int null = ::open("/dev/null", O_RDONLY);
            // With 0 to 2 all held, a new descriptor must be at least 3.
            if (null <= 2) return 11;
            for (int fd = 0; fd <= 2; ++fd) {
                const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                if (!same_file(fd, was_closed ? null : pipe_fds[1])) return 20 + fd;
            }
            return 0;
        });
        EXPECT_EQ(code, 0) << closed.size();
    }
}

TEST(StandardStreams, AWriteNobodyReadsFailsAndStartedProgramsGetTheDefault) {
    const int code = in_child([] {
        ignore_broken_pipes();
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return 10;
        ::close(pipe_fds[0]);
        const char byte = 'x';
        if (::write(pipe_fds[1], &byte, 1) != -1 || errno != EPIPE) return 11;
        // A shell keeps ignoring what it was started ignoring: 141 only when SIGPIPE was reset.
        auto shell = run_and_wait({"sh", "-c", "kill -PIPE $$; exit 3"});
        if (!shell) return 12;
        return *shell == 128 + SIGPIPE ? 0 : 13;
    });
    EXPECT_EQ(code, 0);
}

TEST(StandardStreams, StraySignalsLeaveTheProcessAndStartedProgramsGetTheDefault) {
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) {
        const int code = in_child([sig] {
            ignore_stray_signals();
            // Without the ignore, the default action would end the child here.
            if (::kill(::getpid(), sig) != 0) return 10;
            const std::string name = sig == SIGUSR1 ? "USR1" : sig == SIGUSR2 ? "USR2" : "ALRM";
            auto shell = run_and_wait({"sh", "-c", "kill -" + name + " $$; exit 3"});
            if (!shell) return 12;
            // For SIGALRM, 14, this is 142; a shell still ignoring the signal would reach exit 3.
            return *shell == 128 + sig ? 0 : 13;
        });
        EXPECT_EQ(code, 0) << sig;
    }
}

}  // namespace
}  // namespace vellora::platform
