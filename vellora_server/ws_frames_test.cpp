// The frames a WebSocket client reads off the wire, taken apart byte by byte:
// answers of every size, and answers mixed with broadcasts written by other
// threads at the same time, to a client that reads at once or only later;
// and what the server makes of every kind of frame a client may send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vellora_server/test_server.h"

namespace vellora::server {
namespace {

using namespace testkit;

struct Frame {
    std::uint8_t first = 0;  // FIN, RSV and opcode
    bool masked = false;
    int length_bytes = 0;  // 0, 2 or 8 bytes after the 7-bit length
    std::string payload;
};

// A client on a blocking socket that parses every frame itself.
class FrameClient {
public:
    // `behind`: bytes sent in the same write as the upgrade request.
    explicit FrameClient(std::uint16_t port, int receive_buffer = 0, const std::string& behind = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        send_raw("GET /ws HTTP/1.1\r\nHost: " + fakes::host_of(port) +
                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" + behind);
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
        if (in_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + in_);
        in_.erase(0, end + 4);
    }
    ~FrameClient() { ::close(fd_); }

    // One masked text frame.
    void send(const std::string& text) {
        std::string f{'\x81'};
        if (text.size() < 126) {
            f.push_back(static_cast<char>(0x80 | text.size()));
        } else {
            f.push_back(static_cast<char>(0x80 | 126));
            f.push_back(static_cast<char>(text.size() >> 8));
            f.push_back(static_cast<char>(text.size() & 0xff));
        }
        const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
        f.append(key, 4);
        for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ key[i % 4]));
        send_raw(f);
    }

