// User actions: long operations on the library that the desktop application
// starts, each on its own thread. An `ActionTask` is one running action; the
// executor calls its operations and the statuses they return decide what comes
// next. The `ActionContext` is what every operation receives: the library, the
// engine's senders for the action's reports, the answers to its questions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/system_api/services.h"
#include "platform/file_system.h"
#include "vellora_core/library/library.h"
#include "vellora_protocol/action.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::actions {

enum class ActionStatus : std::uint8_t { Preparing = 0, Ended = 1, Running = 2, Paused = 3, Aborted = 4 };
enum class ExecutorState : std::uint8_t { Preparing = 0, Running = 1, Paused = 2, Ended = 3, Aborted = 4 };

// The client-facing name of an action kind (0 to 36); "" out of range.
std::string_view action_name(std::size_t kind);

// The writer of one action's record "/actions/~i<id>" in the client state.
struct ActionReports {
    EngineSenders senders;
    std::uint64_t id = 0;
    std::size_t kind = 0;

    std::string_view name() const { return action_name(kind); }
    std::string record_path() const;

    // Each merges its keys into "/actions/~i<id>" through the engine.
    void report_progress(std::uint64_t total, std::uint64_t done, std::string_view message) const;
    void report_error(std::string_view message) const;
    void report_success(std::string_view message) const;
    void ask_option(const state::Options& options) const;
    void clear_option() const;
    void set_paused(bool paused) const;
    void post_change(state::StateChange change) const;
};

struct ActionContext : ActionReports {
    ActionContext(EngineSenders s, std::uint64_t action_id, protocol::Action a, core::library::Library lib,
                  std::shared_ptr<state::ActionState> shared)
        : ActionReports{std::move(s), action_id, a.index()},
          action(std::move(a)),
          library(std::move(lib)),
          action_state(std::move(shared)) {}

    protocol::Action action;
    core::library::Library library;
    std::shared_ptr<state::ActionState> action_state;
    const system_api::Services* system = nullptr;  // the engine's: the clipboard, the shell
    std::shared_ptr<platform::FileSystem> files = platform::linux_file_system();  // the engine's, once it runs
    std::map<protocol::OptionKind, std::uint16_t> answers;
    ExecutorState state = ExecutorState::Preparing;

    std::optional<std::uint16_t> answer(protocol::OptionKind kind) const;
};

class ActionTask {
public:
    virtual ~ActionTask() = default;
    virtual ActionStatus prepare(ActionContext&) { return ActionStatus::Running; }
    virtual ActionStatus run(ActionContext& ctx) = 0;
    virtual void on_pause(ActionContext&) {}
    virtual void on_resume(ActionContext&) {}
    virtual void on_end(ActionContext&) {}
    virtual void on_abort(ActionContext&) {}
};

// The word the reports use for an entry's kind: "文件" or "文件夹".
std::string_view kind_word(const core::db::Entry& entry);

}  // namespace vellora::uix::actions
