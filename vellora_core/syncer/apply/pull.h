// Pulling other devices' changes behind the stored cursor and applying them
// one by one; the cursor kept under "remote.event.pull_cursor".
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "vellora_core/util/error.h"

namespace vellora::core {
struct Context;
struct Stores;
}

namespace vellora::core::syncer::remote::event::pull {

inline constexpr char kPullCursorKey[] = "remote.event.pull_cursor";

struct PullOutcome {
    // Never behind the cursor asked from.
    std::optional<std::int64_t> cursor;
    // The page brought events past the cursor asked from: more may follow.
    bool events = false;
    // The page left a record unsettled (an event skipped, a repair that found
    // nothing, a page at odds with the cursor): the hash tree must reconcile it.
    bool hash_tree_needed = false;
};

Result<PullOutcome, Error> pull_events(Context& ctx, std::optional<std::int64_t> cursor, std::uint32_t limit);
Result<void, Error> save_cursor(Stores& ctx, std::optional<std::int64_t> cursor);

}  // namespace vellora::core::syncer::remote::event::pull
