// The messages of the cloud's notification WebSocket: the client's login, the
// server's answer and its notices. Ping, pong and close stand for the
// WebSocket's own control frames and have no text form; every other message
// travels as one text frame holding one JSON object tagged by "type".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "vellora_core/records/account.h"
#include "vellora_core/util/error.h"

namespace vellora::core::connection::protocol {

namespace message {
struct Ping {
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct Close {
    friend bool operator==(const Close&, const Close&) = default;
};
struct Login {
    std::int64_t device_id = 0;
    std::string access_token;
    std::string client_version;
    friend bool operator==(const Login&, const Login&) = default;
};
struct LoggedIn {
    records::Account data;
    friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
};
struct NewEvent {
    friend bool operator==(const NewEvent&, const NewEvent&) = default;
};
struct AccountChanged {
    friend bool operator==(const AccountChanged&, const AccountChanged&) = default;
};
struct HashtreeChanged {
    bool changed = false;
    friend bool operator==(const HashtreeChanged&, const HashtreeChanged&) = default;
};
struct Synced {
    friend bool operator==(const Synced&, const Synced&) = default;
};
}  // namespace message

using Message = std::variant<message::Ping, message::Pong, message::Close, message::Login, message::LoggedIn,
                             message::NewEvent, message::AccountChanged, message::HashtreeChanged, message::Synced>;

// The compact JSON text, "type" first, then the fields in order. Ping and
// pong have none (they go out as control frames): an empty text.
std::string to_text(const Message& m);
// One JSON value and nothing after it but white space; Error::Json otherwise.
Result<Message, Error> parse(std::string_view text);
// For logs: the access token of a login is masked.
std::string debug(const Message& m);

}  // namespace vellora::core::connection::protocol
