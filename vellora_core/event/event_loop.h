// The core event loop: one thread per open library, "core-event-loop", that
// waits on the library's six report channels and its own command channel and
// runs each reaction itself, one message at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/result.h"
#include "vellora_core/context/context.h"
#include "vellora_core/context/services.h"
#include "vellora_core/db/event.h"
#include "vellora_core/util/error.h"

namespace vellora::core::event {

enum class LoopCommand : std::uint8_t { Stop, Pause, Resume };

// The receiving ends the loop reads, in the order they are registered.
struct LoopReceivers {
    Receiver<db::Event> db;
    Receiver<RemoteNotification> remote;
    Receiver<FsEventPtr> fs;
    Receiver<FetcherEvent> fetcher;
    Receiver<AuthEvent> auth;
    Receiver<std::uint8_t> syncer;  // the syncer worker's activity byte
};

class EventLoop {
public:
    static EventLoop start(Context ctx, LoopReceivers receivers);

    EventLoop(EventLoop&&) noexcept = default;
    EventLoop& operator=(EventLoop&&) noexcept = default;
    // A loop never stopped is stopped here.
    ~EventLoop();

    // Sends Stop and waits for the thread.
    void stop();
    // Error::ChannelSend when the loop has ended; `enabled` is then unchanged.
    Result<void, Error> pause();
    Result<void, Error> resume();
    bool enabled() const { return enabled_; }

private:
    EventLoop() = default;
    Sender<LoopCommand> commands_;
    std::optional<std::thread> thread_;
    bool enabled_ = true;
};

// The loop body; returns on Stop, or when the command channel's senders are
// all gone (nothing could stop it after that).
void run(Context ctx, LoopReceivers receivers, Receiver<LoopCommand> commands);

}  // namespace vellora::core::event
