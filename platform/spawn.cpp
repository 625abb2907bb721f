#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/thread_name.h"

extern char** environ;

namespace vellora::platform {

namespace {

Result<pid_t, OsError> start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return err(OsError::from_code(E_INVALIDARG));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(OsError::from_errno(rc));
    return pid;
}

Result<int, OsError> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return err(OsError::from_errno(errno));
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 127) return err(OsError::from_errno(ENOENT));
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

Result<int, OsError> run_and_wait(const std::vector<std::string>& argv) {
    VL_TRY_ASSIGN(pid_t pid, start(argv));
    return wait_for(pid);
}

Result<void, OsError> spawn_detached(const std::vector<std::string>& argv) {
    VL_TRY_ASSIGN(pid_t pid, start(argv));
    // The program outlives the call; this waiter only collects its exit.
    std::thread([pid] {
        thread::set_current_name("child-reaper");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::string file_uri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace vellora::platform
