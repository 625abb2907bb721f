// The sync driver: compares the local tree with the cloud's top down (root,
// level 1, the differing level-2 buckets, the differing segments), sorts the
// differing leaves into four lists and hands them to the four passes one
// element at a time. Also the request that the cloud bring its tree up to date.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "vellora_core/context/context.h"
#include "vellora_core/hashtree/tree.h"

namespace vellora::core::hashtree {

// One pass step: success with whether it changed something, or an error.
using PassStep = std::function<Result<bool, Error>(Context&, std::uint16_t kind, std::int64_t id)>;

struct PassSet {
    PassStep local_update;
    PassStep remote_update;
    PassStep remote_delete;
    PassStep local_delete;
};

// The passes of this library.
PassSet default_passes();

struct SyncSummary {
    std::uint64_t total = 0;
    std::uint64_t remote_updates_len = 0;
    std::uint64_t local_updates_len = 0;
    std::uint64_t remote_deletes_len = 0;
    std::uint64_t local_deletes_len = 0;
    std::uint64_t done = 0;
};

Result<void, Error> sync(HashTree& tree, Context& ctx);
// The same with given passes; the summary of the run when it reached the passes.
Result<void, Error> sync_with(HashTree& tree, Context& ctx, const PassSet& passes, SyncSummary* summary = nullptr);

Result<void, Error> update_remote(Stores& ctx, const CloudSide& cloud_side);

}  // namespace vellora::core::hashtree
