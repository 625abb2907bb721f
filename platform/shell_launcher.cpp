#include "platform/shell_launcher.h"

#include "platform/spawn.h"

namespace vellora::platform {

namespace {

bool ran_ok(const std::vector<std::string>& argv) {
    auto r = run_and_wait(argv);
    return r.ok() && *r == 0;
}

// Absolute paths travel as file URIs, so nothing in a name is read as an option or scheme.
std::string as_target(const std::string& t) { return (!t.empty() && t[0] == '/') ? file_uri(t) : t; }

std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool LinuxShellLauncher::open(const std::string& target) { return ran_ok({opener_, as_target(target)}); }

bool LinuxShellLauncher::reveal_file(const std::string& path) {
    // dbus-send splits array items at commas; percent-encoding keeps them out of the URI.
    if (ran_ok({bus_send_, "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                "--type=method_call", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                "array:string:" + file_uri(path), "string:"}))
        return true;
    return explore_folder(parent_of(path));
}

bool LinuxShellLauncher::explore_folder(const std::string& path) { return ran_ok({opener_, file_uri(path)}); }

ShellLauncher& linux_shell_launcher() {
    static LinuxShellLauncher* s = new LinuxShellLauncher();
    return *s;
}

bool RecordingShellLauncher::record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return result_;
}

bool RecordingShellLauncher::open(const std::string& t) { return record("open " + t); }
bool RecordingShellLauncher::reveal_file(const std::string& p) { return record("reveal " + p); }
bool RecordingShellLauncher::explore_folder(const std::string& p) { return record("explore " + p); }

void RecordingShellLauncher::set_result(bool ok) {
    std::lock_guard lock(mu_);
    result_ = ok;
}

std::vector<std::string> RecordingShellLauncher::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace vellora::platform
