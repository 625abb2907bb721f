/*
 * Tests how the tray listens to, starts, stops and queries its server, mostly through a
 * TrayFixture whose fake backend takes the engine's place. Threads, child processes and lock files
 * are real, so results are polled for before they are compared, and the lock is probed from
 * another process. Log sinks are shared by the whole process, so tests that capture them put the
 * stderr sink back at the end. The second-instance tests go through run_main instead, with the
 * test itself holding the lock and playing the first instance.
 */
#include "vellora_tray/server_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/log.h"
#include "libs/codec/json_text.h"
#include "platform/file_lock.h"
#include "platform/spawn.h"
#include "tests/fakes/http_listener.h"
#include "vellora_tray/instance.h"
#include "vellora_tray/listener.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vellora_tray/test_support.h"
#include "platform/file_system.h"

namespace vellora::tray {
namespace {

using testing::eventually;
using testing::TrayFixture;
namespace r = core::records;

// A file that does not exist yet reads as an empty string, so callers can poll for it before its
// writer has made it.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Exit code of `flock -n <file> true` run by another process: 0 when the lock was free.
int outside_flock_probe(const std::filesystem::path& file) {
    // A probe that could not be run gives -1, which keeps it apart from a free lock.
    auto r = platform::run_and_wait({"flock", "-n", file.string(), "true"});
    return r ? *r : -1;
}

// Compares event names and not types, so that one table serves all seven commands.
TEST(Listener, KeepsCoreAppAndSevenCommands) {
    namespace c = protocol::command;
    struct Case { protocol::Command cmd; const char* event; };
    std::vector<Case> cases;
    cases.push_back({c::Shutdown{}, "StopServer"});
    cases.push_back({c::SpawnAutoUpdater{}, "SpawnAutoUpdater"});
    cases.push_back({c::OpenMainWindow{}, "OpenMainWindow"});
    cases.push_back({c::OpenPreferencesWindow{}, "OpenPreferencesWindow"});
    cases.push_back({c::CloseCurrentWindow{}, "CloseCurrentWindow"});
    cases.push_back({c::CloseBrowserView{7}, "CloseBrowserView"});
    cases.push_back({c::ReloadSettings{}, "ReloadSettings"});
    for (auto& k : cases) {
        auto e = server::map_peer_command(k.cmd);
        ASSERT_TRUE(e);
        EXPECT_STREQ(event_name(*e), k.event);
    }
    // The table sees only names, so the id that travels with the command is checked by itself.
    EXPECT_EQ(std::get<tray_event::CloseBrowserView>(*server::map_peer_command(c::CloseBrowserView{7})).id, 7u);
    // Samples of commands that are not the tray's to act on; they must map to nothing, or the
    // listener would dispatch them.
    for (protocol::Command ignored : {protocol::Command(c::RevealEntry{1}), protocol::Command(c::RevealLibrary{}),
                                      protocol::Command(c::Import{}), protocol::Command(c::OpenUrl{"u"})}) {
        EXPECT_FALSE(server::map_peer_command(ignored));
    }
    // A client event is neither a core nor an app event, so it is dropped.
    EXPECT_FALSE(server::map_peer_event(protocol::Event(protocol::ClientEvent{})));
    auto core = server::map_peer_event(protocol::Event(r::LibraryEvent(r::ConnectionState::Failed)));
    ASSERT_TRUE(core);
    EXPECT_STREQ(event_name(*core), "Core");
}

// Runs the real listener on a thread twice, ended once by Ctrl-C and once by a closed event
// channel. The joins double as checks: a listener that did not end would hang the test.
TEST(Listener, CtrlCStopsOnceAndClosedPeersEndIt) {
    auto d = Dispatcher::make();
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    {
        auto [etx, erx] = Channel<protocol::Event>::unbounded();
        auto [ctx, crx] = Channel<protocol::Command>::unbounded();
        auto [stx, srx] = Channel<server::CtrlC>::bounded(1);
        (void)ctx.send(protocol::command::Shutdown{});
        (void)etx.send(protocol::Event(r::LibraryEvent(r::ConnectionState::Connected)));
        // The receivers move into the thread while the senders stay here, so the test decides when
        // each channel closes. The rest is captured by reference, which holds because the thread
        // is joined inside the block.
        std::thread t([&, erx = std::move(erx), crx = std::move(crx), srx = std::move(srx)]() mutable {
            server::event_listener(std::move(erx), std::move(crx), std::move(srx), d);
        });
        // Ctrl-C may go out only after both queued items have come through: ready channels are
        // taken in random order, so an earlier signal could end the listener with items unread.
        ASSERT_TRUE(eventually([&] { return d->len() == 2; }));
        (void)stx.send(server::CtrlC{});
        t.join();  // ends on Ctrl-C
        std::vector<std::string> names;
        while (auto e = d->pop()) names.push_back(event_name(*e));
        // The random order lets the core event and the first stop arrive either way round, hence
        // the sort. Of the two StopServer events one comes from the Shutdown command and one from
        // Ctrl-C.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Core", "StopServer", "StopServer"}));
        EXPECT_FALSE(stx.send(server::CtrlC{}).ok());  // nobody listens any more
    }
    {
        auto [etx, erx] = Channel<protocol::Event>::unbounded();
        auto [ctx, crx] = Channel<protocol::Command>::unbounded();
        auto [stx, srx] = Channel<server::CtrlC>::bounded(1);
        stx.reset();  // a closed Ctrl-C channel is no reason to stop
        std::thread t([&, erx = std::move(erx), crx = std::move(crx), srx = std::move(srx)]() mutable {
            server::event_listener(std::move(erx), std::move(crx), std::move(srx), d);
        });
        // The command sender is still held here, so the end can only come from the event channel,
        // and the logged line must be the one for events.
        etx.reset();
        t.join();
        EXPECT_TRUE(sink->contains("failed to recv peer event"));
    }
    log::set_sinks({log::stderr_sink()});
}

// A stand-in for the desktop application: records its arguments, three
// variables and what its standard input holds, then waits while `hold` exists.
std::filesystem::path write_ui_script(const std::filesystem::path& at, const std::filesystem::path& out,
                                      const std::filesystem::path& hold) {
    // The parent folder may not exist yet, as with the "bin" and "tools" folders the tests pass
    // in.
    std::filesystem::create_directories(at.parent_path());
    std::ofstream s(at);
    // Counting standard input reads it to its end, so a child left on an open input would block
    // there and never write its stdin line. Output is appended, which lets two runs in one test
    // share a file.
    s << "#!/bin/sh\n"
      << "{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
      << "  echo \"port=$VL_SERVER_PORT dev=$VL_DEV_MODE window=$VL_INIT_WINDOW\"\n"
      << "  echo \"stdin=$(wc -c | tr -d ' ')\"; } >> '" << out.string() << "'\n"
      << "while [ -e '" << hold.string() << "' ]; do sleep 0.02; done\n"
      << "echo end >> '" << out.string() << "'\n";
    // Closed before it is run, so that the text is written out; Linux also refuses to execute a
    // file that is open for writing.
    s.close();
    ::chmod(at.c_str(), 0755);
    return at;
}

// Takes open_window through its three cases in turn: no child yet, a child that still runs, and a
// child that has ended.
TEST(LaunchUi, BesideTheProgramWithPortModeAndWindow) {
    TrayFixture f;
    auto out = f.dir / "ui.out", hold = f.dir / "hold";
    // The script keeps running while this file exists, which holds the still-running case for as
    // long as the test needs it.
    std::ofstream(hold).put('x');
    write_ui_script(f.dir / "bin" / "Vellora-ui", out, hold);
    auto [tx, rx] = Channel<TrayCommand>::unbounded();
    // The test does not call start, so the relay channel and the port passed on to the UI are set
    // by hand.
    f.app->command_tx = tx;
    f.app->port = 23456;
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});

