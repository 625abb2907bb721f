// Starting outside programs by argument vector (posix_spawnp), never through
// a shell, so no part of an argument is ever parsed as a command.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace vellora::platform {

// Starts argv[0] (looked up in PATH) and waits for it; the exit status, or
// the error when it could not be started. Exit 127 from a failed exec counts
// as not started.
Result<int, OsError> run_and_wait(const std::vector<std::string>& argv);

// Starts argv[0] and lets it run on its own; its exit is collected in the
// background so it leaves no zombie.
Result<void, OsError> spawn_detached(const std::vector<std::string>& argv);

// A started child that runs on its own: standard input from /dev/null,
// standard output and error inherited, the environment of this process with
// `env` added (replacing variables of the same name). Dropping the handle
// leaves the process running; its exit is then collected in the background.
class ChildProcess {
public:
    static Result<ChildProcess, OsError> spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::pair<std::string, std::string>>& env);
    ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), ended_(o.ended_) { o.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Without waiting: none while it runs, its exit code once it has ended.
    Result<std::optional<int>, OsError> try_wait();
    int pid() const { return pid_; }

private:
    explicit ChildProcess(int pid) : pid_(pid) {}
    void release();
    int pid_ = -1;
    std::optional<int> ended_;
};

// "file://" followed by the absolute path, percent-encoded outside the
// unreserved characters and "/".
std::string file_uri(const std::string& absolute_path);

}  // namespace vellora::platform
