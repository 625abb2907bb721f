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
#include "vellora_core/records/entry.h"
#include "vellora_core/records/library_event.h"
#include "vellora_protocol/message.h"
#include "vellora_uix/engine/page_result.h"
#include "vellora_uix/state/client_state.h"

namespace vellora::uix {

using protocol::Message;

// The two senders into the engine's inbound channels: the first for
// everything but library events, the second for the library-event relay.
struct EngineSenders {
    Sender<Message> first;
    Sender<Message> second;
};

// Work done against a library: the generation of the library it ran
// against, the result, and whom it is for.
struct Outcome {
    std::uint64_t generation = 0;
    PageResult value;
    ResultTarget target = target::App{};
};

namespace refresh {
struct EntryRecord {
    core::records::UiEntry entry;
};
struct TagsUsed {
    std::vector<std::int64_t> tag_ids;
};
// Page notices of finished user actions; every cached page sees them.
// Entries placed before or after an anchor entry inside one folder.
struct EntriesMoved {
    std::vector<std::int64_t> ids;
    std::int64_t at = 0;
    std::int64_t folder_id = 0;
    bool before = false;
};
// Tags renamed into one: the listed ids and the tag that remains.
struct TagsMerged {
    std::vector<std::int64_t> tag_ids;
    std::int64_t target = 0;
};
// Tag groups given new rankings next to an anchor group (none: at the end).
struct TagGroupsSorted {
    std::vector<std::int64_t> group_ids;
    std::optional<std::int64_t> at;
    bool before = false;
};
struct PageResults {
    std::variant<EntriesMoved, TagsMerged, TagGroupsSorted> notice;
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
// An event of one library opening, as its relay hands it on: each opening has
// a relay of its own, so an event of a library closed since is told apart and
// dropped however late it comes.
struct RelayedEvent {
    std::uint64_t relay = 0;
    core::records::LibraryEvent event;
};
}  // namespace internal

struct InternalMessage : protocol::InternalMessage {
    using Value = std::variant<internal::InitializeLibrary, internal::ReloadAppState, state::StateChange,
                               internal::FlushState, Outcome, internal::GcBatch, RecordRefresh,
                               internal::ScheduleUpdateCheck, internal::SchedulePluginRefresh, internal::RelayedEvent>;
    explicit InternalMessage(Value v) : value(std::move(v)) {}
    Value value;
};

inline Message internal_message(InternalMessage::Value v) {
    return Message(protocol::message::Internal{std::make_unique<InternalMessage>(std::move(v))});
}

// Posts on the first inbound channel; a gone engine drops it.
inline void post(const Sender<Message>& to, InternalMessage::Value v) {
    (void)to.send(internal_message(std::move(v)));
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
    (void)outbound.send(response_message(seq, std::move(r)));
}

}  // namespace vellora::uix
