/*
 * Connects to a loopback listener and asks of_connection who is at the other end: first this
 * process itself, then, when run as root, a child that has switched to another uid. Two pipes keep
 * parent and child in step, so that the child's connection is still open when the parent looks. A
 * pipe end stands in for a descriptor that is no socket.
 */
#include "base/peer_user.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellora::peer_user {
namespace {

struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    Listener() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port is still zero, so bind picks a free one; getsockname then puts it into `addr`
        // for connect to use.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~Listener() { ::close(fd); }
    // The caller owns the returned descriptor; -1 means the connection failed.
    int connect() const {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return ::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? c : -1;
    }
};

TEST(PeerUser, TellsAConnectionOfThisUserFromOneOfAnother) {
    Listener l;
    // Succeeds before accept is called, as the kernel completes the connection into the listen
    // queue, so one thread can play both ends.
    const int mine = l.connect();
    ASSERT_GE(mine, 0);
    const int accepted = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(of_connection(accepted), Peer::Same);
    EXPECT_EQ(of_connection(accepted), Peer::Same);  // the kept netlink socket answers again
    ::close(accepted);
    ::close(mine);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // getsockname fails on a pipe, so no lookup is made.
    EXPECT_EQ(of_connection(pipe_fds[0]), Peer::Unknown);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    int up[2], down[2];  // child to parent: connected; parent to child: looked
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Comes before connect, because a socket belongs to the user who creates it. _exit ends
        // the child without running the exit handlers it inherited from the test program.
        if (::setuid(65534) != 0) ::_exit(2);
        const int c = l.connect();
        char done = 0;
        (void)!::write(up[1], &done, 1);
        (void)!::read(down[0], &done, 1);  // keeps the connection until the parent has looked
        ::_exit(c >= 0 ? 0 : 3);
    }
    char byte = 0;
    // Blocks until the child has tried to connect.
    ASSERT_EQ(::read(up[0], &byte, 1), 1);
    const int theirs = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(theirs, 0);
    EXPECT_EQ(of_connection(theirs), Peer::Other);
    (void)!::write(down[1], &byte, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Zero means both steps worked in the child; 2 stands for a failed setuid and 3 for a failed
    // connect.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(theirs);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
}

}  // namespace
}  // namespace vellora::peer_user
