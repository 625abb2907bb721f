// String values of desktop-entry files (autostart entries, application
// handlers): the \s \n \t \r \\ escapes, written and read in one place.
#pragma once

#include <string>

namespace vellora::platform::desktop_entry {

// Backslash, newline, carriage return and tab escaped; everything else as is.
std::string escape_value(const std::string& s);
// Every escape of the format undone; an unknown escape keeps its character.
std::string unescape_value(const std::string& s);

}  // namespace vellora::platform::desktop_entry
