// The one way into the window thread: any thread appends a TrayEvent to a
// locked queue and wakes the tray window with WM_TRAY_DISPATCH; the message
// loop drains the queue and handles the events in dispatch order.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/desktop.h"
#include "vellora_tray/ui/events.h"

namespace vellora::tray {

inline constexpr std::uint32_t WM_TRAY_DISPATCH = platform::wm::APP + 100;  // 0x8064

class Dispatcher {
public:
    // The process-wide instance.
    static std::shared_ptr<Dispatcher> global();
    // A separate one, for tests.
    static std::shared_ptr<Dispatcher> make() { return std::shared_ptr<Dispatcher>(new Dispatcher()); }

    void set_target(platform::Desktop* desktop, platform::WindowHandle window);
    // Never blocks beyond the lock; a failed wake leaves the event queued.
    void dispatch(TrayEvent event);
    std::optional<TrayEvent> pop();
    std::size_t len() const;

private:
    Dispatcher() = default;
    mutable std::mutex mu_;
    std::deque<TrayEvent> queue_;
    platform::Desktop* desktop_ = nullptr;
    platform::WindowHandle target_ = 0;
};

}  // namespace vellora::tray
