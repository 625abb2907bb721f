/*
 * Starts programs by argument vector and collects their exit status, so that no child is left a
 * zombie. Every start goes through spawn_argv, which settles what the child inherits. The callers
 * differ in who waits: run_and_wait blocks, spawn_detached leaves it to a background thread, and
 * ChildProcess is polled through try_wait and passes an unfinished child to such a thread when
 * dropped. file_uri stands apart and percent-encodes a path.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/thread_name.h"

extern char** environ;

namespace vellora::platform {

namespace {

// argv[0] looked up in PATH, standard input from /dev/null.
Result<pid_t, OsError> spawn_argv(char* const* args, char* const* envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing of this process (its listening sockets, its databases) goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // This process ignores SIGPIPE and the stray signals; the program
    // started gets the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal set above takes effect only with this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and does not report through errno, hence
    // from_errno(rc) below.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(OsError::from_errno(rc));
    return pid;
}

Result<pid_t, OsError> start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return err(OsError::from_code(E_INVALIDARG));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow the strings in argv, which must stay unchanged until the spawn returns;
    // the cast only suits the char* const* signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return spawn_argv(args.data(), environ);
}

Result<int, OsError> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return err(OsError::from_errno(errno));
    }
    if (WIFEXITED(status)) {
        // Status 127 is read as "program not found", the shell's convention, so run_and_wait never
        // returns it as a number. try_wait passes it through unchanged.
        if (WEXITSTATUS(status) == 127) return err(OsError::from_errno(ENOENT));
        return WEXITSTATUS(status);
    }
    // Death by a signal is reported as the shell does: SIGKILL, 9, gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

Result<int, OsError> run_and_wait(const std::vector<std::string>& argv) {
    VL_TRY_ASSIGN(pid_t pid, start(argv));
    return wait_for(pid);
}

Result<void, OsError> spawn_detached(const std::vector<std::string>& argv) {
    // Only a failure to start reaches the caller; the exit status is dropped by the waiter.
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

Result<ChildProcess, OsError> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                const std::vector<std::pair<std::string, std::string>>& env) {
    if (argv.empty() || argv[0].empty()) return err(OsError::from_code(E_INVALIDARG));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto name = kv.substr(0, kv.find('='));
        bool replaced = false;
        // An entry in env replaces the inherited variable of the same name, which is left out here
        // so that the child does not see the name twice.
        for (const auto& [k, v] : env) replaced = replaced || k == name;
        if (!replaced) envs.emplace_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once envs is complete, because growing the vector would move its
    // strings.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    VL_TRY_ASSIGN(pid_t pid, spawn_argv(args.data(), envp.data()));
    return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The child held so far goes to a background waiter before its pid is overwritten;
        // otherwise nothing would collect it.
        release();
        pid_ = o.pid_;
        ended_ = o.ended_;
        // The source gives up the pid, so its destructor does not wait for the same child.
        o.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    // Nothing is left to collect after a move or once try_wait has seen the exit.
    if (pid_ < 0 || ended_) return;
    pid_t pid = pid_;
    pid_ = -1;
    std::thread([pid] {
        thread::set_current_name("child-reaper");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

Result<std::optional<int>, OsError> ChildProcess::try_wait() {
    // The status is kept because a child can be collected only once; later calls repeat the answer
    // without touching a pid the system may have reused.
    if (ended_) return ended_;
    if (pid_ < 0) return err(OsError::from_errno(ECHILD));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return err(OsError::from_errno(errno));
    // With WNOHANG, zero means the child is still running, which is told as an empty optional.
    if (r == 0) return std::optional<int>();
    ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return ended_;
}

std::string file_uri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Bytes are taken as unsigned so that those above 127 index kHex correctly: a comma, 0x2C,
    // becomes %2C, and a two-byte UTF-8 character becomes two escapes.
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
