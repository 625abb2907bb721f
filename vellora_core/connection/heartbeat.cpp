#include "vellora_core/connection/heartbeat.h"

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
        return HeartbeatResponse{a[0].as_bool(), a[1].as_bool(), a[2].as_bool()};
    }
    if (!v.is_object()) return std::nullopt;
    bool seen[3] = {false, false, false};
    bool* fields[3] = {&r.new_event, &r.account_changed, &r.hashtree_changed};
    static constexpr std::string_view kNames[3] = {"new_event", "account_changed", "hashtree_changed"};
    for (const auto& m : v.as_object()) {
        for (int i = 0; i < 3; ++i) {
            if (m.key != kNames[i]) continue;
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

Heartbeat::Heartbeat(EventSender events, std::shared_ptr<Authenticator> authenticator,
                     std::shared_ptr<http::ApiClient> api, RunAfter run_after, std::chrono::milliseconds timeout)
    : events_(std::move(events)),
      authenticator_(std::move(authenticator)),
      api_(std::move(api)),
      run_after_(std::move(run_after)),
      timeout_(timeout) {}

void Heartbeat::beat() {
    if (!running_->load()) return;
    std::optional<records::Device> device = authenticator_ ? authenticator_->device() : std::nullopt;
    if (!device) {
        log::warn(kHeartbeatTarget, "Failed HTTP heartbeat, auth not exist");
    } else if (!api_) {
        // No cloud client in this build of the library: the cycle fails as a transfer would.
        log::warn(kHeartbeatTarget, "Heartbeat failed: the cloud client is not built");
        post(events_, ConnectionEvent::HttpFailed);
        connected_ = false;
    } else {
        log::debug(kHeartbeatTarget, "Sending HTTP heartbeat request ...");
        if (!connected_.load()) post(events_, ConnectionEvent::HttpConnecting);
        auto reply = http::client::heartbeat(*api_, device->id, config::client_version(), timeout_);
        if (reply.ok()) {
            if (!connected_.exchange(true)) post(events_, ConnectionEvent::HttpConnected);
            if (auto flags = read_heartbeat_reply(*reply)) {
                if (flags->new_event) post(events_, ConnectionEvent::NewEvent);
                if (flags->account_changed) post(events_, ConnectionEvent::AccountChanged);
                if (flags->hashtree_changed) post(events_, ConnectionEvent::HashtreeChanged);
            }
        } else if (const auto* h = reply.error().http()) {
            log::warn(kHeartbeatTarget, h->is_couldnt_connect() ? std::string("Heartbeat failed: Could not connect to server")
                                                                : "Heartbeat failed: " + reply.error().message());
            post(events_, ConnectionEvent::HttpFailed);
            connected_ = false;
        } else {
            if (const auto* a = reply.error().api(); a && a->is(401, "invalid_grant", "Invalid refresh token") &&
                                                     authenticator_)
                (void)authenticator_->delete_auth();
            log::warn(kHeartbeatTarget, "Heartbeat failed: " + reply.error().message());
        }
    }
    const auto delay = connected_.load() ? kBeatWhenUp : kBeatWhenDown;
    if (run_after_) {
        run_after_(delay, task::Job([tx = events_, running = running_]() mutable {
                       if (running->load()) post(tx, ConnectionEvent::HeartbeatTick);
                   }));
    }
}

void Heartbeat::stop_heartbeat() {
    running_->exchange(false);
    connected_.exchange(false);
    post(events_, ConnectionEvent::HttpDisconnected);
}

}  // namespace vellora::core::connection
