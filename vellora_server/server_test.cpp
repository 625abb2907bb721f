// The server over real sockets on 127.0.0.1, with a double in the engine's place.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/settings/settings.h"
#include "libs/settings/test_support.h"
#include "vellora_server/setup/init_logging.h"
#include "tests/fakes/desktop_client.h"
#include "tests/fakes/engine_double.h"
#include "tests/fakes/held_port.h"
#include "vellora_server/port_search.h"
#include "vellora_server/server.h"
#include "vellora_server/test_server.h"

namespace vellora::server {
namespace {

using namespace testkit;

using namespace std::chrono_literals;
using fakes::http_exchange;
using fakes::HeldPort;
using fakes::http_post;
using fakes::HttpAnswer;
using protocol::Message;

// The probe keeps the base port occupied for the whole test, so the search has to move upwards at
// least once. The test then checks that it stopped at the first port it could get.
TEST(ServerPort, StartsAtTheBasePortAndSkipsAHeldOne) {
    HeldPort probe_free;  // a port nothing else uses right now
    const std::uint16_t base = probe_free.port;
    // A base of 0 would make the comparison below hold for whatever port the server got.
    ASSERT_NE(base, 0);
    {
        ServerOptions o;
        o.default_port = base;
        // Still held by the probe: the search goes on to the next free port.
        ServerUnderTest s(std::nullopt, o);
        // Strictly greater, because the base itself is still bound by the probe.
        EXPECT_GT(s.port, base);
        EXPECT_TRUE(s.logged("HTTP Server listening on port: " + std::to_string(s.port)));
        // The ports passed over must all be taken. If the base were 40000 and the server sat on
        // 40003, then 40001 and 40002 must not be free; with the server on 40001 the loop body
        // does not run. The cast is there because base + 1 is computed as an int.
        for (std::uint16_t p = static_cast<std::uint16_t>(base + 1); p < s.port; ++p) EXPECT_FALSE(port_is_free(p));
    }
}

// A port given as text starts the same upward search when it is held, while a text that names no
// usable port leaves the choice to the system instead of failing the start.
TEST(ServerPort, GivenPortsAndTextsThatAreNoPort) {
    HeldPort held;
    {
        ServerUnderTest s(std::to_string(held.port));
        EXPECT_GT(s.port, held.port);
    }
    // One text is not a number, one is zero, and 70000 lies beyond 65535, the largest 16-bit port.
    for (std::string text : {"abc", "0", "70000"}) {
        ServerUnderTest s(text);
        EXPECT_NE(s.port, 0) << text;  // the system chose one
        // The log line must carry the port that was really bound, not the text that was given.
        EXPECT_TRUE(s.logged("HTTP Server listening on port: " + std::to_string(s.port))) << text;
    }
}

// The one test that uses the real default port; skipped when another program has it.
TEST(ServerPort, DefaultPortIs22510AndTheNextWhenHeld) {
    if (!port_is_free(kDefaultPort)) GTEST_SKIP() << "port 22510 is in use on this machine";
    {
        ServerUnderTest s(std::nullopt);
        // Another program can take the port between the check above and the server's own bind. The
        // server then moves on to a later port, which says nothing about the default, so the test
        // is skipped and not failed.
        if (s.port != kDefaultPort) GTEST_SKIP() << "port 22510 was taken meanwhile";
        EXPECT_TRUE(s.logged("HTTP Server listening on port: 22510"));
        // Bound on 127.0.0.1 only.
        EXPECT_TRUE(http_exchange(s.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:22510\r\nConnection: close\r\n\r\n").ok);
    }
    // The first server went out of scope with the block above, which gives the port back before
    // the test tries to hold it. A different held.port means it could not be had, hence the second
    // skip.
    HeldPort held(kDefaultPort);
    if (held.port != kDefaultPort) GTEST_SKIP() << "port 22510 was taken meanwhile";
    ServerUnderTest s(std::nullopt);
    EXPECT_GT(s.port, kDefaultPort);
    EXPECT_TRUE(s.logged("HTTP Server listening on port: " + std::to_string(s.port)));
}

// The cases run in order against one server and share its counters, so adding, removing or moving
// one changes the numbers expected after it.
TEST(ServerHttp, SequenceRangesAreExact) {
    ServerUnderTest s;
    struct Case {
        std::string body;
        unsigned status;
        std::string reply;
    };
    // A range runs from min to min + count, both ends included, and the next one starts at max +
    // 1: count 100 gives 0 to 100, then 101 to 201, and count 0 gives 202 to 202. The "request"
    // sequence counts separately from 0. Refused bodies are a missing count, a wrong-case name, a
    // negative count, a repeated key and an empty body. The last count is the largest 64-bit
    // value; it parses, but added to the next free number it overflows, so the reply is an error
    // object with status 200, not a 400.
    const std::vector<Case> cases = {
        {R"({"sequence":"action","count":100})", 200, R"({"max":"100","min":"0"})"},
        {R"({"sequence":"action","count":100})", 200, R"({"max":"201","min":"101"})"},
        {R"({"count":0,"sequence":"action","extra":1})", 200, R"({"max":"202","min":"202"})"},
        {R"(["request",1])", 200, R"({"max":"1","min":"0"})"},
        {R"(["request"])", 400, ""},
        {R"({"sequence":"Action","count":1})", 400, ""},
        {R"({"sequence":"action","count":-1})", 400, ""},
        {R"({"sequence":"action","sequence":"action","count":1})", 400, ""},
        {"", 400, ""},
        {R"({"sequence":"action","count":18446744073709551615})", 200,
         R"({"error":"sequence range out of bounds","ok":false})"},
    };
    for (const auto& c : cases) {
        auto a = s.post("/sequence", c.body);
        ASSERT_TRUE(a.ok) << c.body;
        EXPECT_EQ(a.status, c.status) << c.body;
        // For a 400 the table's empty reply is a placeholder; the body of a refusal is not
        // compared.
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.reply) << c.body;
            EXPECT_EQ(a.headers["content-type"], "application/json");
        }
    }
}

// A command's reply says that it was accepted, not that the engine has handled it, which is why
// the reply stays the same after the engine stops.
TEST(ServerHttp, CommandsAreAcknowledgedAndReachTheEngine) {
    ServerUnderTest s;
    // The empty third argument adds no header lines, so the command is accepted without a content
    // type given by the test.
    auto a = s.post("/command", R"({"type":"open_main_window"})", "");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"({"ok":true})");
    // The HTTP reply can arrive before the engine has the command, so the test waits before it
    // looks at the message. The assertion also guards the ms[0] access below.
    ASSERT_TRUE(s.engine->wait_for([](const auto& ms) { return count_of<protocol::Command>(ms) == 1; }));
    s.engine->with_received([](const std::vector<Message>& ms) {
        EXPECT_TRUE(std::holds_alternative<protocol::command::OpenMainWindow>(std::get<protocol::Command>(ms[0])));
    });

