/*
 * Converts LibraryStatus to and from its tagged JSON object; the variant's alternatives, the
 * union's unit names and the name array all follow the enum's order, so a new state goes into each
 * at the same position.
 */
#include "vellora_core/config/status.h"

#include <array>
#include <variant>

namespace vellora::core::config {

namespace {

using db::status_tag::Unit;

struct LibraryStatusWire : std::variant<Unit<0>, Unit<1>, Unit<2>, Unit<3>, Unit<4>> {
    using variant::variant;
};
VL_CODEC_UNION(LibraryStatusWire, "LibraryStatus", internally("status"), unit("init"), unit("finish_login"),
               unit("finish_setting"), unit("finish_import"), unit("ready"))

constexpr std::array<std::string_view, 5> kLibraryStatusNames = {"init", "finish_login", "finish_setting",
                                                                 "finish_import", "ready"};

}  // namespace

// The enumerator's value is the index: FinishSetting is 2 and gives "finish_setting". A value cast
// from outside 0 to 4 makes at() throw std::out_of_range.
std::string_view wire_name(LibraryStatus s) { return kLibraryStatusNames.at(static_cast<std::size_t>(s)); }

codec::Status LibraryStatusKind::read(const codec::Value& v, LibraryStatus& out) {
    return db::status_tag::read<LibraryStatusWire>(v, out, "LibraryStatus");
}
void LibraryStatusKind::write(codec::Writer& w, LibraryStatus s) { db::status_tag::write(w, wire_name(s)); }

}  // namespace vellora::core::config
