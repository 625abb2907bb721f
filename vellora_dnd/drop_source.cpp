/*
 * Answers the platform's questions during one drag and records in a shared flag whether the
 * pointer is over the window entered first.
 */
#include "vellora_dnd/drop_source.h"

namespace vellora::dnd {

platform::HResult DragDropSource::query_interface(platform::InterfaceId iid) {
    using platform::InterfaceId;
    bool known = iid == InterfaceId::unknown || iid == InterfaceId::drop_source ||
                 iid == InterfaceId::drop_source_notify;
    return known ? platform::S_OK : platform::E_NOINTERFACE;
}

platform::HResult DragDropSource::query_continue_drag(bool escape_pressed, uint32_t key_state) {
    // Escape is tested before the button, so it cancels even while the left button is down.
    if (escape_pressed) return platform::DRAGDROP_S_CANCEL;
    if (key_state & platform::MK_LBUTTON) return platform::S_OK;
    return platform::DRAGDROP_S_DROP;
}

platform::HResult DragDropSource::give_feedback(uint32_t) {
    return platform::DRAGDROP_S_USEDEFAULTCURSORS;
}

platform::HResult DragDropSource::drag_enter_target(platform::WindowHandle window) {
    // Set once and never replaced, so returning to this window turns the flag on again.
    if (!first_target_) first_target_ = window;
    *in_first_target_ = window == *first_target_;
    return platform::S_OK;
}

platform::HResult DragDropSource::drag_leave_target() { return platform::S_OK; }

}  // namespace vellora::dnd
