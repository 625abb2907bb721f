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
    std::optional<std::int64_t> cursor;
    // An event that could not apply here was skipped: the hash tree must
    // reconcile its record.
    bool hash_tree_needed = false;
};

Result<PullOutcome, Error> pull_events(Context& ctx, std::optional<std::int64_t> cursor, std::uint32_t limit);
Result<void, Error> save_cursor(Stores& ctx, std::optional<std::int64_t> cursor);

}  // namespace vellora::core::syncer::remote::event::pull
