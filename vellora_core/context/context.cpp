#include "vellora_core/context/context.h"

#include <mutex>

#include "base/log.h"

namespace vellora::core {

namespace {

constexpr std::string_view kTarget = "vellora_core::context";
constexpr auto kChangeWindow = std::chrono::milliseconds(300);
constexpr auto kRepublish = std::chrono::seconds(10);

JobRun check_entry_state_run() { return JobRun{job::CheckEntryState{}, 1, std::nullopt, false, {}}; }

bool logged_in(const std::shared_ptr<Authenticator>& a) { return a && a->is_logged_in(); }

}  // namespace

void Context::init_sync_state() {
    std::unique_lock lock(sync_state->mu);
    sync_state->state = records::sync_state::Init{};
    sync_state->at = clock->steady_now();
}

bool can_download(const Stores& stores, const CloudSide& cloud) {
    // Each value under its own lock, one after the other.
    if (stores.config.local_mode()) return false;
    if (!stores.config.sync_mode()) return false;
    return logged_in(cloud.authenticator);
}

bool can_upload(const Stores& stores, const CloudSide& cloud) { return can_download(stores, cloud); }

bool Context::can_download() const { return core::can_download(*this, *this); }

bool Context::can_upload() const { return core::can_upload(*this, *this); }

Result<void, Error> Context::pause_sync() {
    VL_TRY(config.set_sync_mode(store.database, false));
    if (connection) connection->stop();
    if (syncer) (void)syncer->send(SyncerCommand::Pause);
    return {};
}

Result<void, Error> Context::resume_sync() {
    VL_TRY(config.set_sync_mode(store.database, true));
    if (connection) connection->start();
    if (syncer) (void)syncer->send(SyncerCommand::Resume);
    if (!scheduler) return err(Error::make(ErrorKind::ChannelSend));
    VL_TRY(scheduler->schedule(check_entry_state_run()));
    return {};
}

records::SyncState Context::compute_sync_state() const {
    if (!logged_in(authenticator)) return records::sync_state::Init{};
    if (!config.sync_mode()) return records::sync_state::Paused{};
    records::sync_state::Sync s;
    s.block = entry_state ? entry_state->block_sync_state() : records::BlockSyncState{records::block_sync::Finished{}};
    SyncerActivity a = syncer ? syncer->activity() : SyncerActivity::Idle;
    bool cloud = a == SyncerActivity::PushLocalEvents || a == SyncerActivity::PullRemoteEvents ||
                 a == SyncerActivity::HashTreeSync;
    s.event = cloud ? records::EventSyncState::Syncing : records::EventSyncState::Finished;
    return s;
}

void Context::update_sync_state() {
    records::SyncState next = compute_sync_state();
    records::SyncState stored;
    std::chrono::steady_clock::time_point at;
    {
        std::shared_lock lock(sync_state->mu);
        stored = sync_state->state;
        at = sync_state->at;
    }
    auto now = clock->steady_now();
    bool changed = !(next == stored);
    bool due = (changed && now > at + kChangeWindow) || now > at + kRepublish;
    if (!due) return;
    {
        std::unique_lock lock(sync_state->mu);
        sync_state->state = next;
        sync_state->at = now;
    }
    emit_event(records::LibraryEvent{next});
}

void Context::handle_auth_event(AuthEvent event) {
    // The authenticator changed the key store: keep it on disk now, not only
    // at shutdown, so that a crash loses no login.
    if (metadata) metadata->save_now();
    if (auto* d = std::get_if<auth_event::Deleted>(&event)) {
        emit_event(records::LibraryEvent{records::library_event::AuthDeleted{std::move(d->auth)}});
        if (authenticator) authenticator->change_published();
        return;
    }
    auto& c = std::get<auth_event::Changed>(event);
    if (flake) {
        auto r = flake->set_node_id(c.auth.device.seq);
        if (!r.ok()) log::warn(kTarget, "Failed to set node id", {{"error", r.error().message()}});
    }
    if (!c.old) {
        if (entry_state) entry_state->recompute_block_sync_state();
        if (syncer) {
            (void)syncer->send(SyncerCommand::HashTreeSync);
            (void)syncer->send(SyncerCommand::SyncNow);
        }
        if (scheduler) (void)scheduler->schedule(check_entry_state_run());
    }
    emit_event(records::LibraryEvent{records::library_event::AuthChanged{std::move(c.old), std::move(c.auth)}});
    if (authenticator) authenticator->change_published();
}

}  // namespace vellora::core

namespace vellora::core {

SyncerActivity syncer_activity_of(std::uint8_t byte) {
    switch (byte) {
        case 0: return SyncerActivity::Idle;
        case 3: return SyncerActivity::PushLocalEvents;
        case 4: return SyncerActivity::PullRemoteEvents;
        case 5: return SyncerActivity::HashTreeSync;
        default: return SyncerActivity::Other;
    }
}

std::string_view leaf_kind_name(LeafKind kind) {
    switch (kind) {
        case LeafKind::Entry: return "Entry";
        case LeafKind::Folder: return "Folder";
        case LeafKind::TagGroup: return "TagGroup";
        case LeafKind::Tag: return "Tag";
    }
    return "Unknown";
}

}  // namespace vellora::core
