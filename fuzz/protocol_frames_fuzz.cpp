// Arbitrary bytes into the frame reader, every message reader and the three
// body readers. Whatever reads must also write, and a frame that writes must
// read back to the same text (but for the kinds that are written one way).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/codec/codec.h"
#include "vellora_protocol/frame.h"

using namespace vellora;
using namespace vellora::protocol;

namespace {

template <class T>
void read_and_write(std::string_view text) {
    if (auto r = codec::read_frame<T>(text); r.ok()) (void)codec::write(r.value());
    if (auto r = codec::read_text<T>(text); r.ok()) (void)codec::write(r.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto f = frame::decode(text); f.ok()) {
        auto out = frame::encode(f.value());
        // Encoding may refuse text that is not UTF-8; what it writes must read back alike.
        // State patches are written only, and app events are written in a form
        // (two "ns" keys) that by design does not read back.
        const auto* ev = std::get_if<frame_kind::Event>(&f.value());
        const bool one_way = std::holds_alternative<frame_kind::StatePatch>(f.value()) ||
                             (ev && std::holds_alternative<AppEvent>(ev->event));
        if (out.ok() && !one_way) {
            auto again = frame::decode(out.value());
            if (!again.ok()) std::abort();
            auto out2 = frame::encode(again.value());
            if (!out2.ok() || out2.value() != out.value()) std::abort();
        }
    }
    (void)frame::request_from_json_body(text);
    (void)frame::command_from_json_body(text);
    (void)frame::sequence_from_json_body(text);

    read_and_write<Request>(text);
    read_and_write<Response>(text);
    read_and_write<Command>(text);
    read_and_write<CommanderCommand>(text);
    read_and_write<ActionCommand>(text);
    read_and_write<Action>(text);
    read_and_write<Event>(text);
    read_and_write<RouterEvent>(text);
    read_and_write<ClientEvent>(text);
    read_and_write<WindowEvent>(text);
    read_and_write<ViewEvent>(text);
    read_and_write<PageEvent>(text);
    read_and_write<AppEvent>(text);
    read_and_write<core::records::LibraryEvent>(text);
    return 0;
}
