// The hidden attribute of a file. Linux has no such attribute: a name that
// starts with '.' is hidden, and setting the attribute changes nothing (the
// folders the core hides are dot-names already).
#pragma once

#include <filesystem>

namespace vellora::platform {

class HiddenAttr {
public:
    virtual ~HiddenAttr() = default;
    virtual bool is_hidden(const std::filesystem::path& path) const = 0;
    // True on success.
    virtual bool set_hidden(const std::filesystem::path& path) = 0;
};

// The machine's implementation.
HiddenAttr& hidden_attr();

// The dot-name test on the last component of `path` (trailing separators
// ignored; "." and ".." are not names and so not hidden).
bool is_dot_name(const std::filesystem::path& path);

// The stand-in for a name beginning with "~" that is hidden, as office
// programs name the lock file beside an open document: "~$" and a name (on
// shared Windows folders), ".~lock." and a name and "#" (on Linux).
bool is_office_lock_name(const std::filesystem::path& path);

}  // namespace vellora::platform
