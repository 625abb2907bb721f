/*
 * Maps the cloud connection, synchronisation and library set-up states to their names and wire
 * forms. The to_text functions index name arrays by enum value, while the codec macros list the
 * same names again for the wire, so a new state has to be added in both places and in the enum's
 * order. The library status is read through a private variant but written by the config kind.
 */
#include "vellora_core/records/sync_state.h"

#include <array>

#include "libs/codec/codec.h"

namespace vellora::core::records {

namespace {
// Indexed by the enum's numeric value, so the order must be that of the declaration; at() throws
// std::out_of_range for a value past the end.
constexpr std::array<std::string_view, 6> kConnectionNames = {"init",      "closed",       "connecting",
                                                              "connected", "disconnected", "failed"};
constexpr std::array<std::string_view, 3> kEventSyncNames = {"failed", "syncing", "finished"};
}  // namespace

std::string_view to_text(ConnectionState s) { return kConnectionNames.at(static_cast<std::size_t>(s)); }
std::string_view to_text(EventSyncState s) { return kEventSyncNames.at(static_cast<std::size_t>(s)); }

VL_CODEC_ENUM(ConnectionState, "ConnectionState", "init", "closed", "connecting", "connected", "disconnected",
              "failed")
VL_CODEC_ENUM(EventSyncState, "EventSyncState", "failed", "syncing", "finished")

namespace block_sync {
VL_CODEC_RECORD(RemoteSyncFailed, "struct variant BlockSyncState::RemoteSyncFailed",
                field<&RemoteSyncFailed::message>("message"))
VL_CODEC_RECORD(Syncing, "struct variant BlockSyncState::Syncing", field<&Syncing::count>("count"))
}  // namespace block_sync

VL_CODEC_UNION(BlockSyncState, "BlockSyncState", adjacently("type", "data"), record("remote_sync_failed"),
               unit("not_enough_remote_space"), unit("not_enough_disk_space"), record("syncing"), unit("finished"))

namespace sync_state {
// A running sync nests one union in another, for example
// {"type":"sync","data":{"block":{"type":"syncing","data":{"count":3}},"event":"syncing"}}.
VL_CODEC_RECORD(Sync, "struct variant SyncState::Sync", field<&Sync::block>("block"), field<&Sync::event>("event"))
}  // namespace sync_state

VL_CODEC_UNION(SyncState, "SyncState", adjacently("type", "data"), unit("init"), unit("disabled"),
               unit("not_enough_space"), unit("paused"), record("sync"))

namespace {

// The number only makes five distinct empty types; the alternative's index carries the status.
template <std::size_t I>
struct Unit {};
struct StatusWire : std::variant<Unit<0>, Unit<1>, Unit<2>, Unit<3>, Unit<4>> {
    using variant::variant;
};
VL_CODEC_UNION(StatusWire, "LibraryStatus", internally("status"), unit("init"), unit("finish_login"),
               unit("finish_setting"), unit("finish_import"), unit("ready"))

}  // namespace

codec::Status LibraryStatusWireKind::read(const codec::Value& v, LibraryStatus& out) {
    StatusWire w;
    // Nested in an event: the tag may also be the value's position.
    VL_TRY(codec::Described<StatusWire>::read_as(v, w, false));
    // The index becomes the enum value, so the tags above must stand in the order of
    // LibraryStatus: "finish_import" is the fourth and gives 3.
    out = static_cast<LibraryStatus>(w.index());
    return {};
}

void LibraryStatusWireKind::write(codec::Writer& w, LibraryStatus s) { config::LibraryStatusKind::write(w, s); }

}  // namespace vellora::core::records
