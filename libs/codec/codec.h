// The table-driven JSON codec for records and tagged unions.
//
// A record is declared once, as a table: wire key, member, kind, presence.
// The reader (object and array forms), the writer and every error text come
// from that table. Put the declaration in a .cpp of the record's owner and
// VL_CODEC_DECLARE_* (libs/codec/fwd.h) beside the type:
//
//   // folder.h                               // folder.cpp
//   struct Folder {                           VL_CODEC_RECORD(Folder, "struct Folder",
//       std::int64_t id = 0;                      field<&Folder::id, Id>("id"),
//       std::string name;                         field<&Folder::name>("name"),
//       std::optional<SortBy> sort_by;            field<&Folder::sort_by>("sort_by", optional),
//       std::vector<std::int64_t> children;       field<&Folder::children, IdList>("children", defaulted));
//   };
//   VL_CODEC_DECLARE_RECORD(Folder);          VL_CODEC_ENUM(SortBy, "SortBy", "name", "size");
//
//   struct Paste {};                          VL_CODEC_UNION(Action, "Action", adjacently("type", "data"),
//   struct CopyFile { std::int64_t id; };         record("copy_file"), unit("paste"));
//   // (CopyFile has its own VL_CODEC_RECORD table, named "struct variant Action::CopyFile")
//   struct Action : std::variant<CopyFile, Paste> { using variant::variant; };
//
//   auto folder = codec::read_text<Folder>(body);   // Result<Folder, codec::Error>
//   std::string json = codec::write(action);        // {"type":"copy_file","data":{"id":"5"}}
//
// Presence: `required` (key must be present; null only where the kind takes
// it, e.g. std::optional), `optional` (may be absent; the member keeps its
// initial value; still takes its place in the array form), `defaulted` (may be
// absent, and may be left off the end of the array form). `| skip_if_empty`
// makes the writer leave the key out when the value is none or empty.
// Kinds come from the member type (text, flag, integers by width, float,
// std::optional, std::vector, Value for free JSON, declared records, unions and
// enums); ids, id lists, "usize" and date-times are named explicitly.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "libs/codec/json_id.h"
#include "libs/codec/json_text.h"
#include "libs/codec/value.h"

namespace vellora::codec {

// ---- declarations ---------------------------------------------------------

enum class Presence : std::uint8_t { required, optional, defaulted };
struct Rule {
    Presence presence = Presence::required;
    bool skip_if_empty = false;
};
inline constexpr Rule required{Presence::required, false};
inline constexpr Rule optional{Presence::optional, false};
inline constexpr Rule defaulted{Presence::defaulted, false};
struct SkipIfEmpty {};
inline constexpr SkipIfEmpty skip_if_empty{};
constexpr Rule operator|(Rule r, SkipIfEmpty) { return {r.presence, true}; }

struct FieldDesc {
    std::string_view key;
    Rule rule;
    Status (*read)(const Value& v, void* obj);
    void (*write)(Writer& w, const void* obj);
    bool (*empty)(const void* obj);
};

struct RecordDesc {
    std::string_view name;  // "struct Route", "struct variant Request::SwitchLibrary"
    const FieldDesc* fields;
    std::size_t count;
    const std::uint64_t* keys = nullptr;  // name_key of each field's key, side by side for the lookup
};

namespace detail {
// A name's length and first seven bytes in one word: names whose words differ
// differ, so a lookup compares words and checks the text only on a match.
constexpr std::uint64_t name_key(std::string_view s) {
    std::uint64_t k = static_cast<std::uint64_t>(s.size() < 255 ? s.size() : 255) << 56;
    for (std::size_t i = 0; i < 7 && i < s.size(); ++i)
        k |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return k;
}
// name_key of a text met at run time, read a word or two at a time.
inline std::uint64_t text_key(std::string_view s) {
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t len = static_cast<std::uint64_t>(s.size() < 255 ? s.size() : 255) << 56;
        if (s.size() >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data(), 8);
            return (w & 0x00FFFFFFFFFFFFFFull) | len;
        }
        if (s.size() >= 4) {
            // The first and last four bytes; where they overlap they agree.
            std::uint32_t a, b;
            std::memcpy(&a, s.data(), 4);
            std::memcpy(&b, s.data() + s.size() - 4, 4);
            return a | (static_cast<std::uint64_t>(b) << (8 * (s.size() - 4))) | len;
        }
    }
    return name_key(s);
}
template <std::size_t N>
constexpr std::array<std::uint64_t, N> field_keys(const FieldDesc (&f)[N]) {
    std::array<std::uint64_t, N> k{};
    for (std::size_t i = 0; i < N; ++i) k[i] = name_key(f[i].key);
    return k;
}
}  // namespace detail

