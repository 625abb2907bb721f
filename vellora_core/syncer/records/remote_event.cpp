/*
 * Turns an operation into the insert of one log row and runs that insert through the database.
 * create_remote_event builds on remote_event_op, so both ways of queuing a change store the same
 * row.
 */
#include "vellora_core/syncer/records/remote_event.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "vellora_core/db/database.h"

namespace vellora::core::syncer::remote::event {

namespace {
constexpr std::string_view kTarget = "vellora_core::syncer::remote::event";
}

db::fe::op::InsertRemoteEvent remote_event_op(std::int32_t revision, const Operation& operation) {
    std::string data;
    data.reserve(128);
    data += operation.serialize();
    return {std::move(data), revision};
}

Result<void, Error> create_remote_event(db::Database& db, std::int32_t revision, const Operation& operation) {
    auto insert = remote_event_op(revision, operation);
    log::debug(kTarget, "Create new remote event: " + insert.data);
    VL_TRY_ASSIGN(db::fe::SqlReply reply, db::fe::run(db, std::move(insert)));
    // A reply of another kind is reported as an error, although the insert has been run by then.
    if (!std::holds_alternative<db::fe::reply::Done>(reply))
        return err(Error::make(ErrorKind::InvalidTransactionReply));
    return {};
}

}  // namespace vellora::core::syncer::remote::event
