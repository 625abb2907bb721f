// The syncer worker of one library: the thread "syncer-worker" that applies
// file-system events, runs the library scan and the folder import, and takes
// the turns of the cloud sync (push, pull, hash tree), one piece at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/channel.h"
#include "vellora_core/context/context.h"
#include "vellora_core/syncer/worker/remote_steps.h"

namespace vellora::core::syncer::worker {

struct WorkerOptions {
    std::chrono::milliseconds idle_wait{1000};
    std::chrono::milliseconds after_idle_wait{500};
    std::chrono::milliseconds turn_wait{5};
    // After changes on disk could not be stored (the disk full, say): the
    // wait before a scan takes them in, doubled while such scans fail too.
    std::chrono::milliseconds catch_up_wait{10000};
    // The most paths refused to the program that are followed until a change
    // of mode opens them (at most RefusedPaths::kMostKept); past that, what
    // they hold waits for the next start's scan.
    std::size_t most_refused = 10000;
    std::shared_ptr<RemoteSteps> remote;  // the remote sync and hash tree when empty
};

// Never fails: a worker that cannot start is logged and the library goes on without it.
std::shared_ptr<SyncerWorker> start(Sender<std::uint8_t> activity, const Context& ctx, WorkerOptions options = {});

}  // namespace vellora::core::syncer::worker
