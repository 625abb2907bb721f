#include "platform/shell_launcher.h"

#include <chrono>
#include <thread>

#include "platform/spawn.h"

namespace vellora::platform {

namespace {

// An opener tells how the opening went as it exits, which it does at once
// where it hands the target to the desktop. Where it runs the chosen program
// itself (a plain window manager) it lasts as long as that program: once
// this long, it has started it, and is left to run.
constexpr auto kOpenerSettles = std::chrono::seconds(1);

// The file manager's call over the bus ends with its answer, whenever that
// comes, so it is waited for to its end; dbus-send is told to give up on an
// answer after this long, and is given a little more to end.
constexpr auto kBusReplyTimeout = std::chrono::milliseconds(2000);
constexpr auto kBusCallEnds = kBusReplyTimeout + std::chrono::milliseconds(500);

// Whether the program ended well within `limit`; `still_running` when it has not ended by then.
bool ran_ok(const std::vector<std::string>& argv, std::chrono::milliseconds limit, bool still_running) {
    auto child = ChildProcess::spawn(argv, {});
    if (!child.ok()) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto ended = child->try_wait();
        if (!ended.ok()) return false;
        if (*ended) return **ended == 0;
        if (std::chrono::steady_clock::now() >= until) return still_running;  // its exit is collected in the background
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool opened(const std::vector<std::string>& argv) { return ran_ok(argv, kOpenerSettles, true); }

// Absolute paths travel as file URIs, so nothing in a name is read as an option or scheme.
std::string as_target(const std::string& t) { return (!t.empty() && t[0] == '/') ? file_uri(t) : t; }

std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool LinuxShellLauncher::open(const std::string& target) { return opened({opener_, as_target(target)}); }

bool LinuxShellLauncher::reveal_file(const std::string& path) {
    // dbus-send splits array items at commas; percent-encoding keeps them out of the URI.
    if (ran_ok({bus_send_, "--session", "--print-reply",
                "--reply-timeout=" + std::to_string(kBusReplyTimeout.count()), "--dest=org.freedesktop.FileManager1",
                "--type=method_call", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                "array:string:" + file_uri(path), "string:"},
               kBusCallEnds, false))
        return true;
    return explore_folder(parent_of(path));
}

bool LinuxShellLauncher::explore_folder(const std::string& path) { return opened({opener_, file_uri(path)}); }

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
