// The real vellora-tray against the fake cloud as a program of its own: a
// login, the notification link, the cloud killed with SIGKILL and started
// again on the same ports, the link back, and a logout.
#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/cloud_credential.h"
#include "tests/e2e/tray_fixture.h"

namespace vellora {
namespace {

using namespace e2e;

// One run of fake-cloud; it serves until its standard input closes or it is killed.
class CloudProgram {
public:
    // Starts the child with its standard input on a pipe and its output in a file, then polls that
    // file for the lines it prints. A failure throws nothing: pid_ stays 0 or lines_ stays short,
    // and ok() reports it.
    CloudProgram(const fs::path& dir, const fs::path& state, const std::string& ports) : out_(dir / "cloud.out") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        input_ = fds[1];
        std::vector<std::string> args{VL_FAKE_CLOUD_PROGRAM, (dir / "pem").string(), kBasic, "ann", "pw-s3cret",
                                      state.string()};
        // The string is split at white space, so "4001 4002" adds two arguments; an empty one adds
        // none.
        if (!ports.empty()) {
            std::istringstream p(ports);
            for (std::string s; p >> s;) args.push_back(s);
        }
        // These pointers reach into the strings of args, so args must not change from here until
        // the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        // If the child kept a copy of the write end, closing ours would never give it end of file.
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        // A second run in the same directory reuses this file; truncating it keeps the earlier
        // run's lines from being taken for the new one's.
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        // posix_spawn returns the error instead of setting errno, and pid_ can't be relied on
        // after a failure.
        if (rc != 0) pid_ = 0;
        // Base URL, CA file, WebSocket address and the two ports, once it listens.
        eventually([&] {
            std::istringstream in(read_file(out_));
            lines_.clear();
            for (std::string l; std::getline(in, l);) lines_.push_back(l);
            return lines_.size() >= 4;
        });
    }
    // Closing the pipe asks the child to finish; it gets ten seconds before SIGKILL, and is reaped
    // either way.
    ~CloudProgram() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            int st = 0;
            if (!eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
            }
        }
    }
    // A copy would close the same descriptor and wait for the same child twice.
    CloudProgram(const CloudProgram&) = delete;
    CloudProgram& operator=(const CloudProgram&) = delete;

    // Check this before the accessors below, which index lines_ without a bounds check.
    bool ok() const { return pid_ > 0 && lines_.size() >= 4; }
    const std::string& base() const { return lines_[0]; }
    const std::string& ca_file() const { return lines_[1]; }
    const std::string& ws_base() const { return lines_[2]; }
    // Has the form the constructor takes, so a later run can be given the same ports.
    const std::string& ports() const { return lines_[3]; }
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The child is already reaped, so the destructor must not wait for or signal this number
        // again. The lines read from it stay available.
        pid_ = 0;
    }

private:
    fs::path out_;
    // 0 means there is no child to wait for.
    pid_t pid_ = 0;
    int input_ = -1;
    std::vector<std::string> lines_;
};

TEST_F(Tray, TheConnectionComesBackAfterTheCloudProgramIsKilledAndStartedAgain) {
    fs::create_directories(root / "pem");
    // Both runs of the cloud get this path, and so does the second one after the kill.
    const fs::path state = root / "cloud.state";
    auto cloud = std::make_unique<CloudProgram>(root, state, "");
    ASSERT_TRUE(cloud->ok()) << read_file(root / "cloud.out");
    auto lib = root / "library";
    fs::create_directories(lib);
    const std::string ws = cloud->ws_base();
    start({"--agent-mode", "--port", "0", "--local-mode", "false", "--path", lib.string()}, root / "tray.err",
          {"VL_ENDPOINT=" + cloud->base(), "VL_WS_ENDPOINT=" + ws.substr(0, ws.size() - 3),
           std::string("VL_CLIENT_ID=") + kClientId, std::string("VL_APP_KEY=") + kAppKey,
           "VL_CA_FILE=" + cloud->ca_file()});
    auto port = running_port();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/request";
    // Failed requests are repeated too. If time runs out, the last reply received, or an empty
    // value, is returned for the caller's checks to reject.
    auto ask = [&](const char* body) {
        // The library may still be opening: a reply without a library is asked again.
        codec::Value out;
        eventually([&] {
            auto r = curl_http::post_json(url, codec::parse(body).value());
            if (!r) return false;
            out = *r;
            return codec::to_text(out).find("No library") == std::string::npos;
        });
        return codec::to_text(out);
    };
    const std::string login = ask(R"({"type":"login","grant":{"type":"password","username":"ann","password":"pw-s3cret"}})");
    ASSERT_NE(login.find(R"("success?":true)"), std::string::npos) << login;
    EXPECT_NE(login.find(R"("name":"ann")"), std::string::npos) << login;
    const fs::path logs = data() / "logs";
    ASSERT_TRUE(eventually([&] { return count_in_logs(logs, "WS connected") == 1; })) << read_file(root / "tray.err");

    // A copy, because the reset below destroys the string that ports() refers to.
    const std::string ports = cloud->ports();
    cloud->kill_hard();
    // The tray must have noticed the loss before the cloud returns, so that the next connection is
    // truly a reconnection.
    ASSERT_TRUE(eventually([&] { return count_in_logs(logs, "WS reconnect 0 times") == 1; }))
        << read_file(root / "tray.err");
    cloud.reset();
    cloud = std::make_unique<CloudProgram>(root, state, ports);
    ASSERT_TRUE(cloud->ok()) << read_file(root / "cloud.out");
    // The tray keeps running with the addresses it was started with, so other ports would leave it
    // unable to reconnect.
    ASSERT_EQ(cloud->ports(), ports);
    // Two in total: one from the login, one after the restart.
    EXPECT_TRUE(eventually([&] { return count_in_logs(logs, "WS connected") == 2; })) << read_file(root / "tray.err");

    const std::string logout = ask(R"({"type":"logout"})");
    // Matches both "Error" and "error".
    EXPECT_EQ(logout.find("rror"), std::string::npos) << logout;
    // Read after the logout, so the search for the password and tokens covers the login and the
    // reconnection too.
    const std::string err = read_file(root / "tray.err");
    EXPECT_EQ(err.find("pw-s3cret"), std::string::npos);
    EXPECT_EQ(err.find("tok-"), std::string::npos);
    EXPECT_EQ(count_in_logs(logs, "tok-at-"), 0u);
    EXPECT_EQ(count_in_logs(logs, kAppKey), 0u);
}

}  // namespace
}  // namespace vellora
