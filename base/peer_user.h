// Whether the program at the other end of a loopback TCP connection runs as
// this program's user. The servers on 127.0.0.1 are reachable by every user of
// the machine; what they hand out (the user's files, the login) is the user's
// alone, so a connection of another user is closed at once.
#pragma once

#include <string_view>

namespace vellora::peer_user {

enum class Peer { Same, Other, Gone, Unknown };

// `fd`: an accepted IPv4 TCP connection. The kernel's socket table names the
// user that owns the connecting socket; Unknown where it cannot tell (not
// loopback IPv4, or the table cannot be asked here); Gone when the connecting
// socket is no longer in the table (its program closed it: no one reads an
// answer, and the closer's user cannot be told).
Peer of_connection(int fd);

// Whether to close the connection: it is another user's, or gone. The first such
// connection is named in the log under `log_target`, as is the first one the
// table cannot tell (those are let through: the machine gives no answer).
bool from_another_user(int fd, std::string_view log_target);

}  // namespace vellora::peer_user