    ASSERT_TRUE(server::open_main_window(*f.app));
    // The stdin line is the last one before the script's wait loop, so once it shows, the file can
    // be compared as a whole.
    ASSERT_TRUE(eventually([&] { return read_file(out).find("stdin=") != std::string::npos; }));
    EXPECT_EQ(read_file(out), "port=23456 dev=false window=main\nstdin=0\n");
    EXPECT_TRUE(sink->contains("Starting Vellora UI: " + (f.dir / "bin" / "Vellora-ui").string() + ", args: [], cwd: "));

    // Still running: no second copy, the window request is relayed instead.
    ASSERT_TRUE(server::open_main_window(*f.app));
    // The launch itself sends no command, so the first item in the channel must be the relay.
    auto relayed = rx.try_recv();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->to, TrayCommand::To::Clients);
    EXPECT_TRUE(std::holds_alternative<protocol::command::OpenMainWindow>(relayed->command));
    EXPECT_TRUE(sink->contains("Vellora UI already started"));

    // Ended in the meantime: started again, this time for the preferences.
    std::filesystem::remove(hold);
    // An error from try_wait is read as still running here. The handle stays in the state, so
    // open_window asks it again and must see for itself that the process has ended.
    ASSERT_TRUE(eventually([&] { return f.app->ui_child->try_wait().value_or(std::nullopt).has_value(); }));
    ASSERT_TRUE(server::open_preferences_window(*f.app));
    ASSERT_TRUE(eventually([&] { return read_file(out).find("window=preferences") != std::string::npos; }));
    // A new process learns its window from the environment, so nothing may have been relayed this
    // time.
    EXPECT_EQ(rx.try_recv().ok(), false);
    log::set_sinks({log::stderr_sink()});
}

