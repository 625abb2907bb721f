/*
 * Merges three channels, the engine's events, its commands and the Ctrl-C signal, into one stream
 * of tray events on a dispatcher. The loop waits on the open channels together, takes one item
 * from the channel reported ready, passes it through a mapping function and dispatches the result;
 * an item that maps to nothing is dropped. The mapping functions keep no state, and the loop
 * remembers only whether the Ctrl-C channel is still worth waiting on.
 */
#include "vellora_tray/listener.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <span>
#include <vector>

#include "base/log.h"

namespace vellora::tray::server {

namespace {
constexpr const char* kListenerTarget = "vellora_tray::server";
}

// Takes the event by value so that the record inside can be moved on instead of copied.
std::optional<TrayEvent> map_peer_event(protocol::Event event) {
    if (auto* core = std::get_if<core::records::LibraryEvent>(&event)) return tray_event::Core{std::move(*core)};
    if (auto* app = std::get_if<protocol::AppEvent>(&event)) return tray_event::App{std::move(*app)};
    return std::nullopt;
}

std::optional<TrayEvent> map_peer_command(const protocol::Command& command) {
    namespace c = protocol::command;
    if (std::holds_alternative<c::Shutdown>(command)) return tray_event::StopServer{};
    if (std::holds_alternative<c::SpawnAutoUpdater>(command)) return tray_event::SpawnAutoUpdater{};
    if (std::holds_alternative<c::OpenMainWindow>(command)) return tray_event::OpenMainWindow{};
    if (std::holds_alternative<c::OpenPreferencesWindow>(command)) return tray_event::OpenPreferencesWindow{};
    if (std::holds_alternative<c::CloseCurrentWindow>(command)) return tray_event::CloseCurrentWindow{};
    if (auto* v = std::get_if<c::CloseBrowserView>(&command)) return tray_event::CloseBrowserView{v->id};
    if (std::holds_alternative<c::ReloadSettings>(command)) return tray_event::ReloadSettings{};
    return std::nullopt;
}

void event_listener(Receiver<protocol::Event> events, Receiver<protocol::Command> commands, Receiver<CtrlC> ctrl_c,
                    std::shared_ptr<Dispatcher> dispatcher) {
    // Turns false once the Ctrl-C senders are gone. A closed channel counts as ready, so leaving
    // it in the wait would make the loop spin.
    bool ctrl_c_open = true;
    // Ready channels are taken in a fresh random order each time, so none has priority.
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
        std::vector<const Waitable*> order{&events, &commands};
        if (ctrl_c_open) order.push_back(&ctrl_c);
        std::shuffle(order.begin(), order.end(), rng);
        // No time limit: the deadline only bounds one wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
        auto waited = wait_any(std::span<const Waitable* const>(order), deadline);
        if (!waited) continue;
        // The wait returns an index into the shuffled order, so the channel is told by its address
        // and not by its position.
        const Waitable* picked = order[*waited];
        std::size_t ready = picked == &events ? 0 : picked == &commands ? 1 : 2;
        if (ready == 0) {
            auto e = events.try_recv();
            if (!e) {
                // Empty means there was nothing to take after all, and the loop waits again; the
                // other case is a closed peer, which ends the listener.
                if (e.error().kind == RecvErrorKind::empty) continue;
                log::error(kListenerTarget, "failed to recv peer event");
                return;
            }
            if (auto t = map_peer_event(std::move(e).value())) dispatcher->dispatch(std::move(*t));
        } else if (ready == 1) {
            auto c = commands.try_recv();
            if (!c) {
                if (c.error().kind == RecvErrorKind::empty) continue;
                log::error(kListenerTarget, "failed to recv peer command");
                return;
            }
            if (auto t = map_peer_command(*c)) dispatcher->dispatch(std::move(*t));
        } else {
            auto s = ctrl_c.try_recv();
            if (s) {
                // Takes the same way out as an engine Shutdown. Returning drops the receivers, so
                // a later Ctrl-C send fails.
                dispatcher->dispatch(tray_event::StopServer{});
                return;
            }
            if (s.error().kind == RecvErrorKind::disconnected) ctrl_c_open = false;
        }
    }
}

}  // namespace vellora::tray::server