    s.engine->stop();  // acknowledged also once the engine is gone
    // The longer path shows that segments after /command are accepted.
    a = s.post("/command/x", R"({"type":"import"})");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"({"ok":true})");
}

// A forwarded request gets its number from the same "request" sequence that /sequence hands out,
// and the engine's pong echoes that number, which makes the numbering visible from outside.
TEST(ServerHttp, RequestsGetTheEnginesAnswer) {
    ServerUnderTest s;
    // The first forwarded request takes number 0; the next reservation starts at 2.
    auto a = s.post("/request", R"({"type":"ping"})", "Content-Type: application/json; charset=utf-8\r\n");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"(["pong",0])");
    // A forwarded request uses up two numbers, like a reservation with count 1: the ping took 0 to
    // 1, this call gets 2 to 3, and the ping on the next line gets 4.
    EXPECT_EQ(s.post("/sequence", R"(["request",1])").body, R"({"max":"3","min":"2"})");
    EXPECT_EQ(s.post("/request/extra/seg", R"({"type":"ping"})").body, R"(["pong",4])");
    // A successful result is sent bare, so a null result becomes the body null; an error from the
    // engine becomes an object with "ok":false, as the next line shows.
    EXPECT_EQ(s.post("/request", R"({"type":"get_core_version"})").body, "null");
    EXPECT_EQ(s.post("/request", R"({"type":"dump_state"})").body, R"({"error":"no state here","ok":false})");
    // A type the protocol does not know is refused with 400, unlike an error the engine itself
    // reports.
    EXPECT_EQ(s.post("/request", R"({"type":"nothing"})").status, 400u);

    // Traced at the finest level, a login still leaves its password out of the log.
    EXPECT_EQ(
        s.post("/request", R"({"type":"login","grant":{"type":"password","username":"u","password":"hunter2"}})").body,
        R"("welcome")");
    // Shows that the request was traced at all; without it the search for the password would pass
    // on an empty log.
    EXPECT_TRUE(s.logged("send request"));
    // Both the message and the fields are searched, since a traced request could put its text in
    // either.
    for (const auto& r : s.logs->records()) {
        EXPECT_EQ(r.message.find("hunter2"), std::string::npos);
        for (const auto& f : r.fields) EXPECT_EQ(f.value.find("hunter2"), std::string::npos) << f.value;
    }
}

