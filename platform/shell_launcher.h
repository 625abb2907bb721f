// The shell's "open", "show in folder" and "explore" verbs. On Linux they go
// to xdg-open and to the file manager's ShowItems call on the session bus
// (through dbus-send), each started by argument vector. Targets arrive
// checked: an absolute path or an http(s) URL.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vellora::platform {

class ShellLauncher {
public:
    virtual ~ShellLauncher() = default;
    // Opens a file or folder with its default program, or a web address in the browser.
    virtual bool open(const std::string& target) = 0;
    // Opens the file's folder with the file selected.
    virtual bool reveal_file(const std::string& path) = 0;
    // Opens a folder in the file manager.
    virtual bool explore_folder(const std::string& path) = 0;
};

class LinuxShellLauncher : public ShellLauncher {
public:
    explicit LinuxShellLauncher(std::string opener = "xdg-open", std::string bus_send = "dbus-send")
        : opener_(std::move(opener)), bus_send_(std::move(bus_send)) {}
    bool open(const std::string& target) override;
    bool reveal_file(const std::string& path) override;
    bool explore_folder(const std::string& path) override;

private:
    std::string opener_;
    std::string bus_send_;
};

ShellLauncher& linux_shell_launcher();

class RecordingShellLauncher : public ShellLauncher {
public:
    bool open(const std::string& target) override;
    bool reveal_file(const std::string& path) override;
    bool explore_folder(const std::string& path) override;

    void set_result(bool ok);
    std::vector<std::string> calls() const;  // "open <target>", "reveal <path>", "explore <path>"

private:
    bool record(std::string call);
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    bool result_ = true;
};

}  // namespace vellora::platform