// The fake runtime writes down what it was given, so no real one is needed.
TEST(LaunchUi, DeveloperModeRunsTheScriptRuntime) {
    TrayFixture f;
    auto out = f.dir / "node.out";
    // The hold file is never made, so the script runs through to its end line without waiting.
    auto node = write_ui_script(f.dir / "tools" / "node", out, f.dir / "no-hold");
    ::setenv("VL_NODE_PATH", node.c_str(), 1);
    f.app->dev_mode = true;
    f.app->port = 1234;
    // The variable is read during this call alone, so it is unset right after, before a failing
    // ASSERT could leave the test with it still set.
    auto launched = server::launch_ui(*f.app, "main");
    ::unsetenv("VL_NODE_PATH");
    ASSERT_TRUE(launched);
    ASSERT_TRUE(eventually([&] { return read_file(out).find("end") != std::string::npos; }));
    // Comparing the whole file also checks that the entry script comes before the application
    // folder and that no further argument is passed.
    EXPECT_EQ(read_file(out),
              "arg=./vellora_app/node_modules/electron/cli.js\narg=./vellora_app\n"
              "port=1234 dev=true window=main\nstdin=0\nend\n");
}

// Called directly, the missing program comes back as an error; through handle_event the same
// failure becomes a log line and the tray carries on.
TEST(LaunchUi, AMissingApplicationIsReportedNotFatal) {
    TrayFixture f;  // no Vellora-ui beside the program
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    EXPECT_FALSE(server::open_main_window(*f.app));
    f.app->handle_event(tray_event::OpenMainWindow{});
    f.app->handle_event(tray_event::OpenPreferencesWindow{});
    EXPECT_TRUE(sink->contains("Failed to open main window"));
    EXPECT_TRUE(sink->contains("Failed to open preferences window"));
    // Each of the two handled events hides the popover even though its window fails to open; the
    // direct call queues nothing.
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"HidePopover", "HidePopover"}));
    EXPECT_FALSE(f.app->ui_child);
    log::set_sinks({log::stderr_sink()});
}

