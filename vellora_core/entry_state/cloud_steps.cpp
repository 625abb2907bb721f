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

bool fetch_thumbnail_applies(const Context& ctx, const db::Entry& e) {
    if (!ctx.can_download()) return false;
    if (!e.status.contains(db::EntryFlags::REMOTE_BLOB | db::EntryFlags::REMOTE_THUMB)) return false;
    if (e.status.contains(db::EntryFlags::LOCAL_THUMB)) return false;
    return thumbnail_type(e);
}

bool fetch_file_applies(const Context& ctx, const db::Entry& e) {
    return ctx.can_download() && e.is_hidden != db::SyncMode::OnlyOnline &&
           !e.status.any(db::EntryFlags::LOCAL_BLOB | db::EntryFlags::LOCAL_BLOB_FAIL);
}

bool upload_file_applies(const Context& ctx, const db::Entry& e) {
    return ctx.can_upload() && cloud_connected(ctx) && e.is_hidden != db::SyncMode::OnlyLocal &&
           !e.status.any(db::EntryFlags::REMOTE_BLOB | db::EntryFlags::REMOTE_BLOB_FAIL);
}

bool upload_thumbnail_applies(const Context& ctx, const db::Entry& e) {
    return ctx.can_upload() && cloud_connected(ctx) && e.is_hidden != db::SyncMode::OnlyLocal &&
           e.status.contains(db::EntryFlags::REMOTE_BLOB | db::EntryFlags::LOCAL_THUMB) && thumbnail_type(e) &&
           !e.status.contains(db::EntryFlags::REMOTE_THUMB);
}

}  // namespace vellora::core::entry_state
