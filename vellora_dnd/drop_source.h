// The drop source of one drag: Escape cancels, a drag goes on only while the
// left button is down, and the target windows the drag reports decide the
// shared flag that keeps the custom data on offer over the first window only.
#pragma once

#include <memory>
#include <optional>

#include "platform/drag_drop.h"

namespace vellora::dnd {

class DragDropSource : public platform::DropSource {
  public:
    explicit DragDropSource(std::shared_ptr<bool> in_first_target)
        : in_first_target_(std::move(in_first_target)) {}

    platform::HResult query_interface(platform::InterfaceId iid) override;
    platform::HResult query_continue_drag(bool escape_pressed, uint32_t key_state) override;
    platform::HResult give_feedback(uint32_t effect) override;
    platform::HResult drag_enter_target(platform::WindowHandle window) override;
    platform::HResult drag_leave_target() override;

    std::optional<platform::WindowHandle> first_target() const { return first_target_; }

  private:
    std::optional<platform::WindowHandle> first_target_;
    std::shared_ptr<bool> in_first_target_;
};

}  // namespace vellora::dnd
