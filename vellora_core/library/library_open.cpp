// The open sequence of a library.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "base/thread_name.h"
#include "vellora_core/config/update_channel.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "platform/hidden.h"
#include "vellora_core/db/folder_check.h"
#include "vellora_core/db/open.h"
#include "vellora_core/event/event_loop.h"
#include "vellora_core/fs/make_dir.h"
#include "vellora_core/fs/media_readers.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/library/root_guard.h"
#include "vellora_core/library/services.h"
#include "libs/paths/validate.h"

namespace vellora::core::library {

namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kLibraryOpenTarget = "vellora_core::library";
constexpr std::int64_t kDefaultNodeId = 1001;

// A library whose main.db is gone while its side files remain lost its tags,
// descriptions and ratings: made anew it would open empty without a word, so
// the open is refused and says what the user can do.
Result<void, Error> refuse_missing_main_db(platform::FileSystem& files, const metadata::LibraryMetadata& meta) {
    const stdfs::path db_dir = meta.database_dir();
    if (files.stat(db_dir / "main.db").ok()) return {};
    std::vector<std::string> found;
    for (const char* side : {"blocks.db", "thumbs.db", "tasks.db", "hashtree.db"}) {
        if (files.stat(db_dir / side).ok()) found.push_back(side);
    }
    if (auto index = files.list_dir(meta.index_dir()); index.ok() && !index->empty()) found.push_back("index");
    if (found.empty()) return {};
    std::string list;
    for (const auto& f : found) list += (list.empty() ? "" : ", ") + f;
    return err(db::db_connect_error(
        "The library's database " + (db_dir / "main.db").string() + " is missing, though " + meta.meta_dir().string() +
            " still holds " + list + ". Restore main.db from a backup, or remove " + meta.meta_dir().string() +
            " to start the library anew."));
}

// The library keeps folders of its own in its folder (.vellora/trash,
// .vellora.cache), which must pass the folder-path limit as well: the library
// folder is held to that limit less their length. Checked on the real path
// (links resolved, a part still to be made appended) before anything is made,
// so a refused folder is left as it was.
Result<void, Error> refuse_long_root(platform::FileSystem& files, const stdfs::path& root) {
    constexpr std::size_t kOwnFolder = 1 + std::max(std::string_view(metadata::kMetaDirName).size() +
                                                        std::string_view("/trash").size(),
                                                    std::string_view(metadata::kCacheDirName).size());
    constexpr std::size_t kLimit = paths::validate::kMaxDirPathLen - kOwnFolder;
    std::error_code ec;
    stdfs::path rest = stdfs::absolute(root, ec).lexically_normal();
    if (ec) return {};  // the open itself reports it
    stdfs::path missing;
    while (true) {
        if (!rest.has_filename() && rest.has_relative_path()) rest = rest.parent_path();  // a trailing '/'
        if (auto real = files.real_path(rest); real.ok()) {
            rest = std::move(real).value();
            break;
        }
        if (!rest.has_relative_path()) break;
        missing = missing.empty() ? rest.filename() : rest.filename() / missing;
        rest = rest.parent_path();
    }
    const std::string text = (missing.empty() ? rest : rest / missing).string();
    if (utf8::count_chars(text) <= kLimit) return {};
    return err(Error::with_text(ErrorKind::InvalidPath,
                                "The library path is too long: a library folder's path may have at most " +
                                    std::to_string(kLimit) + " characters"));
}

}  // namespace

Result<void, Error> check_root_length(platform::FileSystem& files, const std::string& root) {
    return refuse_long_root(files, root);
}

std::string client_version() { return config::client_version(); }
std::string update_channel() { return config::update_channel(); }

