// The engine's own messages. Everything that reaches the engine thread is a
// protocol::Message; what engine code, pool tasks and timers post to the
// engine itself travels as Message::Internal holding an InternalMessage.
// Outcomes of work done against a library carry the generation of the library
// they were computed from, so results that arrive after a switch are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "vellora_core/db/model.h"
#include "vellora_core/records/entry.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/records/ui_folder.h"
#include "vellora_protocol/message.h"
#include "vellora_uix/state/client_state.h"

namespace vellora::uix {

using protocol::Message;

// The two senders into the engine's inbound channels: the first for
// everything but library events, the second for the library-event relay.
struct EngineSenders {
    Sender<Message> first;
    Sender<Message> second;
};

// The library data loaded after initialisation.
struct AppStateSnapshot {
    std::vector<core::records::UiFolder> folders;
    std::vector<core::db::Tag> tags;
    std::vector<core::db::TagGroup> tag_groups;
    std::uint64_t all_count = 0;
    std::uint64_t uncategorized_count = 0;
    std::uint64_t trash_count = 0;
};

namespace outcome {
struct Snapshot {
    AppStateSnapshot snapshot;
};
struct FileCounts {
    std::optional<std::int64_t> all;
    std::optional<std::int64_t> uncategorized;
    std::optional<std::int64_t> trash;
};
struct SyncState {
    core::records::SyncState state;
};
// A result of a plugged-in service's work (login, plugins, pages), applied
// by its handler on the engine thread. One bound to the library is dropped
// when it comes from a library switched away from; a login is not bound (it
// is still answered) and checks the generation itself before storing.
struct Later {
    std::function<void()> apply;
    bool bound_to_library = true;
};
}  // namespace outcome

struct Outcome {
    std::uint64_t generation = 0;  // of the library the work ran against
    std::variant<outcome::Snapshot, outcome::FileCounts, outcome::SyncState, outcome::Later> value;
};

namespace refresh {
struct EntryRecord {
    core::records::UiEntry entry;
};
struct TagsUsed {
    std::vector<std::int64_t> tag_ids;
};
// Results of a user action for the pages; the engine does not look inside.
struct PageResults {
    std::shared_ptr<void> payload;
};
}  // namespace refresh
using RecordRefresh = std::variant<refresh::EntryRecord, refresh::TagsUsed, refresh::PageResults>;

namespace internal {
struct InitializeLibrary {};
struct ReloadAppState {};
struct FlushState {};
// Entry ids, or routes trimmed from the router's history; never both.
struct GcBatch {
    std::vector<std::int64_t> entry_ids;
    std::vector<std::uint64_t> route_ids;
};
// Posted after initialisation (generation 0) and by the check itself, with
// the generation of the library it ran against.
struct ScheduleUpdateCheck {
    std::uint64_t generation = 0;
};
struct SchedulePluginRefresh {};
}  // namespace internal

struct InternalMessage : protocol::InternalMessage {
    using Value = std::variant<internal::InitializeLibrary, internal::ReloadAppState, state::StateChange,
                               internal::FlushState, Outcome, internal::GcBatch, RecordRefresh,
                               internal::ScheduleUpdateCheck, internal::SchedulePluginRefresh>;
    explicit InternalMessage(Value v) : value(std::move(v)) {}
    Value value;
};

inline Message internal_message(InternalMessage::Value v) {
    return Message(protocol::message::Internal{std::make_unique<InternalMessage>(std::move(v))});
}

// Posts on the first inbound channel; a gone engine drops it.
inline void post(const Sender<Message>& to, InternalMessage::Value v) {
    auto tx = to;
    (void)tx.send(internal_message(std::move(v)));
}

inline Message response_message(std::uint64_t seq, protocol::Response r) {
    return Message(protocol::message::Response{seq, std::move(r)});
}
inline protocol::Response ok(codec::Value v) { return protocol::Response(protocol::response::Ok{std::move(v)}); }
inline protocol::Response error_reply(std::string message) {
    return protocol::Response(protocol::response::Error{std::move(message)});
}
// Sends a reply on the outbound channel; a gone server drops it.
inline void reply_on(const Sender<Message>& outbound, std::uint64_t seq, protocol::Response r) {
    auto tx = outbound;
    (void)tx.send(response_message(seq, std::move(r)));
}

}  // namespace vellora::uix
