// The text forms of requests and interface events in log lines: a unit
// variant prints its name, a record variant its name and then its fields in
// braces, "Name { field: value, ... }". Never a secret: a login prints its
// grant's redacted form, and file contents print their size only.
#pragma once

#include <string>

#include "vellora_protocol/event.h"
#include "vellora_protocol/interface_events.h"
#include "vellora_protocol/request.h"

namespace vellora::uix::state {

std::string debug_text(const protocol::Request& request);
std::string debug_text(const protocol::AppEvent& event);

}  // namespace vellora::uix::state
