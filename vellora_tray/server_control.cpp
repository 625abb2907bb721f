/*
 * Runs the local server from the tray's side, with TrayState as the shared record. A start takes
 * the lock, lets the backend prepare, launches the listener and server threads and waits for the
 * port, which the action numbering and the UI process then use. A stop fires the signal and joins
 * the server thread before it gives the lock back. Commands reach the server thread over one
 * channel, marked for the engine or for the clients. A window request launches the UI process, or
 * is relayed when that process still runs.
 */
#include "vellora_tray/server_control.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/thread_guard.h"
#include "libs/codec/value.h"
#include "libs/curl_http/client.h"
#include "platform/console_signal.h"
#include "platform/known_folders.h"
#include "vellora_tray/listener.h"
#include "vellora_tray/ui/fatal.h"

namespace vellora::tray::server {

namespace {

constexpr const char* kServerTarget = "vellora_tray::server";
// How many action numbers one request asks for; a block spares an HTTP round trip for each action.
constexpr std::uint64_t kSequenceCount = 100;

// Callers get a running thread or do not return: a failure to make one ends in fatal.
template <class F>
std::thread start_thread(const char* name, F&& body) {
    try {
        return thread::spawn(name, std::forward<F>(body));
    } catch (const std::system_error& e) {
        fatal(std::string("failed to spawn thread: ") + e.what());
    }
}

void send_tray_command(TrayState& app, TrayCommand c) {
    // Without a sender, as before start, the command is dropped. A send that fails is ignored as
    // well.
    if (app.command_tx) (void)app.command_tx->send(std::move(c));
}

// Used for the log line of launch_ui: two elements a and b give ["a", "b"], no elements give [].
// Elements are put in as they are, without escaping.
std::string list_form(const std::vector<std::string>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += "\"" + v[i] + "\"";
    }
    return s + "]";
}

}  // namespace

void start(TrayState& app) {
    // The lock comes before prepare, since preparing may already bring up the engine and open the
    // library, which one instance at a time may do.
    if (!app.port_file.try_lock()) fatal("Failed to get port file lock");

    auto [event_tx, event_rx] = Channel<protocol::Event>::unbounded();
    auto [command_tx, command_rx] = Channel<protocol::Command>::unbounded();
    PreparedServer prepared = app.backend->prepare(app.args, std::move(event_tx), std::move(command_tx));
    app.log_guard = std::move(prepared.log_guard);
    app.dev_mode = prepared.dev_mode;

    // Room for one signal is enough, as the listener ends at the first one it reads.
    auto [ctrl_tx, ctrl_rx] = Channel<CtrlC>::bounded(1);
    app.ctrl_c_tx = ctrl_tx;
    if (app.install_ctrl_c) {
        auto installed = platform::set_ctrl_c_handler([tx = ctrl_tx]() mutable { return tx.send(CtrlC{}).ok(); });
        if (!installed) fatal("Error setting Ctrl-C handler: " + installed.error().display());
    }
    // The copies in the state and in the handler are the ones that count; this local sender is
    // given up so that it does not keep the channel open by itself.
    ctrl_tx.reset();

    // Detached because nobody waits for this thread: it ends by itself on Ctrl-C or a closed peer
    // channel. It shares the dispatcher and holds no reference to the tray state.
    start_thread("vl-event-listener", [events = std::move(event_rx), commands = std::move(command_rx),
                                       ctrl = std::move(ctrl_rx), d = app.dispatcher]() mutable {
        event_listener(std::move(events), std::move(commands), std::move(ctrl), d);
    }).detach();

    auto [stop_tx, stop_rx] = shutdown_channel();
    auto [tray_tx, tray_rx] = Channel<TrayCommand>::unbounded();
    // Carries a single value, the bound port. The sender moves into the server thread, so a server
    // that ends without a port closes the channel, and the recv below fails instead of waiting for
    // good.
    auto [port_tx, port_rx] = Channel<std::uint16_t>::bounded(1);

    auto serve = std::move(prepared.serve);
    auto served = std::move(prepared.served);
    std::thread t = start_thread(
        "vellora-server", [serve = std::move(serve), commands = std::move(tray_rx), stop = std::move(stop_rx),
                           port = std::move(port_tx), d = app.dispatcher, quit = app.quit_dispatched]() mutable {
            // Every way out of the server queues Quit, so the tray never outlives a server that ended.
            thread::run_guarded([&] {
                auto r = serve(std::move(commands), std::move(stop), std::move(port));
                if (!r) log::error(kServerTarget, "Failed to start server: " + r.error());
            });
            // Closes the port channel in case serve never took the sender, so that a start still
            // waiting for the port wakes up.
            port.reset();
            log::info(kServerTarget, "vellora server stopped, quit application.");
            // A stop reads this flag after joining the thread, and so knows that Quit is already
            // queued and adds no second one.
            quit->store(true);
            d->dispatch(tray_event::Quit{});
        });
    // Assigning over a joinable std::thread calls std::terminate, so a thread left from an earlier
    // start is detached first.
    if (app.server_thread && app.server_thread->joinable()) app.server_thread->detach();
    app.server_thread = std::move(t);
    app.command_tx = std::move(tray_tx);
    app.shutdown = std::move(stop_tx);

    // Blocks until the server reports its port or drops the sender. The port file is written only
    // after this, so the number it receives is one the server has reported.
    auto bound = port_rx.recv();
    if (!bound) fatal("Failed to start server");
    app.port = *bound;
    // Next equal to end marks an empty range, so the first action fetches its numbers from this
    // server.
    app.sequence = SequenceRange{"action", 0, 0, app.port};
    (void)app.port_file.write_port(app.port);
    // Whoever started the program from a console learns where it serves.
    std::fprintf(stderr, "Listening on 127.0.0.1, port: %u\n", static_cast<unsigned>(app.port));
    std::fflush(stderr);
    // The backend hears of it last, once the port has been handed out; the callback may be empty.
    if (served) served();
}

