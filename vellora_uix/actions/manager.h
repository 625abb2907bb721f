// The action manager: on the engine thread it turns each `create` into a task
// and a thread "ActionThread-<id>" running the executor, and forwards the
// other controls to the action they name. It keeps nothing else about an
// action: what the user sees is written by the action itself.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/channel.h"
#include "vellora_uix/actions/executor.h"
#include "vellora_uix/engine/services.h"

namespace vellora::uix::actions {

// Turns an action into its task; every action kind has one. Tests hand in
// registries of their own.
class ActionRegistry {
public:
    virtual ~ActionRegistry() = default;
    virtual std::unique_ptr<ActionTask> create_task(const PageContext& env, const protocol::Action& action) = 0;
};
std::shared_ptr<ActionRegistry> default_registry();

class ActionManager final : public UserActions {
public:
    // `remove_later` (the 5 s removal through the process-wide timer when
    // empty) lets tests run the removal on a timer of their own.
    // `system`: the desktop's services for actions run without an engine (the engine's go first).
    explicit ActionManager(std::shared_ptr<ActionRegistry> registry = default_registry(),
                           RemoveLater remove_later = {}, std::shared_ptr<const system_api::Services> system = nullptr);
    ~ActionManager() override;

    void spawn_action(PageContext& ctx, protocol::ActionCommand command) override { handle_command(ctx, std::move(command)); }
    void handle_command(PageContext& ctx, protocol::ActionCommand command);
    void stop_all(std::chrono::milliseconds within) override;

private:
    void create(PageContext& ctx, std::uint64_t id, protocol::Action action);

    std::shared_ptr<ActionRegistry> registry_;
    RemoveLater remove_later_;
    std::shared_ptr<const system_api::Services> system_;
    std::unordered_map<std::uint64_t, Sender<protocol::ActionCommand>> running_;
};

}  // namespace vellora::uix::actions
