// The jobs the task runner carries out, each on a worker of
// "task-runner-pool" with the library's context, and the dispatch that picks
// one from a task's stored job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "vellora_core/context/context.h"
#include "vellora_core/jobs/model.h"

namespace vellora::core::task::jobs {

// The time since `started` with its unit, as the logs print it (2.5s, 180ms).
std::string elapsed_text(std::chrono::steady_clock::time_point started);

// Decodes the task's job and runs it. A job text that does not read is
// logged and counts as done, so its row goes.
JobResult dispatch_job(Context& ctx, const db::Task& task);

JobResult check_entry_state(Stores& ctx, const CloudSide& cloud_side, const Workers& workers);
JobResult initialize(Context& ctx);
JobResult update_folder_counters(Stores& ctx, std::int64_t id);
JobResult delete_entry(LocalSide& ctx, std::int64_t id);

// Sends a run to the library's scheduler; a failed send is dropped.
void send_run(const Workers& ctx, std::uint8_t kind, Job job, std::int32_t priority,
              std::optional<std::chrono::milliseconds> delay = std::nullopt, bool transient = false);

namespace indexing {
// The library's index, or while none is open a closed one: its writes do
// nothing, a commit succeeds, a rebuild fails with Error::IndexingNotExists.
std::shared_ptr<SearchIndex> index_of(const LocalSide& ctx, const Workers& workers);
using TagNames = std::unordered_map<std::uint64_t, std::string>;
EntryDoc entry_index_input(Stores& ctx, TagNames& tags, const db::Entry& entry);
Result<void, Error> index_subtree(LocalSide& ctx, const Workers& workers, TagNames& tags, std::int64_t parent);
JobResult index_add(LocalSide& ctx, const Workers& workers, std::int64_t id);
JobResult index_delete(LocalSide& ctx, const Workers& workers, std::int64_t id);
JobResult index_commit(LocalSide& ctx, const Workers& workers);
JobResult index_update_all(LocalSide& ctx, const Workers& workers, std::int64_t id);
JobResult index_rebuild(LocalSide& ctx, const Workers& workers);
// After a run that never closed the index: the rows main.db holds whose
// documents are missing or differ are indexed again, documents of rows that
// are gone deleted, and one commit holds it all. The runner does it before
// its first task.
Result<void, Error> index_check_unclean(LocalSide& ctx, const Workers& workers);
}  // namespace indexing

namespace periodic {
JobResult run(Context& ctx);
}

namespace thumbs {
inline constexpr std::int64_t kResetMask = 0x1C1C;
JobResult remake_thumbs(LocalSide& ctx);
Result<void, Error> reset_all_entries(Stores& ctx, std::uint32_t& done);
}  // namespace thumbs

namespace cleanup {
JobResult cleanup(LocalSide& ctx, const CloudSide& cloud_side, const std::optional<std::string>& file_hash,
                  const std::optional<std::filesystem::path>& cache_path);
}

namespace recycling {
JobResult recycle(LocalSide& ctx, const CloudSide& cloud_side);
Result<void, Error> recycle_trash(LocalSide& ctx);
}  // namespace recycling

}  // namespace vellora::core::task::jobs
