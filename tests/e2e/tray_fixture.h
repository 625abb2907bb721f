// The real vellora-tray started as a user starts it, with its per-user
// folders under a fresh temporary root, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "tests/support/sqlite_rows.h"
#include "tests/fakes/desktop_client.h"

extern char** environ;

namespace vellora::e2e {

using test_support::column_rows;

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads sync frames until one holds `needle`; every frame seen goes to `seen`.
inline bool frame_with(fakes::WsClient& c, const std::string& needle, std::string& seen,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (seen.find(needle) != std::string::npos) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto f = c.next(std::chrono::seconds(2));
        if (!f) continue;
        seen += *f;
        if (f->find(needle) != std::string::npos) return true;
    }
    return false;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How often `what` stands in the files of the folder `dir` (the program's logs).
inline std::size_t count_in_logs(const fs::path& dir, std::string_view what) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        const std::string text = read_file(f.path());
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    }
    return n;
}

inline int flock_probe(const fs::path& file) {
    auto r = platform::run_and_wait({"flock", "-n", file.string(), "true"});
    return r ? *r : -1;
}

class Tray : public ::testing::Test {
protected:
    fs::path root;
    fs::path data() const { return root / "data" / "Vellora"; }

    void SetUp() override {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() / ("vl-e2e-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        // Only a child still running is killed: the number of one the test
        // reaped already may belong to another process by now.
        for (pid_t p : started_) {
            if (::waitpid(p, nullptr, WNOHANG) == 0) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
        // A failed test leaves its folders for a look at the library and the logs.
        if (!HasFailure()) fs::remove_all(root);
    }

    // Starts the program with the per-user folders under `folders` (`root`
    // when empty: a second program needs folders of its own); stderr goes to `err_file`.
    pid_t start(std::vector<std::string> args, const fs::path& err_file,
                std::vector<std::string> extra_env = {}, const fs::path& out_file = "/dev/null",
                const fs::path& folders = {}) {
        return start_with_streams(
            std::move(args),
            [&](posix_spawn_file_actions_t& fa) {
                posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
                posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            },
            std::move(extra_env), folders);
    }

    // As start, with the child's standard streams set up by `streams` (closed,
    // or on a pipe, as a launcher may leave them).
    pid_t start_with_streams(std::vector<std::string> args,
                             const std::function<void(posix_spawn_file_actions_t&)>& streams,
                             std::vector<std::string> extra_env = {}, const fs::path& folders = {}) {
        std::vector<std::string> argv{VL_TRAY_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            if (kv.rfind("VELLORA_FOLDERS_ROOT=", 0) == 0 || kv.rfind("VL_", 0) == 0) continue;
            env.emplace_back(kv);
        }
        env.push_back("VELLORA_FOLDERS_ROOT=" + (folders.empty() ? root : folders).string());
        for (auto& e : extra_env) env.push_back(e);
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        streams(fa);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        started_.push_back(pid);
        return pid;
    }

    // Waits for the process to end; its exit code, or none after the limit.
    std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::optional<int> code;
        eventually(
            [&] {
                int st = 0;
                if (::waitpid(pid, &st, WNOHANG) != pid) return false;
                code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            limit);
        return code;
    }

    // The port of the program whose per-user folders are under `folders` (`root` when empty).
    std::optional<std::uint16_t> running_port(const fs::path& folders = {}) {
        const fs::path dir = folders.empty() ? data() : folders / "data" / "Vellora";
        std::optional<std::uint16_t> port;
        eventually([&] {
            auto t = read_file(dir / "server.port");
            if (t.empty()) return false;
            port = static_cast<std::uint16_t>(std::stoi(t));
            return true;
        });
        return port;
    }

private:
    std::vector<pid_t> started_;
};

inline std::string kv(const fs::path& db, const std::string& key) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const char* sql = key == "integrity" ? "PRAGMA integrity_check" : "SELECT v FROM kvs WHERE k = ?1";
        if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
            if (key != "integrity") sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}


}  // namespace vellora::e2e