void stop(TrayState& app) {
    // The stop signal doubles as the mark of a running server. It is taken out of the state before
    // it fires, so a second stop, or one without a start, returns here.
    if (!app.shutdown) return;
    auto signal = std::move(*app.shutdown);
    app.shutdown.reset();
    log::info(kServerTarget, "stopping vellora server ...");
    signal.trigger();
    // The lock is released only once the server thread, and with it the library, is done:
    // a new instance must not open the library while this one still writes to it.
    if (app.server_thread) {
        // Moved out of the state first, so the state holds no thread any more while this call
        // waits for it to end.
        std::thread t = std::move(*app.server_thread);
        app.server_thread.reset();
        if (t.joinable()) t.join();
    }
    (void)app.port_file.unlock();
    // The server thread normally queues Quit as it ends; this covers a stop that found no such
    // thread.
    if (!app.quit_dispatched->load()) app.dispatcher->dispatch(tray_event::Quit{});
}

// Destroying a joinable std::thread calls std::terminate, so the thread is detached before it is
// let go. The port-file lock is not touched here, unlike in stop.
void release(TrayState& app) {
    app.shutdown.reset();
    if (app.server_thread) {
        if (app.server_thread->joinable()) app.server_thread->detach();
        app.server_thread.reset();
    }
}

void issue_command(TrayState& app, protocol::Command command) {
    send_tray_command(app, TrayCommand::to_engine(std::move(command)));
}

// Same channel as issue_command, but addressed to the server's clients, such as a UI that already
// runs, and not to the engine.
void relay_command(TrayState& app, protocol::Command command) {
    send_tray_command(app, TrayCommand::to_clients(std::move(command)));
}

// With width 64, no height and webp off, the result is endpoint/path?width=64&format=png; with
// webp on, no format is named. The parts are joined as given, without percent-encoding, so the
// path must already be fit for a URL.
std::string thumb_url(std::string_view endpoint, std::string_view path, std::optional<std::int32_t> width,
                      std::optional<std::int32_t> height, bool webp) {
    std::string url = std::string(endpoint) + "/" + std::string(path);
    std::vector<std::string> q;
    if (width) q.push_back("width=" + std::to_string(*width));
    if (height) q.push_back("height=" + std::to_string(*height));
    if (!webp) q.push_back("format=png");
    for (std::size_t i = 0; i < q.size(); ++i) url += (i == 0 ? "?" : "&") + q[i];
    return url;
}

