#include "vellora_core/event/event_loop.h"

#include <array>
#include <chrono>
#include <exception>
#include <shared_mutex>
#include <variant>

#include "base/log.h"
#include "base/thread_guard.h"
#include "vellora_core/event/reactions.h"

namespace vellora::core::event {

namespace {

constexpr std::string_view kTarget = "vellora_core::event::event_loop";
constexpr std::size_t kChannels = 7;

// Hands one message of `rx` to `react`; false when the channel is closed.
template <class T, class F>
bool take(Receiver<T>& rx, F&& react) {
    auto m = rx.try_recv();
    if (!m.ok()) return m.error().kind != RecvErrorKind::disconnected;
    react(std::move(m).value());
    return true;
}

// Takes one message off channel `i`; false when that channel is closed.
bool take_one(std::size_t i, Context& ctx, LoopReceivers& rx, Receiver<LoopCommand>& commands, bool& publish,
              bool& stop) {
    switch (i) {
        case 0: return take(rx.db, [&](db::Event e) { handle_database_event(ctx, ctx, ctx, ctx, std::move(e), publish); });
        case 1: return take(rx.remote, [&](RemoteNotification n) { handle_remote_event(ctx, ctx, ctx, ctx, std::move(n)); });
        case 2:
            return take(rx.fs, [&](FsEventPtr e) {
                if (ctx.syncer) (void)ctx.syncer->send_fs_event(std::move(e));
            });
        case 3: return take(rx.fetcher, [&](FetcherEvent e) { handle_fetcher_event(ctx, ctx, ctx, std::move(e)); });
        case 4: return take(rx.auth, [&](AuthEvent e) { ctx.handle_auth_event(std::move(e)); });
        case 5:
            return take(rx.syncer, [&](std::uint8_t byte) {
                if (ctx.syncer) ctx.syncer->store_activity(byte);
                ctx.update_sync_state();
            });
        default: {
            const bool open = take(commands, [&](LoopCommand c) {
                switch (c) {
                    case LoopCommand::Stop: stop = true; break;
                    case LoopCommand::Pause: publish = false; break;
                    case LoopCommand::Resume: publish = true; break;
                }
            });
            // With every command sender gone nothing could stop the loop: end it.
            if (!open) stop = true;
            return open;
        }
    }
}

}  // namespace

void run(Context ctx, LoopReceivers rx, Receiver<LoopCommand> commands) {
    const std::array<const Waitable*, kChannels> all = {&rx.db,   &rx.remote, &rx.fs,   &rx.fetcher,
                                                        &rx.auth, &rx.syncer, &commands};
    std::array<bool, kChannels> open{};
    open.fill(true);
    bool publish = true;
    bool stop = false;
    std::size_t start = 0;  // rotated so that no channel starves the others
    while (!stop) {
        std::array<const Waitable*, kChannels> waiting{};
        std::array<std::size_t, kChannels> index{};
        std::size_t n = 0;
        for (std::size_t k = 0; k < kChannels; ++k) {
            std::size_t i = (start + k) % kChannels;
            if (!open[i]) continue;
            waiting[n] = all[i];
            index[n] = i;
            ++n;
        }
        // No time limit: an hour at a time, then wait again.
        auto ready = wait_any(std::span<const Waitable* const>(waiting.data(), n),
                              std::chrono::steady_clock::now() + std::chrono::hours(1));
        if (!ready.ok()) continue;
        std::size_t i = index[*ready];
        start = (i + 1) % kChannels;
        // A reaction that throws is logged and dropped; the loop goes on.
        try {
            if (!take_one(i, ctx, rx, commands, publish, stop)) open[i] = false;
        } catch (...) {
            thread::log_current_panic(std::current_exception());
        }
    }
    // Changes committed before the stop still ask for their jobs (an index
    // entry, a folder's counters): the scheduler keeps what the stopped task
    // runner can no longer take for the next start.
    while (rx.db.len() > 0) {
        try {
            if (!take_one(0, ctx, rx, commands, publish, stop)) break;
        } catch (...) {
            thread::log_current_panic(std::current_exception());
        }
    }
    log::info(kTarget, "Shutting down core event loop ...");
}

EventLoop EventLoop::start(Context ctx, LoopReceivers receivers) {
    auto [tx, rx] = Channel<LoopCommand>::unbounded();
    EventLoop loop;
    loop.commands_ = std::move(tx);
    loop.thread_.emplace(thread::spawn(
        "core-event-loop", [ctx = std::move(ctx), receivers = std::move(receivers), rx = std::move(rx)]() mutable {
            run(std::move(ctx), std::move(receivers), std::move(rx));
        }));
    return loop;
}

EventLoop::~EventLoop() { stop(); }

void EventLoop::stop() {
    (void)commands_.send(LoopCommand::Stop);  // fails when the loop has already ended
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
}

Result<void, Error> EventLoop::pause() {
    if (!commands_.send(LoopCommand::Pause).ok()) return err(Error::make(ErrorKind::ChannelSend));
    enabled_ = false;
    return {};
}

Result<void, Error> EventLoop::resume() {
    if (!commands_.send(LoopCommand::Resume).ok()) return err(Error::make(ErrorKind::ChannelSend));
    enabled_ = true;
    return {};
}

}  // namespace vellora::core::event
