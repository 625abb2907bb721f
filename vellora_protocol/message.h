// The UI-state engine's channel message, shared by the engine and the local
// server: commands, events and requests go in; events, commands, responses
// and state patches come out. `Internal` carries the engine's own messages,
// whose types only the engine knows.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "base/special_members.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/event.h"
#include "vellora_protocol/patch.h"
#include "vellora_protocol/request.h"

namespace vellora::protocol {

// The engine derives its internal messages from this.
struct InternalMessage {
    virtual ~InternalMessage() = default;
};

namespace message {
struct Request {
    std::uint64_t seq = 0;
    protocol::Request request;
};
struct Response {
    std::uint64_t seq = 0;
    protocol::Response response;
};
struct Patch {
    std::vector<protocol::Patch> patches;
};
struct Internal {
    std::unique_ptr<InternalMessage> message;
};
}  // namespace message

// Kinds in order: Command, Event, Request, Response, Patch, Internal.
struct Message : std::variant<Command, Event, message::Request, message::Response, message::Patch, message::Internal> {
    using variant::variant;
    VL_SPECIAL_MEMBERS_MOVE_ONLY(Message);
};

}  // namespace vellora::protocol
