// Flake: the id generator of a library. An id is the milliseconds since the
// generator epoch (42 bits), the node id of the device (12 bits) and a
// sequence within the millisecond (10 bits), so ids grow with time and carry
// the device that made them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {

enum class FlakeErrorKind { NodeIdTooLarge, NodeIdTooSmall };

struct FlakeError {
    FlakeErrorKind kind;
    int64_t node_id;
    std::string message() const;
};

class Flake {
public:
    static constexpr int64_t kEpoch = 1636629071000;  // 2021-11-11 11:11:11 UTC, in ms
    static constexpr int64_t kMaxNodeId = 4095;
    static constexpr uint32_t kSeqMask = 0x3FF;
    static constexpr uint8_t kShiftTs = 22;
    static constexpr uint8_t kShiftNode = 10;
    // How far behind the last id a clock is waited for, and for how long;
    // past that the ids go on from the last one without waiting.
    static constexpr std::chrono::milliseconds kMaxClockWait{20};
    // The last millisecond an id holds: later ones would not fit in a
    // positive id (July 2091).
    static constexpr int64_t kLastMs = kEpoch + (int64_t{1} << (63 - kShiftTs)) - 1;

    // Node ids outside 1..4095 are refused.
    static Result<std::shared_ptr<Flake>, FlakeError> create(int64_t node_id, Clock& clock = system_clock());

    // A fresh id, strictly greater than every id this generator made before.
    // Error::Time when the clock reads before 1970, or when the id would lie
    // past kLastMs. A clock set back (or stuck) delays an id by at most
    // kMaxClockWait, and a clock that has not moved since a wait ran out
    // delays none.
    Result<int64_t, Error> next_id();

    // Replaces the node id (logged when it changes); outside 1..4095 is
    // refused and the node id is kept.
    Result<void, FlakeError> set_node_id(int64_t node_id);
    uint16_t node_id() const;

    // Every later id is larger than `id`, one already stored (made before a
    // restart whose clock may have read later, or by another device).
    void continue_after(int64_t id);

    Flake(uint16_t node_id, Clock& clock);  // use create()

private:
    // Waits until the clock reads above `floor` (or at least `floor` when
    // `inclusive`); the reading, or the error once the wait is too long.
    Result<int64_t, Error> wait_for_clock(int64_t floor, bool inclusive);
    Result<int64_t, Error> read_clock() const;

    mutable std::mutex mu_;
    Clock& clock_;
    int64_t last_ms_ = kEpoch;
    uint32_t seq_ = 0;
    // The clock's reading when a wait for it last ran out, while it has not
    // read later since.
    std::optional<int64_t> stuck_at_;
    uint16_t node_id_;
};

}  // namespace vellora::core::db
