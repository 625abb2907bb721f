// vellora-tray as a user starts it: one instance per user, the port file and
// its lock, the second start, the desktop application's launch and the
// graceful stop on Ctrl-C, each against the real program.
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

// The PDF and OpenEXR libraries, and the module over them, are mapped only
// once such a file is read; their entries then get their thumbnails.
TEST_F(Tray, MapsThePdfAndOpenExrLibrariesOnlyWhenSuchAFileIsRead) {
    auto lib = root / "library";
    fs::create_directories(lib);
    pid_t tray = start({"--agent-mode", "--local-mode", "true", "--path", lib.string()}, root / "err");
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

}  // namespace
}  // namespace vellora
