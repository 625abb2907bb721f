/*
 * Finds which user owns the other end of a loopback TCP connection by asking the kernel's socket
 * table over netlink. of_connection reads both addresses of the accepted socket, owner_of sends
 * them as one query and waits for the answer, and the uid found is compared with this process's
 * effective uid. from_another_user turns the outcome into a yes or no for the caller. The netlink
 * socket is kept per thread and replaced after a failed send or receive.
 */
#include "base/peer_user.h"

#include "base/log.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vellora::peer_user {

namespace {

// One netlink socket per thread, kept: an accept loop asks for every connection.
class DiagSocket {
public:
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Opens the socket on first use or after a reset. A failed open leaves -1, so the next call
    // tries again.
    int get() {
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd_;
    }
    // Also discards whatever is still queued, so a late answer to a failed query cannot be taken
    // for the answer to the next one.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The uid owning the TCP socket whose source is `from` and destination `to`.
enum class Lookup { Found, Gone, Unavailable };

Lookup owner_of(const sockaddr_in& from, const sockaddr_in& to, unsigned& uid) {
    // Per thread, so two threads cannot read each other's answers.
    thread_local DiagSocket diag;
    const int nl = diag.get();
    if (nl < 0) return Lookup::Unavailable;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    // sockaddr_in already holds ports and addresses in network byte order, as the request wants
    // them, so nothing is converted.
    ask.req.id.idiag_sport = from.sin_port;
    ask.req.id.idiag_dport = to.sin_port;
    ask.req.id.idiag_src[0] = from.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = to.sin_addr.s_addr;
    // A cookie would pin the query to one known socket; here only the addresses are known.
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask) {
        diag.reset();
        return Lookup::Unavailable;
    }
    // Aligned because the bytes are read in place as nlmsghdr.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
        // A signal interrupted the wait; the query is already sent, so only the receive is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            diag.reset();
            return Lookup::Unavailable;
        }
        int left = static_cast<int>(n);
        // NLMSG_OK checks that a whole message fits in the bytes left, and NLMSG_NEXT lowers
        // `left` as it steps on.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                // No such socket: the peer closed it already (and cannot read an answer).
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                return e->error == -ENOENT ? Lookup::Gone : Lookup::Unavailable;
            }
            // The length is checked before the cast, so that idiag_uid lies within the message.
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                uid = msg->idiag_uid;
                return Lookup::Found;
            }
            if (h->nlmsg_type == NLMSG_DONE) return Lookup::Gone;
        }
    }
}

}  // namespace

Peer of_connection(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        return Peer::Unknown;
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return Peer::Unknown;
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return Peer::Unknown;
    unsigned uid = 0;
    // Peer first: the socket in question is the one at the other end, whose source is our peer
    // address. The other way round, the query would describe our own accepted socket.
    switch (owner_of(peer, local, uid)) {
        case Lookup::Found: return uid == ::geteuid() ? Peer::Same : Peer::Other;
        case Lookup::Gone: return Peer::Gone;
        case Lookup::Unavailable: return Peer::Unknown;
    }
    return Peer::Unknown;
}

bool from_another_user(int fd, std::string_view log_target) {
    // Shared by all callers in the process, whatever `log_target` they pass. exchange returns the
    // old value, so of several threads arriving together just one logs.
    static std::atomic<bool> told_other{false}, told_unknown{false};
    switch (of_connection(fd)) {
        case Peer::Same: return false;
        case Peer::Gone: return true;
        case Peer::Other:
            if (!told_other.exchange(true))
                log::warn(log_target, "Closed a connection of another user of this machine (logged once)");
            return true;
        case Peer::Unknown:
            if (!told_unknown.exchange(true))
                log::warn(log_target, "Cannot tell which user a connection is of: connections are not checked");
            return false;
    }
    return false;
}

}  // namespace vellora::peer_user
