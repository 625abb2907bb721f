// Context: the run-time context of one open library, the bundle of shared
// handles through which the core reaches the library's configuration, login,
// databases, stores, workers and event channel. Copies share every handle.
// Also here: whether the library may use the cloud now, the sync switch, the
// published sync state and the reaction to a change of login.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "base/clock.h"
#include "base/result.h"
#include "libs/fs_watch/ignore.h"
#include "platform/file_system.h"
#include "vellora_core/config/config.h"
#include "vellora_core/context/services.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/flake.h"
#include "vellora_core/metadata/metadata.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/library_event.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

namespace api::create_entry {
struct SourceServices;
class ImageThumbnailer;
}  // namespace api::create_entry
namespace fs {
class MediaReaders;
}
namespace media {
class DesignFormatReaders;
}
struct Context;

// What the file-system side does with an entry whose local copy is gone.
using LocalEntryMissingHandler = std::function<Result<void, Error>(Context&, const db::Entry&)>;

// Publishes one library event (Library::emit_event); false when nobody listens.
using LibraryEventSender = std::function<bool(records::LibraryEvent)>;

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

// The last published sync state and the monotonic time it was stored.
struct SyncStateCell {
    mutable std::shared_mutex mu;
    records::SyncState state = records::sync_state::Init{};
    std::chrono::steady_clock::time_point at{};
};

// Service members are empty when no provider gives the service; every user
// checks for that.
struct Context {
    LibraryEventSender event_sender;
    std::shared_ptr<Fetcher> fetcher;
    std::shared_ptr<Authenticator> authenticator;
    std::shared_ptr<CloudApi> cloud;  // the cloud client over the authenticator
    std::shared_ptr<CloudConnection> connection;
    std::shared_ptr<SyncStateCell> sync_state = std::make_shared<SyncStateCell>();
    std::shared_ptr<const metadata::LibraryMetadata> metadata;
    config::Config config;
    db::fe::FeStore store;
    std::shared_ptr<db::Flake> flake;
    fs_watch::IgnoreRules ignores;
    std::shared_ptr<SearchIndex> search;
    std::shared_ptr<TaskScheduler> scheduler;
    std::shared_ptr<BlockStore> blocks;
    std::shared_ptr<ThumbnailStore> thumbs;
    std::shared_ptr<EntryStateProcessor> entry_state;
    std::shared_ptr<Uploader> uploader;
    std::shared_ptr<SyncerWorker> syncer;  // set while the library is open
    // The process's services that the library's operations call, as the
    // library's providers gave them.
    std::shared_ptr<const api::create_entry::SourceServices> sources;
    std::shared_ptr<api::create_entry::ImageThumbnailer> image_thumbnailer;
    std::shared_ptr<media::DesignFormatReaders> design_readers;
    std::shared_ptr<const fs::MediaReaders> media_readers;  // built over design_readers
    LocalEntryMissingHandler local_entry_missing;
    Clock* clock = &system_clock();
    // What the operations' file calls go through.
    std::shared_ptr<platform::FileSystem> file_system = platform::linux_file_system();

    db::Database& database() { return store.database; }
    db::fe::FeCache& cache() { return *store.cache; }
    platform::FileSystem& files() const { return *file_system; }

    // Stamps the sync-state cell with Init at the current monotonic time.
    void init_sync_state();

    bool local_mode() const;
    bool can_download() const;
    bool can_upload() const;

    Result<void, Error> pause_sync();
    Result<void, Error> resume_sync();

    records::SyncState compute_sync_state() const;
    void update_sync_state();
    void handle_auth_event(AuthEvent event);

    // Publishes through the event sender; false when there is none or nobody listens.
    bool emit_event(records::LibraryEvent event) const;
};

}  // namespace vellora::core
