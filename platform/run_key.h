// The per-user list of programs started at login (one named value holding a
// command line each). On Linux every value is an XDG autostart entry,
// "<name>.desktop" under $XDG_CONFIG_HOME/autostart, whose Exec line is made
// from the command line and which keeps the value's data as written.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace vellora::platform {

class RunKey {
public:
    virtual ~RunKey() = default;
    // The error says why, naming the file or folder it could not make.
    virtual Result<void, OsError> set_value(const std::string& name, const std::string& data) = 0;
    // A value that does not exist fails with ENOENT.
    virtual Result<void, OsError> delete_value(const std::string& name) = 0;
    virtual std::optional<std::string> get_value(const std::string& name) = 0;
};

class XdgAutostartRunKey : public RunKey {
public:
    // An empty config_home means $XDG_CONFIG_HOME, else $HOME/.config.
    explicit XdgAutostartRunKey(std::string config_home = {}) : config_home_(std::move(config_home)) {}
    Result<void, OsError> set_value(const std::string& name, const std::string& data) override;
    Result<void, OsError> delete_value(const std::string& name) override;
    std::optional<std::string> get_value(const std::string& name) override;

    std::string entry_path(const std::string& name) const;

private:
    std::string autostart_dir() const;
    std::string config_home_;
};

RunKey& linux_run_key();

// Splits a command line into arguments: blanks separate, double quotes group,
// a backslash escapes a double quote.
std::vector<std::string> split_command_line(const std::string& line);
// The Exec value (before the desktop-file escaping of backslashes) for arguments.
std::string desktop_exec_line(const std::vector<std::string>& args);

class RecordingRunKey : public RunKey {
public:
    Result<void, OsError> set_value(const std::string& name, const std::string& data) override;
    Result<void, OsError> delete_value(const std::string& name) override;
    std::optional<std::string> get_value(const std::string& name) override;

    std::vector<std::string> calls() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> calls_;
};

}  // namespace vellora::platform
