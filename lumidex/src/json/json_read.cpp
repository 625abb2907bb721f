#include "lumidex/src/directory/json_read.h"

#include "libs/codec/error.h"
#include "lumidex/src/directory/footer.h"

namespace lumidex::json_read {
using vellora::err;
namespace codec = vellora::codec;

R<std::vector<const Value*>> members(const Value& v, std::string_view expecting,
                                     std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return err(codec::invalid_type(v, expecting).text);
    std::vector<const Value*> out(keys.size(), nullptr);
    for (const auto& m : v.as_object()) {
        size_t i = 0;
        for (auto k : keys) {
            if (m.key == k) {
                if (out[i]) return err(codec::duplicate_field(k).text);
                out[i] = &m.value;
                break;
            }
            ++i;
        }
    }
    return out;
}

std::string missing(std::string_view key) { return codec::missing_field(key).text; }

R<uint64_t> u64(const Value* v, std::string_view key, uint64_t max) {
    if (!v) return err(missing(key));
    if (!v->is_uint()) return err(codec::invalid_type(*v, max == UINT32_MAX ? "u32" : "u64").text);
    if (v->as_uint() > max) return err(codec::invalid_value(*v, "u32").text);
    return v->as_uint();
}

R<bool> boolean(const Value* v, std::string_view key) {
    if (!v) return err(missing(key));
    if (!v->is_bool()) return err(codec::invalid_type(*v, "a boolean").text);
    return v->as_bool();
}

R<std::string> string(const Value* v, std::string_view key) {
    if (!v) return err(missing(key));
    if (!v->is_string()) return err(codec::invalid_type(*v, "a string").text);
    return v->as_string();
}

Status version(const Value& v, Version& out) {
    VL_TRY_ASSIGN(auto m, members(v, "struct Version", {"major", "minor", "patch", "index_format_version"}));
    VL_TRY_ASSIGN(out.major, u64(m[0], "major", UINT32_MAX));
    VL_TRY_ASSIGN(out.minor, u64(m[1], "minor", UINT32_MAX));
    VL_TRY_ASSIGN(out.patch, u64(m[2], "patch", UINT32_MAX));
    VL_TRY_ASSIGN(out.index_format_version, u64(m[3], "index_format_version", UINT32_MAX));
    return {};
}

Status footer(const Value& v, Footer& out) {
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 2) return err(codec::invalid_length(a.size(), "struct Footer with 2 elements").text);
        VL_TRY(version(a[0], out.version));
        VL_TRY_ASSIGN(out.crc, u64(&a[1], "crc", UINT32_MAX));
        return {};
    }
    VL_TRY_ASSIGN(auto m, members(v, "struct Footer", {"version", "crc"}));
    if (!m[0]) return err(missing("version"));
    VL_TRY(version(*m[0], out.version));
    VL_TRY_ASSIGN(out.crc, u64(m[1], "crc", UINT32_MAX));
    return {};
}

}  // namespace lumidex::json_read
