// vellora-tray as a user starts it: one instance per user, the port file and
// its lock, the second start, the desktop application's launch and the
// graceful stop on Ctrl-C, each against the real program.
#include <sqlite3.h>

#include <algorithm>

#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "libs/media/testing/fixtures.h"
#include "platform/file_lock.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/http_listener.h"

namespace vellora {
namespace {

using namespace e2e;

TEST_F(Tray, AgentModeServesHoldsTheLockAndStopsGracefullyOnCtrlC) {
    auto lib = root / "library";
    fs::create_directories(lib);
    pid_t first = start({"--agent-mode", "--port", "0", "--path", lib.string()}, root / "first.err");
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
    pid_t tray = start({"--dev-mode", "true", "--port", "0", "--path", lib.string()}, root / "err", {"VL_NODE_PATH=" + script.string()});
    auto port = running_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    EXPECT_EQ(read_file(out), "arg=./vellora_app/node_modules/electron/cli.js\narg=./vellora_app\nport=" +
                                  std::to_string(*port) + " dev=true window=main stdin=0\n");
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
}

// The PDF and OpenEXR libraries, and the module over them, are mapped only
// once such a file is read; their entries then get their thumbnails.
TEST_F(Tray, MapsThePdfAndOpenExrLibrariesOnlyWhenSuchAFileIsRead) {
    auto lib = root / "library";
    fs::create_directories(lib);
    pid_t tray = start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "err");
    ASSERT_TRUE(running_port());
    const char* kLibraries[] = {"vellora-media-module.so", "libqpdf", "libOpenEXR"};
    auto mapped = [&](const char* name) {
        return read_file("/proc/" + std::to_string(tray) + "/maps").find(name) != std::string::npos;
    };
    for (const char* name : kLibraries) EXPECT_FALSE(mapped(name)) << name;

    // Written beside the library and moved in whole.
    auto put = [&](const std::string& name, const media::testing::Bytes& bytes) {
        std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           static_cast<std::streamsize>(bytes.size()));
        fs::rename(root / name, lib / name);
    };
    put("cover.ai", media::testing::ai_pdf(media::testing::xmp_packet_for_jpeg(8, 6)));
    put("sky.exr", media::testing::exr(16, 12, std::vector<float>(16 * 12 * 4, 0.5f)));
    const auto db = lib / ".vellora" / "database" / "main.db";
    const std::string with_thumbnails =
        "SELECT name FROM entries WHERE json_extract(metadata, '$.has_thumb') = 1 ORDER BY name";
    const std::vector<std::string> both{"cover.ai", "sky.exr"};
    EXPECT_TRUE(eventually([&] { return column_rows(db, with_thumbnails) == both; }, std::chrono::seconds(120)))
        << read_file(root / "err");
    for (const char* name : kLibraries) EXPECT_TRUE(mapped(name)) << name;
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
}

// Libraries opened at their first use, so that a start maps none of them: the
// archive library (with those it brings) at the first plugin extraction, the
// stemmer at the first text a stemming analyzer reads.
TEST_F(Tray, DoesNotMapLibrariesOpenedAtFirstUse) {
    auto lib = root / "library";
    fs::create_directories(lib);
    pid_t tray = start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "err");
    ASSERT_TRUE(running_port());
    const std::string maps = read_file("/proc/" + std::to_string(tray) + "/maps");
    EXPECT_NE(maps.find("libsqlite3"), std::string::npos);
    for (const char* later : {"libarchive", "libstemmer"}) EXPECT_EQ(maps.find(later), std::string::npos) << later;
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
}

