/*
 * Describes the `kvs` records to the codec. Plain records map field by field, while ShutdownStatus
 * is read through a union of empty alternatives, whose matched index becomes the enum value, and
 * is written by hand as a one-key object.
 */
#include "vellora_core/db/kv_records.h"

#include <array>
#include <variant>

namespace vellora::core::kv_wire {
namespace {

using db::status_tag::Unit;

// The number makes each alternative a distinct type.
struct ShutdownStatusWire : std::variant<Unit<0>, Unit<1>> {
    using variant::variant;
};
VL_CODEC_UNION(ShutdownStatusWire, "ShutdownStatus", internally("status"), unit("crashed"), unit("graceful"))

}  // namespace
}  // namespace vellora::core::kv_wire

namespace vellora::core::db {

VL_CODEC_RECORD(Time, "struct Time", field<&Time::ts>("ts"))
VL_CODEC_RECORD(ImportProgress, "struct ImportProgress",
                field<&ImportProgress::total>("total", optional),
                field<&ImportProgress::done>("done"))
VL_CODEC_RECORD(ImportStatus, "struct ImportStatus",
                field<&ImportStatus::remote>("remote"),
                field<&ImportStatus::fs>("fs"))

namespace {
// Indexed by the enum value, so its order must match both ShutdownStatus and the unit list above:
// "graceful" is alternative 1, read as Graceful, and Graceful writes name 1.
constexpr std::array<std::string_view, 2> kShutdownStatusNames = {"crashed", "graceful"};
}  // namespace

std::string_view wire_name(ShutdownStatus s) { return kShutdownStatusNames.at(static_cast<std::size_t>(s)); }

void status_tag::write(codec::Writer& w, std::string_view value) {
    w.begin_object();
    w.key("status");
    w.string(value);
    w.end_object();
}

codec::Status ShutdownStatusKind::read(const codec::Value& v, ShutdownStatus& out) {
    return status_tag::read<kv_wire::ShutdownStatusWire>(v, out, "ShutdownStatus");
}
void ShutdownStatusKind::write(codec::Writer& w, ShutdownStatus s) { status_tag::write(w, wire_name(s)); }

}  // namespace vellora::core::db
