// vellora-tray as a user starts it: one instance per user, the port file and
// its lock, the second start, the desktop application's launch and the
// graceful stop on Ctrl-C, each against the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "platform/file_lock.h"
#include "platform/spawn.h"
#include "tests/fakes/http_listener.h"

extern char** environ;

namespace vellora {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int flock_probe(const fs::path& file) {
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
        for (pid_t p : started_) {
            if (::kill(p, 0) == 0) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
        fs::remove_all(root);
    }

    // Starts the program with the per-user folders under `root`; stderr goes to `err_file`.
    pid_t start(std::vector<std::string> args, const fs::path& err_file,
                std::vector<std::string> extra_env = {}, const fs::path& out_file = "/dev/null") {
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
        env.push_back("VELLORA_FOLDERS_ROOT=" + root.string());
        for (auto& e : extra_env) env.push_back(e);
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

    std::optional<std::uint16_t> running_port() {
        std::optional<std::uint16_t> port;
        eventually([&] {
            auto t = read_file(data() / "server.port");
            if (t.empty()) return false;
            port = static_cast<std::uint16_t>(std::stoi(t));
            return true;
        });
        return port;
    }

private:
    std::vector<pid_t> started_;
};

std::string kv(const fs::path& db, const std::string& key) {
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

TEST_F(Tray, AgentModeServesHoldsTheLockAndStopsGracefullyOnCtrlC) {
    auto lib = root / "library";
    fs::create_directories(lib);
    pid_t first = start({"--agent-mode", "--path", lib.string()}, root / "first.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    EXPECT_EQ(read_file(data() / "server.port"), std::to_string(*port));
    EXPECT_NE(flock_probe(data() / "server.port.lock"), 0);
    // The console shows where it serves, and a first start warns of nothing.
    ASSERT_TRUE(eventually([&] { return !read_file(root / "first.err").empty(); }));
    EXPECT_EQ(read_file(root / "first.err"), "Listening on 127.0.0.1, port: " + std::to_string(*port) + "\n");

    // The bound port answers the local protocol.
    codec::Value body = codec::parse(R"({"sequence":"action","count":100})").value();
    auto range = curl_http::post_json("http://127.0.0.1:" + std::to_string(*port) + "/sequence", body);
    ASSERT_TRUE(range) << range.error().message();
    ASSERT_NE(range->find("min"), nullptr);
    EXPECT_TRUE(range->find("min")->is_string());

    // A second start hands over to the first and exits at once.
    pid_t second = start({}, root / "second.err");
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_EQ(read_file(root / "second.err"), "Already started, listening port: " + std::to_string(*port) + "\n");

    ASSERT_EQ(::kill(first, SIGINT), 0);
    EXPECT_EQ(wait_exit(first), 0);
    EXPECT_EQ(flock_probe(data() / "server.port.lock"), 0);
    auto db = lib / ".vellora" / "database" / "main.db";
    EXPECT_EQ(kv(db, "config.library.shutdown"), R"({"status":"graceful"})");
    EXPECT_EQ(kv(db, "integrity"), "ok");
    auto log_dir = data() / "logs";
    std::string log;
    for (const auto& e : fs::directory_iterator(log_dir)) log += read_file(e.path());
    EXPECT_EQ(log.find("Failed to read log directory"), std::string::npos) << log;
    auto stopping = log.find("stopping vellora server ...");
    ASSERT_NE(stopping, std::string::npos);
    EXPECT_NE(log.find("vellora server stopped, quit application.", stopping), std::string::npos);
}

TEST_F(Tray, SecondStartAgainstAFakeFirstInstance) {
    fakes::HttpListener fake;
    fake.reply("/command", fakes::ScriptedReply{200, {}, R"({"ok":true})"});
    fs::create_directories(data());
    auto lock = platform::FileLock::open(data() / "server.port.lock");
    ASSERT_TRUE(lock && lock->try_lock());
    std::ofstream(data() / "server.port") << fake.port();
    pid_t p = start({}, root / "err");
    EXPECT_EQ(wait_exit(p), 0);
    EXPECT_EQ(read_file(root / "err"), "Already started, listening port: " + std::to_string(fake.port()) + "\n");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, "/command");
    EXPECT_EQ(fake.requests()[0].body, R"({"type":"open_main_window"})");

    // The usage is printed while an instance runs, and the instance is left alone.
    p = start({"--help"}, root / "err", {}, root / "out");
    EXPECT_EQ(wait_exit(p), 0);
    EXPECT_NE(read_file(root / "out").find("--agent-mode"), std::string::npos) << read_file(root / "out");
    EXPECT_EQ(read_file(root / "err"), "");
    EXPECT_EQ(fake.requests().size(), 1u);

    std::ofstream(data() / "server.port", std::ios::trunc) << "22510\n";
    p = start({}, root / "err");
    EXPECT_EQ(wait_exit(p), 1);
    EXPECT_EQ(read_file(root / "err"), "Cannot get port\n");
    EXPECT_FALSE(fs::exists(data() / "logs"));
}

TEST_F(Tray, LaunchesTheDesktopApplicationWithItsEnvironment) {
    auto lib = root / "library";
    fs::create_directories(lib);
    auto out = root / "ui.out";
    auto script = root / "node";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
          << "  echo \"port=$VL_SERVER_PORT dev=$VL_DEV_MODE window=$VL_INIT_WINDOW stdin=$(wc -c | tr -d ' ')\"; } > '"
          << out.string() << ".part' && mv '" << out.string() << ".part' '" << out.string() << "'\n";
    }
    ::chmod(script.c_str(), 0755);
    pid_t tray = start({"--dev-mode", "true", "--path", lib.string()}, root / "err", {"VL_NODE_PATH=" + script.string()});
    auto port = running_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    EXPECT_EQ(read_file(out), "arg=./vellora_app/node_modules/electron/cli.js\narg=./vellora_app\nport=" +
                                  std::to_string(*port) + " dev=true window=main stdin=0\n");
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
}

}  // namespace
}  // namespace vellora