std::string logs_of(const fs::path& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) all += read_file(f.path());
    return all;
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Tray, LocalModeSendsNoRequestToTheCloudApi) {
    fakes::HttpListener api;  // the cloud's API host: whatever reaches it is recorded
    auto lib = root / "library";
    fs::create_directories(lib);
    std::ofstream(lib / "a.txt") << "a";
    const std::vector<std::string> env{"VL_ENDPOINT=http://127.0.0.1:" + std::to_string(api.port())};
    const std::vector<std::string> args{"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()};
    const fs::path logs = data() / "logs";
    pid_t tray = start(args, root / "err", env);
    auto port = running_port();
    ASSERT_TRUE(port);
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    ASSERT_TRUE(eventually([&] { return count_of(logs_of(logs), "Finish initializing library") == 1; }));
    // The import the desktop application starts, and a login.
    auto imported = curl_http::post_json(base + "/command", codec::parse(R"({"type":"import"})").value());
    ASSERT_TRUE(imported) << imported.error().message();
    ASSERT_TRUE(eventually([&] { return count_of(logs_of(logs), "Start tasks: IndexRebuild") == 1; }))
        << logs_of(logs);
    auto login = curl_http::post_json(
        base + "/request",
        codec::parse(R"({"type":"login","grant":{"type":"password","username":"ann","password":"pw"}})").value());
    ASSERT_TRUE(login) << login.error().message();
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
    // A start of the imported library runs the hourly maintenance at once.
    tray = start(args, root / "err2", env);
    ASSERT_TRUE(running_port());
    ASSERT_TRUE(eventually([&] { return count_of(logs_of(logs), "Finish running periodic") >= 1; })) << logs_of(logs);
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
    std::string paths;
    for (const auto& r : api.requests()) paths += r.method + " " + r.path + "\n";
    EXPECT_EQ(paths, "");
}

bool run_sql(const fs::path& db, const std::string& statement) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK;
    sqlite3_busy_timeout(h, 5000);
    ok = ok && sqlite3_exec(h, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

TEST_F(Tray, TheCommandLineAndTheConsoleSpeakPlainly) {
    // The usage names the program as started and says what each option does.
    pid_t p = start({"--help"}, root / "help.err", {}, root / "help.out");
    EXPECT_EQ(wait_exit(p), 0);
    const std::string usage = read_file(root / "help.out");
    EXPECT_NE(usage.find("Usage: vellora-tray"), std::string::npos) << usage;
    for (const char* option : {"--path", "--port", "--log-path", "--log-level", "--http-proxy", "--local-mode",
                               "--dev-mode", "--agent-mode", "--updated", "--tracing"}) {
        // The option's line, or the one after it, carries a text of a few words.
        const auto at = usage.find(option);
        ASSERT_NE(at, std::string::npos) << option;
        const auto end = usage.find('\n', usage.find('\n', at) + 1);
        std::string text = usage.substr(at, end - at);
        text = text.substr(text.find_first_of(" \n"));
        if (auto env = text.find(')'); env != std::string::npos) text = text.substr(env + 1);
        std::istringstream words(text);
        std::size_t n = 0;
        for (std::string w; words >> w;) ++n;
        EXPECT_GE(n, 3u) << option << ": " << text;
    }

    // A library folder that is not there is made, and the log says so.
    const fs::path lib = root / "not" / "yet" / "library";
    const std::vector<std::string> args{"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()};
    const fs::path logs = data() / "logs";
    pid_t tray = start(args, root / "first.err", {}, root / "first.out");
    auto port = running_port();
    ASSERT_TRUE(port);
    EXPECT_TRUE(fs::is_directory(lib));
    EXPECT_NE(logs_of(logs).find("The library folder does not exist and is made: " + lib.string()), std::string::npos);

    // A second start for another library says which one the running instance serves.
    const fs::path other = root / "other";
    fs::create_directories(other);
    p = start({"--path", other.string()}, root / "second.err");
    EXPECT_EQ(wait_exit(p), 0);
    EXPECT_EQ(read_file(root / "second.err"), "Already started, listening port: " + std::to_string(*port) +
                                                  "\nThe running instance serves another library: " + lib.string() +
                                                  " (not " + other.string() + ")\n");
    // The same library is no news.
    p = start({"--path", lib.string()}, root / "same.err");
    EXPECT_EQ(wait_exit(p), 0);
    EXPECT_EQ(read_file(root / "same.err"), "Already started, listening port: " + std::to_string(*port) + "\n");
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);

    // The plugin list's host cannot be reached, a few files are broken and
    // many are fine.
    std::string closed;
    {
        fakes::HttpListener gone;
        closed = "http://127.0.0.1:" + std::to_string(gone.port());
    }
    const fs::path db = lib / ".vellora" / "database" / "main.db";
    const std::string hosts = R"({"oauth":"https://o.invalid","api":"https://a.invalid","ws":"wss://w.invalid","release":")" +
                              closed + R"(/release","plugins":")" + closed + R"(/plugins","buckets":{}})";
    ASSERT_TRUE(run_sql(db, "INSERT OR REPLACE INTO kvs (k, v) VALUES ('config.hosts', '" + hosts + "')"));
    constexpr int kFiles = 300;
    const auto png = media::testing::png(8, 8, media::testing::Bytes(8 * 8 * 4, 0x7f));
    for (int i = 0; i < kFiles; ++i) {
        std::ofstream(lib / ("p" + std::to_string(i) + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    std::ofstream(lib / "broken.png") << "not a picture";
    std::ofstream(lib / "broken.eps") << "%!PS-Adobe-3.0 EPSF-3.0\nnot really";
    const std::size_t before = logs_of(logs).size();
    tray = start(args, root / "third.err", {}, root / "third.out");
    ASSERT_TRUE(running_port());
    const std::string with_thumbnails =
        "SELECT count(*) FROM entries WHERE kind = 1 AND json_extract(metadata, '$.has_thumb') = 1";
    EXPECT_TRUE(eventually([&] { return column_rows(db, with_thumbnails) == std::vector<std::string>{std::to_string(kFiles)}; },
                           std::chrono::seconds(120)));
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
    const std::string log = logs_of(logs).substr(before);
    // The console shows no error and no block of lines for any of it.
    EXPECT_EQ(read_file(root / "third.out"), "");
    EXPECT_EQ(count_of(log, " ERROR "), 0u) << log.substr(0, 4000);
    // The host that cannot be reached: one warning. The broken files are
    // warned of in the log, one line per step that reads them.
    EXPECT_EQ(count_of(log, "Failed to load repository manifest from remote"), 1u);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" WARN ") == std::string::npos) continue;
        EXPECT_TRUE(line.find("repository manifest from remote") != std::string::npos ||
                    line.find("/broken.") != std::string::npos || line.find("Failed to make thumbnail for") != std::string::npos)
            << line;
    }
    // An import of many files writes a few lines per hundred at INFO, not several per file.
    EXPECT_LT(count_of(log, " INFO "), std::size_t{kFiles / 4}) << log.substr(0, 4000);
}


