// Application: the engine's root object, built on the engine thread "MainLoop"
// and owned by it alone. It holds the open library, the engine's channels, the
// client-state tree, the application state and the services of the later
// subsystems; every handler of the engine is an operation on it. Pool tasks,
// timers and other threads only post messages back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/dynamic_thread_pool.h"
#include "base/result.h"
#include "libs/settings/settings.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/runtime.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/event.h"
#include "vellora_protocol/request.h"
#include "vellora_uix/engine/services.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/error.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix {

// How long closing a library waits for its running actions to stop.
inline constexpr std::chrono::milliseconds kActionsStopWait{5000};

// Which inbound channel an event came on: the first (the server, the engine
// itself) or the second (the library-event relay).
enum class EventSource : std::uint8_t { Client, Relay };

class Application final : public EngineFace {
public:
    // Resets the scratch library, picks the library to open (the scratch one
    // when the configured folder is missing, outside local mode; none inside
    // a library's metadata or cache folder), starts the "blocking-worker"
    // pool, opens the library with a library-event relay of its own,
    // builds the app state, posts InitializeLibrary and announces the library.
    static Result<std::unique_ptr<Application>, Error> create(EngineSenders senders, Sender<Message> outbound,
                                                              settings::Settings settings,
                                                              std::optional<core::library::RuntimeHandle> runtime,
                                                              Services services,
                                                              std::shared_ptr<const core::library::Providers> providers);
    // Loads the plugin state (the repository manifest may come from the
    // network). The engine calls it once, after announcing that it is ready and
    // before it reads its first message, so the server listens meanwhile and
    // every request still sees the loaded state.
    void load_plugins();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // ---- the loop's entry points
    void handle_request(std::uint64_t seq, protocol::Request request);
    void handle_command(protocol::Command command);
    void handle_event(protocol::Event event, EventSource source = EventSource::Client);
    void handle_internal(InternalMessage::Value message);
    void tick();
    void collect_garbage();
    void flush_keystore();

    void reply(std::uint64_t seq, protocol::Response response) const;
    void reply_null(std::uint64_t seq) const;

    // ---- library opening and switching
    Result<core::library::Library, Error> open_library(const settings::Settings& settings) const;
    void send_state_changed() const override;
    // The common switch; the copy step of SwitchLibrary runs between closing
    // and opening. On failure the previous library is opened again, or, when
    // that fails too, the scratch library; no closed library is ever kept.
    Result<void, Error> switch_library(const std::filesystem::path& path, bool move_data = false) override;
    // Moves a non-empty scratch library aside, deletes an empty one.
    Result<std::filesystem::path, Error> reset_roaming_library(bool keep_contents = false) const override;
    void init_state() override;
    const system_api::Services& system() const override;

    // ---- for the handlers and for tests
    const core::library::Library* library() const { return library_ ? &*library_ : nullptr; }
    state::AppState& app_state() { return app_state_; }
    state::StateSync& state_sync() { return state_sync_; }
    std::uint64_t generation() const { return generation_; }
    bool client_connected() const { return client_connected_; }
    const std::vector<core::records::UiFolder>& folders() const { return app_state_.sidebar.folders; }

private:
    Application(EngineSenders senders, Sender<Message> outbound, Services services,
                std::shared_ptr<const core::library::Providers> providers);
    core::library::Providers const& providers() const { return *providers_; }

public:
    Clock& clock() const override { return services_.clock ? *services_.clock : system_clock(); }

private:

    PageContext page_context();
    void dispatch_request(std::uint64_t seq, protocol::Request& request, bool& handled);
    void handle_client_event(protocol::ClientEvent event);
    void post_router_event(protocol::RouterEvent event) const;
    void handle_outcome(Outcome outcome);
    void handle_record_refresh(RecordRefresh refresh);
    void set_preferences(const codec::Value& value);
    void start_initialize_task(bool initialize);
    void arm_update_check(std::uint64_t from_generation);
    void close_library();
    // Adds a library that has been set up to the settings' list of libraries.
    void list_if_set_up(const core::library::Library& library);
    // The periodic check that the open library's folder is still there; a
    // lost library is closed and no library is open until the user opens one.
    void check_library_folder();
    // Opens `settings`' library and makes it the engine's; false on failure.
    Result<void, Error> adopt_library(settings::Settings settings);
    // A new library-event channel and its relay for the next opening.
    Result<void, Error> start_relay();
    Result<void, Error> move_library_data(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const std::optional<core::records::Auth>& saved_login);
    void apply_snapshot(AppStateSnapshot snapshot);