// Sends 101 actions through ranges that hold a hundred numbers each, to see both the first fetch
// and the refill.
TEST(SequenceClient, NumbersActionsFromServerRanges) {
    fakes::HttpListener srv;
    // The test relies on this reply being given to both requests, so the second range repeats the
    // first.
    srv.reply("/sequence", fakes::ScriptedReply{200, {}, R"({"min":"5000","max":"5100"})"});
    TrayFixture f;
    auto [tx, rx] = Channel<TrayCommand>::unbounded();
    f.app->command_tx = tx;
    // An empty range, as start leaves it, so the very first action has to fetch.
    f.app->sequence = SequenceRange{"action", 0, 0, srv.port()};
    // The first hundred calls use up 5001 to 5100; the last one finds next equal to end and asks
    // again.
    for (int i = 0; i < 101; ++i) server::start_action(*f.app, protocol::Action(protocol::action::Paste{}));
    std::vector<std::uint64_t> numbers;
    while (auto c = rx.try_recv()) {
        EXPECT_EQ(c->to, TrayCommand::To::Engine);
        auto& a = std::get<protocol::command::Action>(c->command);
        numbers.push_back(std::get<0>(a.action).first);
    }
    ASSERT_EQ(numbers.size(), 101u);
    // The lower bound 5000 itself is never given out, as the count goes up before use.
    EXPECT_EQ(numbers[0], 5001u);
    EXPECT_EQ(numbers[99], 5100u);
    EXPECT_EQ(numbers[100], 5001u);  // the second range the listener gave
    auto reqs = srv.requests();
    // One request for the first hundred actions and one for the last; anything more would mean
    // that ranges are not used up.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"sequence":"action","count":100})");
}

// Covers two ways to get no range: a port nobody answers on, and a reply in the wrong form. In
// both cases nothing may reach the command channel.
TEST(SequenceClient, WithoutARangeTheActionIsNotStarted) {
    TrayFixture f;
    auto [tx, rx] = Channel<TrayCommand>::unbounded();
    f.app->command_tx = tx;
    std::uint16_t dead;
    {
        // The listener goes away with this block and leaves a port number that nobody serves any
        // more.
        fakes::HttpListener gone;
        dead = gone.port();
    }
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    f.app->sequence = SequenceRange{"action", 0, 0, dead};
    server::start_action(*f.app, protocol::Action(protocol::action::Paste{}));
    EXPECT_TRUE(sink->contains("Failed to allocate sequence."));
    EXPECT_FALSE(rx.try_recv().ok());
    // The range is still empty, so the next action asks again instead of counting on from a
    // made-up number.
    EXPECT_EQ(f.app->sequence.next, 0u);

    fakes::HttpListener odd;
    // Here min is a JSON number while only digit strings are accepted, so the reply counts as
    // holding no range although max is fine.
    odd.reply("/sequence", fakes::ScriptedReply{200, {}, R"({"min":5000,"max":"5100"})"});
    f.app->sequence.port = odd.port();
    server::start_action(*f.app, protocol::Action(protocol::action::Paste{}));
    EXPECT_FALSE(rx.try_recv().ok());
    log::set_sinks({log::stderr_sink()});
}

