/*
 * Turns parsed JSON values into checked C++ values, with failures returned as message text.
 * members() collects one pointer per wanted key from an object; the typed readers then take such a
 * pointer, and a null one becomes a missing-field error naming the key.
 */
#include "lumidex/src/json/json_read.h"

#include "libs/codec/error.h"

namespace lumidex::json_read {
using vellora::err;
namespace codec = vellora::codec;

// The results follow the order of `keys` and point into `v`, which must outlive them.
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
    // With max UINT32_MAX, 4294967295 passes and 4294967296 is refused; with the default maximum
    // this check cannot fail.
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

}  // namespace lumidex::json_read