struct EnumDesc {
    std::string_view name;
    const std::string_view* names;  // wire names; the C++ enum's values are 0..count-1 in this order
    std::size_t count;
};

enum class Style : std::uint8_t { internal, adjacent, external, untagged };
struct Tagging {
    Style style;
    std::string_view tag;
    std::string_view content;
    bool array_form = true;  // adjacent only: the [tag, content] form
    constexpr Tagging no_array_form() const { return {style, tag, content, false}; }
};
constexpr Tagging internally(std::string_view tag) { return {Style::internal, tag, {}}; }
constexpr Tagging adjacently(std::string_view tag, std::string_view content) {
    return {Style::adjacent, tag, content};
}
constexpr Tagging externally() { return {Style::external, {}, {}}; }
constexpr Tagging untagged() { return {Style::untagged, {}, {}}; }

enum class Shape : std::uint8_t { unit, record, newtype, tuple };
struct UnionDesc;
struct VariantDesc;
// What an error about a variant's content says was expected ("tuple variant
// Tag::Pair"); the text is made only when such an error is.
struct Expecting {
    const char* what;  // "newtype variant ", "tuple variant "
    const UnionDesc* in;
    const VariantDesc* variant;
    std::string text() const;
};
struct VariantDesc {
    std::string_view wire;
    std::string_view name;  // in texts ("Uncategorized"); empty: made from the wire name
    Shape shape;
    std::size_t arity;                 // tuple variants
    void* (*emplace)(void* u);         // makes this alternative current, gives it
    const void* (*get)(const void* u);
    const RecordDesc& (*record)();     // record variants
    Status (*read)(const Value& v, void* alt, const Expecting& expected);  // newtype, tuple
    void (*write)(Writer& w, const void* alt);                             // newtype, tuple
};

// The variant's name in texts: `name`, or the wire name in CamelCase.
std::string variant_name(const VariantDesc& v);

struct UnionDesc {
    std::string_view name;  // the name in texts: "Request", "Event", "Tag"
    Tagging tagging;
    const VariantDesc* variants;
    std::size_t count;
    std::size_t (*index)(const void* u);
    const std::uint64_t* keys = nullptr;  // name_key of each wire name, side by side for the lookup
};

namespace detail {
template <std::size_t N>
constexpr std::array<std::uint64_t, N> variant_keys(const std::array<VariantDesc, N>& v) {
    std::array<std::uint64_t, N> k{};
    for (std::size_t i = 0; i < N; ++i) k[i] = name_key(v[i].wire);
    return k;
}
}  // namespace detail

// ---- the generic algorithms (codec.cpp, tagged.cpp) -------------------------

namespace detail {
// Keys and wire names are short and mostly differ in length: compared in
// line, without a call to memcmp.
inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}
Status read_record(const RecordDesc& d, const Value& v, void* obj, bool allow_array);
void write_record(Writer& w, const RecordDesc& d, const void* obj);
Status read_union(const UnionDesc& d, const Value& v, void* obj, bool root);
void write_union(Writer& w, const UnionDesc& d, const void* obj);
Status read_enum(const EnumDesc& d, const Value& v, std::size_t& index);
void write_enum(Writer& w, const EnumDesc& d, std::size_t index);

Status read_signed(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view name, std::int64_t& out);
Status read_unsigned(const Value& v, std::uint64_t hi, std::string_view name, std::uint64_t& out);
Status read_float(const Value& v, std::string_view name, double& out);
Status read_datetime(const Value& v, bool optional, const std::string** text);
Error datetime_error(std::string message);

