// `Event`: the interface event envelope of every event frame. One JSON object
// whose "ns" names the namespace; the inner event's own members follow in the
// same object. Namespaces 0-5 carry adjacently tagged events ("type"/"data");
// "app" carries an `AppEvent`, whose own "ns" follows the envelope's.
#pragma once

#include <string_view>
#include <variant>

#include "base/special_members.h"
#include "libs/codec/error.h"
#include "vellora_core/records/library_event.h"
#include "vellora_protocol/interface_events.h"

namespace vellora::codec {
class Value;
class Writer;
}  // namespace vellora::codec

namespace vellora::protocol {

// Namespaces in order: router, client, window, view, page, core, app.
struct Event : std::variant<RouterEvent, ClientEvent, WindowEvent, ViewEvent, PageEvent, core::records::LibraryEvent,
                            AppEvent> {
    using variant::variant;
    VL_SPECIAL_MEMBERS_MOVE_ONLY(Event);
};

std::string_view namespace_of(const Event& e);  // "router" ... "app"

// A deep copy (database events hold their records behind pointers).
Event copy_of(const Event& e);

// The codec's reader and writer of the envelope.
struct EventKind {
    using type = Event;
    static codec::Status read(const codec::Value& v, Event& out);
    static void write(codec::Writer& w, const Event& e);
};

}  // namespace vellora::protocol

namespace vellora::codec::detail {
template <class T>
struct KindOf;
template <>
struct KindOf<protocol::Event> {
    using type = protocol::EventKind;
};
}  // namespace vellora::codec::detail
