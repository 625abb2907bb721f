/*
 * Runs the HTTP heartbeat as a loop closed through the event channel: set_running posts a
 * HeartbeatTick, whoever receives it calls beat, and beat sends one request, posts what came of it
 * and gives the timer a closure that posts the next tick. Every step compares the chain number it
 * took with the current one under the chain's mutex, and ends quietly when they differ. The mutex
 * is let go while the request is out, so a stop can come in between.
 */
#include "vellora_core/connection/heartbeat.h"

#include <cstdint>
#include <mutex>

#include "base/log.h"
#include "libs/codec/json_text.h"
#include "vellora_core/config/hosts.h"

namespace vellora::core::connection {

namespace {

constexpr std::string_view kHeartbeatTarget = "vellora_core::connection::heartbeat";
constexpr auto kBeatWhenUp = std::chrono::seconds(30);
constexpr auto kBeatWhenDown = std::chrono::seconds(5);

}  // namespace

std::optional<HeartbeatResponse> read_heartbeat_reply(const codec::Value& v) {
    HeartbeatResponse r;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 3 || !a[0].is_bool() || !a[1].is_bool() || !a[2].is_bool()) return std::nullopt;
        // Filled by position: [true, false, true] sets new_event and hashtree_changed.
        return HeartbeatResponse{a[0].as_bool(), a[1].as_bool(), a[2].as_bool()};
    }
    if (!v.is_object()) return std::nullopt;
    // seen, fields and kNames share one index. Without seen, a missing member would look like
    // false, the default in r.
    bool seen[3] = {false, false, false};
    bool* fields[3] = {&r.new_event, &r.account_changed, &r.hashtree_changed};
    static constexpr std::string_view kNames[3] = {"new_event", "account_changed", "hashtree_changed"};
    for (const auto& m : v.as_object()) {
        for (int i = 0; i < 3; ++i) {
            if (m.key != kNames[i]) continue;
            // A repeated name fails the whole reply, even when both values agree.
            if (seen[i] || !m.value.is_bool()) return std::nullopt;
            seen[i] = true;
            *fields[i] = m.value.as_bool();
        }
    }
    if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
    return r;
}

std::optional<HeartbeatResponse> read_heartbeat_text(std::string_view text) {
    auto v = codec::parse(text);
    if (!v.ok()) return std::nullopt;
    return read_heartbeat_reply(*v);
}

// The flag, the chain's number and the cycle asked for share one mutex with
// the posts of a cycle's outcome, so a stop or a new start never meets those
// posts halfway.
struct Heartbeat::Chain {
    std::mutex mu;
    bool running = false;
    // Example: a start makes it 1, a stop 2, the next start 3. A closure still holding 1 then
    // finds running true but the number different.
    std::uint64_t number = 0;  // grows at every start and stop
    std::uint64_t due = 0;     // the chain whose next cycle was asked for; 0: none
};

Heartbeat::Heartbeat(EventSender events, std::shared_ptr<Authenticator> authenticator,
                     std::shared_ptr<http::ApiClient> api, RunAfter run_after, std::chrono::milliseconds timeout)
    : events_(std::move(events)),
      authenticator_(std::move(authenticator)),
      api_(std::move(api)),
      run_after_(std::move(run_after)),
      timeout_(timeout),
      chain_(std::make_shared<Chain>()) {}

bool Heartbeat::running() const {
    std::lock_guard l(chain_->mu);
    return chain_->running;
}

bool Heartbeat::set_running() {
    std::lock_guard l(chain_->mu);
    if (chain_->running) return false;
    chain_->running = true;
    // Incremented before it is copied, so the first chain is 1 and 0 stays free to mean none.
    chain_->due = ++chain_->number;
    post(events_, ConnectionEvent::HeartbeatTick);
    return true;
}

