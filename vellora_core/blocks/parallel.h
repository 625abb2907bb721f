// The process-wide data-parallel pool that cuts, seals and uploads, or downloads
// and opens, the blocks of files. It has one worker per core; the caller of a
// batch works on its own batch too, so batches started from the pool's own
// callers never wait on each other, and the blocks in memory at once are
// bounded by the workers and callers, not by the size of any file.
#pragma once

#include <cstddef>
#include <functional>

namespace vellora::core::blocks {

std::size_t parallel_workers();

// Runs task(i) for every i below n and returns once all have run.
void run_parallel(std::size_t n, const std::function<void(std::size_t)>& task);

}  // namespace vellora::core::blocks