// While one is open on this thread, the tree being read belongs to the reader's
// caller, who drops it afterwards, and is in the parsed-value form: a free value
// inside it is taken as it stands instead of copied and sorted again. Retrying
// readers (untagged unions) close it for their tries, which read a value more
// than once.
class TakeScope {
public:
    explicit TakeScope(bool take);
    ~TakeScope();
    TakeScope(const TakeScope&) = delete;
    TakeScope& operator=(const TakeScope&) = delete;

private:
    bool before_;
};
template <class E>
std::string message_of(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string>)
        return std::string(e);
    else
        return std::string(e.message());
}
}  // namespace detail

// ---- kinds ----------------------------------------------------------------
// A kind says how one C++ value is read and written:
//   using type; static Status read(const Value&, type&); static void write(Writer&, const type&);
// and, for skip_if_empty, static bool empty(const type&).

struct Text {
    using type = std::string;
    static Status read(const Value& v, std::string& out);
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static bool empty(const std::string& s) { return s.empty(); }
};

struct Bool {
    using type = bool;
    static Status read(const Value& v, bool& out);
    static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class T, class Name>
struct Signed {
    using type = T;
    static Status read(const Value& v, T& out) {
        std::int64_t x = 0;
        VL_TRY(detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name::text, x));
        out = static_cast<T>(x);
        return {};
    }
    static void write(Writer& w, T x) { w.integer(x); }
};

template <class T, class Name>
struct Unsigned {
    using type = T;
    static Status read(const Value& v, T& out) {
        std::uint64_t x = 0;
        VL_TRY(detail::read_unsigned(v, std::numeric_limits<T>::max(), Name::text, x));
        out = static_cast<T>(x);
        return {};
    }
    static void write(Writer& w, T x) { w.uinteger(x); }
};

namespace names {
#define VL_CODEC_NAME_(id, s) struct id { static constexpr std::string_view text = s; };
VL_CODEC_NAME_(i8, "i8") VL_CODEC_NAME_(i16, "i16") VL_CODEC_NAME_(i32, "i32") VL_CODEC_NAME_(i64, "i64")
VL_CODEC_NAME_(u8, "u8") VL_CODEC_NAME_(u16, "u16") VL_CODEC_NAME_(u32, "u32") VL_CODEC_NAME_(u64, "u64")
VL_CODEC_NAME_(usize, "usize")
#undef VL_CODEC_NAME_
}  // namespace names

using I8 = Signed<std::int8_t, names::i8>;
using I16 = Signed<std::int16_t, names::i16>;
using I32 = Signed<std::int32_t, names::i32>;
using I64 = Signed<std::int64_t, names::i64>;
using U8 = Unsigned<std::uint8_t, names::u8>;
using U16 = Unsigned<std::uint16_t, names::u16>;
using U32 = Unsigned<std::uint32_t, names::u32>;
using U64 = Unsigned<std::uint64_t, names::u64>;
using Usize = Unsigned<std::uint64_t, names::usize>;  // same width as U64, other name in texts

struct F32 {
    using type = float;
    static Status read(const Value& v, float& out);
    static void write(Writer& w, float f) { w.floating32(f); }
};
struct F64 {
    using type = double;
    static Status read(const Value& v, double& out);
    static void write(Writer& w, double d) { w.floating(d); }
};

// A free JSON value: objects keep one member per key (the last), in key order.
struct Any {
    using type = Value;
    static Status read(const Value& v, Value& out);
    static void write(Writer& w, const Value& v);
};

struct Id {
    using type = std::int64_t;
    static Status read(const Value& v, std::int64_t& out);
    static void write(Writer& w, std::int64_t id) { json_id::write(w, id); }
};
struct OptId {
    using type = std::optional<std::int64_t>;
    static Status read(const Value& v, type& out);
    static void write(Writer& w, const type& id);
    static bool empty(const type& id) { return !id; }
};
struct IdList {
    using type = std::vector<std::int64_t>;
    static Status read(const Value& v, type& out);
    static void write(Writer& w, const type& ids);
    static bool empty(const type& ids) { return ids.empty(); }
};
// Id lists of outbound and stored records: elements whose string holds no
// integer are left out, even when that leaves the list empty (IdList refuses
// that, because an empty list means something to the actions reading it).
struct LenientIdList {
    using type = std::vector<std::int64_t>;
    static Status read(const Value& v, type& out);
    static void write(Writer& w, const type& ids) { IdList::write(w, ids); }
    static bool empty(const type& ids) { return ids.empty(); }
};
struct OptIdList {
    using type = std::optional<std::vector<std::int64_t>>;
    static Status read(const Value& v, type& out);
    static void write(Writer& w, const type& ids);
    static bool empty(const type& ids) { return !ids; }
};

