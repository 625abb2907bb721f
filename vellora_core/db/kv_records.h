// The JSON forms of the records kept in kvs, declared once with the codec:
// the key-value reads and writes and the configuration both use them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/codec/codec.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/kv_values.h"

namespace vellora::core::db {

VL_CODEC_DECLARE_RECORD(Time);            // {"ts":100} or [100]
VL_CODEC_DECLARE_RECORD(ImportProgress);  // {"total":5,"done":2} or [5,2]
VL_CODEC_DECLARE_RECORD(ImportStatus);    // {"remote":{...},"fs":{...}} or [remote, fs]

// {"status":"crashed"} / {"status":"graceful"}: only that object is read
// (other keys are skipped).
struct ShutdownStatusKind {
    using type = ShutdownStatus;
    static codec::Status read(const codec::Value& v, ShutdownStatus& out);
    static void write(codec::Writer& w, ShutdownStatus s);
};

std::string_view wire_name(ShutdownStatus s);  // "graceful"

namespace status_tag {
// Enumerations written as {"status":"<name>"}: read through a unit-only union
// `Wire` so that every error text is the codec's own. The array form the codec
// allows for internally tagged unions is not one of ours.
template <class Wire, class E>
codec::Status read(const codec::Value& v, E& out, std::string_view name) {
    if (!v.is_object()) return err(codec::invalid_type(v, "internally tagged enum " + std::string(name)));
    Wire w;
    VL_TRY(codec::Described<Wire>::read_as(v, w, true));
    out = static_cast<E>(w.index());
    return {};
}
void write(codec::Writer& w, std::string_view value);

template <std::size_t I>
struct Unit {};
}  // namespace status_tag

}  // namespace vellora::core::db

namespace vellora::codec::detail {
template <>
struct KindOf<core::db::ShutdownStatus> {
    using type = core::db::ShutdownStatusKind;
};
}  // namespace vellora::codec::detail
