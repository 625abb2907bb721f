// Applying one pulled operation: the entry kinds read the local entry and
// check its revision, then write through the store or hand over to their
// handler; tag, tag-group and folder kinds write directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "vellora_core/syncer/records/operation.h"
#include "vellora_core/util/error.h"

namespace vellora::core {
struct Context;
}

namespace vellora::core::syncer::remote::event::pull {

struct RevisionError {
    enum class Kind { OutOfReach, InvalidRevision, LocalNotExists };
    Kind kind = Kind::OutOfReach;
    std::int64_t id = 0;
    std::int32_t local_revision = 0;
    std::int32_t remote_revision = 0;
    std::string text() const;
};
// Error::EventSync displaying the revision error's text.
Error to_error(const RevisionError& e);
// The revision error an Error::EventSync carries.
std::optional<RevisionError> revision_error_of(const Error& e);

// Warns when the pulled revision is not newer; always success.
Result<void, Error> check_revision(std::int64_t id, std::int32_t local_revision, std::int32_t remote_revision);

// What an applied operation leaves to the hash tree: one that found nothing
// to act on (a delete of an entry this library does not hold) cannot tell
// whether the record is gone for good or still to come.
struct Applied {
    bool hash_tree_needed = false;
};
Result<Applied, Error> apply_operation(Context& ctx, std::int32_t revision, Operation operation);

// An error that belongs to the event's own content (it cannot apply here)
// rather than to the environment: the pull skips such an event and leaves
// the record to the hash-tree sync.
bool is_event_content_error(const Error& e);

}  // namespace vellora::core::syncer::remote::event::pull