template <class K>
struct Optional {
    using type = std::optional<typename K::type>;
    static Status read(const Value& v, type& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        out.emplace();
        return K::read(v, *out);
    }
    static void write(Writer& w, const type& x) {
        if (x)
            K::write(w, *x);
        else
            w.null();
    }
    static bool empty(const type& x) { return !x; }
};

template <class K>
struct List {
    using type = std::vector<typename K::type>;
    static Status read(const Value& v, type& out) {
        if (!v.is_array()) return err(invalid_type(v, "a sequence"));
        out.clear();
        out.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) {
            out.emplace_back();
            VL_TRY(K::read(e, out.back()));
        }
        return {};
    }
    static void write(Writer& w, const type& xs) {
        w.begin_array();
        for (const auto& x : xs) K::write(w, x);
        w.end_array();
    }
    static bool empty(const type& xs) { return xs.empty(); }
};

// Date-times through the owner's parser and formatter: `Parse(text)` gives a
// result with ok()/value()/error() (the error's message becomes the text);
// `Format(t)` gives the written string.
template <class T, auto Parse, auto Format>
struct DateTime {
    using type = T;
    static Status read(const Value& v, T& out) {
        const std::string* s = nullptr;
        VL_TRY(detail::read_datetime(v, false, &s));
        auto r = Parse(std::string_view(*s));
        if (!r.ok()) return err(detail::datetime_error(detail::message_of(r.error())));
        out = std::move(r).value();
        return {};
    }
    static void write(Writer& w, const T& t) { w.string(Format(t)); }
};
template <class T, auto Parse, auto Format>
struct OptDateTime {
    using type = std::optional<T>;
    static Status read(const Value& v, type& out) {
        const std::string* s = nullptr;
        VL_TRY(detail::read_datetime(v, true, &s));
        if (!s) {
            out.reset();
            return {};
        }
        auto r = Parse(std::string_view(*s));
        if (!r.ok()) return err(detail::datetime_error(detail::message_of(r.error())));
        out = std::move(r).value();
        return {};
    }
    static void write(Writer& w, const type& t) {
        if (t)
            w.string(Format(*t));
        else
            w.null();
    }
    static bool empty(const type& t) { return !t; }
};

// A type with a declaration (record, union, enum), found by argument-dependent lookup.
template <class T>
struct Described {
    using type = T;
    static Status read(const Value& v, T& out) { return read_as(v, out, false); }
    static Status read_as(const Value& v, T& out, bool root) {
        const auto& d = codec_desc(static_cast<const T*>(nullptr));
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, RecordDesc>) {
            (void)root;
            return detail::read_record(d, v, &out, true);
        } else if constexpr (std::is_same_v<D, UnionDesc>) {
            return detail::read_union(d, v, &out, root);
        } else {
            (void)root;
            std::size_t i = 0;
            VL_TRY(detail::read_enum(d, v, i));
            out = static_cast<T>(i);
            return {};
        }
    }
    static void write(Writer& w, const T& x) {
        const auto& d = codec_desc(static_cast<const T*>(nullptr));
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, RecordDesc>)
            detail::write_record(w, d, &x);
        else if constexpr (std::is_same_v<D, UnionDesc>)
            detail::write_union(w, d, &x);
        else
            detail::write_enum(w, d, static_cast<std::size_t>(x));
    }
};