Result<void, platform::OsError> launch_ui(TrayState& app, std::string_view window) {
    std::string program;
    std::vector<std::string> args;
    if (app.dev_mode) {
        const char* node = std::getenv("VL_NODE_PATH");
        program = node && *node ? node : "node";
        // Both paths are relative, so developer mode expects the tray to be started in the folder
        // that holds vellora_app.
        args = {"./vellora_app/node_modules/electron/cli.js", "./vellora_app"};
    } else {
        auto exe = platform::known_folders().executable_path();
        if (!exe) return err(platform::OsError::fail("cannot get the path of the running program"));
        auto dir = exe->parent_path();
        if (dir.empty()) fatal("the running program's path has no parent folder");
        program = (dir / "Vellora-ui").string();
    }
    // The error_code form does not throw when the working folder cannot be read; the log line then
    // shows the reason in its place.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    log::info(kServerTarget, "Starting Vellora UI: " + program + ", args: " + list_form(args) +
                           ", cwd: " + (ec ? ec.message() : cwd.string()));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The UI learns its server, its mode and its first window from these variables. A failed spawn
    // returns from here, so ui_child is set only after a start that worked.
    VL_TRY_ASSIGN(auto child, platform::ChildProcess::spawn(argv, {{"VL_SERVER_PORT", std::to_string(app.port)},
                                                                  {"VL_DEV_MODE", app.dev_mode ? "true" : "false"},
                                                                  {"VL_INIT_WINDOW", std::string(window)}}));
    app.ui_child = std::move(child);
    return {};
}

namespace {
// A stored ui_child does not prove that the UI runs, as it may have been closed since, so its exit
// is polled first. No exit yet means the window request is relayed; an exit drops the handle and
// launches a new process. An error while polling is returned and the handle stays.
Result<void, platform::OsError> open_window(TrayState& app, std::string_view window, protocol::Command relay,
                                            bool log_running) {
    if (app.ui_child) {
        VL_TRY_ASSIGN(auto ended, app.ui_child->try_wait());
        if (!ended) {
            if (log_running) log::info(kServerTarget, "Vellora UI already started");
            relay_command(app, std::move(relay));
            return {};
        }
        app.ui_child.reset();
    }
    return launch_ui(app, window);
}
}  // namespace

Result<void, platform::OsError> open_main_window(TrayState& app) {
    return open_window(app, "main", protocol::command::OpenMainWindow{}, true);
}

Result<void, platform::OsError> open_preferences_window(TrayState& app) {
    return open_window(app, "preferences", protocol::command::OpenPreferencesWindow{}, false);
}

namespace {
// Takes a string of 1 to 20 digits, 20 being the length of the largest 64-bit value. A JSON
// number, a sign or a space gives nothing.
std::optional<std::uint64_t> decimal_u64(const codec::Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const std::string& s = v->as_string();
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n never wraps: at n = 1844674407370955161 a further 5 just
        // fits and a 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}
}  // namespace

// Numbers are counted up before use, so they run from min + 1 to max: a reply of 5000 and 5100
// gives 5001 to 5100, a hundred actions, and the next call asks again. That request blocks the
// caller until it is answered or fails. On failure the range stays as it was, so a later action
// tries anew.
void start_action(TrayState& app, protocol::Action action) {
    SequenceRange& seq = app.sequence;
    if (seq.next >= seq.end) {
        codec::Value body = codec::Value::object();
        body.push("sequence", codec::Value(seq.name));
        body.push("count", codec::Value(kSequenceCount));
        auto reply =
            curl_http::post_json("http://127.0.0.1:" + std::to_string(seq.port) + "/sequence", body);
        std::optional<std::uint64_t> min, max;
        std::string error;
        if (reply) {
            min = decimal_u64(reply->find("min"));
            max = decimal_u64(reply->find("max"));
            if (!min || !max || *min > *max) error = "the reply holds no range";
        } else {
            error = reply.error().message();
        }
        if (!error.empty()) {
            // Numbers the server did not hand out could collide with the desktop application's
            // actions, so without a range the action is not started.
            log::error(kServerTarget, "Failed to allocate sequence.", {{"error", error}});
            return;
        }
        seq.next = *min;
        seq.end = *max;
    }
    seq.next += 1;
    issue_command(app, protocol::command::Action{protocol::ActionCommand::create(seq.next, std::move(action))});
}

// Blocks for the whole download, so it must not run on the tray's own thread. The bytes come back
// as an event that carries the id, which ties them to the request; a failure is logged and
// dispatches nothing.
void ThumbJob::run(Dispatcher& dispatcher) const {
    auto bytes = curl_http::client::send_tray_instance(url);
    if (!bytes) {
        log::error("vellora_tray::win::app", "Failed to load file thumb", {{"error", bytes.error().message()}});
        return;
    }
    dispatcher.dispatch(tray_event::ThumbLoaded{std::move(bytes).value(), id});
}

}  // namespace vellora::tray::server
