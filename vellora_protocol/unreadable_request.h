// A request frame whose number can be read but whose request cannot: the
// number, so that its sender can still be answered with the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellora::protocol::frame {

// For a text that `decode` refused: the request frame's number, or none when
// it is no request frame or its number cannot be read.
std::optional<std::uint64_t> unreadable_request_seq(std::string_view text);

}  // namespace vellora::protocol::frame