namespace detail {
template <class T> struct KindOf { using type = Described<T>; };
template <> struct KindOf<std::string> { using type = Text; };
template <> struct KindOf<bool> { using type = Bool; };
template <> struct KindOf<std::int8_t> { using type = I8; };
template <> struct KindOf<std::int16_t> { using type = I16; };
template <> struct KindOf<std::int32_t> { using type = I32; };
template <> struct KindOf<std::int64_t> { using type = I64; };
template <> struct KindOf<std::uint8_t> { using type = U8; };
template <> struct KindOf<std::uint16_t> { using type = U16; };
template <> struct KindOf<std::uint32_t> { using type = U32; };
template <> struct KindOf<std::uint64_t> { using type = U64; };
template <> struct KindOf<float> { using type = F32; };
template <> struct KindOf<double> { using type = F64; };
template <> struct KindOf<Value> { using type = Any; };
template <class T> struct KindOf<std::optional<T>> { using type = Optional<typename KindOf<T>::type>; };
template <class T> struct KindOf<std::vector<T>> { using type = List<typename KindOf<T>::type>; };
}  // namespace detail
template <class T>
using KindOf = typename detail::KindOf<T>::type;

// ---- field and variant declarations --------------------------------------

namespace detail {
template <class P> struct MemberPtr;
template <class C, class T> struct MemberPtr<T C::*> {
    using cls = C;
    using type = T;
};

template <auto M, class K>
Status read_member(const Value& v, void* obj) {
    using C = typename MemberPtr<decltype(M)>::cls;
    return K::read(v, static_cast<C*>(obj)->*M);
}
template <auto M, class K>
void write_member(Writer& w, const void* obj) {
    using C = typename MemberPtr<decltype(M)>::cls;
    K::write(w, static_cast<const C*>(obj)->*M);
}
template <auto M, class K>
bool empty_member(const void* obj) {
    using C = typename MemberPtr<decltype(M)>::cls;
    if constexpr (requires(const typename K::type& x) { K::empty(x); })
        return K::empty(static_cast<const C*>(obj)->*M);
    else
        return false;
}
}  // namespace detail

// One row of a record table. The kind defaults to the member type's kind.
template <auto M, class K = void>
constexpr FieldDesc field(std::string_view key, Rule rule = required) {
    using T = typename detail::MemberPtr<decltype(M)>::type;
    using Kind = std::conditional_t<std::is_void_v<K>, KindOf<T>, K>;
    static_assert(std::is_same_v<typename Kind::type, T>, "the kind does not fit the member's type");
    return {key, rule, &detail::read_member<M, Kind>, &detail::write_member<M, Kind>, &detail::empty_member<M, Kind>};
}

namespace detail {
template <class... A>
std::variant<A...>& variant_base(std::variant<A...>&);
template <class U>
using VariantOf = std::remove_reference_t<decltype(variant_base(std::declval<U&>()))>;
template <class U, std::size_t I>
using Alt = std::variant_alternative_t<I, VariantOf<U>>;

template <class U, std::size_t I>
void* emplace_alt(void* u) {
    auto& v = static_cast<VariantOf<U>&>(*static_cast<U*>(u));
    return &v.template emplace<I>();
}
template <class U, std::size_t I>
const void* get_alt(const void* u) {
    return &std::get<I>(static_cast<const VariantOf<U>&>(*static_cast<const U*>(u)));
}
template <class U>
std::size_t index_of(const void* u) {
    return static_cast<const VariantOf<U>&>(*static_cast<const U*>(u)).index();
}
template <class T>
const RecordDesc& record_of() {
    return codec_desc(static_cast<const T*>(nullptr));
}
template <class K>
Status read_newtype(const Value& v, void* alt, const Expecting&) {
    return K::read(v, *static_cast<typename K::type*>(alt));
}
template <class K>
void write_newtype(Writer& w, const void* alt) {
    K::write(w, *static_cast<const typename K::type*>(alt));
}
Status tuple_shape(const Value& v, std::size_t arity, const Expecting& expected);
template <class T, class... K, std::size_t... J>
Status read_tuple_elems(const Array& a, T& t, std::index_sequence<J...>) {
    Status s;
    ((s.ok() ? (void)(s = K::read(a[J], std::get<J>(t))) : (void)0), ...);
    return s;
}
template <class T, class... K>
Status read_tuple(const Value& v, void* alt, const Expecting& expected) {
    VL_TRY(tuple_shape(v, sizeof...(K), expected));
    return read_tuple_elems<T, K...>(v.as_array(), *static_cast<T*>(alt), std::index_sequence_for<K...>{});
}
template <class T, class... K, std::size_t... J>
void write_tuple_elems(Writer& w, const T& t, std::index_sequence<J...>) {
    (K::write(w, std::get<J>(t)), ...);
}
template <class T, class... K>
void write_tuple(Writer& w, const void* alt) {
    w.begin_array();
    write_tuple_elems<T, K...>(w, *static_cast<const T*>(alt), std::index_sequence_for<K...>{});
    w.end_array();
}
template <class T, class... K>
struct TupleKinds;
template <class... E>
struct TupleKinds<std::tuple<E...>> {
    template <class U, std::size_t I>
    static constexpr VariantDesc make(std::string_view wire, std::string_view name) {
        using T = std::tuple<E...>;
        return {wire, name, Shape::tuple, sizeof...(E), &emplace_alt<U, I>, &get_alt<U, I>, nullptr,
                &read_tuple<T, typename KindOf<E>::type...>, &write_tuple<T, typename KindOf<E>::type...>};
    }
};
template <class A, class B>
struct TupleKinds<std::pair<A, B>> {
    template <class U, std::size_t I>
    static constexpr VariantDesc make(std::string_view wire, std::string_view name) {
        using T = std::pair<A, B>;
        return {wire, name, Shape::tuple, 2, &emplace_alt<U, I>, &get_alt<U, I>, nullptr,
                &read_tuple<T, typename KindOf<A>::type, typename KindOf<B>::type>,
                &write_tuple<T, typename KindOf<A>::type, typename KindOf<B>::type>};
    }
};
}  // namespace detail