    void send_raw(const std::string& s) {
        for (std::size_t done = 0; done < s.size();) {
            const auto n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next `n` bytes as they came.
    std::string take(std::size_t n) {
        need(n);
        std::string b = in_.substr(0, n);
        in_.erase(0, n);
        return b;
    }

    // True when the server ends its side with nothing more sent before.
    bool ended() {
        if (!in_.empty()) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        char b[64];
        return ::recv(fd_, b, sizeof b, 0) == 0;
    }

    Frame frame() {
        need(2);
        Frame f;
        f.first = static_cast<std::uint8_t>(in_[0]);
        f.masked = (static_cast<std::uint8_t>(in_[1]) & 0x80) != 0;
        std::uint64_t len = static_cast<std::uint8_t>(in_[1]) & 0x7f;
        std::size_t off = 2;
        if (len >= 126) {
            f.length_bytes = len == 126 ? 2 : 8;
            need(2 + f.length_bytes);
            len = 0;
            for (int i = 0; i < f.length_bytes; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[2 + i]);
            off += f.length_bytes;
        }
        need(off + len);
        f.payload = in_.substr(off, len);
        in_.erase(0, off + len);
        return f;
    }

    // The next whole message, checking each of its frames as the stream writes them.
    std::string message() {
        std::string text;
        for (bool first = true;; first = false) {
            const Frame f = frame();
            EXPECT_FALSE(f.masked);
            EXPECT_EQ(f.first & 0x70, 0) << "no reserved bit";
            EXPECT_EQ(f.first & 0x0f, first ? 1 : 0) << "text, then continuations";
            const bool fin = (f.first & 0x80) != 0;
            // The shortest length form, and frames of 4096 bytes until the last.
            EXPECT_EQ(f.length_bytes, f.payload.size() < 126 ? 0 : 2) << f.payload.size();
            if (!fin) {
                EXPECT_EQ(f.payload.size(), 4096u);
            }
            text += f.payload;
            if (fin) return text;
        }
    }

private:
    void need(std::size_t n) {
        while (in_.size() < n) fill();
    }
    void fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) throw std::runtime_error("nothing came");
        char b[65536];
        const auto n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        in_.append(b, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string in_;
};

// A ping's answer carries as many 'v' as its number says.
std::optional<protocol::Response> sized_answer(std::uint64_t seq, const protocol::Request& r) {
    if (!std::holds_alternative<protocol::request::Ping>(r)) return default_answer(seq, r);
    return protocol::Response(protocol::response::Ok{codec::Value(std::string(seq, 'v'))});
}

std::string ping(std::uint64_t seq) { return "[63," + std::to_string(seq) + R"(,{"type":"ping"}])"; }

// What the answer to ping `seq` must hold, read independently of the server's writer.
void expect_answer(const std::string& text, std::uint64_t seq) {
    const std::string head = "[126," + std::to_string(seq) + ",";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find('"' + std::string(seq, 'v') + '"'), std::string::npos) << text.substr(0, 80);
}

TEST(ServerWebSocketFrames, AnswersOfEverySizeAreFramedAsTheStreamFramesThem) {
    ServerUnderTest s("0", {}, sized_answer);
    FrameClient c(s.port);
    // Around the 7-bit length, the 16-bit length, one frame and several.
    for (std::uint64_t n : {1u, 80u, 100u, 101u, 102u, 200u, 4000u, 4060u, 4070u, 4071u, 4072u, 4100u, 9000u,
                            12288u, 70000u, 1u}) {
        c.send(ping(n));
        expect_answer(c.message(), n);
    }
}

TEST(ServerWebSocketFrames, BroadcastsFromOtherThreadsNeverCutIntoAnAnswer) {
    ServerUnderTest s("0", {}, sized_answer);
    FrameClient c(s.port);
    c.send(R"([64,"sync"])");
    ASSERT_TRUE(s.engine->wait_for([](const auto& ms) {
        return std::any_of(ms.begin(), ms.end(), [](const Message& m) { return is_client_event(m, true); });
    }));
    constexpr int kPatches = 3000;
    std::atomic<bool> go{false};
    std::thread emitter([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kPatches; ++i) {
            // Small and large, so that some are one frame and some several.
            const std::string value = "\"" + std::string(i % 7 == 0 ? 5000 : 40, 'p') + "\"";
            s.engine->emit(Message(protocol::message::Patch{{protocol::Patch{protocol::PatchKind::Assoc, "k", value}}}));
        }
    });
    go = true;
    int patches = 0;
    constexpr std::uint64_t kPings = 400;
    for (std::uint64_t k = 0; k < kPings; ++k) {
        const std::uint64_t seq = 100 + (k * 37) % 4500;
        c.send(ping(seq));
        for (;;) {
            const std::string m = c.message();
            if (m.rfind("[126,", 0) == 0) {
                expect_answer(m, seq);
                break;
            }
            ASSERT_EQ(m.rfind("[36,", 0), 0u) << m.substr(0, 80);
            ++patches;
        }
    }
    emitter.join();
    while (patches < kPatches) {
        const std::string m = c.message();
        ASSERT_EQ(m.rfind("[36,", 0), 0u) << m.substr(0, 80);
        ++patches;
    }
    EXPECT_EQ(patches, kPatches);
}

TEST(ServerWebSocketFrames, AnswersToAClientThatReadsLateArriveWholeAndInOrder) {
    ServerUnderTest s("0", {}, sized_answer);
    // A small receive buffer: the socket fills while the client does not read.
    FrameClient c(s.port, 8192);
    // Answers far more than the sockets hold: those that find no room wait
    // in the client's queue, and the reading of its requests goes on.
    constexpr int kRequests = 3000;
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < kRequests; ++i) seqs.push_back(3000 + static_cast<std::uint64_t>(i * 7) % 1000);
    for (const auto seq : seqs) c.send(ping(seq));
    // The client reads only once the engine has had every request.
    ASSERT_TRUE(
        s.engine->wait_for([&](const auto& ms) { return count_of<protocol::message::Request>(ms) >= seqs.size(); }, 60s));
    for (const auto seq : seqs) expect_answer(c.message(), seq);
    c.send(ping(7));
    expect_answer(c.message(), 7);
}

