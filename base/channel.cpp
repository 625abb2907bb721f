#include "base/channel.h"

#include <optional>

namespace vellora {

namespace chan_detail {

void Signal::fire() {
    {
        std::lock_guard l(mu);
        fired = true;
    }
    // After the unlock: the woken waiter does not block again on `mu` at once.
    // Whoever fires it holds a reference to it meanwhile.
    cv.notify_all();
}
void Signal::on_clock_moved() {
    std::lock_guard l(mu);
    cv.notify_all();
}

Core::Core() = default;
Core::~Core() = default;
void Core::wake_readers_locked(bool all) {
    if (all) {
        readable.notify_all();
    } else {
        readable.notify_one();
    }
    for (auto& s : watchers) s->fire();
}
void Core::on_clock_moved() {
    std::lock_guard l(mu);
    readable.notify_all();
    writable.notify_all();
}

}  // namespace chan_detail

namespace {

std::optional<std::size_t> first_ready(std::span<const Waitable* const> receivers) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        chan_detail::Core* c = receivers[i]->wait_core();
        if (!c) return i;  // an end of no channel is closed
        std::lock_guard l(c->mu);
        if (c->ready()) return i;
    }
    return std::nullopt;
}

}  // namespace

Result<std::size_t, WaitTimeout> wait_any(std::span<const Waitable* const> receivers,
                                          std::chrono::steady_clock::time_point deadline, Clock& clock) {
    if (auto i = first_ready(receivers)) return *i;

    auto signal = std::make_shared<chan_detail::Signal>();
    for (const Waitable* w : receivers) {
        chan_detail::Core* c = w->wait_core();
        std::lock_guard l(c->mu);
        c->watchers.push_back(signal);
    }
    std::optional<std::size_t> found;
    for (;;) {
        // Checked without the signal's mutex (channels take theirs first); a
        // message that lands in between sets `fired`, so the wait below is skipped.
        found = first_ready(receivers);
        if (found) break;
        std::unique_lock l(signal->mu);
        if (!signal->fired && !clock.wait_until(l, signal->cv, deadline, signal)) {
            if (!signal->fired) break;
        }
        signal->fired = false;
    }
    for (const Waitable* w : receivers) {
        chan_detail::Core* c = w->wait_core();
        std::lock_guard l(c->mu);
        std::erase(c->watchers, signal);
    }
    if (!found) found = first_ready(receivers);  // a last look at the deadline
    if (!found) return err(WaitTimeout{});
    return *found;
}

}  // namespace vellora
