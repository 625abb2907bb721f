#include "vellora_uix/state/strict_record.h"

#include <cassert>

#include "libs/codec/codec.h"

namespace vellora::uix::state::strict {

namespace {

// What the text reader says where a value of the expected shape cannot start.
codec::Error strict_expected_value() { return {codec::ErrorKind::syntax, "expected value"}; }

}  // namespace

codec::Status read_record(std::string_view name, const Field* fields, std::size_t count, const codec::Value& v,
                          Source src, void* record) {
    assert(count <= 32);
    const std::string struct_name = "struct " + std::string(name);
    if (v.is_object()) {
        std::uint32_t seen = 0;
        for (const auto& m : v.as_object()) {
            std::size_t i = 0;
            while (i < count && fields[i].key != m.key) ++i;
            if (i == count) continue;  // no field of that name: skipped, whatever it holds
            const std::uint32_t bit = 1u << i;
            if (seen & bit) return err(codec::duplicate_field(fields[i].key));
            seen |= bit;
            VL_TRY(fields[i].read(m.value, src, record));
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].required && !(seen & (1u << i))) return err(codec::missing_field(fields[i].key));
        }
        return {};
    }
    if (v.is_array()) {
        const auto& a = v.as_array();
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= a.size()) {
                if (i == 0 && fields[0].defaulted) continue;
                // Counted as the fields read so far, the defaulted first one included.
                return err(codec::invalid_length(i, struct_name + " with " + codec::elements(count)));
            }
            VL_TRY(fields[i].read(a[i], src, record));
        }
        if (a.size() > count) {
            if (src == Source::text) return err(codec::Error{codec::ErrorKind::syntax, "trailing characters"});
            return err(codec::invalid_length(a.size(), "fewer elements in array"));
        }
        return {};
    }
    return err(codec::invalid_type(v, struct_name));
}

codec::Status read_text(const codec::Value& v, Source, std::string& out) {
    if (!v.is_string()) return err(codec::invalid_type(v, "a string"));
    out = v.as_string();
    return {};
}

codec::Status read_opt_text(const codec::Value& v, Source src, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::string s;
    VL_TRY(read_text(v, src, s));
    out = std::move(s);
    return {};
}

codec::Status read_text_list(const codec::Value& v, Source src, std::vector<std::string>& out) {
    if (!v.is_array()) return err(codec::invalid_type(v, "a sequence"));
    std::vector<std::string> list;
    list.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
        list.emplace_back();
        VL_TRY(read_text(e, src, list.back()));
    }
    out = std::move(list);
    return {};
}

codec::Status read_opt_text_list(const codec::Value& v, Source src, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::vector<std::string> list;
    VL_TRY(read_text_list(v, src, list));
    out = std::move(list);
    return {};
}

codec::Status read_bool(const codec::Value& v, Source, bool& out) { return codec::Bool::read(v, out); }
codec::Status read_u64(const codec::Value& v, Source, std::uint64_t& out) { return codec::U64::read(v, out); }
codec::Status read_i32(const codec::Value& v, Source, std::int32_t& out) { return codec::I32::read(v, out); }

codec::Status read_text_map(const codec::Value& v, Source src, std::unordered_map<std::string, std::string>& out) {
    if (!v.is_object()) return err(codec::invalid_type(v, "a map"));
    std::unordered_map<std::string, std::string> map;
    for (const auto& m : v.as_object()) {
        std::string s;
        VL_TRY(read_text(m.value, src, s));
        map.insert_or_assign(m.key, std::move(s));  // a repeated key keeps its last value
    }
    out = std::move(map);
    return {};
}

codec::Status read_names(const codec::Value& v, Source src, const std::string_view* names, std::size_t count,
                         std::size_t& index) {
    auto find = [&](const std::string& s) -> codec::Status {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == s) {
                index = i;
                return {};
            }
        }
        return err(codec::unknown_variant(s, names, count));
    };
    if (v.is_string()) return find(v.as_string());
    if (v.is_object()) {
        const auto& o = v.as_object();
        // The text reader meets the first member before it sees a second one.
        if (src == Source::value && o.size() != 1) return err(codec::invalid_value("map", "map with a single key"));
        if (o.empty()) return err(strict_expected_value());
        VL_TRY(find(o.front().key));
        if (!o.front().value.is_null()) return err(codec::invalid_type(o.front().value, "unit"));
        if (o.size() != 1) return err(strict_expected_value());
        return {};
    }
    if (src == Source::text) return err(strict_expected_value());
    return err(codec::invalid_type(v, "string or map"));
}

}  // namespace vellora::uix::state::strict
