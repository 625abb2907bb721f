// The handle of one entry's content fetch: what a caller holds while the
// block fetcher downloads the file, small enough for the library's face.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

// A running (or joined) fetch of one entry's content. Every holder of a
// handle of the same fetch receives the one outcome.
class FetchHandle {
public:
    virtual ~FetchHandle() = default;
    virtual std::int64_t entry_id() const = 0;
    // Where the entry's file is once the outcome is ok.
    virtual std::filesystem::path path() const = 0;
    // Waits for the fetch without limit; the path the content was written
    // to. Error::channel_recv() when the fetch ended without an outcome.
    virtual Result<std::filesystem::path, Error> wait() = 0;
    // Waits up to `limit`: the outcome, or Error::channel_recv_timeout(true)
    // when the time ran out, (false) when the fetch ended without an outcome.
    virtual Result<std::filesystem::path, Error> recv_timeout(std::chrono::milliseconds limit) = 0;
};

}  // namespace vellora::core
