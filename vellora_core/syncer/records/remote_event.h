// The local change log: each change the cloud must learn of becomes one row of
// `remote_events` (the Operation's JSON text and the revision the change gave
// the record), queued until the syncer pushes it.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/syncer/records/operation.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {
class Database;
}

namespace vellora::core::syncer::remote::event {

// Inserts the row through the database writer (or the thread's attached
// connection) and blocks until it is written. The insert adds the
// remote-events-queued notice, published after the commit, which wakes the
// push. Errors: the database's own, or InvalidTransactionReply.
Result<void, Error> create_remote_event(db::Database& db, std::int32_t revision, const Operation& operation);

// The same insert as a store operation, for an operation that writes its
// change and its log row in one savepoint on the writer:
//     db::fe::execute(remote_event_op(rev, op), conn, events)
db::fe::op::InsertRemoteEvent remote_event_op(std::int32_t revision, const Operation& operation);

}  // namespace vellora::core::syncer::remote::event