// Follows one server from start to Quit and looks at the lock from outside before, during and
// after the stop.
TEST(Lifecycle, PortWrittenLockHeldUntilTheServerIsDoneThenQuit) {
    TrayFixture f;
    f.backend.port = 4242;
    std::atomic<int> probe_while_stopping{-2};
    // Probes from inside the backend's stop, the moment at which a lock given back before the
    // thread was joined would show as free.
    f.backend.on_stop = [&] { probe_while_stopping = outside_flock_probe(f.lock_path()); };
    server::start(*f.app);
    EXPECT_EQ(read_file(f.port_path()), "4242");
    EXPECT_EQ(f.app->port, 4242);
    EXPECT_EQ(f.app->sequence.name, "action");
    EXPECT_EQ(f.app->sequence.port, 4242);
    EXPECT_NE(outside_flock_probe(f.lock_path()), 0);

    f.app->handle_event(tray_event::StopServer{});
    EXPECT_TRUE(f.backend.stopped);
    EXPECT_NE(probe_while_stopping.load(), 0);  // the server was still shutting down under the lock
    EXPECT_EQ(outside_flock_probe(f.lock_path()), 0);
    // The first stop took the signal out of the state, so this call returns at once and queues
    // nothing.
    f.app->handle_event(tray_event::StopServer{});  // the second one finds nothing to stop
    // The Quit comes from the server thread as it ends; stop sees the flag that thread has set and
    // adds none.
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"Quit"}));
    // Taken before drain runs the queued Quit, so that the checks below ask the desktop about the
    // same window.
    auto h = f.app->window->hwnd();
    f.app->drain();
    EXPECT_FALSE(f.desktop.is_window(h));
    EXPECT_FALSE(f.desktop.icon_present(h, ui::kIconId));
    platform::Message m;
    // Empties the message queue until get_message reports the end; the code that came with it is
    // checked next.
    while (f.desktop.get_message(m)) {
    }
    EXPECT_EQ(f.desktop.quit_code(), 0);
    f.app->handle_event(tray_event::Quit{});  // a late Quit is harmless
}

// A throw inside serve must stay in the server thread and still lead to Quit. The start has to
// succeed for this, so the fake needs to hand over its port before it throws.
TEST(Lifecycle, TheTrayQuitsWhenTheServerThreadDies) {
    TrayFixture f;
    f.backend.throw_in_serve = true;
    server::start(*f.app);
    // The Quit comes from another thread, so its arrival is waited for before the queue is read.
    ASSERT_TRUE(eventually([&] { return f.dispatcher->len() >= 1; }));
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"Quit"}));
    f.app->handle_event(tray_event::StopServer{});  // joins the dead thread at once, queues no second Quit
    // The dead server thread did not release the lock; it is the stop, run on this thread, that
    // does so.
    EXPECT_EQ(outside_flock_probe(f.lock_path()), 0);
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"Quit"}));
    auto h = f.app->window->hwnd();
    f.app->drain();
    EXPECT_FALSE(f.desktop.is_window(h));
}

// A Ctrl-C and an engine Shutdown enter by different channels, and both must come out of the
// listener as a single StopServer.
TEST(Lifecycle, CtrlCAndTheEngineShutdownGoThroughTheGracefulStop) {
    for (bool by_engine : {false, true}) {
        TrayFixture f;
        server::start(*f.app);
        if (by_engine) {
            (void)f.backend.peer_commands.send(protocol::command::Shutdown{});
        } else {
            (void)f.app->ctrl_c_tx.send(server::CtrlC{});
        }
        ASSERT_TRUE(eventually([&] { return f.dispatcher->len() >= 1; }));
        // The listener only queues the event; the stop itself happens when the queue is drained
        // below.
        EXPECT_EQ(f.queued(), (std::vector<std::string>{"StopServer"}));
        // One drain is enough: handling StopServer joins the server, which queues Quit, and that
        // Quit is handled in the same pass.
        f.app->drain();
        EXPECT_TRUE(f.backend.stopped);
        EXPECT_FALSE(f.desktop.is_window(f.app->window->hwnd()));
    }
}

