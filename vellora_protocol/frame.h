// The frames of the local protocol: every WebSocket text message is one compact
// JSON array whose first element is the code of the frame's sign, and the
// bodies of the HTTP paths `request`, `command` and `sequence`. The codec keeps
// no state, so any number of sessions may use it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/special_members.h"
#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "vellora_protocol/command.h"
#include "vellora_protocol/event.h"
#include "vellora_protocol/patch.h"
#include "vellora_protocol/request.h"

namespace vellora::protocol {

enum class SubscribeKind : std::uint8_t { Event, Sync, Command };
std::string_view wire_name(SubscribeKind k);  // "event", "sync", "command"

namespace frame_kind {
struct Subscribe {
    SubscribeKind kind = SubscribeKind::Sync;
};
struct Command {
    protocol::Command command;
};
struct Event {
    protocol::Event event;
};
struct StatePatch {  // written only: server to application
    std::vector<Patch> patches;
};
struct Request {
    std::uint64_t seq = 0;
    protocol::Request request;
};
struct Response {
    std::uint64_t seq = 0;
    protocol::Response response;
};
}  // namespace frame_kind

struct ProtocolFrame : std::variant<frame_kind::Subscribe, frame_kind::Command, frame_kind::Event,
                                    frame_kind::StatePatch, frame_kind::Request, frame_kind::Response> {
    using variant::variant;
    VL_SPECIAL_MEMBERS_MOVE_ONLY(ProtocolFrame);
};

enum class FrameErrorKind : std::uint8_t { Io, Incomplete, Json, Unknown };

struct FrameError {
    FrameErrorKind kind = FrameErrorKind::Unknown;
    std::string text;  // the JSON error's message, or the text of `Unknown`
    const std::string& message() const { return text; }
};

// The body of the `sequence` path.
enum class SequenceKind : std::uint8_t { Action, Request };
VL_CODEC_DECLARE_ENUM(SequenceKind);
struct SequenceAllocate {
    SequenceKind sequence = SequenceKind::Action;
    std::uint64_t count = 0;
    friend bool operator==(const SequenceAllocate&, const SequenceAllocate&) = default;
};
VL_CODEC_DECLARE_RECORD(SequenceAllocate);

namespace frame {

// Never aborts: every bad text gives a FrameError.
Result<ProtocolFrame, FrameError> decode(std::string_view text);
// "[<code>," + compact payload + "]\r\n".
Result<std::string, FrameError> encode(const ProtocolFrame& f);

// HTTP bodies, read straight from their text: a repeated key is refused and
// only whitespace may follow the value.
Result<protocol::Request, codec::Error> request_from_json_body(std::string_view body);
Result<protocol::Command, codec::Error> command_from_json_body(std::string_view body);
Result<SequenceAllocate, codec::Error> sequence_from_json_body(std::string_view body);

}  // namespace frame
}  // namespace vellora::protocol
