// The face of the entry-state processor that the core calls.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "vellora_core/db/model.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

struct Context;

// The entry-state processor: block sync state and its queue of entries. Its
// started flag is clear when made; the library's initialisation (or the
// initialize job at its end) sets it and wakes the dispatcher, so the pipeline
// only begins once the library is in service. The flag and the wake belong to
// the implementation.
class EntryStateProcessor {
public:
    virtual ~EntryStateProcessor() = default;
    virtual records::BlockSyncState block_sync_state() const = 0;
    // Recomputes the block sync state from the queue; calls
    // Context::update_sync_state in turn.
    virtual void recompute_block_sync_state() = 0;
    // `content_changed`: the entry has new content, so a job already running
    // for it (on the old content) is followed by one more.
    virtual void enqueue(std::int64_t entry_id, bool content_changed = false) = 0;
    // Starts the dispatcher (at open); it waits for the started flag.
    virtual void start(const Context& ctx) { (void)ctx; }
    virtual void shutdown() {}
    virtual void set_started() {}
    virtual bool started() const { return false; }
    // The initialize job's cloud thumbnail fetch of one entry; true when the entry got a thumbnail.
    virtual Result<bool, Error> fetch_file_thumbnail(const Context& ctx, const db::Entry& entry) {
        (void)ctx;
        (void)entry;
        return err(Error::with_text(ErrorKind::MakeThumbnail, "The thumbnail fetch is not built"));
    }
};

}  // namespace vellora::core