// Drives the full run loop, from the start of the server to the closing of the window, with and
// without agent mode.
TEST(Lifecycle, RunServesUntilTheWindowIsClosed) {
    for (bool agent : {true, false}) {
        // The second set holds near misses, the flag with a value and the flag in upper case;
        // neither may count as agent mode, so the UI must start.
        TrayFixture f(agent ? std::vector<std::string>{"vellora-tray", "--agent-mode"}
                            : std::vector<std::string>{"vellora-tray", "--agent-mode=1", "--AGENT-MODE"});
        auto out = f.dir / "ui.out";
        write_ui_script(f.dir / "bin" / "Vellora-ui", out, f.dir / "no-hold");
        f.backend.port = 4244;
        // The run blocks this thread until the window is closed, so the close has to come from
        // another one. It waits for the port file, which shows that the server is up.
        std::thread closer([&] {
            if (!eventually([&] { return read_file(f.port_path()) == "4244"; })) return;
            f.desktop.post_message(f.app->window->hwnd(), platform::wm::CLOSE, 0, 0);
        });
        EXPECT_EQ(f.app->run(), 0);
        closer.join();
        EXPECT_TRUE(f.backend.stopped);
        EXPECT_EQ(outside_flock_probe(f.lock_path()), 0);
        if (agent) {
            // In agent mode the tray starts no UI, so the script never made its output file.
            EXPECT_FALSE(std::filesystem::exists(out));
        } else {
            ASSERT_TRUE(eventually([&] { return read_file(out).find("end") != std::string::npos; }));
            EXPECT_NE(read_file(out).find("port=4244 dev=false window=main"), std::string::npos);
        }
    }
}

TEST(LifecycleDeathTest, StartFailuresEndTheProcess) {
    // In this style the test binary is started afresh for each death test instead of being forked
    // as it stands, which matters where threads are in play.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children end without their destructors: their folders go under
    // one of ours, which goes with the test.
    const test_support::TempDir root;
    const test_support::ScopedEnv tmpdir("TMPDIR", root.path().string());
    EXPECT_EXIT(
        {
            TrayFixture f;
            f.backend.fail_start = true;
            server::start(*f.app);
        },
        ::testing::ExitedWithCode(101), "Failed to start server");
    // The lock belongs to the open file and not to the process, so a second open in the same
    // process is refused too. Code 3 keeps a failed set-up apart from the expected 101.
    EXPECT_EXIT(
        {
            TrayFixture f;
            auto other = platform::FileLock::open(f.lock_path());
            if (!other || !other->try_lock()) std::_Exit(3);
            server::start(*f.app);
        },
        ::testing::ExitedWithCode(101), "Failed to get port file lock");
}

// Sets the scene for a start that finds the lock taken: the known folders lead into a temporary
// one, and the data folder below it is where run_main looks for the port file and its lock.
class SecondInstance : public ::testing::Test {
protected:
    std::filesystem::path dir = testing::make_temp_dir("second");
    fakes::FakeKnownFolders folders{dir};
    std::filesystem::path data = dir / "local" / "Vellora";
    testing::FakeBackend backend;
    platform::Desktop desktop;

    // A second instance sets up no logging: its stderr holds only its own message.
    void SetUp() override { log::set_sinks({}); }
    void TearDown() override {
        log::set_sinks({log::stderr_sink()});
        std::filesystem::remove_all(dir);
    }
    // Takes the lock that run_main will try for. The caller keeps the returned lock in a variable
    // for the length of the run, since the lock must still be held when run_main tries it.
    platform::FileLock hold_lock() {
        std::filesystem::create_directories(data);
        auto l = platform::FileLock::open(data / "server.port.lock");
        EXPECT_TRUE(l && l->try_lock());
        return std::move(l).value();
    }
};

TEST_F(SecondInstance, PostsOpenMainWindowToTheRunningOne) {
    fakes::HttpListener first;
    first.reply("/command", fakes::ScriptedReply{200, {}, R"({"ok":true})"});
    auto lock = hold_lock();
    // The stream is a temporary, so the port is written out and the file closed at the end of this
    // statement, before run_main reads it.
    std::ofstream(data / "server.port") << first.port();
    ::testing::internal::CaptureStderr();
    int code = run_main({"vellora-tray"}, backend, desktop, platform::linux_file_system());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, "Already started, listening port: " + std::to_string(first.port()) + "\n");
    auto reqs = first.requests();
    // Without a --path argument the served library is not asked for, so the window command is the
    // only request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/command");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].body, R"({"type":"open_main_window"})");
    // The backend was never asked to prepare, so the second start did not touch an engine or a
    // library.
    EXPECT_EQ(backend.prepares, 0);
}

