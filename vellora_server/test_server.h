// A server started on an ephemeral port of 127.0.0.1 with a double in the
// engine's place, for the server's tests over real sockets.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "tests/fakes/desktop_client.h"
#include "tests/fakes/engine_double.h"
#include "vellora_server/server.h"

namespace vellora::server::testkit {

using namespace std::chrono_literals;
using fakes::HttpAnswer;
using protocol::Message;

// The engine double's default: a result for ping, an error for dump_state,
// nothing for anything else.
inline std::optional<protocol::Response> default_answer(std::uint64_t seq, const protocol::Request& r) {
    if (std::holds_alternative<protocol::request::Ping>(r)) {
        // The request's number goes into the payload as well, so a test can tell which ping an
        // answer belongs to: seq 7 gives ["pong",7]. The parse result is unwrapped unchecked, as
        // the text built here is well-formed JSON for every seq.
        auto v = codec::parse(R"(["pong",)" + std::to_string(seq) + "]");
        return protocol::Response(protocol::response::Ok{std::move(v).value()});
    }
    if (std::holds_alternative<protocol::request::DumpState>(r)) {
        return protocol::Response(protocol::response::Error{"no state here"});
    }
    if (std::holds_alternative<protocol::request::GetCoreVersion>(r)) {
        return protocol::Response(protocol::response::Ok{});
    }
    if (std::holds_alternative<protocol::request::Login>(r)) {
        return protocol::Response(protocol::response::Ok{codec::Value(std::string("welcome"))});
    }
    if (std::holds_alternative<protocol::request::UploadFile>(r)) {
        return protocol::Response(protocol::response::Ok{codec::Value(std::string("stored"))});
    }
    // An empty optional means no Response at all, which differs from the Error above: that one is
    // an answer.
    return std::nullopt;
}

// Once constructed, `started` holds a running server, so the methods use it unchecked. The log
// sinks and filter are set through free functions and not kept per instance, so keep one instance
// alive at a time.
struct ServerUnderTest {
    std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<fakes::EngineDouble> engine;
    // The sending end of the channel whose receiver the server takes. Held here so that it lives
    // until after the destructor's body has stopped the server.
    Sender<RoutedCommand> routed;
    std::optional<StartedServer> started;
    std::uint16_t port = 0;

    explicit ServerUnderTest(std::optional<std::string> port_arg = std::string("0"), ServerOptions options = {},
                             fakes::EngineDouble::Answer answer = default_answer) {
        // Logging is redirected before the runtime and the server exist, so that lines logged
        // during start-up are captured too, from trace level up.
        log::set_sinks({logs});
        log::set_filter(log::Filter(log::Level::trace));
        runtime = Runtime::create(2);
        auto ch = protocol::make_engine_channels();
        engine = std::make_unique<fakes::EngineDouble>(std::move(ch.engine), std::move(answer));
        auto [tx, rx] = Channel<RoutedCommand>::unbounded();
        routed = std::move(tx);
        ServerArgs args;
        args.port = std::move(port_arg);
        auto s = start_server(*runtime, args, ch.input, std::move(ch.output), std::move(rx), options);
        // A failed start leaves the constructor as an exception carrying the server's own error
        // text.
        if (!s.ok()) throw std::runtime_error(s.error().message());
        // The port must be read before the next line moves the server out of `s`. With port_arg
        // "0" this is the one the system picked.
        port = s->port();
        started.emplace(std::move(s).value());
    }
    ~ServerUnderTest() {
        // Members would be destroyed only after this body, with the sinks already switched back.
        // The explicit resets stop the server first, then the engine double and the runtime it was
        // started on, while the capture sink still takes their last lines.
        started.reset();
        engine.reset();
        runtime.reset();
        log::set_sinks({log::stderr_sink()});
        log::set_filter(log::Filter());
    }

    bool logged(const std::string& message) const {
        for (const auto& r : logs->records())
            if (r.message == message) return true;
        return false;
    }
    bool wait_logged(const std::string& message, std::chrono::milliseconds timeout = 10s) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            // Looks before it sleeps, so a line already logged returns at once.
            if (logged(message)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool logged_part(std::string_view part) const {
        // Matches a substring at any level. An empty `part` matches as soon as one record exists.
        for (const auto& r : logs->records())
            if (r.message.find(part) != std::string::npos) return true;
        return false;
    }
    bool wait_logged_part(std::string_view part, std::chrono::milliseconds timeout = 20s) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (logged_part(part)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Waits until the server counts exactly `n` open connections.
    bool wait_open_connections(std::size_t n, std::chrono::milliseconds timeout = 20s) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            // The count is sampled every 5 ms, so a value held only between two looks can be
            // missed.
            if (started->open_connections() == n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    HttpAnswer post(const std::string& target, const std::string& body,
                    const std::string& extra = "Content-Type: application/json\r\n") const {
        // `extra` holds whole header lines, each with its own CRLF. Passing it replaces the
        // default Content-Type line.
        return fakes::http_post(port, target, body, extra);
    }
};

template <class T>
std::size_t count_of(const std::vector<Message>& ms) {
    std::size_t n = 0;
    for (const auto& m : ms) n += std::holds_alternative<T>(m) ? 1 : 0;
    return n;
}

inline bool is_client_event(const Message& m, bool connect) {
    // Unwraps three nested variants: Message, Event, ClientEvent. Any other message gives false
    // for both values of `connect`, so false with `connect` set does not mean a disconnect.
    const auto* e = std::get_if<protocol::Event>(&m);
    if (!e) return false;
    const auto* c = std::get_if<protocol::ClientEvent>(e);
    if (!c) return false;
    return connect ? std::holds_alternative<protocol::client::Connect>(*c)
                   : std::holds_alternative<protocol::client::Disconnect>(*c);
}


}  // namespace vellora::server::testkit
