// The states the core reports about its cloud connection and synchronisation,
// and the wire reader of the library's set-up status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "vellora_core/config/status.h"

namespace vellora::codec {
class Value;
class Writer;
}  // namespace vellora::codec

namespace vellora::core::records {

// "init", "closed", "connecting", "connected", "disconnected", "failed".
enum class ConnectionState : std::uint8_t { Init, Closed, Connecting, Connected, Disconnected, Failed };
VL_CODEC_DECLARE_ENUM(ConnectionState);
std::string_view to_text(ConnectionState s);

// "failed", "syncing", "finished" ("failed" first).
enum class EventSyncState : std::uint8_t { Failed, Syncing, Finished };
VL_CODEC_DECLARE_ENUM(EventSyncState);
std::string_view to_text(EventSyncState s);

// Adjacently tagged by "type" and "data"; unit variants have no "data".
namespace block_sync {
struct RemoteSyncFailed { std::string message; friend bool operator==(const RemoteSyncFailed&, const RemoteSyncFailed&) = default; };
struct NotEnoughRemoteSpace { friend bool operator==(NotEnoughRemoteSpace, NotEnoughRemoteSpace) = default; };
struct NotEnoughDiskSpace { friend bool operator==(NotEnoughDiskSpace, NotEnoughDiskSpace) = default; };
struct Syncing { std::uint64_t count = 0; friend bool operator==(Syncing, Syncing) = default; };
struct Finished { friend bool operator==(Finished, Finished) = default; };
VL_CODEC_DECLARE_RECORD(RemoteSyncFailed);
VL_CODEC_DECLARE_RECORD(Syncing);
}  // namespace block_sync
struct BlockSyncState : std::variant<block_sync::RemoteSyncFailed, block_sync::NotEnoughRemoteSpace,
                                     block_sync::NotEnoughDiskSpace, block_sync::Syncing, block_sync::Finished> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(BlockSyncState);

namespace sync_state {
struct Init { friend bool operator==(Init, Init) = default; };
struct Disabled { friend bool operator==(Disabled, Disabled) = default; };
struct NotEnoughSpace { friend bool operator==(NotEnoughSpace, NotEnoughSpace) = default; };
struct Paused { friend bool operator==(Paused, Paused) = default; };
struct Sync {
    BlockSyncState block;
    EventSyncState event = EventSyncState::Syncing;
    friend bool operator==(const Sync&, const Sync&) = default;
};
VL_CODEC_DECLARE_RECORD(Sync);
}  // namespace sync_state
struct SyncState : std::variant<sync_state::Init, sync_state::Disabled, sync_state::NotEnoughSpace,
                                sync_state::Paused, sync_state::Sync> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(SyncState);

using config::LibraryStatus;

// The library status as the local protocol reads it: the {"status":..} object
// (other keys skipped, the value also as its position 0-4) or the one-element
// array form. The key store's reader (config::LibraryStatusKind) takes the
// object only; both write {"status":"ready"}.
struct LibraryStatusWireKind {
    using type = LibraryStatus;
    static codec::Status read(const codec::Value& v, LibraryStatus& out);
    static void write(codec::Writer& w, LibraryStatus s);
};

}  // namespace vellora::core::records
