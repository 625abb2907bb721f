// Handing files to the desktop: open with the default program, show in the
// file manager, and the start-at-login value. Each reports only success, but
// a change of the start-at-login value that fails tells why.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "libs/system_api/services.h"
#include "platform/os_error.h"

namespace vellora::system_api::workspace {

inline constexpr std::string_view kLogTarget = "system_api::win::workspace";
// The start-at-login value the program writes for itself.
inline constexpr std::string_view kRunValueName = "Vellora";

// Opens an absolute path that exists, or an http/https address; anything else is refused.
bool open(const Services& s, const std::string& target);
// A file opens its folder with it selected; a folder opens itself.
bool reveal(const Services& s, const std::string& path);
// The start-at-login value: a failure says why (one that is not there fails to be deleted).
Result<void, platform::OsError> set_run_value(const Services& s, const std::string& name, const std::string& data);
Result<void, platform::OsError> delete_run_value(const Services& s, const std::string& name);
// Whether the value is there, as the next login will find it.
bool has_run_value(const Services& s, const std::string& name);

// The start-at-login data: the quoted program path and " --agent-mode".
std::string run_value_data(const std::string& program_path);

// Whether a text is an http or https address (scheme compared in any case).
bool is_web_address(std::string_view text);

}  // namespace vellora::system_api::workspace
