// Context: the run-time context of one open library, the bundle of shared
// handles through which the core reaches the library's configuration, login,
// databases, stores, workers and event channel. Copies share every handle.
// It is the composition of the groups its users take (stores, file side,
// event sink, cloud side, workers); a function that needs only some of them
// takes those. Also here: whether the library may use the cloud now, the sync
// switch, the published sync state and the reaction to a change of login.
#pragma once

#include <optional>
#include <variant>

#include "base/result.h"
#include "vellora_core/context/cloud_side.h"
#include "vellora_core/context/event_sink.h"
#include "vellora_core/context/local_side.h"
#include "vellora_core/context/services.h"
#include "vellora_core/context/workers.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/library_event.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

namespace auth_event {
struct Changed {
    records::Auth auth;
    std::optional<records::Auth> old;
};
struct Deleted {
    records::Auth auth;
};
}  // namespace auth_event
using AuthEvent = std::variant<auth_event::Changed, auth_event::Deleted>;

// Whether the library may take from / send to the cloud now: not in local
// mode, sync on, and logged in.
bool can_download(const Stores& stores, const CloudSide& cloud);
bool can_upload(const Stores& stores, const CloudSide& cloud);

// Service members are empty when no provider gives the service; every user
// checks for that.
struct Context : EventSink, CloudSide, LocalSide, Workers {
    // Stamps the sync-state cell with Init at the current monotonic time.
    void init_sync_state();

    bool can_download() const;
    bool can_upload() const;

    Result<void, Error> pause_sync();
    Result<void, Error> resume_sync();

    records::SyncState compute_sync_state() const;
    void update_sync_state();
    void handle_auth_event(AuthEvent event);
};

}  // namespace vellora::core
