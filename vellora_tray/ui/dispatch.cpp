/*
 * One mutex guards both the queue and the wake-up target; an event queued before a target is set
 * gets no wake and waits for a later one or a direct pop.
 */
#include "vellora_tray/ui/dispatch.h"

namespace vellora::tray {

std::shared_ptr<Dispatcher> Dispatcher::global() {
    static std::shared_ptr<Dispatcher> d(new Dispatcher());
    return d;
}

void Dispatcher::set_target(platform::Desktop* desktop, platform::WindowHandle window) {
    std::lock_guard l(mu_);
    desktop_ = desktop;
    target_ = window;
}

void Dispatcher::dispatch(TrayEvent event) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(event));
    // Posted after the push, so the woken window thread finds the event.
    if (desktop_) desktop_->post_message(target_, WM_TRAY_DISPATCH, 0, 0);
}

std::optional<TrayEvent> Dispatcher::pop() {
    std::lock_guard l(mu_);
    if (queue_.empty()) return std::nullopt;
    TrayEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

std::size_t Dispatcher::len() const {
    std::lock_guard l(mu_);
    return queue_.size();
}

}  // namespace vellora::tray