void Heartbeat::beat() {
    std::uint64_t number = 0;
    {
        std::lock_guard l(chain_->mu);
        // Ticks carry no chain number: the first to arrive takes the due cycle, and a surplus one
        // finds due at 0 and returns.
        if (!chain_->running || chain_->due != chain_->number) return;
        number = chain_->number;
        chain_->due = 0;
    }
    // With chain_->mu held: the chain of this cycle goes on.
    auto current = [this, number] { return chain_->running && chain_->number == number; };
    std::optional<records::Device> device = authenticator_ ? authenticator_->device() : std::nullopt;
    // Nothing is posted and connected_ keeps its value, but the chain goes on. The device is asked
    // for again in each cycle, so a later login is picked up.
    if (!device) {
        log::warn(kHeartbeatTarget, "Failed HTTP heartbeat, auth not exist");
    } else if (!api_) {
        // No cloud client in this build of the library: the cycle fails as a transfer would.
        std::lock_guard l(chain_->mu);
        if (!current()) return;
        log::warn(kHeartbeatTarget, "Heartbeat failed: the cloud client is not built");
        post(events_, ConnectionEvent::HttpFailed);
        connected_ = false;
    } else {
        log::debug(kHeartbeatTarget, "Sending HTTP heartbeat request ...");
        {
            std::lock_guard l(chain_->mu);
            if (!current()) return;
            // Posted only while the link is down; otherwise each cycle would flip a working link
            // back to connecting.
            if (!connected_.load()) post(events_, ConnectionEvent::HttpConnecting);
        }
        auto reply = http::client::heartbeat(*api_, device->id, config::client_version(), timeout_);
        bool drop_login = false;
        {
            std::lock_guard l(chain_->mu);
            // Stopped or started anew while the request was out: its outcome is no longer news.
            if (!current()) return;
            if (reply.ok()) {
                // The exchange reports only the change from down to up. A reply whose body does
                // not read still counts as connected; just its flags are lost.
                if (!connected_.exchange(true)) post(events_, ConnectionEvent::HttpConnected);
                if (auto flags = read_heartbeat_reply(*reply)) {
                    if (flags->new_event) post(events_, ConnectionEvent::NewEvent);
                    if (flags->account_changed) post(events_, ConnectionEvent::AccountChanged);
                    if (flags->hashtree_changed) post(events_, ConnectionEvent::HashtreeChanged);
                }
            } else if (const auto* h = reply.error().http()) {
                log::warn(kHeartbeatTarget, h->is_couldnt_connect()
                                                ? std::string("Heartbeat failed: Could not connect to server")
                                                : "Heartbeat failed: " + reply.error().message());
                post(events_, ConnectionEvent::HttpFailed);
                connected_ = false;
            } else {
                // The server answered with an error of its own: no event is posted and connected_
                // stays as it was, so a link that was up keeps the 30 s pace.
                const auto* a = reply.error().api();
                drop_login = a && a->is(401, "invalid_grant", "Invalid refresh token") && authenticator_;
            }
        }
        if (!reply.ok() && !reply.error().http()) {
            // Done after the mutex is released, so dropping the login does not hold up a stop.
            if (drop_login) (void)authenticator_->delete_auth();
            log::warn(kHeartbeatTarget, "Heartbeat failed: " + reply.error().message());
        }
    }
    std::chrono::seconds delay;
    {
        std::lock_guard l(chain_->mu);
        if (!current()) return;
        delay = connected_.load() ? kBeatWhenUp : kBeatWhenDown;
    }
    // Without a timer, running stays true but no further cycle is asked for.
    if (run_after_) {
        // Captures the channel, the chain and the number instead of this, so the closure can
        // outlive the Heartbeat.
        run_after_(delay, task::Job([tx = events_, chain = chain_, number]() mutable {
                       {
                           // A closure of an earlier chain asks for nothing.
                           std::lock_guard l(chain->mu);
                           if (!chain->running || chain->number != number) return;
                           chain->due = number;
                       }
                       // due is set before this post, as the receiver may call beat at once. A
                       // stop in between resets due, and the tick then does nothing.
                       post(tx, ConnectionEvent::HeartbeatTick);
                   }));
    }
}

void Heartbeat::stop_heartbeat() {
    std::lock_guard l(chain_->mu);
    chain_->running = false;
    // Grows even when nothing was running; the event below is posted in that case too.
    ++chain_->number;
    chain_->due = 0;
    connected_.exchange(false);
    post(events_, ConnectionEvent::HttpDisconnected);
}

}  // namespace vellora::core::connection
