/*
 * Decides from an entry's status bits, sync mode and content type whether each cloud step may run.
 * The gates only read, so a step that is refused leaves the entry as it was. Uploads also need a
 * live connection, which the fetch gates do not test themselves.
 */
#include "base/log.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/entry_state/steps.h"

namespace vellora::core::entry_state {
namespace {

bool cloud_connected(const CloudSide& ctx) {
    return ctx.connection && ctx.connection->state() == records::ConnectionState::Connected;
}

bool thumbnail_type(const db::Entry& e) {
    return e.content_type != "application/octet-stream" && e.content_type != "application/folder";
}

}  // namespace

bool fetch_thumbnail_applies(const Stores& ctx, const CloudSide& cloud_side, const db::Entry& e) {
    if (!can_download(ctx, cloud_side)) return false;
    if (!e.status.contains(db::EntryFlags::REMOTE_BLOB | db::EntryFlags::REMOTE_THUMB)) return false;
    if (e.status.contains(db::EntryFlags::LOCAL_THUMB)) return false;
    return thumbnail_type(e);
}

bool fetch_file_applies(const Stores& ctx, const CloudSide& cloud_side, const db::Entry& e) {
    // LOCAL_BLOB_FAIL blocks as firmly as LOCAL_BLOB, so a fetch marked as failed is not repeated
    // until that bit is cleared.
    return can_download(ctx, cloud_side) && e.is_hidden != db::SyncMode::OnlyOnline &&
           !e.status.any(db::EntryFlags::LOCAL_BLOB | db::EntryFlags::LOCAL_BLOB_FAIL);
}

bool upload_file_applies(const Stores& ctx, const CloudSide& cloud_side, const db::Entry& e) {
    return can_upload(ctx, cloud_side) && cloud_connected(cloud_side) && e.is_hidden != db::SyncMode::OnlyLocal &&
           !e.status.any(db::EntryFlags::REMOTE_BLOB | db::EntryFlags::REMOTE_BLOB_FAIL);
}

bool upload_thumbnail_applies(const Stores& ctx, const CloudSide& cloud_side, const db::Entry& e) {
    return can_upload(ctx, cloud_side) && cloud_connected(cloud_side) && e.is_hidden != db::SyncMode::OnlyLocal &&
           e.status.contains(db::EntryFlags::REMOTE_BLOB | db::EntryFlags::LOCAL_THUMB) && thumbnail_type(e) &&
           !e.status.contains(db::EntryFlags::REMOTE_THUMB);
}

}  // namespace vellora::core::entry_state
