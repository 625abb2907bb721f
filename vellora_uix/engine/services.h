// The services the engine calls through one narrow interface each: pages and
// the router, the rest of the interface-event handling, user actions, plugins,
// the cloud account, the search tokenizer and the open-with lookup. Each sits
// at the place the engine calls it; `Services` holds the ones plugged in.
// What is not plugged in is answered plainly as missing, never as if the work
// had been done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "libs/codec/value.h"
#include "libs/settings/preferences.h"
#include "vellora_protocol/event.h"
#include "vellora_protocol/request.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/state/app_info.h"
#include "vellora_uix/state/error.h"
#include "vellora_uix/state/records.h"

namespace vellora::core::library {
class Library;
}
namespace vellora::core::task {
class DynamicThreadPool;
}
namespace vellora::uix::state {
class ActionState;
struct AppState;
struct PluginState;
class StateSync;
struct PageParts;
}  // namespace vellora::uix::state

namespace vellora::system_api {
struct Services;
}
namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix {

class Loader;
struct EntrySelection;

// The engine's own operations that event handling and task results call.
class EngineFace {
public:
    virtual ~EngineFace() = default;
    virtual Result<void, Error> switch_library(const std::filesystem::path& path, bool move_data) = 0;
    virtual void send_state_changed() const = 0;
    virtual void init_state() = 0;
    virtual Result<std::filesystem::path, Error> reset_roaming_library(bool keep_contents) const = 0;
    virtual const system_api::Services& system() const = 0;
    virtual Clock& clock() const = 0;
};

// What the engine lends a page or an action for one call.
class Navigation;

struct PageContext {
    Navigation* navigation = nullptr;
    const core::library::Library* library = nullptr;  // none while no library is open
    const EngineSenders& senders;
    const Sender<Message>& outbound;
    core::task::DynamicThreadPool& pool;
    state::AppState& app_state;
    state::StateSync& state_sync;
    std::shared_ptr<state::ActionState> action_state;  // outlives library switches
    std::uint64_t generation = 0;
    EngineFace* engine = nullptr;  // none in tests that build a context by hand
    std::shared_ptr<platform::FileSystem> files;  // the engine's; none in tests that build a context by hand
};

// The selection of the current page as actions see it.
struct PageSelection {
    bool all_except = false;
    std::vector<std::int64_t> ids;
    std::shared_ptr<Loader> loader;  // the page's own loader; none for pages without one
};

// The router with its pages and the command palette.
class Navigation {
public:
    virtual ~Navigation() = default;
    // The current page takes the request and its reply; false when none does.
    virtual bool page_request(PageContext& ctx, std::uint64_t seq, protocol::Request& request) = 0;
    virtual void preferences_changed(PageContext& ctx, const settings::Preferences& old) = 0;
    virtual void broadcast_refresh(PageContext& ctx, const refresh::PageResults& results) = 0;
    // After a switch: one blank route, every other route and page gone.
    virtual void reset_routes(PageContext& ctx) = 0;
    virtual bool current_is_browser() const = 0;
    // Selection and loader of the current page; none for a page without one.
    virtual std::optional<PageSelection> current_selection() const = 0;
    // The folder the current route shows: a folder listing, or a file opened
    // from one; none for every other route.
    virtual std::optional<std::int64_t> current_folder() const = 0;
    // Router, window, view and page events (the client namespace is the engine's).
    virtual void handle_event(PageContext& ctx, protocol::Event event) = 0;
    // The sidebar's and the palette's parts of the initial state.
    virtual void page_parts(PageContext& ctx, state::PageParts& parts) = 0;
    // A task's result for the page of one route; dropped when the route or its page is gone.
    virtual void page_result(PageContext& ctx, std::uint64_t route_id, PageResult result) = 0;
    // A result of the palette's searches.
    virtual void commander_result(PageContext& ctx, CommanderResult result) = 0;
};

// The rest of the interface-event handling: library events, the database
// change queue the tick drains, and the idle garbage collection.
class EventHandling {
public:
    virtual ~EventHandling() = default;
    virtual void library_event(PageContext& ctx, core::records::LibraryEvent event) = 0;
    virtual void tick(PageContext& ctx) = 0;
    virtual void collect_garbage(PageContext& ctx, std::vector<internal::GcBatch>& queue) = 0;
};

class UserActions {
public:
    virtual ~UserActions() = default;
    // Creates or drives an action; its targets come from current_page_context.
    virtual void spawn_action(PageContext& ctx, protocol::ActionCommand command) = 0;
    // Before the library closes: aborts the running actions and waits, at
    // most `within`, for them to end, so that none writes to a library that
    // is shutting down.
    virtual void stop_all(std::chrono::milliseconds within) { (void)within; }
};

class Plugins {
public:
    virtual ~Plugins() = default;
    // The plugin state the engine starts with; on the engine thread, once.
    virtual state::PluginState load(bool dev_mode, const std::string& endpoint) = 0;
    // {"install_path","plugins"} from the engine's plugin state.
    virtual codec::Value plugins_value(const state::PluginState& state, const std::string& client_version) = 0;
    // Install, uninstall, upgrade; the reply goes out from the plugin's own work.
    virtual void plugin_request(PageContext& ctx, std::uint64_t seq, protocol::Request request) = 0;
    virtual void schedule_refresh(PageContext& ctx) = 0;
};

// The cloud account of the open library.
class Account {
public:
    virtual ~Account() = default;
    // Runs on the pool; the reply goes back through an Outcome::Later.
    virtual void login(PageContext& ctx, std::uint64_t seq, protocol::GrantType grant) = 0;
    virtual void logout(const core::library::Library& library) = 0;
};

using Token = state::Token;
using Tokenizer = std::function<std::vector<Token>(const std::string& text)>;

// The programs that can open the file at an absolute path; none when the
// system cannot list them.
using AssocApps = std::function<std::optional<std::vector<state::AppInfo>>(const std::filesystem::path& path)>;

// An action's targets: the listed ids, else the current page's selection
// (a rewound copy of its loader for "all except"), else nothing.
EntrySelection current_page_context(const PageContext& ctx, std::vector<std::int64_t> ids);

struct Services {
    // The desktop's services (the clipboard, the shell, its images); composed where the engine starts when not set.
    std::shared_ptr<const system_api::Services> system;
    Clock* clock = nullptr;                        // the engine loop's and its timers'; the machine's when not set
    // Under every file call of the engine and its libraries; the machine's when not set.
    std::shared_ptr<platform::FileSystem> file_system;
    std::shared_ptr<Navigation> navigation;
    std::shared_ptr<EventHandling> events;
    std::shared_ptr<UserActions> actions;
    std::shared_ptr<Plugins> plugins;
    std::shared_ptr<Account> account;
    Tokenizer tokenizer;
    AssocApps assoc_apps;
    // The local server's port once it listens (0 before): the file server lets its origin in.
    std::shared_ptr<const std::atomic<std::uint16_t>> local_server_port;
    // Ready once the local server's port is written for others to find (or
    // dropped when it never is): the plugin list's fetch waits for it, so
    // nothing goes on the network before the port is served. None: no wait.
    std::shared_ptr<OneshotReceiver<bool>> served;
};

}  // namespace vellora::uix