// Variant rows, in declaration order (the position is the std::variant index).
struct unit {
    std::string_view wire, name;
    constexpr unit(std::string_view w, std::string_view n = {}) : wire(w), name(n) {}
    template <class U, std::size_t I>
    constexpr VariantDesc make() const {
        return {wire, name, Shape::unit, 0, &detail::emplace_alt<U, I>, &detail::get_alt<U, I>, nullptr, nullptr,
                nullptr};
    }
};
struct record {
    std::string_view wire, name;
    constexpr record(std::string_view w, std::string_view n = {}) : wire(w), name(n) {}
    template <class U, std::size_t I>
    constexpr VariantDesc make() const {
        return {wire,    name, Shape::record, 0, &detail::emplace_alt<U, I>, &detail::get_alt<U, I>,
                &detail::record_of<detail::Alt<U, I>>, nullptr, nullptr};
    }
};
template <class K = void>
struct newtype {
    std::string_view wire, name;
    constexpr newtype(std::string_view w, std::string_view n = {}) : wire(w), name(n) {}
    template <class U, std::size_t I>
    constexpr VariantDesc make() const {
        using T = detail::Alt<U, I>;
        using Kind = std::conditional_t<std::is_void_v<K>, KindOf<T>, K>;
        static_assert(std::is_same_v<typename Kind::type, T>, "the kind does not fit the alternative");
        return {wire, name, Shape::newtype, 1, &detail::emplace_alt<U, I>, &detail::get_alt<U, I>, nullptr,
                &detail::read_newtype<Kind>, &detail::write_newtype<Kind>};
    }
};
// The alternative is a std::tuple or std::pair; elements by their default kinds.
struct tuple {
    std::string_view wire, name;
    constexpr tuple(std::string_view w, std::string_view n = {}) : wire(w), name(n) {}
    template <class U, std::size_t I>
    constexpr VariantDesc make() const {
        return detail::TupleKinds<detail::Alt<U, I>>::template make<U, I>(wire, name);
    }
};

namespace detail {
template <class U, class... S, std::size_t... I>
constexpr std::array<VariantDesc, sizeof...(S)> make_variants_(std::index_sequence<I...>, const S&... s) {
    return {s.template make<U, I>()...};
}
template <class U, class... S>
constexpr std::array<VariantDesc, sizeof...(S)> make_variants(const S&... s) {
    static_assert(sizeof...(S) == std::variant_size_v<VariantOf<U>>, "one row per alternative");
    return make_variants_<U>(std::index_sequence_for<S...>{}, s...);
}
}  // namespace detail

