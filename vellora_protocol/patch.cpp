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
    // Written straight on the end of `out`: the writer takes the buffer and gives it back.
    codec::Writer w(std::move(out));
    w.begin_object();
    w.key("type");
    w.string(wire_name(p.kind));
    w.key("path");
    w.string(p.path);
    if (p.kind != PatchKind::Dissoc) {
        w.key("value");
        // A patch without a value text still has to be valid JSON.
        if (p.value)
            w.raw(*p.value);
        else
            w.null();
    }
    w.end_object();
    out = w.take();
}

std::string to_json(const Patch& p) {
    std::string out;
    append_json(out, p);
    return out;
}

}  // namespace vellora::protocol