// Unlike a command, a request needs a result, so a stopped engine shows up as an error object. The
// status stays 200 because the HTTP exchange itself worked.
TEST(ServerHttp, RequestsFailWhenTheEngineIsGone) {
    ServerUnderTest s;
    s.engine->stop();
    auto a = s.post("/request", R"({"type":"ping"})");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"({"error":"Recv error channel closed","ok":false})");
}

// The requests are written out as raw text so that each can leave out or distort exactly one
// thing, such as the length, the boundary or the upgrade.
TEST(ServerHttp, RefusalsOfTheRouteTable) {
    ServerUnderTest s;
    // A correct Host keeps the 403 of the host check from hiding the status under test.
    const std::string host = "Host: " + fakes::host_of(s.port) + "\r\n";
    struct Case {
        std::string request;
        unsigned status;
    };
    const std::string mp = "Content-Type: multipart/form-data; boundary=B\r\n";
    // The upload path must match exactly, so /api/upload/x is a 404 although /command/x is
    // accepted. A chunked upload announces no length and gets 411. The length 1073741825 is one
    // byte over 1 GiB, and since no body follows, the 413 has to come from the header alone.
    // Multipart without a boundary, or an upload without a content type, is a 400.
    const std::vector<Case> cases = {
        {"GET /request HTTP/1.1\r\n" + host + "\r\n", 405},
        {"POST /ws HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"PUT /command HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 404},
        {"POST /api/upload/x HTTP/1.1\r\n" + host + mp + "Content-Length: 0\r\n\r\n", 404},
        {"POST /command HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415},
        {"GET /ws HTTP/1.1\r\n" + host + "\r\n", 400},
        {"POST /api/upload HTTP/1.1\r\n" + host + mp + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
        {"POST /api/upload HTTP/1.1\r\n" + host + mp + "Content-Length: 1073741825\r\n\r\n", 413},
        {"POST /api/upload HTTP/1.1\r\n" + host + "Content-Type: multipart/form-data\r\nContent-Length: 4\r\n\r\nabcd",
         400},
        {"POST /api/upload HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nabcd", 400},
        {"POST /sequence HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        auto a = http_exchange(s.port, c.request);
        ASSERT_TRUE(a.ok) << c.request;
        EXPECT_EQ(a.status, c.status) << c.request;
        if (c.status == 404) {
            EXPECT_EQ(a.body, "");
        }
    }
}

// Host and Origin are checked separately and both must pass. The four accepted posts at the start
// are also the baseline for the command count at the end, so a further accepted post here means
// changing that count.
TEST(ServerHttp, HostAndOriginChecks) {
    ServerOptions o;
    o.allowed_origins = {"http://localhost:5173"};
    ServerUnderTest s("0", o);
    const std::string p = std::to_string(s.port);
    const std::string body = R"({"type":"import"})";
    // The second parameter is a complete header line with its line end, or empty to send no Origin
    // at all.
    auto post = [&](const std::string& host, const std::string& origin_line) {
        return http_exchange(s.port, "POST /command HTTP/1.1\r\nHost: " + host + "\r\n" + origin_line +
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    EXPECT_EQ(post("127.0.0.1:" + p, "").status, 200u);
    EXPECT_EQ(post("127.0.0.1:" + p, "Origin: file://\r\n").status, 200u);
    EXPECT_EQ(post("127.0.0.1:" + p, "Origin: http://127.0.0.1:" + p + "\r\n").status, 200u);
    EXPECT_EQ(post("127.0.0.1:" + p, "Origin: http://localhost:5173\r\n").status, 200u);
    EXPECT_EQ(post("rebound.example:" + p, "").status, 403u);
    EXPECT_EQ(post("127.0.0.1:1", "").status, 403u);
    EXPECT_EQ(post("127.0.0.1:" + p, "Origin: https://evil.example\r\n").status, 403u);
    // The repeat is deliberate: the log count further down depends on this origin being refused
    // more than once.
    EXPECT_EQ(post("127.0.0.1:" + p, "Origin: https://evil.example\r\n").status, 403u);
    // A sandboxed frame of any page sends "null"; extensions their own schemes.
    for (const std::string origin : {"null", "chrome-extension://x", "moz-extension://x"}) {
        EXPECT_EQ(post("localhost:" + p, "Origin: " + origin + "\r\n").status, 403u) << origin;
        // A refused handshake surfaces as an exception from the client's constructor.
        EXPECT_THROW(fakes::WsClient(s.port, origin), std::exception) << origin;
    }
    EXPECT_NO_THROW(fakes::WsClient(s.port, "file://"));
    EXPECT_NO_THROW(fakes::WsClient(s.port));

    // The upload and the WebSocket are refused the same way.
    const std::string form = fakes::multipart_body({{"file", "abcde"}, {"file_size", "5"}}, "B");
    auto up = http_exchange(s.port, "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                        "\r\nOrigin: https://evil.example\r\nContent-Type: multipart/form-data; "
                                        "boundary=B\r\nContent-Length: " +
                                        std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(up.status, 403u);
    EXPECT_THROW(fakes::WsClient(s.port, "https://evil.example"), std::exception);
    EXPECT_NO_THROW(fakes::WsClient(s.port, "http://localhost:" + p));

    // The origin was refused four times, by two posts, the upload and the WebSocket, yet a single
    // log message names it: a refused origin is reported once, not at each attempt.
    int logged = 0;
    for (const auto& r : s.logs->records())
        if (r.message.find("https://evil.example") != std::string::npos) ++logged;
    EXPECT_EQ(logged, 1);
    // None of the refused commands reached the engine.
    ASSERT_TRUE(s.engine->wait_for([](const auto& ms) { return count_of<protocol::Command>(ms) >= 4; }));
    // The wait above ends as soon as four commands are in; the pause gives a wrongly forwarded
    // fifth time to arrive before the exact count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.engine->with_received([](const auto& ms) { return count_of<protocol::Command>(ms); }), 4u);
}

// A form that fails its checks gets status 200 with a fixed error body, and the cause goes to the
// log. The count of engine requests at the end shows that none of the rejected forms was
// forwarded.
TEST(ServerHttp, UploadsAreCheckedAndForwarded) {
    ServerUnderTest s;
    auto upload = [&](const std::vector<std::pair<std::string, std::string>>& parts) {
        return s.post("/api/upload", fakes::multipart_body(parts, "XyZ"),
                      "Content-Type: multipart/form-data; boundary=XyZ\r\n");
    };
    const std::string rejected = R"x({"error":"Rejection(NotFound)","ok":false})x";
    // The file_size field must equal the number of bytes received: 6 is claimed and "abcde" has 5.
    EXPECT_EQ(upload({{"file", "abcde"}, {"file_size", "6"}, {"file_name", "a.png"}}).body, rejected);
    // The form had no parent_id, so the 1 in this line is the default.
    EXPECT_TRUE(s.logged("Invalid file size: 6, data size: 5, parent_id: 1, file name: a.png"));
    EXPECT_EQ(upload({{"parent_id", "abc"}}).body, rejected);
    // The body opens a part but has no closing boundary, so reading the form fails midway.
    auto broken = s.post("/api/upload", "--XyZ\r\nno end", "Content-Type: multipart/form-data; boundary=XyZ\r\n");
    EXPECT_EQ(broken.status, 200u);
    EXPECT_EQ(broken.body, rejected);
    EXPECT_TRUE(s.logged("reading file error"));

    // The content is five bytes, a, b, CR, LF and c, so a CRLF inside a file must not be taken for
    // the end of the part. The size "+5" shows that a leading plus sign is accepted.
    auto a = upload({{"file", "ab\r\nc"}, {"file_size", "+5"}, {"file_name", "a.png"}, {"parent_id", "77"}});
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"("stored")");
    s.engine->with_received([](const std::vector<Message>& ms) {
        ASSERT_EQ(count_of<protocol::message::Request>(ms), 1u);
        for (const auto& m : ms) {
            // Messages of other kinds may stand beside the upload, so they are passed over and not
            // counted as errors.
            if (const auto* r = std::get_if<protocol::message::Request>(&m)) {
                const auto& up = std::get<protocol::request::UploadFile>(r->request);
                EXPECT_EQ(std::string(up.file_data.begin(), up.file_data.end()), "ab\r\nc");
                EXPECT_EQ(up.parent_id, 77);
                EXPECT_EQ(up.file_name, "a.png");
            }
        }
    });
}

// One connection goes through subscription, broken input, requests, an event and a command. Frames
// are JSON arrays that start with a kind number: a request is [63,number,request] and its answer
// [126,number,response].
TEST(ServerWebSocket, FramesReachTheEngineAndAnswersComeBack) {
    ServerUnderTest s;
    {
        fakes::WsClient ws(s.port);
        ws.send(R"([64,"sync"])");
        // The patch is emitted only after the engine has heard of the client.
        ASSERT_TRUE(s.engine->wait_for([](const auto& ms) {
            return std::any_of(ms.begin(), ms.end(), [](const Message& m) { return is_client_event(m, true); });
        }));
        s.engine->emit(Message(protocol::message::Patch{{protocol::Patch{protocol::PatchKind::Assoc, "p", "5"}}}));
        auto patch = ws.next();
        ASSERT_TRUE(patch.has_value());
        // The patch value was given as the text "5" and arrives as the number 5: it is placed in
        // the frame as JSON, not quoted again. Outgoing frames end in CRLF.
        EXPECT_EQ(*patch, "[36,{\"ns\":\"sync\",\"changes\":[{\"type\":\"assoc\",\"path\":\"p\",\"value\":5}]}]\r\n");

        // Three frames that are no valid message and one answer that nobody is waiting for. They
        // must neither close the connection nor produce a reply, because the next frame read below
        // has to be the answer to request 7.
        ws.send("[1]");
        ws.send("{}");
        ws.send("binary", true);
        ws.send(R"([126,3,{"type":"ok","result":null}])");
        // Two requests back to back are answered in order, with their numbers.
        ws.send(R"([63,7,{"type":"ping"}])");
        ws.send(R"([63,8,{"type":"dump_state"}])");
        auto r7 = ws.next();
        auto r8 = ws.next();
        ASSERT_TRUE(r7 && r8);
        EXPECT_EQ(*r7, "[126,7,{\"type\":\"ok\",\"result\":[\"pong\",7]}]\r\n");
        // The prefix is seven characters long and pins the kind and the number; the wording of the
        // error is checked separately.
        EXPECT_EQ(r8->substr(0, 7), "[126,8,");
        EXPECT_NE(r8->find("no state here"), std::string::npos);
        EXPECT_TRUE(s.logged("invalid message"));

        ws.send(R"([94,{"ns":"client","type":"copy_tags"}])");
        ws.send(R"([58,{"type":"import"}])");
        ASSERT_TRUE(s.engine->wait_for([](const auto& ms) { return count_of<protocol::Command>(ms) == 1; }));
    }
    // The client was closed at the end of the block, and the engine must be told of that as well.
    EXPECT_TRUE(s.engine->wait_for([](const auto& ms) {
        return std::any_of(ms.begin(), ms.end(), [](const Message& m) { return is_client_event(m, false); });
    }));
}

// A client receives the kinds it subscribed to and no others, and the id logged when it connects
// is the one logged when it leaves.
TEST(ServerWebSocket, ClientIdsAndBroadcastsByKind) {
    ServerUnderTest s;
    auto capture_ids = [&](const std::string& prefix) {
        std::vector<std::string> ids;
        // Calling rfind with position 0 tries a match at the start alone, so this is a prefix
        // test; what follows the prefix is the id.
        for (const auto& r : s.logs->records())
            if (r.message.rfind(prefix, 0) == 0) ids.push_back(r.message.substr(prefix.size()));
        return ids;
    };
    {
        fakes::WsClient events(s.port);
        fakes::WsClient commands(s.port, "", "/ws/deeper");
        events.send(R"([64,"event"])");
        commands.send(R"([64,"command"])");
        // Subscriptions are in place once a request after them was answered.
        events.send(R"([63,1,{"type":"ping"}])");
        commands.send(R"([63,2,{"type":"ping"}])");
        // Reading the two pongs also empties both connections, so the next frame on each must be a
        // broadcast.
        ASSERT_TRUE(events.next());
        ASSERT_TRUE(commands.next());

        (void)s.routed.send(RoutedCommand::to_clients(protocol::Command(protocol::command::OpenMainWindow{})));
        s.engine->emit(Message(protocol::Event(protocol::ClientEvent(protocol::client::Connect{}))));
        auto cmd = commands.next();
        ASSERT_TRUE(cmd);
        EXPECT_EQ(*cmd, "[58,{\"type\":\"open_main_window\"}]\r\n");
        auto ev = events.next();
        ASSERT_TRUE(ev);
        EXPECT_EQ(*ev, "[94,{\"ns\":\"client\",\"type\":\"connect\"}]\r\n");
        // The command broadcast must not turn up at the events client; 200 ms without a frame is
        // taken as proof.
        EXPECT_FALSE(events.next(200ms));
    }
    // The server notices the closed sockets some time after the block ends, so the log is polled
    // for up to 10 seconds.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (capture_ids("client disconnected ").size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    auto opened = capture_ids("new client connected ");
    auto closed = capture_ids("client disconnected ");
    ASSERT_EQ(opened.size(), 2u);
    // The connections may be logged in either order, so both lists are sorted before they are
    // compared.
    std::sort(opened.begin(), opened.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(opened, closed);
    EXPECT_NE(opened[0], opened[1]);
}

TEST(ServerShutdown, TheSignalWindsTheServerDownInOrder) {
    ServerUnderTest s;
    const std::uint16_t port = s.port;
    // The client stays connected during the whole shutdown, so an open connection must not hold it
    // up.
    fakes::WsClient ws(s.port);
    s.started->shutdown();
    EXPECT_TRUE(s.logged("Shutting down core ..."));
    // The engine learns of the shutdown through a Shutdown command, the same way it receives other
    // commands.
    ASSERT_TRUE(s.engine->wait_for([](const auto& ms) {
        return std::any_of(ms.begin(), ms.end(), [](const Message& m) {
            const auto* c = std::get_if<protocol::Command>(&m);
            return c && std::holds_alternative<protocol::command::Shutdown>(*c);
        });
    }));
    EXPECT_TRUE(s.wait_logged("core-recv thread exit!!!", 5s));
    // No new connection once shutdown began.
    EXPECT_FALSE(http_exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n").ok);
    std::vector<std::string> order;
    for (const auto& r : s.logs->records())
        if (r.message == "Shutting down core ..." || r.message == "core-recv thread exit!!!") order.push_back(r.message);
    // Comparing the whole list checks the order and also that each line was logged exactly once.
    EXPECT_EQ(order, (std::vector<std::string>{"Shutting down core ...", "core-recv thread exit!!!"}));
}

// Here run_server is called directly, with the channels built by hand: the port comes back through
// a channel, and the end is signalled by destroying the stop sender.
TEST(ServerShutdown, RunServerReportsThePortAndStopsWhenTheSignalIsDropped) {
    auto capture = std::make_shared<log::CaptureSink>();
    // Sinks belong to the whole process, so the last line of the test puts the stderr sink back
    // for the tests that follow.
    log::set_sinks({capture});
    auto runtime = Runtime::create(2);
    auto ch = protocol::make_engine_channels();
    fakes::EngineDouble engine(std::move(ch.engine), default_answer);
    auto [routed_tx, routed_rx] = Channel<RoutedCommand>::unbounded();
    auto [stop_tx, stop_rx] = shutdown::channel();
    auto [port_tx, port_rx] = Channel<std::uint16_t>::unbounded();
    settings::Settings settings;
    ServerArgs args;
    // With "0" the system picks the port, so the test can learn it from port_rx alone.
    args.port = "0";
    // run_server blocks until it is stopped and therefore needs its own thread. The receiving ends
    // and the port sender are moved into the lambda, which is mutable so that it can pass them on;
    // the rest is captured by reference and must outlive the join.
    std::thread server([&, stop = std::move(stop_rx), port_tx = std::move(port_tx),
                        routed_rx = std::move(routed_rx)]() mutable {
        auto r = run_server(*runtime, args, settings, ch.input, std::move(ch.output), std::move(routed_rx),
                            std::move(stop), std::move(port_tx));
        EXPECT_TRUE(r.ok());
    });
    auto port = port_rx.recv_timeout(10s);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(http_post(*port, "/command", R"({"type":"import"})").body, R"({"ok":true})");
    { auto dropped = std::move(stop_tx); }  // dropping the sending half counts as firing
    // The join returns only once run_server has returned, so a missed signal would show as a hang.
    server.join();
    EXPECT_TRUE(capture->contains("Shutting down core ..."));
    // The runtime may go only after the join, because the server thread uses it by reference.
    runtime.reset();
    log::set_sinks({log::stderr_sink()});
}

}  // namespace
}  // namespace vellora::server

namespace vellora::server {
namespace {

using namespace testkit;

// Request numbers are shared by all connections. When b sends 50 while a still waits on 50, b gets
// the answer and a's wait ends without one.
TEST(ServerWebSocket, ARequestWhoseNumberIsReusedGetsNoAnswerAndReadingGoesOn) {
    // The engine answers pings only; get_selected_tags stays unanswered.
    ServerUnderTest s;
    fakes::WsClient a(s.port);
    fakes::WsClient b(s.port);
    a.send(R"([63,50,{"type":"get_selected_tags"}])");
    // Ensures that a's request is pending before b reuses its number; in the other order the test
    // would check something else.
    ASSERT_TRUE(s.engine->wait_for([](const auto& ms) { return count_of<protocol::message::Request>(ms) == 1; }));
    b.send(R"([63,50,{"type":"ping"}])");
    auto rb = b.next();
    ASSERT_TRUE(rb);
    EXPECT_EQ(*rb, "[126,50,{\"type\":\"ok\",\"result\":[\"pong\",50]}]\r\n");
    a.send(R"([63,51,{"type":"ping"}])");
    // The first frame a receives is the answer to 51, which shows both that nothing came for 50
    // and that the connection is still being read.
    auto ra = a.next();
    ASSERT_TRUE(ra);
    EXPECT_EQ(*ra, "[126,51,{\"type\":\"ok\",\"result\":[\"pong\",51]}]\r\n");
}

// User plus system time of the whole process, so a busy loop in whichever thread shows up. One
// second and 250000 microseconds give 1.25.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(ServerShutdown, NothingSpinsOnceTheEngineIsGone) {
    ServerUnderTest s;
    fakes::WsClient ws(s.port);
    // The double leaves this request unanswered, so it is still pending when the engine stops.
    ws.send(R"([63,9,{"type":"get_selected_tags"}])");
    ASSERT_TRUE(s.engine->wait_for([](const auto& ms) { return count_of<protocol::message::Request>(ms) == 1; }));
    s.engine->stop();
    // The waiting request is given up, so the connection reads again.
    ws.send(R"([63,10,{"type":"ping"}])");
    ws.send(R"([64,"sync"])");
    // Lets the work caused by the stop settle before the measurement starts.
    std::this_thread::sleep_for(200ms);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    // A thread spinning on the closed channels would use about a second on its own.
    EXPECT_LT(cpu_seconds() - before, 0.5);
    // Low CPU use alone could also mean a dead server; this shows that it still answers.
    EXPECT_EQ(http_post(s.port, "/command", R"({"type":"import"})").body, R"({"ok":true})");
}

// Runs the real logging set-up together with a real server, then reads the file back once both are
// gone.
TEST(ServerLogFile, TheStartIsWrittenToTheDailyFile) {
    settings::testing::TempRoot root;
    settings::Settings st;
    st.log_path = root.root() / "logs";
    st.log_levels = {"vellora_server=info"};
    LoggingOptions lo;
    // Keeps filter directives in the machine's environment from changing what is logged.
    lo.read_env = false;
    lo.console = [](std::string_view) {};
    std::uint16_t port = 0;
    {
        // Declared first in the block and therefore destroyed last, after the server, the engine
        // double and the runtime, so their last lines can still reach the file before it is read
        // below.
        auto guards = install_logging(st, vellora::platform::linux_file_system(), lo);
        ASSERT_TRUE(guards.ok()) << guards.error().message();
        auto runtime = Runtime::create(2);
        auto ch = protocol::make_engine_channels();
        fakes::EngineDouble engine(std::move(ch.engine), default_answer);
        auto [tx, rx] = Channel<RoutedCommand>::unbounded();
        ServerArgs args;
        args.port = "0";
        auto started = start_server(*runtime, args, ch.input, std::move(ch.output), std::move(rx));
        ASSERT_TRUE(started.ok());
        port = started->port();
        started->shutdown();
    }
    // install_logging replaced the sinks and the filter of the whole process; both are reset here.
    log::set_sinks({log::stderr_sink()});
    log::set_filter(log::Filter());
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(st.log_path)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(vellora-server\.log\.\d{4}-\d{2}-\d{2})")));
    const std::string text = settings::testing::read_file(files[0]);
    // Checks the whole line: a UTC time with six decimals, the level padded to five characters
    // (hence two spaces before INFO), and the message with the real port.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO HTTP Server listening on port: )" +
                                                   std::to_string(port) + "\n")))
        << text;
    EXPECT_NE(text.find("Z  INFO Shutting down core ...\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vellora::server

namespace vellora::server {
namespace {

using namespace testkit;

// The headers go out alone and the body is held back until the interim reply arrives, so a server
// that waited for the body first would leave both sides waiting.
TEST(ServerHttp, AnUploadThatAsksToContinueGetsTheGoAheadFirst) {
    ServerUnderTest s;
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), s.port});
    const std::string form = fakes::multipart_body({{"file", "abcde"}, {"file_size", "5"}, {"file_name", "a"}}, "B");
    asio::write(sock, asio::buffer("POST /api/upload HTTP/1.1\r\nHost: " + fakes::host_of(s.port) +
                                   "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                                   std::to_string(form.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
    std::string got;
    // read_until may take in more than the delimiter, so got can already hold the start of the
    // final response.
    asio::read_until(sock, asio::dynamic_buffer(got), "\r\n\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 100 Continue");
    // Removes the interim reply with its blank line and keeps whatever came after it.
    got.erase(0, got.find("\r\n\r\n") + 4);
    asio::write(sock, asio::buffer(form));
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::flat_buffer buf;
    // Bytes already taken from the socket go into the parser's buffer first; otherwise the
    // response would lack its beginning.
    buf.commit(asio::buffer_copy(buf.prepare(got.size()), asio::buffer(got)));
    boost::beast::http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), R"("stored")");
}

// A reply far larger than the socket takes at once, to a client that reads
// slowly, comes whole; the connection then serves the request that waited
// behind it in the same write. An upload that comes faster than one read
// takes reaches the engine byte for byte.
TEST(ServerHttp, LargeRepliesAndBodiesGoThroughWholeAndTheConnectionGoesOn) {
    const std::string big(8u << 20, 'x');
    // A ping is answered with the 8 MiB string and everything else as usual. The lambda refers to
    // big, which is declared before the server and so outlives it.
    ServerUnderTest s("0", {}, [&](std::uint64_t seq, const protocol::Request& r) -> std::optional<protocol::Response> {
        if (std::holds_alternative<protocol::request::Ping>(r))
            return protocol::Response(protocol::response::Ok{codec::Value(big)});
        return default_answer(seq, r);
    });
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    // Opened by hand so that the receive buffer can be set before connecting, when the TCP window
    // is negotiated.
    sock.open(asio::ip::tcp::v4());
    // A small window: the server's socket fills long before the reply is out.
    sock.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    sock.connect({asio::ip::make_address("127.0.0.1"), s.port});
    const std::string host = "Host: " + fakes::host_of(s.port) + "\r\n";
    const std::string ping = R"({"type":"ping"})", seq = R"(["request",1])";
    // Both requests leave in one write, so the second already waits at the server while the long
    // reply is being sent.
    asio::write(sock, asio::buffer("POST /request HTTP/1.1\r\n" + host + "Content-Length: " +
                                   std::to_string(ping.size()) + "\r\n\r\n" + ping + "POST /sequence HTTP/1.1\r\n" +
                                   host + "Content-Length: " + std::to_string(seq.size()) +
                                   "\r\nConnection: close\r\n\r\n" + seq));
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> first;
    // Beast's default limit for a response body is 8 MiB, and the two quotes around the string
    // take this one past it.
    first.body_limit(boost::none);
    // Read in small pieces, as a slow client does.
    while (!first.is_done()) {
        boost::beast::error_code ec;
        http::read_some(sock, buf, first, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(first.get().result_int(), 200u);
    // The string is sent as JSON: 8388608 characters plus two quotes make 8388610 bytes.
    EXPECT_EQ(first.get()[http::field::content_length], std::to_string(big.size() + 2));
    EXPECT_TRUE(first.get().body() == '"' + big + '"');
    http::response<http::string_body> second;
    // Uses the same buffer, which may already hold the start of the second reply.
    http::read(sock, buf, second);
    EXPECT_EQ(second.body(), R"({"max":"3","min":"2"})");

    std::string file(3u << 20, '\0');
    // The pattern repeats every 251 bytes (0, 131, 11, ...), which does not fit evenly into
    // power-of-two blocks, so a lost, repeated or swapped block would change the content.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 131 % 251);
    auto a = s.post("/api/upload",
                    fakes::multipart_body({{"file", file}, {"file_size", std::to_string(file.size())}, {"file_name", "b"}},
                                          "XyZ"),
                    "Content-Type: multipart/form-data; boundary=XyZ\r\n");
    EXPECT_EQ(a.body, R"("stored")");
    s.engine->with_received([&](const std::vector<Message>& ms) {
        for (const auto& m : ms) {
            if (const auto* r = std::get_if<protocol::message::Request>(&m)) {
                if (const auto* up = std::get_if<protocol::request::UploadFile>(&r->request)) {
                    EXPECT_TRUE(std::string(up->file_data.begin(), up->file_data.end()) == file);
                }
            }
        }
    });
}

}  // namespace
}  // namespace vellora::server
