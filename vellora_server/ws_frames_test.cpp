// The frames a WebSocket client reads off the wire, taken apart byte by byte:
// answers of every size, and answers mixed with broadcasts written by other
// threads at the same time, to a client that reads at once or only later.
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
    explicit FrameClient(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        send_raw("GET /ws HTTP/1.1\r\nHost: " + fakes::host_of(port) +
                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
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

}  // namespace
}  // namespace vellora::server
