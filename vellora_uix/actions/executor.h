// The executor: the loop that drives one action on its own thread. It calls
// the task's operations as their statuses say, applies the controls that come
// on the action's channel between two steps, and removes the action's node
// when the action is over: at once after an abort, later after any other end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "vellora_protocol/action.h"
#include "vellora_uix/actions/task.h"

namespace vellora::uix::actions {

// Schedules the delayed removal of an ended action's node.
using RemoveLater = std::function<void(const EngineSenders&, std::uint64_t id)>;

void run_action(ActionContext& ctx, ActionTask& task, Receiver<protocol::ActionCommand>& controls,
                const RemoveLater& remove_later);

// Applies one control; used by the loop.
void handle_control(ActionContext& ctx, ActionTask& task, protocol::ActionCommand command);

}  // namespace vellora::uix::actions
