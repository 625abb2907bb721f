// One change of the interface state tree as the desktop application applies
// it. The engine's state tree makes patches; the `StatePatch` frame carries
// them, each written as one compact JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::protocol {

enum class PatchKind : std::uint8_t { Assoc, Dissoc, Merge, Concat, Conj };

std::string_view wire_name(PatchKind k);  // "assoc", "dissoc", "merge", "concat", "conj"

struct Patch {
    PatchKind kind = PatchKind::Assoc;
    std::string path;
    // JSON text of the value, inserted into the patch unchanged; none for dissoc.
    std::optional<std::string> value;

    friend bool operator==(const Patch&, const Patch&) = default;
};

// {"type":"assoc","path":"/a/b","value":3}; a dissoc has no "value".
std::string to_json(const Patch& p);
void append_json(std::string& out, const Patch& p);

}  // namespace vellora::protocol
