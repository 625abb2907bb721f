// The share of the process's file descriptors a server may hold as client
// connections. Connections are cheap to open from outside; the library's
// databases, index and files need descriptors of their own, so each server
// keeps a reserve free for them, larger in proportion when the limit is high.
#pragma once

#include <cstddef>

namespace vellora::descriptor_budget {

// `wanted`, lowered to what the soft RLIMIT_NOFILE leaves once the reserve is
// kept back (fewer when the descriptor limit is low). Read at the call: a
// server takes it when it starts.
std::size_t connection_cap(std::size_t wanted);

// Whether an accept's errno means that the process or the system has no
// descriptor left: the pending connection stays queued, and a retry waits.
bool out_of_descriptors(int error);

}  // namespace vellora::descriptor_budget
