// Where the open sequence gets the services of subsystems that live outside
// this folder: the login, the cloud connection and update check, the stores
// beside main.db, the search index, the proxy resolver of the HTTP client, the
// block fetcher, the syncer worker, the local file server, the file-system
// watcher, the task runner and the entry-state processor; and the services
// the library's operations call (the key-store key, the content sources, the
// media readers). The process composes one set where the engine starts, each
// component adding its entries with an `install(Providers&)` of its own; tests
// build their own. An entry left empty means the library runs without that
// service (nothing is pretended in its place).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "libs/fs_watch/ignore.h"
#include "libs/keystore/key.h"
#include "libs/settings/locale.h"
#include "platform/file_system.h"
#include "vellora_core/api/content_source.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/config/config.h"
#include "vellora_core/context/context.h"
#include "vellora_core/context/services.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/runtime.h"
#include "vellora_core/metadata/metadata.h"
#include "vellora_core/records/progress.h"
#include "vellora_core/util/error.h"

namespace vellora::core::library {

// What the interface engine opens a library with (its settings and preferences).
struct LibraryOptions {
    std::optional<std::uint64_t> max_send_speed;  // bytes per second; none: unlimited
    std::optional<std::uint64_t> max_recv_speed;
    Sender<records::LibraryEvent> event_sender;  // the caller holds the receiver
    std::optional<RuntimeHandle> runtime;         // given: no runtime of the library's own
    std::filesystem::path library_path;
    std::optional<std::filesystem::path> cache_path;  // none: <root>/.vellora.cache
    std::vector<std::string> ignore_rules;
    std::optional<std::string> http_proxy;
    std::uint64_t max_cache_size = 0;
    bool local_mode = false;
    bool pin_folders = false;
    settings::Locale locale = settings::Locale::Zh;
};

// The running task runner ("task-runner" with its pool).
class TaskRunner {
public:
    virtual ~TaskRunner() = default;
    virtual Result<void, Error> stop() = 0;
    // After `stop`: stores the runs for the next start instead of running them.
    virtual void keep(std::vector<TaskRequest> runs) { (void)runs; }
    // After `keep`: the index tasks stored are done now, while the index is
    // open; those done leave the store once the index has committed them.
    virtual void run_index_tasks() {}
};

// Answers which proxy the HTTP client uses for a URL; the client passes its
// reader of the machine's proxy settings along.
using ProxyResolver =
    std::function<std::optional<std::string>(std::string_view url, const config::SystemProxy& system)>;

struct Providers {
    // Reads the stored login and reports its changes on the sender.
    std::function<std::shared_ptr<Authenticator>(const metadata::LibraryMetadata&, Sender<AuthEvent>)>
        load_authenticator;
    std::function<Result<std::shared_ptr<BlockStore>, Error>(const std::filesystem::path& blocks_db, platform::FileSystem& files)> open_block_store;
    std::function<Result<std::shared_ptr<ThumbnailStore>, Error>(platform::FileSystem&,
                                                                 const std::filesystem::path& thumbs_db)>
        open_thumb_store;
    std::function<Result<std::shared_ptr<TaskStore>, Error>(platform::FileSystem&, const std::filesystem::path& tasks_db)>
        open_task_store;
    // Opens the index in the folder and brings its version up to date against
    // main.db; its files are reached through the given file system.
    std::function<Result<std::shared_ptr<SearchIndex>, Error>(const std::filesystem::path& index_dir, db::Database&,
                                                              std::shared_ptr<platform::FileSystem>)>
        open_search_index;
    // For a library whose main.db is being made: makes the index as
    // `open_search_index` would on it (while main.db is still being made) and
    // hands back the step that notes it in main.db once that is open.
    using FinishSearchIndex = std::function<Result<std::shared_ptr<SearchIndex>, Error>(db::Database&)>;
    std::function<Result<FinishSearchIndex, Error>(const std::filesystem::path& index_dir,
                                                   std::shared_ptr<platform::FileSystem>)>
        make_new_search_index;
    // Installs the resolver for the whole process, replacing the one before.
    std::function<void(ProxyResolver)> set_proxy_resolver;
    // Builds the cloud connection without starting it, over the library's cloud client.
    std::function<std::shared_ptr<CloudConnection>(Sender<RemoteNotification>, std::shared_ptr<Authenticator>,
                                                   std::shared_ptr<CloudApi>, config::Config, RuntimeHandle)>
        make_connection;
    std::function<std::shared_ptr<EntryStateProcessor>()> make_entry_state_processor;
    std::function<std::shared_ptr<Fetcher>(Sender<FetcherEvent>, const Context& parts)> make_fetcher;
    // The content uploader with its re-upload set, shared by the library and the pipeline.
    std::function<std::shared_ptr<Uploader>()> make_uploader;
    // Starts the thread "syncer-worker"; activity bytes go to the sender.
    std::function<std::shared_ptr<SyncerWorker>(Sender<std::uint8_t>, const Context&)> start_syncer;
    // Binds on the loopback interface and starts the thread "file-server"
    // with its workers "file-server-handler", which accept and answer; the
    // stop never waits for them.
    std::function<std::shared_ptr<FileServer>(const Context&)> spawn_file_server;
    // Starts "fs-events-watcher" over the library root; the provider answers
    // from a copy of the entry store (its folder cache and database).
    std::function<std::shared_ptr<FsWatcher>(Sender<FsEventPtr>, db::fe::FeStore, fs_watch::IgnoreRules,
                                             const std::filesystem::path& root)>
        start_watcher;
    std::function<std::shared_ptr<TaskRunner>(const Context&, std::shared_ptr<TaskStore>, Receiver<TaskRequest>)>
        start_task_runner;
    // Asks the release endpoint for newer releases: every newer one when
    // `manual`, else only an announced one newer than `ignore_version`.
    std::function<Result<records::Updates, Error>(const Context&, bool manual,
                                                  const std::optional<std::string>& ignore_version)>
        check_updates;
    // The cloud client of one library, over its authenticator and configuration.
    std::function<std::shared_ptr<CloudApi>(std::shared_ptr<Authenticator>, config::Config)> make_cloud_api;

    // ---- what the library's operations reach through its context
    // Every file call of the operations that write users' data, the key
    // store's and the settings' saves.
    std::shared_ptr<platform::FileSystem> file_system = platform::linux_file_system();
    // Opens every library's key store: the `keystore_key` setting.
    keystore::KeySetting keystore_key = keystore::KeySetting::builtin();
    // Whether a library folder holds a stored login (the authenticator's reader).
    metadata::StoredAuthReader read_stored_auth;
    // Downloads, referring pages and the program's temporary folder.
    api::create_entry::SourceServices sources;
    std::shared_ptr<api::create_entry::ImageThumbnailer> image_thumbnailer;
    // Photoshop, Illustrator, EPS and InDesign readers.
    std::shared_ptr<media::DesignFormatReaders> design_readers;
    LocalEntryMissingHandler local_entry_missing;
};

}  // namespace vellora::core::library
