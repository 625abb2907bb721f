/*
 * Drives one action from preparation to its end on the calling thread. run_action loops on
 * ctx.state: it prepares, then alternates between reading a control command and running one step
 * of the task, or waits for commands while paused. Task calls go through guarded, so an exception
 * ends the action with an error in its record. Both a returned status and a command change the
 * state, and the loop acts on it in its next round.
 */
#include "vellora_uix/actions/executor.h"

#include <chrono>
#include <exception>
#include <string>

#include "base/log.h"
#include "base/thread_guard.h"

namespace vellora::uix::actions {

namespace {

constexpr const char* kExecutorTarget = "vellora_uix::action::executor";
constexpr auto kPausedWait = std::chrono::milliseconds(500);

std::string panic_text(std::exception_ptr e) {
    // Rethrowing is the way to get at the type and text of a stored exception.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("ActionPanic(\"") + ex.what() + "\")";
    } catch (...) {
        return "ActionPanic(<cause unknown>)";
    }
}

// A throwing operation must not take the thread down without a record: it is
// logged, reported into the action's record, and the action ends.
template <class F>
bool guarded(ActionContext& ctx, F&& f) {
    // False means that f threw and the state is now Ended. Callers must check one of the two
    // before they set a state of their own, or they would revive the action.
    try {
        std::forward<F>(f)();
        return true;
    } catch (...) {
        auto e = std::current_exception();
        thread::log_current_panic(e);
        ctx.report_error(panic_text(e));
        ctx.state = ExecutorState::Ended;
        return false;
    }
}

void apply_status(ActionContext& ctx, ActionTask& task, ActionStatus status) {
    switch (status) {
        case ActionStatus::Preparing: ctx.state = ExecutorState::Preparing; return;
        case ActionStatus::Running: ctx.state = ExecutorState::Running; return;
        case ActionStatus::Ended:
            // The state is set before the hook in these cases, so that a throwing hook can still
            // turn it into Ended.
            ctx.state = ExecutorState::Ended;
            guarded(ctx, [&] { task.on_end(ctx); });
            return;
        case ActionStatus::Paused:
            ctx.state = ExecutorState::Paused;
            // The pause flag is not written here: a task that pauses to ask has set it through
            // ask_option.
            guarded(ctx, [&] { task.on_pause(ctx); });
            return;
        case ActionStatus::Aborted:
            ctx.state = ExecutorState::Aborted;
            guarded(ctx, [&] { task.on_abort(ctx); });
            return;
    }
    ctx.state = ExecutorState::Ended;  // a byte out of range ends the action
}

void step(ActionContext& ctx, ActionTask& task, bool preparing) {
    ActionStatus status = ActionStatus::Ended;
    // After a throw the status is not applied, so on_end does not run for that failure.
    if (!guarded(ctx, [&] { status = preparing ? task.prepare(ctx) : task.run(ctx); })) return;
    apply_status(ctx, task, status);
}

}  // namespace

void handle_control(ActionContext& ctx, ActionTask& task, protocol::ActionCommand command) {
    // The cases are positions in the command variant, so reordering its alternatives would change
    // what each command does.
    switch (command.index()) {
        case 1:  // abort
        case 2:  // dismiss
            ctx.state = ExecutorState::Aborted;
            guarded(ctx, [&] { task.on_abort(ctx); });
            return;
        case 3:  // pause
            // A second pause is ignored, so on_pause is not called twice in a row by commands.
            if (ctx.state == ExecutorState::Paused) return;
            guarded(ctx, [&] { task.on_pause(ctx); });
            if (ctx.state == ExecutorState::Ended) return;
            ctx.state = ExecutorState::Paused;
            ctx.set_paused(true);
            return;
        case 4:  // resume
            // Resuming does not answer a question. An import takes the same item again, clashes
            // again and asks anew.
            if (ctx.state != ExecutorState::Paused) return;
            guarded(ctx, [&] { task.on_resume(ctx); });
            if (ctx.state == ExecutorState::Ended) return;
            ctx.state = ExecutorState::Running;
            ctx.set_paused(false);
            return;
        case 5: {  // select
            auto option = std::get<5>(command).second;
            if (ctx.state == ExecutorState::Paused) {
                guarded(ctx, [&] { task.on_resume(ctx); });
                if (ctx.state == ExecutorState::Ended) return;
            }
            ctx.state = ExecutorState::Running;
            // The old question is cleared before the step, because the step may ask the next one,
            // which a later clearing would wipe out.
            ctx.clear_option();
            ctx.answers[option.kind] = option.value;
            // The answer is in place for exactly this step unless it applies to all. For rename,
            // the step marks the item and puts it back; the answer is then erased, and a clash on
            // another item asks again.
            step(ctx, task, false);
            if (!option.apply_all) ctx.answers.erase(option.kind);
            return;
        }
        default: return;  // create never travels here; ping does nothing
    }
}

void run_action(ActionContext& ctx, ActionTask& task, Receiver<protocol::ActionCommand>& controls,
                const RemoveLater& remove_later) {
    bool open = true;
    while (open) {
        switch (ctx.state) {
            // Commands are not read during preparation; they wait until the task has left this
            // state.
            case ExecutorState::Preparing: step(ctx, task, true); break;
            case ExecutorState::Running: {
                // A waiting command goes before the next step, so an abort takes effect after at
                // most the step in progress.
                auto r = controls.try_recv();
                if (r.ok()) {
                    handle_control(ctx, task, std::move(r).value());
                } else if (r.error().kind == RecvErrorKind::empty) {
                    step(ctx, task, false);
                } else {
                    // With the senders gone the loop stops without calling on_end or on_abort.
                    open = false;
                }
                break;
            }
            case ExecutorState::Paused: {
                // A timeout changes nothing and the wait starts again.
                auto r = controls.recv_timeout(kPausedWait);
                if (r.ok()) {
                    handle_control(ctx, task, std::move(r).value());
                } else if (r.error().kind == RecvErrorKind::disconnected) {
                    open = false;
                }
                break;
            }
            case ExecutorState::Ended:
            case ExecutorState::Aborted: open = false; break;
        }
    }
    // An aborted action loses its record at once, while any other keeps it, with its final text,
    // for remove_later to deal with.
    if (ctx.state == ExecutorState::Aborted) {
        log::debug(kExecutorTarget, "Action " + std::to_string(ctx.id) + " aborted");
        ctx.post_change(state::StateChange::remove(ctx.record_path()));
    } else if (remove_later) {
        remove_later(ctx.senders, ctx.id);
    }
    controls.reset();
}

}  // namespace vellora::uix::actions
