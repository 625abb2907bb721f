// Log forms that keep secrets out of the log: frames and requests can carry
// passwords, tokens and file contents.
#pragma once

#include <string>
#include <string_view>

#include "vellora_protocol/request.h"

namespace vellora::server {

// JSON-like text with every string value replaced by "***"; member names and
// the values of "type" and "ns" (which only name a variant) are kept.
std::string redact_json_strings(std::string_view text);

// A parser's error text with the quoted values it repeats blanked out.
std::string redact_error_text(std::string_view text);

// The request as logged: its JSON with string values redacted; an upload
// shows only the sizes of its bytes.
std::string request_log_form(const protocol::Request& request);

}  // namespace vellora::server
