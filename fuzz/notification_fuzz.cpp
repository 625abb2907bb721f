// Arbitrary text to the notification message reader and the heartbeat reply
// reader: both answer a message or an error, never crash; what reads back
// writes to a text that reads to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellora_core/connection/heartbeat.h"
#include "vellora_core/connection/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vellora::core::connection;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto m = protocol::parse(text); m.ok()) {
        (void)protocol::debug(*m);
        const bool control = std::holds_alternative<protocol::message::Ping>(*m) ||
                             std::holds_alternative<protocol::message::Pong>(*m);
        if (!control) {
            auto back = protocol::parse(protocol::to_text(*m));
            if (!back.ok() || !(*back == *m)) std::abort();
        }
    }
    (void)read_heartbeat_text(text);
    return 0;
}
