// Start-up of vellora-tray on an empty set of per-user folders: the time from
// exec to server.port holding the port, and the shared libraries mapped then
// (none of FFmpeg's may be among them). The anchor is exec to exit of
// /bin/true, the cost of starting any dynamically linked program here.
// Rounds are interleaved; prints best and median of each.
// Usage: vl_startup_bench [rounds] [path to vellora-tray]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::string& program, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.rfind("VELLORA_FOLDERS_ROOT=", 0) == 0 || kv.rfind("VL_", 0) == 0) continue;
        env.emplace_back(kv);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string p = program;
    char* argv[] = {p.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shared objects mapped into `pid`.
std::set<std::string> mapped_libraries(pid_t pid) {
    std::set<std::string> out;
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) out.insert(fs::path(path).filename().string());
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string tray = argc > 2 ? argv[2] : VL_TRAY_PROGRAM;
    std::vector<double> ours, anchor;
    std::size_t libs = 0, av_libs = 0;
    for (int r = 0; r < rounds; ++r) {
        const fs::path root = fs::temp_directory_path() / ("vl-start-bench-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(r));
        fs::remove_all(root);
        fs::create_directories(root);
        const fs::path port = root / "data" / "Vellora" / "server.port";
        auto t0 = Clock::now();
        pid_t pid = spawn(tray, {"VELLORA_FOLDERS_ROOT=" + root.string()});
        if (pid < 0) {
            std::fprintf(stderr, "cannot start %s\n", tray.c_str());
            return 1;
        }
        const auto limit = t0 + std::chrono::seconds(30);
        bool up = false;
        while (Clock::now() < limit) {
            std::error_code ec;
            if (fs::file_size(port, ec) > 0 && !ec) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!up) {
            std::fprintf(stderr, "no port file after 30 s\n");
            ::kill(pid, SIGKILL);
            return 1;
        }
        auto mapped = mapped_libraries(pid);
        libs = mapped.size();
        av_libs = 0;
        for (const auto& l : mapped)
            if (l.rfind("libav", 0) == 0 || l.rfind("libsw", 0) == 0) ++av_libs;
        ::kill(pid, SIGTERM);
        int st = 0;
        ::waitpid(pid, &st, 0);
        fs::remove_all(root);

        t0 = Clock::now();
        pid = spawn("/bin/true", {});
        ::waitpid(pid, &st, 0);
        anchor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("%d interleaved rounds, empty per-user folders\n", rounds);
    std::printf("exec to server.port:  best %7.1f ms  median %7.1f ms  (%zu shared libraries mapped, %zu of FFmpeg)\n",
                *std::min_element(ours.begin(), ours.end()), median(ours), libs, av_libs);
    std::printf("exec to exit of true: best %7.1f ms  median %7.1f ms\n",
                *std::min_element(anchor.begin(), anchor.end()), median(anchor));
    std::printf("ratio tray/true: best %.1f  median %.1f\n",
                *std::min_element(ours.begin(), ours.end()) / *std::min_element(anchor.begin(), anchor.end()),
                median(ours) / median(anchor));
    return 0;
}
