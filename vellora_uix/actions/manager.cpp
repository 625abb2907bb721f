/*
 * Starts each action on its own detached thread and keeps one channel sender per action id,
 * through which later commands reach it. A create command builds a context and a task, hands both
 * to the thread and records the sender; other commands are looked up by id and forwarded. Threads
 * are never joined, so a refused ping is how the manager learns that an action has ended. Finished
 * entries stay in the map until the next create or stop_all sweeps them out.
 */
#include "vellora_uix/actions/manager.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_guard.h"
#include "vellora_uix/nav/event_handling.h"

namespace vellora::uix::actions {

namespace {

constexpr const char* kManagerTarget = "vellora_uix::action::manager";

}  // namespace

ActionManager::ActionManager(std::shared_ptr<ActionRegistry> registry, RemoveLater remove_later,
                             std::shared_ptr<const system_api::Services> system)
    : registry_(std::move(registry)), remove_later_(std::move(remove_later)), system_(std::move(system)) {
    // An empty callback is replaced here, so create and the action threads can call it without a
    // check.
    if (!remove_later_) {
        remove_later_ = [](const EngineSenders& senders, std::uint64_t id) { nav::remove_action_record_later(senders, id); };
    }
}

// Dropping the senders closes every action's channel; each loop stops at its
// next look without its end or abort hook.
ActionManager::~ActionManager() = default;

void ActionManager::handle_command(PageContext& ctx, protocol::ActionCommand command) {
    if (command.index() == 0) {
        auto& [id, action] = std::get<0>(command);
        create(ctx, id, std::move(action));
        return;
    }
    std::uint64_t id = 0;
    switch (command.index()) {
        case 1: id = std::get<1>(command).value; break;
        case 2: id = std::get<2>(command).value; break;
        case 3: id = std::get<3>(command).value; break;
        case 4: id = std::get<4>(command).value; break;
        case 5: id = std::get<5>(command).first; break;
        default: return;  // ping
    }
    // The id was copied out above because the command itself is moved into the channel. An id with
    // no entry is ignored silently.
    auto it = running_.find(id);
    if (it == running_.end()) return;
    (void)it->second.send(std::move(command));
}

void ActionManager::stop_all(std::chrono::milliseconds within) {
    // Every action gets its abort before any waiting starts, so they wind down in parallel and
    // share one deadline.
    for (auto& [id, tx] : running_) (void)tx.send(protocol::ActionCommand::abort(id));
    // An action ends between two of its steps; its end drops its control
    // channel, which then refuses a ping.
    const auto until = std::chrono::steady_clock::now() + within;
    while (!running_.empty()) {
        for (auto it = running_.begin(); it != running_.end();) {
            it = it->second.send(protocol::ActionCommand::ping()).ok() ? std::next(it) : running_.erase(it);
        }
        // The deadline is tested after a full sweep, so even a wait of zero pings each action
        // once.
        if (running_.empty() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!running_.empty()) log::warn(kManagerTarget, "Actions still running at shutdown: " + std::to_string(running_.size()));
    running_.clear();
}

void ActionManager::create(PageContext& ctx, std::uint64_t id, protocol::Action action) {
    // Ids are collected first and erased afterwards, since erasing inside the range-for would
    // invalidate its iterator.
    std::vector<std::uint64_t> finished;
    for (auto& [rid, tx] : running_) {
        if (!tx.send(protocol::ActionCommand::ping()).ok()) finished.push_back(rid);
    }
    for (auto rid : finished) running_.erase(rid);

    // Kept apart from the context, which moves into the thread's closure and is no longer
    // available if the spawn throws.
    ActionReports record{ctx.senders, id, action.index()};
    if (!ctx.library) {
        // No library is open: nothing to act on, and the client hears why.
        record.report_error("资料库未打开");
        remove_later_(ctx.senders, id);
        return;
    }
    auto shared = ctx.action_state ? ctx.action_state : std::make_shared<state::ActionState>();
    auto context = std::make_unique<ActionContext>(ctx.senders, id, action, *ctx.library, std::move(shared));
    context->system = ctx.engine ? &ctx.engine->system() : system_.get();
    if (ctx.files) context->files = ctx.files;

    auto [tx, rx] = Channel<protocol::ActionCommand>::unbounded();
    std::unique_ptr<ActionTask> task = registry_->create_task(ctx, action);

    std::string name = "ActionThread-" + std::to_string(id);
    try {
        std::thread t = thread::spawn(name, [context = std::move(context), task = std::move(task), rx = std::move(rx),
                                             remove = remove_later_]() mutable {
            run_action(*context, *task, rx, remove);
            // Explicit resets fix the order: the task is destroyed while its context still exists,
            // both on the action's thread.
            task.reset();
            context.reset();
        });
        t.detach();
    } catch (const std::system_error& e) {
        log::error(kManagerTarget, "Failed to start action " + std::to_string(id), {{"error", std::string(e.what())}});
        record.report_error(std::string("ThreadSpawn(\"") + e.what() + "\")");
        remove_later_(ctx.senders, id);
        return;
    }
    // Reached only once the thread has started, so a failed start leaves no entry. A reused id
    // replaces the earlier sender, which closes that action's channel.
    running_.insert_or_assign(id, std::move(tx));
}

}  // namespace vellora::uix::actions