// The engine double's answer to ping `seq`.
void expect_pong(const std::string& text, std::uint64_t seq) {
    EXPECT_EQ(text.rfind("[126," + std::to_string(seq) + ",", 0), 0u) << text;
    EXPECT_NE(text.find("[\"pong\"," + std::to_string(seq) + "]"), std::string::npos) << text;
}

// A client's frame laid out by hand as RFC 6455 (5.2) has it: FIN, RSV and
// opcode; the mask bit and the length, in its shortest form unless
// `length_bytes` (0, 2 or 8) asks for another, or `declared` when the header
// claims more than follows; the masking key; the payload XORed with it.
std::string client_frame(std::uint8_t first, const std::string& payload, bool masked = true, int length_bytes = -1,
                         std::optional<std::uint64_t> declared = {}) {
    const std::uint64_t n = declared.value_or(payload.size());
    if (length_bytes < 0) length_bytes = n < 126 ? 0 : n < 65536 ? 2 : 8;
    std::string f{static_cast<char>(first)};
    const char mask_bit = masked ? '\x80' : '\0';
    if (length_bytes == 0) {
        f.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
    } else {
        f.push_back(static_cast<char>(mask_bit | (length_bytes == 2 ? 126 : 127)));
        for (int i = length_bytes - 1; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    if (!masked) return f + payload;
    const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
    f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

constexpr std::uint8_t kFin = 0x80;
std::string text(const std::string& t) { return client_frame(kFin | 0x1, t); }
std::string close_frame(unsigned code, const std::string& reason = "") {
    return client_frame(kFin | 0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason);
}
// The server's close frame: unmasked, two bytes of payload, the code.
std::string server_close(unsigned code) {
    return std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}
// A ping request padded with spaces to `size` bytes (JSON allows them).
std::string padded_ping(std::uint64_t seq, std::size_t size) {
    std::string t = ping(seq);
    t.resize(std::max(size, t.size()), ' ');
    return t;
}

// Each case on a connection of its own. The message limit is small here so
// that its edges are cheap to reach.
constexpr std::uint64_t kLimit = 1000;
struct ClientCase {
    const char* name;
    std::vector<std::string> writes;  // one send each
    // Open: the exact bytes before the answer to ping 7, which the writes ask
    // for. Closed: empty; the close frame with `code` comes instead, then the
    // end of the server's side.
    std::string before;
    unsigned code = 0;
    const char* logged = nullptr;  // the error logged for the session, if any
};

std::vector<std::string> bytes_one_by_one(const std::string& s) {
    std::vector<std::string> v;
    for (char c : s) v.emplace_back(1, c);
    return v;
}

std::vector<ClientCase> client_cases() {
    const std::string p = ping(7);  // [63,7,{"type":"ping"}]
    const std::string utf8 = "\xe2\x82\xac";  // the euro sign
    const char* bad_utf8 = "The WebSocket frame payload was not valid utf8";
    const char* reserved = "The WebSocket frame contained illegal reserved bits";
    const char* opcode = "The WebSocket frame contained an illegal opcode";
    const char* canonical = "The WebSocket frame size was not canonical";
    const char* too_big = "The WebSocket message exceeded the locally configured limit";
    const char* close_code = "The WebSocket close frame reason code was invalid";
    return {
        // Messages in several frames, control frames between them.
        {"three fragments", {client_frame(0x1, p.substr(0, 5)), client_frame(0x0, p.substr(5, 9)),
                             client_frame(kFin | 0x0, p.substr(14))}, ""},
        {"ping between fragments", {client_frame(0x1, p.substr(0, 6)), client_frame(kFin | 0x9, "hi"),
                                    client_frame(kFin | 0x0, p.substr(6))}, "\x8a\x02hi"},
        {"empty first fragment", {client_frame(0x1, ""), client_frame(kFin | 0x0, p)}, ""},
        {"empty last fragment", {client_frame(0x1, p), client_frame(kFin | 0x0, "")}, ""},
        {"character cut between fragments",
         {client_frame(0x1, R"([63,7,{"type":"ping","x":")" + utf8.substr(0, 2)),
          client_frame(kFin | 0x0, utf8.substr(2) + R"("}])")}, ""},
        {"one byte at a time", bytes_one_by_one(text(p)), ""},
        {"16-bit length", {text(padded_ping(7, 300))}, ""},
        {"exactly the limit", {text(padded_ping(7, kLimit))}, ""},
        {"the limit in fragments", {client_frame(0x1, padded_ping(7, 600)), client_frame(kFin | 0x0, std::string(400, ' '))}, ""},
        {"ping with payload", {client_frame(kFin | 0x9, "hello"), text(p)}, "\x8a\x05hello"},
        {"ping of 125 bytes", {client_frame(kFin | 0x9, std::string(125, 'z')), text(p)}, "\x8a\x7d" + std::string(125, 'z')},
        {"empty ping", {client_frame(kFin | 0x9, ""), text(p)}, std::string("\x8a\x00", 2)},
        {"pong ignored", {client_frame(kFin | 0xa, "pp"), text(p)}, ""},
        {"binary ignored", {client_frame(kFin | 0x2, "\xff\xfe\x00"), text(p)}, ""},
        {"fragmented binary ignored", {client_frame(0x2, "\xff"), client_frame(kFin | 0x0, "\xfe"), text(p)}, ""},
        {"not a frame, then a request", {text("{}"), text(p)}, ""},
        // Text that is not UTF-8 (1007).
        {"bad continuation byte", {text("\"\xc3\x28\"")}, "", 1007, bad_utf8},
        {"surrogate", {text("\"\xed\xa0\x80\"")}, "", 1007, bad_utf8},
        {"overlong", {text("\"\xe0\x80\xaf\"")}, "", 1007, bad_utf8},
        {"past U+10FFFF", {text("\"\xf4\x90\x80\x80\"")}, "", 1007, bad_utf8},
        {"lead byte F5", {text("\"\xf5\x80\x80\x80\"")}, "", 1007, bad_utf8},
        // Refused as soon as it is seen, before the rest of the message.
        {"bad first fragment", {client_frame(0x1, "\"\xff")}, "", 1007, bad_utf8},
        {"character cut at the end", {text("\"\xe2\x82")}, "", 1007, bad_utf8},
        // A character begun in one fragment and broken in the next, the message not yet ended.
        {"bad continuation in the next fragment", {client_frame(0x1, "\"" + utf8.substr(0, 2)), client_frame(0x0, "(\"")},
         "", 1007, bad_utf8},
        {"surrogate across fragments", {client_frame(0x1, "\"\xed"), client_frame(0x0, "\xa0\x80\"")}, "", 1007, bad_utf8},
        // Frames RFC 6455 forbids (1002).
        {"unmasked", {client_frame(kFin | 0x1, p, false)}, "", 1002, "The WebSocket frame was unmasked"},
        {"RSV1 on text", {client_frame(kFin | 0x40 | 0x1, p)}, "", 1002, reserved},
        {"RSV2 on text", {client_frame(kFin | 0x20 | 0x1, p)}, "", 1002, reserved},
        {"RSV3 on a continuation", {client_frame(0x1, "["), client_frame(kFin | 0x10 | 0x0, "1]")}, "", 1002, reserved},
        {"RSV1 on a ping", {client_frame(kFin | 0x40 | 0x9, "x")}, "", 1002, reserved},
        {"opcode 3", {client_frame(kFin | 0x3, "x")}, "", 1002, opcode},
        {"opcode 7", {client_frame(kFin | 0x7, "x")}, "", 1002, opcode},
        {"opcode 11", {client_frame(kFin | 0xb, "x")}, "", 1002, opcode},
        {"opcode 15", {client_frame(kFin | 0xf, "x")}, "", 1002, opcode},
        {"ping of 126 bytes", {client_frame(kFin | 0x9, std::string(126, 'z'))}, "", 1002,
         "The WebSocket control frame size was invalid"},
        {"fragmented ping", {client_frame(0x9, "x")}, "", 1002, "The WebSocket control frame was fragmented"},
        {"continuation first", {client_frame(kFin | 0x0, "abc")}, "", 1002, "The WebSocket continuation frame was unexpected"},
        {"text inside a message", {client_frame(0x1, "["), text("1]")}, "", 1002, "The WebSocket data frame was unexpected"},
        {"binary inside a message", {client_frame(0x1, "["), client_frame(kFin | 0x2, "1]")}, "", 1002,
         "The WebSocket data frame was unexpected"},
        {"16-bit length under 126", {client_frame(kFin | 0x1, "abcde", true, 2)}, "", 1002, canonical},
        {"64-bit length under 65536", {client_frame(kFin | 0x1, std::string(200, ' '), true, 8)}, "", 1002, canonical},
        // Past the message limit, refused from the frame header (1009).
        {"one byte past the limit", {client_frame(kFin | 0x1, "", true, 2, kLimit + 1)}, "", 1009, too_big},
        {"past the limit in fragments", {client_frame(0x1, std::string(600, ' ')), client_frame(kFin | 0x0, "", true, 2, 401)},
         "", 1009, too_big},
        {"length with the top bit", {client_frame(kFin | 0x1, "", true, 8, 1ull << 63)}, "", 1009, too_big},
        // Closes: the code comes back; a bad close is a protocol error.
        {"close with a code and reason", {close_frame(1001, "bye")}, "", 1001},
        {"close without payload", {client_frame(kFin | 0x8, "")}, "", 1000},
        {"close with an application code", {close_frame(3000)}, "", 3000},
        {"close of one byte", {client_frame(kFin | 0x8, "\x03")}, "", 1002, "The WebSocket close frame payload size was invalid"},
        {"close code 1005", {close_frame(1005)}, "", 1002, close_code},
        {"close code 999", {close_frame(999)}, "", 1002, close_code},
        {"close code 2000", {close_frame(2000)}, "", 1002, close_code},
        {"close reason not UTF-8", {close_frame(1000, "\xff")}, "", 1002, "The WebSocket close frame payload was not valid utf8"},
        {"unmasked close", {client_frame(kFin | 0x8, "\x03\xe8", false)}, "", 1002, "The WebSocket frame was unmasked"},
    };
}

TEST(ServerWebSocketFrames, EveryKindOfClientFrameGetsTheAnswerOrTheCloseTheProtocolCallsFor) {
    ServerOptions options;
    options.limits.ws_message_limit = kLimit;
    ServerUnderTest s("0", options);
    for (const auto& c : client_cases()) {
        SCOPED_TRACE(c.name);
        s.logs->clear();  // the last case's session has ended and logged all it logs
        {
            FrameClient client(s.port);
            for (const auto& w : c.writes) client.send_raw(w);
            if (c.code == 0) {
                EXPECT_EQ(client.take(c.before.size()), c.before);
                const Frame f = client.frame();
                EXPECT_EQ(f.first, 0x81);
                EXPECT_FALSE(f.masked);
                expect_pong(f.payload, 7);
                // The connection goes on.
                client.send(ping(8));
                expect_pong(client.message(), 8);
            } else {
                EXPECT_EQ(client.take(4), server_close(c.code));
                EXPECT_TRUE(client.ended());
            }
        }
        // The session ends once the client has gone too.
        EXPECT_TRUE(s.wait_open_connections(0));
        ASSERT_TRUE(s.wait_logged_part("client disconnected "));
        if (c.logged) {
            EXPECT_TRUE(s.logged_part(std::string("): ") + c.logged));
        } else {
            EXPECT_FALSE(s.logged_part("websocket error"));
        }
    }
}

// A client may send its first frame in the same write as its upgrade request.
TEST(ServerWebSocketFrames, AFrameSentWithTheUpgradeRequestIsRead) {
    ServerUnderTest s;
    FrameClient c(s.port, 0, text(ping(5)) + text(ping(6)));
    expect_pong(c.message(), 5);
    expect_pong(c.message(), 6);
}

}  // namespace
}  // namespace vellora::server
