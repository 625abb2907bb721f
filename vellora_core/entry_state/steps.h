// The steps the entry-state processor runs on one entry, in a fixed chain.
// Each decides from the entry's status bits, sync mode and kind whether it
// has work; its result says whether the entry changed, stayed, or failed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core::entry_state {

struct StepResult {
    enum class Kind { Updated, Unchanged, Failed };
    Kind kind = Kind::Unchanged;
    std::optional<db::Entry> entry;  // Updated
    std::optional<Error> error;      // Failed

    static StepResult updated(db::Entry e) { return {Kind::Updated, std::move(e), std::nullopt}; }
    static StepResult unchanged() { return {}; }
    static StepResult failed(Error e) { return {Kind::Failed, std::nullopt, std::move(e)}; }
    // Updated with the entry, Unchanged for none, Failed for an error.
    static StepResult of(Result<std::optional<db::Entry>, Error> r);
};

using Step = std::function<StepResult(Context&, const db::Entry&)>;
struct NamedStep {
    std::string name;
    Step run;
};

// The seven steps in their order.
std::vector<NamedStep> default_steps();

StepResult fetch_file_thumbnail(LocalSide& ctx, const CloudSide& cloud_side, const db::Entry& entry);
StepResult fetch_file(LocalSide& ctx, const CloudSide& cloud_side, const db::Entry& entry);
StepResult extract_file_metadata(LocalSide& ctx, const db::Entry& entry);
StepResult make_file_thumbnail(LocalSide& ctx, const db::Entry& entry);
StepResult extract_file_color_palette(LocalSide& ctx, const db::Entry& entry);
StepResult upload_file(LocalSide& ctx, const CloudSide& cloud_side, const Workers& workers, const db::Entry& entry);
StepResult upload_file_thumbnail(LocalSide& ctx, const CloudSide& cloud_side, const db::Entry& entry);

// After the cloud holds the thumbnail: REMOTE_THUMB and the thumbnail keys.
StepResult mark_thumbnail_uploaded(Stores& ctx, std::int64_t id, const db::ThumbRecord& thumbnail);

// The lower-cased extension of a name; none without one.
std::optional<std::string> lower_extension(const std::string& name);

// Two looks at a path saw one file, unchanged: same device, inode, size and
// mtime. A step reading a file looks before and after it reads.
bool same_file(const platform::FsStat& a, const platform::FsStat& b);

}  // namespace vellora::core::entry_state