namespace {

template <class Shared>
void drop_copy(Shared*& shared) {
    if (shared && shared->copies.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
    shared = nullptr;
}

template <class Shared>
Shared* add_copy(Shared* shared) {
    if (shared) shared->copies.fetch_add(1, std::memory_order_relaxed);
    return shared;
}

}  // namespace

Library::Library(const Library& other) noexcept : state_(add_copy(other.state_)) {}
Library::Library(Library&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
Library& Library::operator=(const Library& other) noexcept {
    State* kept = add_copy(other.state_);
    drop_copy(state_);
    state_ = kept;
    return *this;
}
Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        drop_copy(state_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}
Library::~Library() { drop_copy(state_); }

EntryFetch::EntryFetch(const EntryFetch& other) noexcept : handle_(add_copy(other.handle_)) {}
EntryFetch::EntryFetch(EntryFetch&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
EntryFetch& EntryFetch::operator=(const EntryFetch& other) noexcept {
    Handle* kept = add_copy(other.handle_);
    drop_copy(handle_);
    handle_ = kept;
    return *this;
}
EntryFetch& EntryFetch::operator=(EntryFetch&& other) noexcept {
    if (this != &other) {
        drop_copy(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}
EntryFetch::~EntryFetch() { drop_copy(handle_); }

std::int64_t EntryFetch::entry_id() const { return handle_->fetch->entry_id(); }

Result<std::string, Error> EntryFetch::recv_timeout(std::int64_t limit_ms) const {
    VL_TRY_ASSIGN(std::filesystem::path p, handle_->fetch->recv_timeout(std::chrono::milliseconds(limit_ms)));
    return p.string();
}

Result<Library, Error> Library::open(LibraryOptions options, const Providers& providers) {
    const std::shared_ptr<platform::FileSystem> given =
        providers.file_system ? providers.file_system : platform::linux_file_system();
    VL_TRY(refuse_long_root(*given, options.library_path));
    // The metadata folder and the key store.
    VL_TRY(metadata::LibraryMetadata::create(options.library_path, platform::hidden_attr(), *given, true));
    VL_TRY_ASSIGN(metadata::LibraryMetadata md, metadata::LibraryMetadata::open(options.library_path, providers.keystore_key, given));
    auto meta = std::make_shared<const metadata::LibraryMetadata>(md);
    const stdfs::path root = meta->root();
    // Every file call of the library goes through this one, which never makes
    // the root again: the stores and the index too, whose later rebuilds and
    // repairs make folders of their own.
    const std::shared_ptr<platform::FileSystem> files = guard_library_root(given, root);

    // The cache folder.
    const stdfs::path cache_path = options.cache_path ? *options.cache_path : root / metadata::kCacheDirName;

    // The owner only names the library in the log.
    std::string owner_name;
    if (auto owner = meta->owner(); owner.ok() && *owner) owner_name = (*owner)->name;
    log::info(kLibraryOpenTarget, "New library",
              {{"library_path", options.library_path.string()},
               {"cache_path", cache_path.string()},
               {"version", library::client_version()},
               {"name", owner_name}});

    // The configuration; its stored values come with main.db.
    config::Config cfg = config::Config::make(options.local_mode, options.locale, options.http_proxy,
                                              options.max_send_speed, options.max_recv_speed, options.pin_folders,
                                              cache_path, options.max_cache_size, options.ignore_rules);

    // The stored login.
    auto [auth_tx, auth_rx] = Channel<AuthEvent>::unbounded();
    std::shared_ptr<Authenticator> authenticator;
    if (providers.load_authenticator) authenticator = providers.load_authenticator(*meta, std::move(auth_tx));

    // The id generator, numbered after the stored device.
    std::int64_t node_id = kDefaultNodeId;
    if (authenticator) {
        if (auto login = authenticator->get_auth()) node_id = login->device.seq;
    }
    auto flake = db::Flake::create(node_id);
    if (!flake.ok()) {
        log::warn(kLibraryOpenTarget, "Invalid node id of the stored device, using the default",
                  {{"node_id", node_id}, {"error", flake.error().message()}});
        flake = db::Flake::create(kDefaultNodeId);
    }
    std::shared_ptr<db::Flake> ids = flake.value();

    // main.db with its upgrades, the stored configuration and the entry store.
    auto [db_tx, db_rx] = Channel<db::Event>::unbounded();
    VL_TRY(refuse_missing_main_db(*providers.file_system, *meta));
    VL_TRY(fs::util::ensure_dir(*providers.file_system, meta->database_dir()));

    const std::string main_db = (meta->database_dir() / "main.db").string();
    // No main.db means no index either (the open was refused above otherwise):
    // a new library's index is made beside its main.db.
    const bool main_db_new = !providers.file_system->stat(main_db).ok();

    // The stores beside main.db (and a new library's index), each on a
    // thread of its own while main.db opens here: each waits mostly on its
    // files and none reads another. Beside a new main.db they start once its
    // file is there, so a start cut short never leaves them without it.
    // Failures are reported in the order of the steps, as when they opened
    // one after the other.
    std::shared_ptr<BlockStore> blocks;
    std::shared_ptr<ThumbnailStore> thumbs;
    std::shared_ptr<TaskStore> tasks;
    Providers::FinishSearchIndex finish_search;
    struct Step {
        std::function<Result<void, Error>()> run;
        Result<void, Error> result = {};
        std::exception_ptr threw;
        void operator()() {
            try {
                result = run();
            } catch (...) {
                threw = std::current_exception();
            }
        }
    };
    std::array<Step, 4> steps;
    if (providers.open_block_store) {
        steps[0].run = [&]() -> Result<void, Error> {
            VL_TRY_ASSIGN(blocks, providers.open_block_store(meta->database_dir() / "blocks.db", *files));
            return {};
        };
    }
    if (providers.open_thumb_store) {
        steps[1].run = [&]() -> Result<void, Error> {
            VL_TRY_ASSIGN(thumbs, providers.open_thumb_store(*files, meta->database_dir() / "thumbs.db"));
            return {};
        };
    }
    if (providers.open_task_store) {
        steps[2].run = [&]() -> Result<void, Error> {
            VL_TRY_ASSIGN(tasks, providers.open_task_store(*files, meta->database_dir() / "tasks.db"));
            return {};
        };
    }
    Step& new_index = steps[3];
    if (main_db_new && providers.make_new_search_index) {
        new_index.run = [&]() -> Result<void, Error> {
            VL_TRY_ASSIGN(finish_search, providers.make_new_search_index(meta->index_dir(), files));
            return {};
        };
    }
    // Joined on every way out, an early return included.
    std::vector<std::jthread> step_threads;
    step_threads.reserve(steps.size());
    auto start_steps = [&] {
        // A new index waits on the most syncs: it starts first, so it is not
        // left waiting for a core behind the stores.
        for (std::size_t i : {std::size_t{3}, std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
            Step& step = steps[i];
            if (!step.run) continue;
            try {
                step_threads.emplace_back([&step] {
                    thread::set_current_name("library-stores");
                    step();
                });
            } catch (const std::system_error&) {
                step();  // no thread to be had: here, one after the other
            }
        }
    };
    if (!main_db_new) start_steps();

    auto db_sender = std::make_shared<Sender<db::Event>>(std::move(db_tx));
    auto listings = std::make_shared<FolderListings>();
    db::EventSender on_commit = [db_sender, listings](db::Event&& e) {
        listings->note(e);
        return db_sender->send(std::move(e)).ok();
    };
    const stdfs::path trash = meta->trash_dir();
    db::DatabaseOptions db_options;
    db_options.writer.commit_check = [check = db::FolderCheck::watch(root.string(), main_db, files)] {
        return check->check();
    };
    if (main_db_new) db_options.file_ready = start_steps;
    VL_TRY_ASSIGN(auto opened, db::open_main_database<db::fe::FeStore>(
                                   *files, main_db, std::move(on_commit), ids,
                                   [&](db::Database& database) {
                                       cfg.load(database);
                                       // Config copies share their state, so a later change of the cache path is seen.
                                       return db::fe::FeStore::open(files, [cfg] { return cfg.cache_path(); }, database,
                                                                    root, trash);
                                   },
                                   db_options));
    db::fe::FeStore store = std::move(opened.second);

    // The search index.
    std::shared_ptr<SearchIndex> search;
    Result<void, Error> search_opened = {};
    std::exception_ptr search_threw;
    try {
        if (!new_index.run && providers.open_search_index) {
            auto opened_index = providers.open_search_index(meta->index_dir(), store.database, files);
            if (opened_index.ok()) search = std::move(opened_index).value();
            else search_opened = err(std::move(opened_index).error());
        }
    } catch (...) {
        search_threw = std::current_exception();
    }
    for (auto& t : step_threads) t.join();
    for (std::size_t i = 0; i < 3; ++i) {
        if (steps[i].threw) std::rethrow_exception(steps[i].threw);
        VL_TRY(std::move(steps[i].result));
    }
    if (new_index.run) {
        if (new_index.threw) std::rethrow_exception(new_index.threw);
        VL_TRY(std::move(new_index.result));
        if (finish_search) {
            VL_TRY_ASSIGN(search, finish_search(store.database));
        }
    }
    if (search_threw) std::rethrow_exception(search_threw);
    VL_TRY(std::move(search_opened));

    // The HTTP client asks the configuration which proxy to use.
    if (providers.set_proxy_resolver) {
        providers.set_proxy_resolver(
            [cfg](std::string_view url, const config::SystemProxy& system) { return cfg.resolve_proxy(url, system); });
    }

    // The library runtime, the cloud client and the cloud connection over
    // it (built, not started).
    LibraryRuntime runtime = spawn_event_loop_runtime(options.runtime);
    std::shared_ptr<CloudApi> cloud = providers.make_cloud_api ? providers.make_cloud_api(authenticator, cfg) : nullptr;
    auto [conn_tx, conn_rx] = Channel<RemoteNotification>::unbounded();
    std::shared_ptr<CloudConnection> connection;
    if (providers.make_connection)
        connection = providers.make_connection(std::move(conn_tx), authenticator, cloud, cfg, runtime.handle);

    // The ignore rules.
    auto rules = fs_watch::IgnoreRules::parse_globs(cfg.ignores());
    if (!rules.ok()) {
        log::warn(kLibraryOpenTarget, "Failed to parse ignores configuration", {{"error", rules.error().message()}});
        rules = fs_watch::IgnoreRules::make_empty();
        if (!rules.ok()) {
            return err(Error::wrap(ErrorKind::WatchFileError, rules.error().message(), rules.error().message()));
        }
    }

    // The context.
    Context ctx{EventSink{.event_sender = [tx = options.event_sender](records::LibraryEvent e) mutable {
                    return tx.send(std::move(e)).ok();
                }},
                CloudSide{.authenticator = authenticator,
                          .cloud = cloud,
                          .connection = connection,
                          .blocks = blocks},
                LocalSide{Stores{.metadata = meta,
                                 .config = cfg,
                                 .store = store,
                                 .flake = ids},
                          FileSide{.ignores = *rules,
                                   .thumbs = thumbs}},
                Workers{.search = search}};
    if (providers.make_uploader) ctx.uploader = providers.make_uploader();
    ctx.sources = std::make_shared<const api::create_entry::SourceServices>(providers.sources);
    ctx.image_thumbnailer = providers.image_thumbnailer;
    ctx.design_readers = providers.design_readers;
    ctx.file_system = files;
    ctx.media_readers = std::make_shared<const fs::LibraryMediaReaders>(ctx.file_system, providers.design_readers);
    ctx.local_entry_missing = providers.local_entry_missing;
    if (providers.make_entry_state_processor) ctx.entry_state = providers.make_entry_state_processor();
    auto [fetch_tx, fetch_rx] = Channel<FetcherEvent>::unbounded();
    if (providers.make_fetcher) ctx.fetcher = providers.make_fetcher(std::move(fetch_tx), ctx);
    auto [task_tx, task_rx] = Channel<TaskRequest>::unbounded();
    ctx.scheduler = std::make_shared<ChannelTaskScheduler>(std::move(task_tx));
    ctx.init_sync_state();

    // The syncer worker.
    auto [sync_tx, sync_rx] = Channel<std::uint8_t>::unbounded();
    if (providers.start_syncer) ctx.syncer = providers.start_syncer(std::move(sync_tx), ctx);

    auto services = std::make_shared<Services>();
    services->runtime_shutdown = std::move(runtime.shutdown);
    services->runtime = runtime.handle;
    services->check_updates = providers.check_updates;
    services->listings = listings;

    // The local file server.
    if (providers.spawn_file_server) {
        services->file_server = providers.spawn_file_server(ctx);
        if (services->file_server) {
            services->file_server_url = "http://127.0.0.1:" + std::to_string(services->file_server->port());
            log::info(kLibraryOpenTarget, "File Server Listening on: " + services->file_server_url);
        }
    }

    // The file-system watcher.
    auto [fs_tx, fs_rx] = Channel<FsEventPtr>::unbounded();
    if (providers.start_watcher) services->fs_watcher = providers.start_watcher(std::move(fs_tx), store, ctx.ignores, root);

    // The task runner. Without one the channel closes, and every request
    // is refused.
    if (providers.start_task_runner) services->task_runner = providers.start_task_runner(ctx, tasks, std::move(task_rx));
    task_rx.reset();

    // The entry-state processor waits for initialisation.
    if (ctx.entry_state) ctx.entry_state->start(ctx);

    // The core event loop.
    services->event_loop.emplace(event::EventLoop::start(
        ctx, event::LoopReceivers{std::move(db_rx), std::move(conn_rx), std::move(fs_rx), std::move(fetch_rx),
                                  std::move(auth_rx), std::move(sync_rx)}));

    return LibraryAccess::make(std::make_shared<Context>(std::move(ctx)), std::move(services));
}

}  // namespace vellora::core::library
