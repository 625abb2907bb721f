// Client connections held by a process of their own, and a lowered soft
// descriptor limit, for tests of how servers share the descriptors.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vellora::test_support {

// The soft descriptor limit, put back with the test.
struct SoftLimit {
    rlimit saved{};
    SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    SoftLimit(const SoftLimit&) = delete;
    SoftLimit& operator=(const SoftLimit&) = delete;
    // `room` descriptors past those open now (the lowest unused one tells how many are).
    bool lower_to(rlim_t room) const {
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0) return false;
        ::close(probe);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(probe) + room;
        return low.rlim_cur <= saved.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
};

// Connections to `port` held by a process of its own (so that their client
// ends use none of this process's descriptors), each having sent `first`,
// until this is destroyed.
class HeldElsewhere {
public:
    HeldElsewhere(std::uint16_t port, int count, const std::string& first) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only plain system calls after the fork of a threaded process.
            ::close(ready[0]);
            ::close(hold[1]);
            rlimit rl{};
            ::getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = rl.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &rl);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int made = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
                if (!first.empty()) (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
                ++made;
            }
            (void)!::write(ready[1], &made, sizeof made);
            char c;
            (void)!::read(hold[0], &c, 1);  // the end of the stream: the test is done
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        if (pid_ > 0 && ::read(ready[0], &made_, sizeof made_) != sizeof made_) made_ = 0;
        ::close(ready[0]);
    }
    ~HeldElsewhere() { release(); }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;
    int made() const { return made_; }
    void release() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    int made_ = 0;
};

}  // namespace vellora::test_support
