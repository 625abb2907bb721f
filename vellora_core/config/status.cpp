#include "vellora_core/config/status.h"

#include <array>
#include <variant>

namespace vellora::core::db {

VL_CODEC_RECORD(ImportProgress, "struct ImportProgress",
                field<&ImportProgress::total>("total", optional),
                field<&ImportProgress::done>("done"))
VL_CODEC_RECORD(ImportStatus, "struct ImportStatus",
                field<&ImportStatus::remote>("remote"),
                field<&ImportStatus::fs>("fs"))

}  // namespace vellora::core::db

namespace vellora::core::config {

namespace {

// The readers go through unit-only unions so that every error text is the
// codec's own; the C++ side stays a plain enum.
template <std::size_t I>
struct Unit {};

struct LibraryStatusWire : std::variant<Unit<0>, Unit<1>, Unit<2>, Unit<3>, Unit<4>> {
    using variant::variant;
};
VL_CODEC_UNION(LibraryStatusWire, "LibraryStatus", internally("status"), unit("init"), unit("finish_login"),
               unit("finish_setting"), unit("finish_import"), unit("ready"))

struct ShutdownStatusWire : std::variant<Unit<0>, Unit<1>> {
    using variant::variant;
};
VL_CODEC_UNION(ShutdownStatusWire, "ShutdownStatus", internally("status"), unit("crashed"), unit("graceful"))

constexpr std::array<std::string_view, 5> kLibraryStatusNames = {"init", "finish_login", "finish_setting",
                                                                 "finish_import", "ready"};
constexpr std::array<std::string_view, 2> kShutdownStatusNames = {"crashed", "graceful"};

template <class Wire, class E>
codec::Status read_tagged(const codec::Value& v, E& out, std::string_view name) {
    // The array form the codec allows for internally tagged unions is not one of ours.
    if (!v.is_object()) return err(codec::invalid_type(v, "internally tagged enum " + std::string(name)));
    Wire w;
    VL_TRY(codec::Described<Wire>::read_as(v, w, true));
    out = static_cast<E>(w.index());
    return {};
}

void write_tagged(codec::Writer& w, std::string_view value) {
    w.begin_object();
    w.key("status");
    w.string(value);
    w.end_object();
}

}  // namespace

std::string_view wire_name(LibraryStatus s) { return kLibraryStatusNames.at(static_cast<std::size_t>(s)); }
std::string_view wire_name(ShutdownStatus s) { return kShutdownStatusNames.at(static_cast<std::size_t>(s)); }

codec::Status LibraryStatusKind::read(const codec::Value& v, LibraryStatus& out) {
    return read_tagged<LibraryStatusWire>(v, out, "LibraryStatus");
}
void LibraryStatusKind::write(codec::Writer& w, LibraryStatus s) { write_tagged(w, wire_name(s)); }

codec::Status ShutdownStatusKind::read(const codec::Value& v, ShutdownStatus& out) {
    return read_tagged<ShutdownStatusWire>(v, out, "ShutdownStatus");
}
void ShutdownStatusKind::write(codec::Writer& w, ShutdownStatus s) { write_tagged(w, wire_name(s)); }

}  // namespace vellora::core::config
