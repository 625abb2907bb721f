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

// Where a value of JSON text lies: its first byte, the byte after it, and
// for an object member the byte after its key; the elements or members.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t key_end = 0;
    std::vector<Span> kids;
};
// The spans of a text the JSON parser has accepted.
Span scan_spans(std::string_view text);

// What a reader knows of the value's origin; for JSON text also the text
// and the value's span, so that its errors say where reading stopped.
struct Where {
    Source src = Source::value;
    std::string_view text;
    const Span* span = nullptr;
    Where at(const Span* s) const { return {src, text, s}; }
};

struct Field {
    std::string_view key;
    bool required = true;
    // The first field may lack its element in the array form (and takes its default).
    bool defaulted = false;
    codec::Status (*read)(const codec::Value& v, const Where& w, void* record);
};

// `name` is the record's name in texts ("Plugin"); at most 32 fields.
codec::Status read_record(std::string_view name, const Field* fields, std::size_t count, const codec::Value& v,
                          const Where& w, void* record);

codec::Status read_text(const codec::Value& v, const Where&, std::string& out);
codec::Status read_opt_text(const codec::Value& v, const Where&, std::optional<std::string>& out);
codec::Status read_text_list(const codec::Value& v, const Where& w, std::vector<std::string>& out);
codec::Status read_opt_text_list(const codec::Value& v, const Where& w, std::optional<std::vector<std::string>>& out);
codec::Status read_bool(const codec::Value& v, const Where&, bool& out);
codec::Status read_u64(const codec::Value& v, const Where&, std::uint64_t& out);
codec::Status read_i32(const codec::Value& v, const Where&, std::int32_t& out);
codec::Status read_text_map(const codec::Value& v, const Where& w, std::unordered_map<std::string, std::string>& out);
// An enum of names: "name", or {"name": null}. `index` is the name's position.
codec::Status read_names(const codec::Value& v, const Where& w, const std::string_view* names, std::size_t count,
                         std::size_t& index);
// Gives an error met at the value of `w` the place where the text reader
// stops for it: before an array or object it did not take, else after the
// value. Errors of parsed values, and errors already placed, pass unchanged.
codec::Error placed_at_value(codec::Error e, const codec::Value& v, const Where& w);

// One table row: `member<&Plugin::name, read_text>`.
template <class P>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using cls = C;
};
template <auto M, auto R>
codec::Status member(const codec::Value& v, const Where& w, void* record) {
    using C = typename MemberOf<decltype(M)>::cls;
    return R(v, w, static_cast<C*>(record)->*M);
}

}  // namespace vellora::uix::state::strict
