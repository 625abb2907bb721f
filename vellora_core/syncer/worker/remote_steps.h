// The worker's cloud steps (push, pull, the pull cursor, the remote import
// and the hash tree) through one narrow face over the remote sync and the
// hash tree. The worker reaches them only with a Connected cloud connection,
// so they are skipped by condition.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "vellora_core/context/context.h"
#include "vellora_core/util/error.h"

namespace vellora::core::hashtree {
class HashTree;
}

namespace vellora::core::syncer {

// One pull: the cursor reached (-1 for none), and whether the page brought
// events past the cursor asked from, so that more may follow at once.
struct PulledPage {
    std::int64_t cursor = -1;
    bool events = false;
};

class RemoteSteps {
public:
    virtual ~RemoteSteps() = default;
    virtual Result<std::uint64_t, Error> push_events(Stores& ctx, const CloudSide& cloud_side, std::uint32_t limit);
    virtual Result<PulledPage, Error> pull_events(Context& ctx, std::int64_t cursor, std::uint32_t limit);
    virtual Result<void, Error> save_cursor(Stores& ctx, std::int64_t cursor);
    virtual Result<void, Error> import_library(LocalSide& ctx, const CloudSide& cloud_side);
    virtual Result<std::optional<std::int64_t>, Error> get_latest_cursor(const CloudSide& ctx);
    virtual Result<void, Error> update_remote_hash_tree(Stores& ctx, const CloudSide& cloud_side);
    virtual Result<void, Error> sync_hash_tree(Context& ctx, hashtree::HashTree& tree);
    // The feeder of one queued hash-tree event.
    virtual Result<void, Error> handle_hash_tree_event(Stores& ctx, hashtree::HashTree& tree, const HashTreeEvent& e);

    // A pull since the last call left a record unsettled: the hash tree
    // must reconcile it.
    bool take_hash_tree_needed() { return hash_tree_needed_.exchange(false); }

protected:
    std::atomic<bool> hash_tree_needed_{false};
};

}  // namespace vellora::core::syncer