    // Members in release order.
    std::shared_ptr<const core::library::Providers> providers_;  // what every library opens with
    Services services_;
    core::task::DynamicThreadPool pool_;
    EngineSenders senders_;
    std::optional<core::library::Library> library_;
    Sender<Message> outbound_;
    state::StateSync state_sync_;
    state::AppState app_state_;
    std::shared_ptr<state::ActionState> action_state_ = std::make_shared<state::ActionState>();
    std::vector<internal::GcBatch> gc_queue_;
    std::optional<core::library::RuntimeHandle> runtime_;
    Sender<core::records::LibraryEvent> event_sender_;  // of the latest relay
    std::uint64_t relays_started_ = 0;
    std::uint64_t open_relay_ = 0;  // the relay of the open library's events

    bool client_connected_ = false;
    // After a failed save: when to try again, and how long the next wait is.
    // What was to be saved stays dirty, so nothing is lost meanwhile.
    struct SaveRetry {
        std::optional<std::chrono::steady_clock::time_point> at;  // set while saves fail
        std::chrono::milliseconds wait{0};
        bool due(std::chrono::steady_clock::time_point now) const { return !at || now >= *at; }
        void reset() { *this = SaveRetry{}; }  // a save went through, or another library opened
        void failed(std::chrono::steady_clock::time_point now);
    };
    SaveRetry settings_retry_;
    SaveRetry keystore_retry_;  // per library opening
    std::uint64_t keystore_retry_generation_ = 0;
    std::uint64_t generation_ = 0;  // raised at every library opening
    std::uint64_t update_checks_for_ = 0;  // the generation whose update check is armed
    bool update_check_armed_once_ = false;
};

// Full form of a path: its parent made absolute and normal (no file-system
// access), then its last component; none without either, or when the result
// is not valid UTF-8.
std::optional<std::string> normalize_path(const std::string& text);

// Whether `wanted` may be a library's cache folder: its default cache folder
// (none when empty), or a folder (or a path yet to be made) outside the
// library `root`, also once the links on its way are followed. The library's
// files would otherwise be taken for cached ones.
bool cache_path_allowed(platform::FileSystem& files, const std::string& wanted, const std::string& default_cache,
                        const std::string& root);

// The file counts of the sidebar's shortcuts (all, uncategorized, trash),
// posted back as an outcome; the tick starts it when the counts are stale.
void submit_file_counts(const PageContext& ctx);
// Engine tasks that pages submit (the page of files, the browser sites).
// The folder's sort key; its result is dropped.
void submit_folder_sort_by(core::task::DynamicThreadPool& pool, const core::library::Library& library,
                           std::int64_t folder_id, core::db::SortBy sort_by);
// The browser site groups under "state.search.site_groups"; a failure is dropped.
void submit_site_groups(core::task::DynamicThreadPool& pool, const core::library::Library& library,
                        std::string site_groups_json);

// AppState for a newly opened library: its settings, login, status, endpoints,
// the persisted interface state and the sidebar shortcuts; empty caches.
state::AppState build_app_state(settings::Settings settings, const core::library::Library& library);
// Shortcuts 1 to 4, and 5 when the embedded browser is on.
state::Sidebar new_sidebar(const settings::Settings& settings);
// Adds or removes the browser shortcut to match the preference.
void sync_browser_shortcut(state::Sidebar& sidebar, const settings::Settings& settings);
// Runs on the pool.
AppStateSnapshot load_snapshot(const core::library::Library& library);

}  // namespace vellora::uix
