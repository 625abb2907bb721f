// The HTTP link to the cloud's notices, used when the WebSocket is switched
// off or keeps failing: while it runs, one POST /heartbeat per cycle on the
// caller's thread, every 30 s while the last ones worked and every 5 s while
// they did not. Each cycle's outcome and each true reply flag is posted as a
// connection event; every cycle, the first included, is asked for with a
// HeartbeatTick (the later ones through the delayed-closure timer).
// Each start begins a new chain: a tick or a request of an earlier chain,
// still pending or in flight, does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/dynamic_thread_pool.h"
#include "vellora_core/connection/events.h"
#include "vellora_core/context/cloud_services.h"
#include "vellora_core/http/client.h"

namespace vellora::codec {
class Value;
}

namespace vellora::core::connection {

// Runs a closure once after a delay (the library's delayed-closure timer).
using RunAfter = std::function<void(std::chrono::seconds, task::Job)>;

struct HeartbeatResponse {
    bool new_event = false;
    bool account_changed = false;
    bool hashtree_changed = false;
    friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;
};
// All three members required and booleans, none given twice, others skipped;
// or the array of exactly three booleans. None when it does not read.
std::optional<HeartbeatResponse> read_heartbeat_reply(const codec::Value& v);
std::optional<HeartbeatResponse> read_heartbeat_text(std::string_view text);

class Heartbeat {
public:
    // `timeout`: of each request, so a held cloud never holds the manager for long.
    Heartbeat(EventSender events, std::shared_ptr<Authenticator> authenticator, std::shared_ptr<http::ApiClient> api,
              RunAfter run_after, std::chrono::milliseconds timeout);

    // The cycle a tick of the current chain asked for, on the calling thread;
    // nothing when none is due. Its outcome is dropped when the chain ended
    // while the request was out.
    void beat();
    // Clears both flags and posts HttpDisconnected.
    void stop_heartbeat();

    bool running() const;
    // Sets the flag and asks for the first cycle of a new chain; false when it
    // was set already.
    bool set_running();
    bool connected() const { return connected_.load(); }

    struct Chain;

private:
    EventSender events_;
    std::shared_ptr<Authenticator> authenticator_;
    std::shared_ptr<http::ApiClient> api_;
    RunAfter run_after_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<Chain> chain_;
    std::atomic<bool> connected_{false};
};

}  // namespace vellora::core::connection
