// Test fixtures of the tray: a TrayApp on its own window-system model, its
// own dispatcher and per-user folders under a temporary folder, with a
// backend that plays the local server (a port, a stop signal) without one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/file_system.h"
#include "tests/fakes/fake_known_folders.h"
#include "vellora_tray/app.h"
#include "vellora_tray/backend.h"

namespace vellora::tray::testing {

inline std::filesystem::path make_temp_dir(const std::string& tag) {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::temp_directory_path() /
               ("vl-tray-" + tag + "-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Plays the server: sends `port`, waits for the stop signal, then runs `on_stop`.
class FakeBackend : public Backend {
public:
    std::uint16_t port = 4242;
    bool fail_start = false;
    bool throw_in_serve = false;  // dies while running, after the port went out
    bool dev_mode = false;
    std::function<void()> on_stop;  // runs on the server thread after the stop signal
    std::atomic<int> prepares{0};
    std::atomic<bool> stopped{false};
    Sender<protocol::Event> peer_events;
    Sender<protocol::Command> peer_commands;
    Receiver<TrayCommand>* commands_seen = nullptr;

    PreparedServer prepare(const std::vector<std::string>&, Sender<protocol::Event> events,
                           Sender<protocol::Command> commands) override {
        ++prepares;
        peer_events = std::move(events);
        peer_commands = std::move(commands);
        PreparedServer p;
        p.dev_mode = dev_mode;
        p.serve = [this](Receiver<TrayCommand> cmds, ShutdownReceiver stop,
                         Sender<std::uint16_t> port_tx) -> Result<void, std::string> {
            if (fail_start) return err(std::string("no free port"));
            (void)port_tx.send(port);
            port_tx.reset();
            if (throw_in_serve) throw std::runtime_error("server died");
            stop.wait();
            if (on_stop) on_stop();
            stopped = true;
            (void)cmds;
            return {};
        };
        return p;
    }
};

struct TrayFixture {
    std::filesystem::path dir = make_temp_dir("app");
    fakes::FakeKnownFolders folders{dir};
    platform::Desktop desktop;
    std::shared_ptr<Dispatcher> dispatcher = Dispatcher::make();
    FakeBackend backend;
    std::unique_ptr<TrayApp> app;

    explicit TrayFixture(std::vector<std::string> args = {"vellora-tray", "--agent-mode"},
                         std::shared_ptr<platform::FileSystem> files = platform::linux_file_system()) {
        folders.executable = dir / "bin" / "vellora-tray";
        TrayOptions o;
        o.desktop = &desktop;
        o.dispatcher = dispatcher;
        o.backend = &backend;
        o.args = std::move(args);
        o.install_ctrl_c = false;
        o.files = std::move(files);
        app = TrayApp::create(std::move(o));
        dispatcher->set_target(&desktop, app->window->hwnd());
    }
    ~TrayFixture() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The events queued now, by name, without handling them.
    std::vector<std::string> queued() {
        std::vector<std::string> names;
        std::vector<TrayEvent> keep;
        while (auto e = dispatcher->pop()) {
            names.push_back(event_name(*e));
            keep.push_back(std::move(*e));
        }
        for (auto& e : keep) dispatcher->dispatch(std::move(e));
        return names;
    }
    void clear_queue() {
        while (dispatcher->pop()) {
        }
    }
    platform::WindowHandle popover() { return app->window->popover()->hwnd(); }
    platform::WindowHandle list_view() { return app->window->popover()->list().hwnd(); }
    std::filesystem::path lock_path() const { return dir / "local" / "Vellora" / "server.port.lock"; }
    std::filesystem::path port_path() const { return dir / "local" / "Vellora" / "server.port"; }
};

// Waits (generously: loaded CI machines) until `done` holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vellora::tray::testing
