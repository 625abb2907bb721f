// The per-user folders the program keeps its files in, and the running
// executable's path. On Linux: the profile is $HOME, the roaming folder
// $XDG_CONFIG_HOME (~/.config), the local folder $XDG_DATA_HOME (~/.local/share).
// Setting VELLORA_FOLDERS_ROOT puts all three under one folder (home, config,
// data), so tests and side-by-side runs keep away from the user's own files;
// it deliberately does not start with VL_, which the settings reader claims.
#pragma once

#include <filesystem>
#include <optional>

namespace vellora::platform {

enum class KnownFolder { Profile, RoamingAppData, LocalAppData };

class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // None when the folder cannot be determined. Asked anew on every call.
    virtual std::optional<std::filesystem::path> path(KnownFolder folder) const = 0;
    virtual std::optional<std::filesystem::path> executable_path() const = 0;
};

// The implementation in use: the machine's, unless a test installed another.
KnownFolders& known_folders();
// Installs `folders` (not owned) in place of the machine's; nullptr restores it.
void set_known_folders(KnownFolders* folders);

// The program a process's "exe" link (/proc/<pid>/exe) names. A program file
// replaced while it runs (an update) is named with " (deleted)" after it: the
// path is the file now there, which is what a later start runs.
std::optional<std::filesystem::path> program_of(const std::filesystem::path& exe_link);

}  // namespace vellora::platform