// ---- entry points ---------------------------------------------------------

// Reads a whole message or value. A union read here is the outermost one: its
// tag must be a JSON string (nested tags may also be variant positions).
template <class T, class K = KindOf<T>>
Result<T, Error> read(const Value& v) {
    T out{};
    if constexpr (std::is_same_v<K, Described<T>>) {
        VL_TRY(K::read_as(v, out, true));
    } else {
        VL_TRY(K::read(v, out));
    }
    return out;
}
// The same into `out`, which holds T{} and is left unspecified on failure:
// for a caller that keeps the value inside another, without moving it there.
template <class T, class K = KindOf<T>>
Status read_into(const Value& v, T& out) {
    if constexpr (std::is_same_v<K, Described<T>>)
        return K::read_as(v, out, true);
    else
        return K::read(v, out);
}
// The same from a tree in the parsed-value form (as `parse_frame` gives) that
// the caller drops afterwards: free values are moved out of it, not copied.
template <class T, class K = KindOf<T>>
Result<T, Error> read_taking(Value& v) {
    detail::TakeScope take(true);
    return read<T, K>(v);
}
template <class T, class K = KindOf<T>>
Status read_taking_into(Value& v, T& out) {
    detail::TakeScope take(true);
    return read_into<T, K>(v, out);
}
// From a request body: repeated keys are seen (and refused by the readers).
template <class T, class K = KindOf<T>>
Result<T, Error> read_text(std::string_view text) {
    VL_TRY_ASSIGN(Value v, parse(text));
    return read<T, K>(v);
}
// From a frame: parsed to a value first, so a repeated key keeps its last value.
template <class T, class K = KindOf<T>>
Result<T, Error> read_frame(std::string_view text) {
    VL_TRY_ASSIGN(Value v, parse_frame(text));
    return read<T, K>(v);
}
template <class T, class K = KindOf<T>>
std::string write(const T& x) {
    Writer w;
    K::write(w, x);
    return w.take();
}

}  // namespace vellora::codec

// Definitions; use in the type's namespace, in one .cpp file.
#define VL_CODEC_RECORD(Type, NameText, ...)                                          \
    const ::vellora::codec::RecordDesc& codec_desc(const Type*) {                     \
        using namespace ::vellora::codec;                                             \
        static constexpr FieldDesc vl_fields_[] = {__VA_ARGS__};                      \
        static constexpr auto vl_keys_ = ::vellora::codec::detail::field_keys(vl_fields_); \
        static constexpr RecordDesc vl_desc_{NameText, vl_fields_,                    \
                                             sizeof(vl_fields_) / sizeof(FieldDesc), vl_keys_.data()}; \
        static_assert(sizeof(vl_fields_) / sizeof(FieldDesc) <= 64, "at most 64 fields"); \
        return vl_desc_;                                                              \
    }

#define VL_CODEC_ENUM(Type, NameText, ...)                                                        \
    const ::vellora::codec::EnumDesc& codec_desc(const Type*) {                                   \
        static constexpr std::string_view vl_names_[] = {__VA_ARGS__};                            \
        static constexpr ::vellora::codec::EnumDesc vl_desc_{NameText, vl_names_,                 \
                                                             sizeof(vl_names_) / sizeof(vl_names_[0])}; \
        return vl_desc_;                                                                          \
    }

#define VL_CODEC_UNION(Type, NameText, TaggingExpr, ...)                                               \
    const ::vellora::codec::UnionDesc& codec_desc(const Type*) {                                       \
        using namespace ::vellora::codec;                                                              \
        static constexpr auto vl_variants_ = ::vellora::codec::detail::make_variants<Type>(__VA_ARGS__);                 \
        static constexpr auto vl_keys_ = ::vellora::codec::detail::variant_keys(vl_variants_);            \
        static constexpr UnionDesc vl_desc_{NameText, TaggingExpr, vl_variants_.data(), vl_variants_.size(), \
                                            &::vellora::codec::detail::index_of<Type>, vl_keys_.data()};       \
        return vl_desc_;                                                                               \
    }