// Also covers the comparison of the two library folders, which must see through links.
TEST_F(SecondInstance, ThePortFileAndTheServedFolderAreReadThroughTheGivenFileSystem) {
    fakes::HttpListener first;
    first.reply("/command", fakes::ScriptedReply{200, {}, R"({"ok":true})"});
    // The running one serves "lib" through a link; the asked path names it directly.
    const auto lib = data / "lib";
    std::filesystem::create_directories(lib);
    std::filesystem::create_symlink(lib, data / "link");
    first.reply("/request", fakes::ScriptedReply{200, {}, R"({"library":{"path":")" + (data / "link").string() + R"("}})"});
    auto lock = hold_lock();
    std::ofstream(data / "server.port") << first.port();
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    ::testing::internal::CaptureStderr();
    int code = run_main({"vellora-tray", "--path", lib.string()}, backend, desktop, faulty);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    // No line about another library may appear: the link and the direct path resolve to the same
    // folder.
    EXPECT_EQ(err, "Already started, listening port: " + std::to_string(first.port()) + "\n");
    auto calls = faulty->calls();
    // The file system passed in records its calls, which shows that the port file and both library
    // paths were read through it and not past it.
    for (const std::string& call : {"open " + (data / "server.port").string(), "real_path " + lib.string(),
                                    "real_path " + (data / "link").string()})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
}

// An instance that holds its port but does not answer (stopped, or stuck):
// the second start still ends, with the same code as for one that answers.
TEST_F(SecondInstance, ARunningInstanceThatDoesNotAnswerDoesNotHoldIt) {
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 8), 0);  // connections queue; nothing is ever read
    // The bind named no port, so the system chose one; it is read back here in network byte order,
    // hence the ntohs below.
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto lock = hold_lock();
    std::ofstream(data / "server.port") << ntohs(addr.sin_port);
    auto done = std::async(std::launch::async, [&] {
        // The --path argument adds the question about the served library, so both requests of a
        // second start meet the silent port.
        return run_main({"vellora-tray", "--path", (dir / "lib").string()}, backend, desktop, platform::linux_file_system());
    });
    // Each of the two requests gives up after five seconds, about ten together; ninety leaves
    // ample room on a slow machine.
    const bool ended = done.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
    ::close(silent);  // resets what still waits, so that a start that hangs ends with the test
    EXPECT_TRUE(ended);
    EXPECT_EQ(done.get(), 0);
}

// Sets apart a port that cannot be read, which fails with code 1, from one that reads well but has
// nobody behind it.
TEST_F(SecondInstance, WithoutAReadablePortItFails) {
    auto lock = hold_lock();
    // Only bare digits within the port range count. An empty file, a trailing newline, a leading
    // space, a number one above 65535 and letters are each refused.
    for (std::string content : {"", "22510\n", " 22510", "65536", "abc"}) {
        std::ofstream(data / "server.port", std::ios::trunc) << content;
        ::testing::internal::CaptureStderr();
        int code = run_main({"vellora-tray"}, backend, desktop, platform::linux_file_system());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot get port\n") << content;
        EXPECT_EQ(code, 1);
    }
    // A port nobody answers on still counts as found.
    std::uint16_t dead;
    {
        fakes::HttpListener gone;
        dead = gone.port();
    }
    std::ofstream(data / "server.port", std::ios::trunc) << dead;
    ::testing::internal::CaptureStderr();
    // A failed window request is only logged, and this fixture has no log sink, so the exit code
    // is still 0.
    EXPECT_EQ(run_main({"vellora-tray"}, backend, desktop, platform::linux_file_system()), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend.prepares, 0);
}

}  // namespace
}  // namespace vellora::tray
