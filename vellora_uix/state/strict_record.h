// The reading rules the plugin and site records share: an object form and an
// array form, exact keys, unknown keys skipped, the first missing required
// field in declared order, and the few places where JSON text and an already
// parsed value read differently (a repeated key, a surplus array element, an
// enum given as an object).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/codec/error.h"
#include "libs/codec/value.h"

namespace vellora::uix::state::strict {

// Where the value came from: JSON text (document order, repeated keys kept)
// or a parsed value (members sorted, one per key).
enum class Source : std::uint8_t { text, value };

struct Field {
    std::string_view key;
    bool required = true;
    // The first field may lack its element in the array form (and takes its default).
    bool defaulted = false;
    codec::Status (*read)(const codec::Value& v, Source src, void* record);
};

// `name` is the record's name in texts ("Plugin"); at most 32 fields.
codec::Status read_record(std::string_view name, const Field* fields, std::size_t count, const codec::Value& v,
                          Source src, void* record);

codec::Status read_text(const codec::Value& v, Source, std::string& out);
codec::Status read_opt_text(const codec::Value& v, Source, std::optional<std::string>& out);
codec::Status read_text_list(const codec::Value& v, Source, std::vector<std::string>& out);
codec::Status read_opt_text_list(const codec::Value& v, Source, std::optional<std::vector<std::string>>& out);
codec::Status read_bool(const codec::Value& v, Source, bool& out);
codec::Status read_u64(const codec::Value& v, Source, std::uint64_t& out);
codec::Status read_i32(const codec::Value& v, Source, std::int32_t& out);
codec::Status read_text_map(const codec::Value& v, Source, std::unordered_map<std::string, std::string>& out);
// An enum of names: "name", or {"name": null}. `index` is the name's position.
codec::Status read_names(const codec::Value& v, Source src, const std::string_view* names, std::size_t count,
                         std::size_t& index);

// One table row: `member<&Plugin::name, read_text>`.
template <class P>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using cls = C;
};
template <auto M, auto R>
codec::Status member(const codec::Value& v, Source src, void* record) {
    using C = typename MemberOf<decltype(M)>::cls;
    return R(v, src, static_cast<C*>(record)->*M);
}

}  // namespace vellora::uix::state::strict