// A session manager ends programs with SIGTERM: it stops the library as
// Ctrl-C does, so the index closes clean and the shutdown is recorded.
TEST_F(Tray, TermAndIntBothStopTheLibraryCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const fs::path folders = root / ("u" + std::to_string(sig));
        const fs::path lib = root / ("library" + std::to_string(sig));
        fs::create_directories(lib);
        const fs::path err = root / ("err" + std::to_string(sig));
        pid_t tray = start({"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()}, err, {},
                           "/dev/null", folders);
        ASSERT_TRUE(running_port(folders));
        ASSERT_TRUE(eventually([&] { return fs::exists(lib / ".vellora" / "index" / "open"); }));
        ASSERT_EQ(::kill(tray, sig), 0);
        EXPECT_EQ(wait_exit(tray), 0) << read_file(err);
        EXPECT_FALSE(fs::exists(lib / ".vellora" / "index" / "open"));
        EXPECT_EQ(column_rows(lib / ".vellora" / "database" / "main.db",
                              "SELECT v FROM kvs WHERE k = 'config.library.shutdown'"),
                  std::vector<std::string>{"{\"status\":\"graceful\"}"});
    }
}

// A launcher or an autostart script may start the program with standard
// streams closed: the files it opens then must not take their numbers, or
// its own console lines land in the port file and the next start cannot find
// the running one.
TEST_F(Tray, ClosedStandardStreamsLeaveThePortFileToThePort) {
    struct Case {
        const char* name;
        std::vector<int> closed;
    };
    const Case cases[] = {{"stderr", {2}}, {"all", {0, 1, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folders = root / c.name;
        const fs::path dir = folders / "data" / "Vellora";
        const fs::path lib = folders / "library";
        fs::create_directories(lib);
        pid_t tray = start_with_streams(
            {"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()},
            [&](posix_spawn_file_actions_t& fa) {
                for (int fd = 0; fd < 3; ++fd) {
                    if (std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end())
                        posix_spawn_file_actions_addclose(&fa, fd);
                    else
                        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
                }
            },
            {}, folders);
        std::string text;
        ASSERT_TRUE(eventually([&] {
            text = read_file(dir / "server.port");
            return !text.empty();
        }));
        // The console line follows the port at once; it must land elsewhere.
        const std::string digits = text.substr(0, text.find_first_not_of("0123456789"));
        ASSERT_FALSE(digits.empty()) << text;
        auto range = curl_http::post_json("http://127.0.0.1:" + digits + "/sequence",
                                          codec::parse(R"({"sequence":"action","count":1})").value());
        ASSERT_TRUE(range) << range.error().message();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(read_file(dir / "server.port"), digits);

        const fs::path err = folders / "second.err";
        pid_t second = start({}, err, {}, "/dev/null", folders);
        EXPECT_EQ(wait_exit(second), 0);
        EXPECT_EQ(read_file(err), "Already started, listening port: " + digits + "\n");
        ASSERT_EQ(::kill(tray, SIGTERM), 0);
        EXPECT_EQ(wait_exit(tray), 0);
        EXPECT_EQ(flock_probe(dir / "server.port.lock"), 0);
    }
}

// A launcher that read the first line and went away leaves the console on a
// pipe nobody reads: error lines written there later fail, and the program
// keeps serving, logging to its file, until it is stopped.
TEST_F(Tray, AConsoleNobodyReadsDoesNotEndTheProgram) {
    const fs::path lib = root / "library";
    fs::create_directories(lib);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t tray = start_with_streams(
        {"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()},
        [&](posix_spawn_file_actions_t& fa) {
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
            posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
        });
    ::close(pipe_fds[1]);
    std::string first;
    for (char ch; first.find('\n') == std::string::npos && ::read(pipe_fds[0], &ch, 1) == 1;) first += ch;
    ::close(pipe_fds[0]);
    auto port = running_port();
    ASSERT_TRUE(port);
    EXPECT_EQ(first, "Listening on 127.0.0.1, port: " + std::to_string(*port) + "\n");

    const fs::path logs = data() / "logs";
    {
        fakes::WsClient ws(*port);
        for (int i = 0; i < 50; ++i) ws.send("this is not a message");
        // The log file gets every line the console could not take.
        ASSERT_TRUE(eventually([&] { return count_of(logs_of(logs), "ERROR invalid message") >= 50; },
                               std::chrono::seconds(30)));
    }
    // Still serving after the failed console writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto range = curl_http::post_json("http://127.0.0.1:" + std::to_string(*port) + "/sequence",
                                      codec::parse(R"({"sequence":"action","count":1})").value());
    EXPECT_TRUE(range) << range.error().message();
    ASSERT_EQ(::kill(tray, SIGTERM), 0);
    EXPECT_EQ(wait_exit(tray), 0);
    EXPECT_EQ(kv(lib / ".vellora" / "database" / "main.db", "config.library.shutdown"), R"({"status":"graceful"})");
}

// A data folder the program cannot use stops the start with a message that
// says which path and why.
TEST_F(Tray, AnUnusableDataFolderIsNamedWithItsCause) {
    struct Case {
        const char* name;
        const char* file;  // made a plain file, under the case's folders
    };
    const Case cases[] = {{"folder", "data/Vellora"}, {"parent", "data"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folders = root / c.name;
        fs::create_directories((folders / c.file).parent_path());
        std::ofstream(folders / c.file) << "x";
        const fs::path err = folders / "err";
        pid_t p = start({"--agent-mode", "--local-mode", "true", "--port", "0", "--path", (root / "library").string()},
                        err, {}, "/dev/null", folders);
        EXPECT_EQ(wait_exit(p), 101);
        EXPECT_EQ(read_file(err), "Failed to open port file: " + (folders / "data" / "Vellora" / "server.port").string() +
                                      ": Not a directory\n");
    }
}

// So does a settings folder with a file in its place (or in its parent's):
// nothing is served that could not keep its settings, and no port file is left.
TEST_F(Tray, AnUnusableSettingsFolderIsNamedWithItsCause) {
    const char* const cases[][2] = {{"folder", "config/Vellora"}, {"parent", "config"}};
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        const fs::path folders = root / name;
        fs::create_directories((folders / file).parent_path());
        std::ofstream(folders / file) << "x";
        const fs::path err = folders / "err";
        pid_t p = start({"--agent-mode", "--local-mode", "true", "--port", "0", "--path", (root / "library").string()},
                        err, {}, "/dev/null", folders);
        EXPECT_EQ(wait_exit(p), 101);
        EXPECT_EQ(read_file(err), "Failed to create the settings folder: " + (folders / "config" / "Vellora").string() +
                                      ": Not a directory\n");
        EXPECT_FALSE(fs::exists(folders / "data" / "Vellora" / "server.port"));
        EXPECT_EQ(read_file(folders / file), "x");
    }
}

// The desktop application's shutdown command ends the program, not only the
// library: a process left serving a closed library keeps the instance lock,
// and every later start would hand over to it and exit.
TEST_F(Tray, TheShutdownCommandEndsTheProgram) {
    const fs::path lib = root / "library";
    fs::create_directories(lib);
    pid_t tray = start({"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()}, root / "err");
    auto port = running_port();
    ASSERT_TRUE(port);
    codec::Value body = codec::parse(R"({"type":"shutdown"})").value();
    auto sent = curl_http::post_json("http://127.0.0.1:" + std::to_string(*port) + "/command", body);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(wait_exit(tray, std::chrono::seconds(30)), 0) << read_file(root / "err");
    EXPECT_EQ(flock_probe(data() / "server.port.lock"), 0);
    EXPECT_EQ(kv(lib / ".vellora" / "database" / "main.db", "config.library.shutdown"), R"({"status":"graceful"})");
}

}  // namespace
}  // namespace vellora
