#include "vellora_core/db/flake.h"

#include "base/log.h"

namespace vellora::core::db {

namespace {

constexpr std::string_view kFlakeTarget = "vellora_core::db::flake";

Result<void, FlakeError> check_node_id(int64_t node_id) {
    if (node_id > Flake::kMaxNodeId) return err(FlakeError{FlakeErrorKind::NodeIdTooLarge, node_id});
    if (node_id < 1) return err(FlakeError{FlakeErrorKind::NodeIdTooSmall, node_id});
    return {};
}

Error clock_error(std::string message, int64_t behind_ms) {
    return Error::wrap(ErrorKind::Time, message,
                       "SystemTimeError { message: " + debug_quote(message) +
                           ", behind_ms: " + std::to_string(behind_ms) + " }");
}

}  // namespace

std::string FlakeError::message() const {
    switch (kind) {
        case FlakeErrorKind::NodeIdTooLarge:
            return "node_id must be less than or equal to " + std::to_string(Flake::kMaxNodeId);
        case FlakeErrorKind::NodeIdTooSmall:
            return "node_id must be greater than or equal to 1";
    }
    return "invalid node_id " + std::to_string(node_id);
}

Flake::Flake(uint16_t node_id, Clock& clock) : clock_(clock), node_id_(node_id) {}

Result<std::shared_ptr<Flake>, FlakeError> Flake::create(int64_t node_id, Clock& clock) {
    VL_TRY(check_node_id(node_id));
    return std::make_shared<Flake>(static_cast<uint16_t>(node_id), clock);
}

Result<int64_t, Error> Flake::read_clock() const {
    auto since = clock_.now().time_since_epoch();
    if (since.count() < 0) {
        auto behind = std::chrono::duration_cast<std::chrono::milliseconds>(-since).count();
        return err(clock_error("Now should be later than UNIX EPOCH!", behind));
    }
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Result<int64_t, Error> Flake::wait_for_clock(int64_t floor, bool inclusive) {
    auto deadline = clock_.steady_now() + kMaxClockWait;
    for (;;) {
        VL_TRY_ASSIGN(int64_t now, read_clock());
        if (inclusive ? now >= floor : now > floor) {
            stuck_at_.reset();
            return now;
        }
        // A clock set back further, or one that does not move, is not waited
        // out: the ids go on from the last one, as if its millisecond lasted.
        // Once a wait has run out, a clock that has not moved since is not
        // waited for again.
        if (stuck_at_ && now <= *stuck_at_) return inclusive ? floor : floor + 1;
        if (floor - now > kMaxClockWait.count()) return inclusive ? floor : floor + 1;
        if (clock_.steady_now() >= deadline) {
            stuck_at_ = now;
            return inclusive ? floor : floor + 1;
        }
        clock_.sleep_for(std::chrono::milliseconds(1));
    }
}

Result<int64_t, Error> Flake::next_id() {
    // Waits happen with the lock held, so callers queue behind a waiting one.
    std::lock_guard lock(mu_);
    VL_TRY_ASSIGN(int64_t now, wait_for_clock(last_ms_, true));
    uint32_t seq = 0;
    if (now == last_ms_) {
        seq = (seq_ + 1) & kSeqMask;
        // 1024 ids in this millisecond: the next one belongs to a later one.
        if (seq == 0) {
            VL_TRY_ASSIGN(now, wait_for_clock(last_ms_, false));
        }
    }
    // Past the last millisecond the shifted time would turn the id negative
    // and then come round to early ids again.
    if (now > kLastMs) {
        const std::string message = "Now should be before the end of the id range!";
        return err(Error::wrap(ErrorKind::Time, message,
                               "SystemTimeError { message: " + debug_quote(message) +
                                   ", ahead_ms: " + std::to_string(now - kLastMs) + " }"));
    }
    seq_ = seq;
    last_ms_ = now;
    return static_cast<int64_t>(seq_) | (static_cast<int64_t>(node_id_) << kShiftNode) |
           ((last_ms_ - kEpoch) << kShiftTs);
}

void Flake::continue_after(int64_t id) {
    if (id < 0) return;
    std::lock_guard lock(mu_);
    // The stored id's millisecond counts as used up, whichever device made
    // it: the next id is at least one millisecond later, and so larger.
    const int64_t ms = kEpoch + (id >> kShiftTs);
    if (ms < last_ms_) return;
    last_ms_ = ms;
    seq_ = kSeqMask;
}

Result<void, FlakeError> Flake::set_node_id(int64_t node_id) {
    VL_TRY(check_node_id(node_id));
    {
        std::lock_guard lock(mu_);
        if (node_id_ == node_id) return {};
        node_id_ = static_cast<uint16_t>(node_id);
    }
    log::info(kFlakeTarget, "Update Flake node_id to " + std::to_string(node_id));
    return {};
}

uint16_t Flake::node_id() const {
    std::lock_guard lock(mu_);
    return node_id_;
}

}  // namespace vellora::core::db
