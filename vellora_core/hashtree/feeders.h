// The feeders keep the tree in step with the library's records: each hash-tree
// event reads the record's current row and puts or tombstones its leaf; the
// rebuild derives the whole tree again from the database.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "base/result.h"
#include "vellora_core/context/stores.h"
#include "vellora_core/context/syncer_services.h"
#include "vellora_core/hashtree/tree.h"

namespace vellora::core::hashtree::syncer {

// The value "hashtree_version" holds after a complete rebuild.
inline constexpr std::int64_t kHashTreeVersion = 1;
inline constexpr char kHashTreeVersionKey[] = "hashtree_version";

// Entry(123), TagGroup(7).
std::string pair_debug(LeafKind kind, std::int64_t id);

Result<void, Error> insert(HashTree& tree, Stores& ctx, LeafKind kind, std::int64_t id);
Result<void, Error> mark_delete(HashTree& tree, LeafKind kind, std::int64_t id, std::int32_t revision);
Result<void, Error> update(HashTree& tree);
Result<void, Error> rebuild(HashTree& tree, Stores& ctx);
Result<void, Error> rebuild_entries(db::Database& db, HashTree& tree);

// Runs the feeder of one event.
Result<void, Error> handle(HashTree& tree, Stores& ctx, const HashTreeEvent& event);

// One cycle of the worker: up to `limit` events from the front of the queue,
// each fed in turn; a failure is logged ("Failed to handle hashtree event")
// and the next event follows. True once the queue is empty.
bool feed_cycle(std::deque<HashTreeEvent>& queue, std::size_t limit,
                const std::function<Result<void, Error>(const HashTreeEvent&)>& feed);

}  // namespace vellora::core::hashtree::syncer
