// The cloud connection of real library folders against the fake cloud: its
// notification WebSocket and heartbeat over real TLS sockets on 127.0.0.1.
// Reconnects and heartbeat cycles run on a manual clock; the WebSocket's own
// time-outs are shortened; every wait is a generous poll.
#include "vellora_core/connection/manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "libs/codec/codec.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::connection {
namespace {

using namespace std::chrono_literals;
using records::ConnectionState;

const http::ClientCredential kConnCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
const records::GrantType kConnAnn = records::grant::Password{"ann", "pw-s3cret"};

template <class P>
bool conn_eventually(P&& pred, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A port on 127.0.0.1 that refuses connections: taken, then released.
std::uint16_t conn_refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One library folder with its connection, logged in against the fake cloud.
struct ConnLibrary {
    std::shared_ptr<core::testing::RecordingSyncer> syncer = std::make_shared<core::testing::RecordingSyncer>();
    std::optional<Receiver<records::LibraryEvent>> events;
    std::optional<library::Library> lib;
    std::shared_ptr<ConnectionImpl> conn;
    std::vector<ConnectionState> states;  // as the core published them
    std::mutex states_mu;
    std::thread reader;

    ~ConnLibrary() {
        if (lib) lib->shutdown();
        lib.reset();
        conn.reset();
        if (reader.joinable()) reader.join();
    }
    std::vector<ConnectionState> seen() {
        std::lock_guard l(states_mu);
        return states;
    }
    bool saw(ConnectionState s) {
        auto v = seen();
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    std::size_t commands(SyncerCommand c) {
        std::lock_guard l(syncer->mu);
        return static_cast<std::size_t>(std::count(syncer->commands.begin(), syncer->commands.end(), c));
    }
    std::int64_t device() const {
        auto a = lib->get_auth();
        return a ? a->device.id : 0;
    }
};

class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp / "pem");
        cloud = std::make_unique<fakes::FakeCloud>(tmp / "pem", http::client::app_authorization(kConnCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
        http::configure_client(false, cloud->ca_file().string());
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
        log::set_filter(log::Filter::parse("debug"));
        options.websocket.ca_file = cloud->ca_file().string();
        options.websocket.connect_timeout = 3s;
        options.websocket.login_timeout = 3s;
        options.websocket.ping_period = 1s;
        options.heartbeat_timeout = 2s;
        options.timer = timer;
    }
    void TearDown() override {
        libs.clear();
        if (::getenv("VL_CONN_TEST_DUMP"))
            for (const auto& r : sink->records()) {
                std::string f;
                for (const auto& x : r.fields) f += " " + x.key + "=" + x.value;
                std::fprintf(stderr, "LOG %s %s%s\n", r.target.c_str(), r.message.c_str(), f.c_str());
            }
        for (const auto& r : sink->records()) {
            for (const std::string secret : {"pw-s3cret", "tok-at-", "tok-rt-"}) {
                EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
                for (const auto& f : r.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << f.value;
            }
        }
        log::set_sinks({});
        log::set_filter(log::Filter::parse("info"));
        http::configure_client(false, std::nullopt);
    }

    // Opens a library folder (not in local mode) whose connection runs on the test's clock.
    ConnLibrary& open(const std::string& hosts_json = "") {
        auto& l = *libs.emplace_back(std::make_unique<ConnLibrary>());
        library::Providers p;
        http::install(p);
        http::install_cloud(p, kConnCredential.client_id, kConnCredential.app_key);
        authenticator::install(p);
        p.start_syncer = [s = l.syncer](Sender<std::uint8_t>, const Context&) { return s; };
        p.make_connection = [this, &l](Sender<RemoteNotification> n, std::shared_ptr<Authenticator> auth,
                                       std::shared_ptr<CloudApi> cloud_api, config::Config cfg,
                                       library::RuntimeHandle rt) -> std::shared_ptr<CloudConnection> {
            l.conn = std::make_shared<ConnectionImpl>(std::move(n), std::move(auth),
                                                      std::dynamic_pointer_cast<http::ApiClient>(cloud_api), std::move(cfg),
                                                      std::move(rt), options);
            return l.conn;
        };
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = tmp / ("lib" + std::to_string(++opened));
        o.local_mode = false;
        auto opened = library::Library::open(std::move(o), p);
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        l.lib.emplace(std::move(opened).value());
        auto hosts = codec::read_text<config::Hosts>(hosts_json.empty() ? cloud->hosts_json() : hosts_json);
        EXPECT_TRUE(hosts.ok());
        EXPECT_TRUE(context_of(*l.lib).config.set_hosts(context_of(*l.lib).database(), *hosts).ok());
        l.reader = std::thread([&l, rx = std::move(rx)]() mutable {
            while (true) {
                auto e = rx.recv();
                if (!e.ok()) return;
                if (auto* s = std::get_if<ConnectionState>(&*e)) {
                    std::lock_guard g(l.states_mu);
                    l.states.push_back(*s);
                }
            }
        });
        tx.reset();
        return l;
    }
    // A hosts document whose ws address is `ws`.
    std::string hosts_with_ws(const std::string& ws) {
        auto h = codec::read_text<config::Hosts>(cloud->hosts_json());
        h->ws = ws;
        return codec::write(*h);
    }
    void login(ConnLibrary& l) {
        auto r = l.lib->login(kConnAnn);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // Records whose message or a field holds `part`.
    std::size_t logged(std::string_view part) {
        std::size_t n = 0;
        for (const auto& r : sink->records()) {
            bool hit = r.message.find(part) != std::string::npos;
            for (const auto& f : r.fields) hit = hit || f.value.find(part) != std::string::npos;
            if (hit) ++n;
        }
        return n;
    }
    bool connected(ConnLibrary& l) { return l.lib->connection_state() == ConnectionState::Connected; }
    // Login frames the fake's WebSocket received: a link of this library, whatever else reached the port.
    std::size_t ws_login_frames() {
        const auto j = cloud->ws_journal();
        return static_cast<std::size_t>(std::count_if(j.begin(), j.end(), [](const fakes::WsFrame& f) {
            return f.from_client && f.text.find(R"("type":"login")") != std::string::npos;
        }));
    }

    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeCloud> cloud;
    std::shared_ptr<log::CaptureSink> sink;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<task::Timer> timer = std::make_shared<task::Timer>(clock);
    ConnectionOptions options;
    std::vector<std::unique_ptr<ConnLibrary>> libs;
    int opened = 0;
};

TEST_F(Connection, WebSocketConnectsLogsInAndDeliversNotices) {
    auto& l = open();
    login(l);
    ASSERT_TRUE(conn_eventually([&] { return connected(l); }));
    ASSERT_TRUE(conn_eventually([&] { return l.saw(ConnectionState::Connected); }));
    EXPECT_EQ(l.seen(), (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected}));
    EXPECT_GE(logged("Starting WS connection ..."), 1u);
    EXPECT_GE(logged("WS handshake has been successfully completed"), 1u);
    EXPECT_GE(logged("WS connected"), 1u);
    // The login frame carries this device and its token, over TLS only.
    const auto frames = cloud->ws_journal();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().from_client);
    EXPECT_NE(frames.front().text.find(R"({"type":"login","device_id":)" + std::to_string(l.device()) + ","), std::string::npos)
        << frames.front().text;
    EXPECT_TRUE(cloud->plain_journal().empty());
    // Notices reach the syncer through the core event loop.
    cloud->notify_device(l.device(), "new_event");
    EXPECT_TRUE(conn_eventually([&] { return l.commands(SyncerCommand::Pull) == 1; }));
    cloud->notify_device(l.device(), "hashtree_changed", false);
    EXPECT_TRUE(conn_eventually([&] { return l.commands(SyncerCommand::RemoteHashTreeChanged) == 1; }));
    cloud->notify_device(l.device(), "account_changed");
    // Pings go out and the fake answers them; the link stays up.
    EXPECT_TRUE(conn_eventually([&] {
        auto j = cloud->ws_journal();
        return std::count_if(j.begin(), j.end(), [](const fakes::WsFrame& f) { return f.from_client && f.kind == "ping"; }) >= 2;
    }));
    EXPECT_TRUE(connected(l));
    EXPECT_EQ(l.conn->failures(), 0u);
    EXPECT_EQ(cloud->ws_logins(l.device()), 1u);
}

TEST_F(Connection, EveryDeviceOfTheAccountGetsItsNotice) {
    auto& a = open();
    auto& b = open();
    login(a);
    login(b);
    ASSERT_NE(a.device(), b.device());
    ASSERT_TRUE(conn_eventually([&] { return connected(a) && connected(b); }));
    cloud->notify_user(42, "new_event");
    EXPECT_TRUE(conn_eventually([&] { return a.commands(SyncerCommand::Pull) == 1 && b.commands(SyncerCommand::Pull) == 1; }));
}

TEST_F(Connection, ExpiredTokenFallsBackToTheHeartbeatAndRetriesAfterTwoSeconds) {
    auto& l = open();
    login(l);
    ASSERT_TRUE(conn_eventually([&] { return connected(l); }));
    cloud->expire_device(l.device());
    ASSERT_TRUE(conn_eventually([&] { return logged("WS reconnect 0 times, schedule next within 2 secs") == 1; }));
    EXPECT_EQ(logged("WS receive 4003, access token expired, close connection"), 1u);
    EXPECT_TRUE(l.conn->http_mode());
    // The heartbeat cycle ran and brought the state back.
    EXPECT_TRUE(conn_eventually([&] { return cloud->count("/heartbeat") >= 1 && connected(l); }));
    EXPECT_TRUE(conn_eventually([&] {
        auto s = l.seen();
        return s.size() >= 4 && s[2] == ConnectionState::Connecting && s.back() == ConnectionState::Connected;
    }));
    // The WebSocket retry is due two seconds later.
    clock->advance(1s);
    // A retry that is not made gives no event to wait on: the check leaves
    // the timer a bounded moment to act too early, and the step below waits
    // for the retry that must come once it is due.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cloud->ws_logins(l.device()), 1u);
    clock->advance(1s);
    ASSERT_TRUE(conn_eventually([&] { return cloud->ws_logins(l.device()) == 2 && !l.conn->http_mode(); }));
    EXPECT_EQ(l.conn->failures(), 0u);
}

TEST_F(Connection, AFailingWebSocketBacksOffAndFallsBackOnTheSeventhFailure) {
    auto& l = open(hosts_with_ws("wss://127.0.0.1:" + std::to_string(conn_refused_port()) + "/ws"));
    login(l);
    const long delays[] = {2, 3, 5, 9, 17, 33, 65};
    for (std::size_t n = 0; n < std::size(delays); ++n) {
        const std::string line = "WS reconnect " + std::to_string(n) + " times, schedule next within " +
                                 std::to_string(delays[n]) + " secs";
        ASSERT_TRUE(conn_eventually([&] { return logged(line) == 1; })) << line;
        EXPECT_EQ(l.conn->http_mode(), n >= 6) << n;
        if (n + 1 < std::size(delays)) clock->advance(std::chrono::seconds(delays[n]));
    }
    EXPECT_EQ(logged("WS connect failed for 6 times, try HTTP connection"), 1u);
    // The state stayed connecting through the failures; the heartbeat then connects.
    EXPECT_TRUE(conn_eventually([&] { return connected(l); }));
    auto s = l.seen();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front(), ConnectionState::Connecting);
    EXPECT_EQ(std::count(s.begin(), s.end(), ConnectionState::Failed), 0);
    EXPECT_GE(cloud->count("/heartbeat"), 1u);
    EXPECT_GE(logged("WS connect error"), 14u);  // twice per failed attempt
}

TEST_F(Connection, HeartbeatOnlyModeFollowsItsRepliesAndFailures) {
    options.disable_websocket = true;
    // Room for a slow answer on a busy machine; the held one below outlasts it until cleared.
    options.heartbeat_timeout = 5s;
    auto& l = open();
    login(l);
    ASSERT_TRUE(conn_eventually([&] { return connected(l); }));
    EXPECT_EQ(logged("Starting HTTP connection ..."), 1u);
    EXPECT_EQ(ws_login_frames(), 0u);
    EXPECT_EQ(cloud->count("/heartbeat"), 1u);
    // A flag set for this device comes with the next cycle, 30 s later.
    cloud->notify_device(l.device(), "new_event");
    clock->advance(29s);
    // A cycle that does not come gives no event to wait on: a bounded moment
    // for a cycle that would come too early; the next step waits for the due one.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cloud->count("/heartbeat"), 1u);
    clock->advance(1s);
    ASSERT_TRUE(conn_eventually([&] { return l.commands(SyncerCommand::Pull) == 1; }));
    // A reply that is not JSON fails the link; cycles then come every 5 s.
    cloud->fault("/heartbeat", fakes::ScriptedReply{500, {}, "oops"});
    clock->advance(30s);
    ASSERT_TRUE(conn_eventually([&] { return l.lib->connection_state() == ConnectionState::Failed; }));
    // A cloud that holds the request past the time-out fails too, and a state reader is not held.
    // The hold lasts until the fault is cleared, so the time-out always comes first.
    cloud->fault("/heartbeat", fakes::ScriptedReply{200, {}, R"({"new_event":false,"account_changed":false,"hashtree_changed":false})",
                                                    std::nullopt, std::nullopt, std::chrono::milliseconds(1h)});
    const std::size_t before = cloud->count("/heartbeat");
    const std::size_t timeouts = logged("Heartbeat failed: ");
    const std::size_t published = l.seen().size();
    clock->advance(5s);
    ASSERT_TRUE(conn_eventually([&] { return cloud->count("/heartbeat") == before + 1; }));
    (void)l.lib->connection_state();  // answers while the request is held
    ASSERT_TRUE(conn_eventually([&] { return logged("Heartbeat failed: ") > timeouts; }));
    // The cycle's own Connecting and Failed are handled by the event loop after the cycle
    // returns, so the state is read once both have been published.
    ASSERT_TRUE(conn_eventually([&] {
        const auto v = l.seen();
        const auto c = std::find(v.begin() + static_cast<std::ptrdiff_t>(std::min(published, v.size())), v.end(),
                                 ConnectionState::Connecting);
        return c != v.end() && std::find(c, v.end(), ConnectionState::Failed) != v.end();
    }));
    EXPECT_EQ(l.lib->connection_state(), ConnectionState::Failed);
    cloud->clear_fault("/heartbeat");  // also ends the hold
    // Cycles come as the clock moves; the held request may still block the fake for a moment.
    EXPECT_TRUE(conn_eventually([&] {
        if (connected(l)) return true;
        clock->advance(5s);
        std::this_thread::sleep_for(100ms);
        return false;
    }));
    EXPECT_EQ(ws_login_frames(), 0u);
    EXPECT_EQ(cloud->ws_logins(l.device()), 0u);
    EXPECT_EQ(logged("Starting WS connection ..."), 0u);
}

TEST_F(Connection, AHeldHeartbeatHoldsNoCallerOfTheLink) {
    options.disable_websocket = true;
    // Only the release ends a held request here.
    options.heartbeat_timeout = 1h;
    struct Case {
        const char* name;
        bool first_cycle;  // the held request is the one the login starts; else a later cycle
        std::function<void(ConnLibrary&)> act;
    };
    const Case cases[] = {
        {"login", true, [this](ConnLibrary& l) { login(l); }},
        {"pause", false, [](ConnLibrary& l) { EXPECT_TRUE(l.lib->pause_sync().ok()); }},
        {"logout", false, [](ConnLibrary& l) { EXPECT_TRUE(l.lib->logout().ok()); }},
        {"shutdown", false, [](ConnLibrary& l) { l.lib->shutdown(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& l = open();
        auto held = std::make_shared<std::atomic<bool>>(true);
        fakes::ScriptedReply reply{200, {}, R"({"new_event":false,"account_changed":false,"hashtree_changed":false})"};
        reply.held = held;
        std::size_t expected = cloud->count("/heartbeat") + 1;
        if (!c.first_cycle) {
            login(l);
            ASSERT_TRUE(conn_eventually([&] { return connected(l); }));
            cloud->fault("/heartbeat", reply);
            // Past the due time: the earlier cases' closures stored at the same instant go first, 1 ms apart.
            clock->advance(31s);
            expected += 1;
            ASSERT_TRUE(conn_eventually([&] { return cloud->count("/heartbeat") == expected; }));
        } else {
            cloud->fault("/heartbeat", reply);
        }
        std::atomic<bool> done{false};
        std::thread caller([&] {
            c.act(l);
            done = true;
        });
        // The caller is back while the fake still holds the request.
        EXPECT_TRUE(conn_eventually([&] { return done.load(); }));
        EXPECT_TRUE(conn_eventually([&] { return cloud->count("/heartbeat") == expected; }));
        if (l.lib && c.first_cycle) (void)l.lib->connection_state();
        held->store(false);
        caller.join();
        cloud->clear_fault("/heartbeat");
        if (c.first_cycle) {
            EXPECT_TRUE(conn_eventually([&] { return connected(l); }));
        }
        libs.clear();
    }
}

TEST_F(Connection, EachFallbackToTheHeartbeatRunsOneChainOfCycles) {
    auto& l = open();
    login(l);
    ASSERT_TRUE(conn_eventually([&] { return connected(l); }));
    // A first fallback and its cycle; the WebSocket is back two seconds later and the heartbeat stops.
    cloud->expire_device(l.device());
    ASSERT_TRUE(conn_eventually([&] { return cloud->count("/heartbeat") == 1 && connected(l); }));
    clock->advance(2s);
    ASSERT_TRUE(conn_eventually([&] { return cloud->ws_logins(l.device()) == 2 && !l.conn->http_mode(); }));
    // A second fallback within the first cycle's 30 s; the WebSocket then keeps failing.
    cloud->ws_fault(fakes::WsFault::DropAtOnce);
    cloud->expire_device(l.device());
    ASSERT_TRUE(conn_eventually([&] { return cloud->count("/heartbeat") == 2 && connected(l) && l.conn->http_mode(); }));
    // The first chain's cycle would be due after 28 s, the second one's after 30 s, and so on.
    for (std::size_t cycle = 3; cycle <= 4; ++cycle) {
        clock->advance(cycle == 3 ? 28s : 30s);
        clock->advance(2s);
        ASSERT_TRUE(conn_eventually([&] { return cloud->count("/heartbeat") >= cycle; })) << cycle;
        // A second chain's cycle comes with no event to wait on: a bounded moment for it.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(cloud->count("/heartbeat"), cycle);
    }
}

TEST_F(Connection, LogoutShowsNoLinkAndTheNextLoginStartsAfresh) {
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "heartbeat" : "websocket");
        options.disable_websocket = http;
        auto& l = open();
        login(l);
        ASSERT_TRUE(conn_eventually([&] { return connected(l) && l.saw(ConnectionState::Connected); }));
        const std::size_t reconnects = logged("WS reconnect ");
        const std::size_t ended = logged("WS recv_loop is stopped");
        ASSERT_TRUE(l.lib->logout().ok());
        // The desktop is told that no link is left, and the stopped link's own ending changes nothing.
        EXPECT_TRUE(conn_eventually([&] {
            const auto s = l.seen();
            return !s.empty() && s.back() == ConnectionState::Disconnected;
        }));
        if (!http) {
            EXPECT_TRUE(conn_eventually([&] { return logged("WS recv_loop is stopped") > ended && cloud->ws_open() == 0; }));
        }
        EXPECT_EQ(l.lib->connection_state(), ConnectionState::Disconnected);
        const std::size_t beats = cloud->count("/heartbeat");
        login(l);
        ASSERT_TRUE(conn_eventually([&] {
            const auto s = l.seen();
            return connected(l) && s.back() == ConnectionState::Connected;
        }));
        // Nothing the stopped link left behind reached the new one.
        EXPECT_EQ(logged("WS reconnect "), reconnects);
        EXPECT_EQ(l.conn->failures(), 0u);
        EXPECT_EQ(l.conn->http_mode(), http);
        EXPECT_EQ(cloud->count("/heartbeat"), beats + (http ? 1u : 0u));
        libs.clear();
    }
}

TEST_F(Connection, FaultsOfThePeerEndAsFailuresWithinTheirTimeOuts) {
    struct Case {
        const char* name;
        fakes::WsFault fault;
        std::size_t frames;
        bool reaches_connected;
    };
    const Case cases[] = {
        {"silent upgrade", fakes::WsFault::SilentUpgrade, 0, false},
        {"silent after logged_in", fakes::WsFault::SilentAfterLogin, 0, true},
        {"dropped at once", fakes::WsFault::DropAtOnce, 0, false},
        {"dropped after one frame", fakes::WsFault::DropAfterFrames, 1, true},
        {"frame above 1 MiB", fakes::WsFault::HugeFrame, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->ws_fault(c.fault, c.frames);
        // Only the silent upgrade is meant to run out of time; the others get
        // time-outs no loaded machine reaches, so their failure is the fault's.
        const bool times_out = c.fault == fakes::WsFault::SilentUpgrade;
        options.websocket.connect_timeout = times_out ? 3s : 60s;
        options.websocket.login_timeout = 60s;
        auto& l = open();
        login(l);
        ASSERT_TRUE(conn_eventually([&] { return l.conn->failures() >= 1; }));
        if (c.reaches_connected) {
            // The state reaches the library's events through the core's loop,
            // which may lag behind the failure count; no reconnect runs while
            // the test's clock stands still (a failed link starts no other), so a
            // Connected seen is this link's.
            EXPECT_TRUE(conn_eventually([&] { return l.saw(ConnectionState::Connected); }));
        } else {
            EXPECT_FALSE(l.saw(ConnectionState::Connected));
        }
        // The library's state readers were never held.
        (void)l.lib->connection_state();
        libs.clear();
    }
    EXPECT_GE(logged("WS received nothing for two ping periods, close connection and retry"), 1u);
    EXPECT_GE(logged("WS receive client message error"), 1u);
    EXPECT_GE(logged("connect, TLS and upgrade did not finish in time"), 1u);
}

TEST_F(Connection, AnUnreadableMessageIsDroppedAndTheConnectionStays) {
    cloud->ws_fault(fakes::WsFault::NotAMessage);
    auto& l = open();
    login(l);
    ASSERT_TRUE(conn_eventually([&] { return logged("WS receive invalid text message: 20 bytes") == 1; }));
    EXPECT_EQ(logged("this is not a notice"), 0u);
    cloud->notify_device(l.device(), "new_event");
    EXPECT_TRUE(conn_eventually([&] { return l.commands(SyncerCommand::Pull) == 1; }));
    EXPECT_TRUE(connected(l));
    EXPECT_EQ(l.conn->failures(), 0u);
}

TEST_F(Connection, NoLinkButAVerifiedWss) {
    // A plain ws:// address: refused before a byte is sent, reported once.
    auto& plain = open(hosts_with_ws(cloud->plain_ws_base()));
    login(plain);
    ASSERT_TRUE(conn_eventually([&] { return plain.conn->failures() == 1; }));
    clock->advance(2s);
    ASSERT_TRUE(conn_eventually([&] { return plain.conn->failures() == 2; }));
    EXPECT_EQ(logged("a ws:// address is refused"), 2u);  // both lines of the first failure
    EXPECT_TRUE(cloud->plain_journal().empty());
    libs.clear();
    // A certificate that ca_file's CA did not sign.
    std::filesystem::create_directories(tmp / "pem-other");
    fakes::TlsRelay foreign(cloud->ws_plain_port(), tmp / "pem-other", true);
    auto& other = open(hosts_with_ws("wss://127.0.0.1:" + std::to_string(foreign.port()) + "/ws"));
    login(other);
    ASSERT_TRUE(conn_eventually([&] { return other.conn->failures() == 1; }));
    EXPECT_GE(logged("TLS: "), 1u);
    EXPECT_EQ(cloud->ws_accepted(), 0u);
}

TEST_F(Connection, PauseStopsTheLinkResumeConnectsAgainAndLogoutEndsIt) {
    auto& l = open();
    login(l);
    ASSERT_TRUE(conn_eventually([&] { return connected(l); }));
    ASSERT_TRUE(l.lib->pause_sync().ok());
    ASSERT_TRUE(conn_eventually([&] { return cloud->ws_open() == 0; }));
    const std::size_t frames = cloud->ws_journal().size();
    clock->advance(600s);
    // A paused link must stay silent, which no event shows: a bounded moment
    // for any reconnect or cycle that ten minutes would have started.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cloud->ws_journal().size(), frames);
    EXPECT_EQ(cloud->count("/heartbeat"), 0u);
    EXPECT_EQ(cloud->ws_logins(l.device()), 1u);
    (void)l.lib->resume_sync();  // no task runner here: the follow-up check is refused
    ASSERT_TRUE(conn_eventually([&] { return cloud->ws_logins(l.device()) == 2 && connected(l); }));
    // Logging out ends the link that was logged in with the removed tokens.
    ASSERT_TRUE(l.lib->logout().ok());
    EXPECT_TRUE(conn_eventually([&] { return cloud->ws_open() == 0; }));
    clock->advance(600s);
    // Likewise after the logout: no event shows a reconnect that does not happen.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cloud->ws_accepted(), 2u);
}

TEST_F(Connection, ShutdownEndsTheLinkAfterTheRuntimeStopped) {
    auto& l = open();
    login(l);
    ASSERT_TRUE(conn_eventually([&] { return connected(l); }));
    const auto began = std::chrono::steady_clock::now();
    l.lib->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_TRUE(conn_eventually([&] { return cloud->ws_open() == 0; }));
    l.lib.reset();
}

}  // namespace
}  // namespace vellora::core::connection
