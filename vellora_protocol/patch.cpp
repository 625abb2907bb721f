#include "vellora_protocol/patch.h"

#include "libs/codec/json_text.h"

namespace vellora::protocol {

std::string_view wire_name(PatchKind k) {
    switch (k) {
        case PatchKind::Assoc: return "assoc";
        case PatchKind::Dissoc: return "dissoc";
        case PatchKind::Merge: return "merge";
        case PatchKind::Concat: return "concat";
        case PatchKind::Conj: return "conj";
    }
    return "assoc";
}

void append_json(std::string& out, const Patch& p) {
    // Appended piece by piece: a full state's value runs to megabytes, copied once.
    out += "{\"type\":\"";
    out += wire_name(p.kind);
    out += "\",\"path\":";
    codec::Writer path;
    path.string(p.path);
    out += path.str();
    if (p.kind != PatchKind::Dissoc) {
        out += ",\"value\":";
        // A patch without a value text still has to be valid JSON.
        if (p.value)
            out += *p.value;
        else
            out += "null";
    }
    out += '}';
}

std::string to_json(const Patch& p) {
    std::string out;
    append_json(out, p);
    return out;
}

}  // namespace vellora::protocol
