/*
 * Converts field types to and from the JSON of a schema and answers questions about their options.
 * The index of the alternative held in options_ ties everything together: it selects the name, the
 * value type and the switch case, so the tables and both switches must keep the same order.
 * Reading goes from FieldType::read_json, which finds the two members, through ft_variant, which
 * turns the type name into an index, to ft_read_options, which builds the field type for that
 * index. Failures come back as message strings, and the first one ends the read.
 */
#include "lumidex/src/schema/field_type.h"

#include "libs/codec/error.h"
#include "libs/codec/json_text.h"
#include "lumidex/src/json/json_read.h"

namespace lumidex {
namespace codec = vellora::codec;
namespace jr = json_read;
using vellora::err;

namespace {

// Indexed by the position in FieldType::Options. For example "date" is entry 5, DateOptions is
// alternative 5 and kTypes[5] is Type::Date. Inserting a name in the middle shifts all later ones,
// so the variant, kTypes and the switch cases must move with it.
constexpr std::string_view kTypeNames[] = {"text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};
// Runs parallel to kTypeNames for value_type(), and also serves as the list of valid codes for
// type_from_code.
constexpr Type kTypes[] = {Type::Str, Type::U64, Type::I64, Type::F64, Type::Bool,
                           Type::Date, Type::Facet, Type::Bytes, Type::Json, Type::IpAddr};

// Shared by text and JSON object fields. All three members are written even when they hold
// defaults, so the output does not depend on the defaults used by ft_read_indexing.
void ft_indexing_json(codec::Writer& w, const TextFieldIndexing& i) {
    w.begin_object();
    w.key("record");
    w.string(record_option_name(i.record));
    w.key("fieldnorms");
    w.boolean(i.fieldnorms);
    w.key("tokenizer");
    w.string(i.tokenizer);
    w.end_object();
}

void ft_flag(codec::Writer& w, const char* k, bool v) {
    w.key(k);
    w.boolean(v);
}

// The position equals the IndexRecordOption value: "freq" is entry 1 and WithFreqs is 1. Reading
// casts the position to the enum and writing casts it back.
constexpr std::string_view kRecordNames[] = {"basic", "freq", "position"};
// Positions are cast to and from DatePrecision, so this order must follow the values of that enum.
constexpr std::string_view kPrecisionNames[] = {"seconds", "milliseconds", "microseconds"};

// Handing out data() as a C string works because each view covers a whole string literal, which
// ends in a null character.
const char* ft_precision_name(DatePrecision p) { return kPrecisionNames[static_cast<size_t>(p)].data(); }

// The position of a variant name in `names`.
template <size_t N>
jr::R<size_t> ft_variant(const codec::Value& v, const std::string_view (&names)[N]) {
    // Checked first because as_string() below needs a string. A JSON null fails here too.
    if (!v.is_string()) return err(codec::invalid_type(v, "variant identifier").text);
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == v.as_string()) return i;
    }
    // The full list of names goes into the message, so it can tell which spellings would have been
    // accepted.
    return err(codec::unknown_variant(v.as_string(), names, N).text);
}

// A missing member and an explicit null both mean that the field is not indexed. An object, even
// one with no members, means indexed, and whatever it leaves out keeps the struct default:
// {"record":"freq"} gives WithFreqs with field norms on and the "default" tokenizer.
jr::R<std::optional<TextFieldIndexing>> ft_read_indexing(const codec::Value* v) {
    if (!v || v->is_null()) return std::optional<TextFieldIndexing>();
    // The entries of m follow the order of the names listed here, with a null pointer for a member
    // that is not present. Reordering the list means renumbering the m[...] uses below.
    VL_TRY_ASSIGN(auto m, jr::members(*v, "struct TextFieldIndexing", {"record", "fieldnorms", "tokenizer"}));
    TextFieldIndexing out;
    if (m[0]) {
        VL_TRY_ASSIGN(size_t i, ft_variant(*m[0], kRecordNames));
        // The cast stays in range because ft_variant returns only positions within kRecordNames.
        out.record = static_cast<IndexRecordOption>(i);
    }
    if (m[1]) {
        VL_TRY_ASSIGN(out.fieldnorms, jr::boolean(m[1], "fieldnorms"));
    }
    if (m[2]) {
        VL_TRY_ASSIGN(out.tokenizer, jr::string(m[2], "tokenizer"));
    }
    return std::optional<TextFieldIndexing>(std::move(out));
}

// Only a missing member takes the default. An explicit null is not treated as missing and goes on
// to jr::boolean.
jr::R<bool> ft_opt_bool(const codec::Value* v, std::string_view key, bool dflt) {
    if (!v) return dflt;
    return jr::boolean(v, key);
}

// The variant is a position in kTypeNames. Members passed straight to jr::boolean have no default
// here, while those read through ft_opt_bool may be left out.
jr::R<FieldType> ft_read_options(size_t variant, const codec::Value& o) {
    switch (variant) {
        case 0: {
            VL_TRY_ASSIGN(auto m, jr::members(o, "struct TextOptions", {"indexing", "stored", "fast", "coerce"}));
            TextOptions t;
            VL_TRY_ASSIGN(t.indexing, ft_read_indexing(m[0]));
            VL_TRY_ASSIGN(t.stored, ft_opt_bool(m[1], "stored", false));
            VL_TRY_ASSIGN(t.fast, ft_opt_bool(m[2], "fast", false));
            VL_TRY_ASSIGN(t.coerce, ft_opt_bool(m[3], "coerce", false));
            return FieldType::text(std::move(t));
        }
        // The four numeric types share one options struct and one JSON form; only the factory
        // chosen at the end tells them apart.
        case 1: case 2: case 3: case 4: {
            VL_TRY_ASSIGN(auto m, jr::members(o, "struct NumericOptions", {"indexed", "fieldnorms", "fast", "stored", "coerce"}));
            NumericOptions n;
            VL_TRY_ASSIGN(n.indexed, jr::boolean(m[0], "indexed"));
            // Field norms follow indexed unless given, so indexed must be read first. With
            // {"indexed":true,"stored":false} fieldnorms becomes true; adding "fieldnorms":false
            // turns it off, and a null counts as not given.
            n.fieldnorms = n.indexed;
            if (m[1] && !m[1]->is_null()) {
                VL_TRY_ASSIGN(n.fieldnorms, jr::boolean(m[1], "fieldnorms"));
            }
            VL_TRY_ASSIGN(n.fast, ft_opt_bool(m[2], "fast", false));
            VL_TRY_ASSIGN(n.stored, jr::boolean(m[3], "stored"));
            VL_TRY_ASSIGN(n.coerce, ft_opt_bool(m[4], "coerce", false));
            if (variant == 1) return FieldType::u64(n);
            if (variant == 2) return FieldType::i64(n);
            if (variant == 3) return FieldType::f64(n);
            return FieldType::boolean(n);
        }
        case 5: {
            VL_TRY_ASSIGN(auto m, jr::members(o, "struct DateOptions", {"indexed", "fieldnorms", "fast", "stored", "precision"}));
            DateOptions d;
            VL_TRY_ASSIGN(d.indexed, jr::boolean(m[0], "indexed"));
            VL_TRY_ASSIGN(d.fieldnorms, jr::boolean(m[1], "fieldnorms"));
            VL_TRY_ASSIGN(d.fast, ft_opt_bool(m[2], "fast", false));
            VL_TRY_ASSIGN(d.stored, jr::boolean(m[3], "stored"));
            // Without a precision the default of DateOptions, seconds, stays in place.
            if (m[4]) {
                VL_TRY_ASSIGN(size_t i, ft_variant(*m[4], kPrecisionNames));
                d.precision = static_cast<DatePrecision>(i);
            }
            return FieldType::date(d);
        }
        case 6: {
            VL_TRY_ASSIGN(auto m, jr::members(o, "struct FacetOptions", {"stored"}));
            FacetOptions f;
            VL_TRY_ASSIGN(f.stored, jr::boolean(m[0], "stored"));
            return FieldType::facet(f);
        }
        case 7: {
            VL_TRY_ASSIGN(auto m, jr::members(o, "struct BytesOptions", {"indexed", "fieldnorms", "fast", "stored"}));
            BytesOptions b;
            VL_TRY_ASSIGN(b.indexed, jr::boolean(m[0], "indexed"));
            // Same rule as for numbers: field norms default to indexed. Unlike there, fast has no
            // default here.
            b.fieldnorms = b.indexed;
            if (m[1] && !m[1]->is_null()) {
                VL_TRY_ASSIGN(b.fieldnorms, jr::boolean(m[1], "fieldnorms"));
            }
            VL_TRY_ASSIGN(b.fast, jr::boolean(m[2], "fast"));
            VL_TRY_ASSIGN(b.stored, jr::boolean(m[3], "stored"));
            return FieldType::bytes(b);
        }
        case 8: {
            VL_TRY_ASSIGN(auto m, jr::members(o, "struct JsonObjectOptions", {"stored", "indexing", "fast", "expand_dots_enabled"}));
            JsonObjectOptions j;
            VL_TRY_ASSIGN(j.stored, jr::boolean(m[0], "stored"));
            // Goes through the same reader as text fields, so the null that write_json emits for
            // an unindexed object field reads back as no indexing.
            VL_TRY_ASSIGN(j.indexing, ft_read_indexing(m[1]));
            VL_TRY_ASSIGN(j.fast, jr::boolean(m[2], "fast"));
            VL_TRY_ASSIGN(j.expand_dots_enabled, ft_opt_bool(m[3], "expand_dots_enabled", false));
            return FieldType::json_object(std::move(j));
        }
        // Stands for index 9, the last name in the table. ft_variant never returns a larger one.
        default: {
            VL_TRY_ASSIGN(auto m, jr::members(o, "struct IpAddrOptions", {"fast", "stored", "indexed", "fieldnorms"}));
            IpAddrOptions ip;
            VL_TRY_ASSIGN(ip.fast, jr::boolean(m[0], "fast"));
            VL_TRY_ASSIGN(ip.stored, jr::boolean(m[1], "stored"));
            VL_TRY_ASSIGN(ip.indexed, jr::boolean(m[2], "indexed"));
            VL_TRY_ASSIGN(ip.fieldnorms, jr::boolean(m[3], "fieldnorms"));
            return FieldType::ip_addr(ip);
        }
    }
}

}  // namespace

// Searches the table instead of casting, so a byte that names no type gives nullopt rather than an
// invalid enum value. The byte 'u' gives U64, while 'x' gives nullopt.
std::optional<Type> type_from_code(uint8_t code) {
    for (Type t : kTypes) {
        if (static_cast<uint8_t>(t) == code) return t;
    }
    return std::nullopt;
}

// Gives the enumerator names, which differ from the schema names of FieldType::type_name():
// Type::Str is "Str" here and "text" there.
const char* type_name(Type t) {
    switch (t) {
        case Type::Str: return "Str";
        case Type::U64: return "U64";
        case Type::I64: return "I64";
        case Type::F64: return "F64";
        case Type::Bool: return "Bool";
        case Type::Date: return "Date";
        case Type::Facet: return "Facet";
        case Type::Bytes: return "Bytes";
        case Type::Json: return "Json";
        case Type::IpAddr: return "IpAddr";
    }
    // Reached only with a value outside the enumerators; the switch covers all ten.
    return "Str";
}

// The pointer refers to a string literal, so the caller may keep it and must not free it.
const char* record_option_name(IndexRecordOption r) { return kRecordNames[static_cast<size_t>(r)].data(); }

const char* FieldType::type_name() const { return kTypeNames[options_.index()].data(); }
Type FieldType::value_type() const { return kTypes[options_.index()]; }

// An empty result means the field is not indexed. Text and JSON object fields report the option of
// their indexing settings, facets report Basic whatever their options, and the other types report
// Basic when their indexed flag is set.
std::optional<IndexRecordOption> FieldType::index_record_option() const {
    return std::visit(
        [](const auto& o) -> std::optional<IndexRecordOption> {
            using O = std::decay_t<decltype(o)>;
            // The branches must be chosen at compile time, because only these two structs have an
            // indexing member and the others would not compile here.
            if constexpr (std::is_same_v<O, TextOptions> || std::is_same_v<O, JsonObjectOptions>) {
                if (!o.indexing) return std::nullopt;
                return o.indexing->record;
            } else if constexpr (std::is_same_v<O, FacetOptions>) {
                return IndexRecordOption::Basic;
            } else {
                if (!o.indexed) return std::nullopt;
                return IndexRecordOption::Basic;
            }
        },
        options_);
}

// Works without a case per type because each options struct has a stored member; a new one needs
// it as well.
bool FieldType::is_stored() const {
    return std::visit([](const auto& o) { return o.stored; }, options_);
}

bool FieldType::is_fast() const {
    return std::visit(
        [](const auto& o) {
            using O = std::decay_t<decltype(o)>;
            // FacetOptions has no fast member, so this has to be a compile-time branch with a
            // fixed answer.
            if constexpr (std::is_same_v<O, FacetOptions>) {
                return true;
            } else {
                return o.fast;
            }
        },
        options_);
}

// Adds two members to an object that the caller has already opened and will close, which lets
// Schema::write_json put the name in front of them.
void FieldType::write_json(codec::Writer& w) const {
    w.key("type");
    w.string(type_name());
    w.key("options");
    w.begin_object();
    switch (options_.index()) {
        case 0: {
            const auto& t = std::get<0>(options_);
            // An unindexed text field leaves the member out, while a JSON object field below
            // writes null. ft_read_indexing accepts both.
            if (t.indexing) {
                w.key("indexing");
                ft_indexing_json(w, *t.indexing);
            }
            ft_flag(w, "stored", t.stored);
            ft_flag(w, "fast", t.fast);
            // Written only when set; reading takes a missing coerce as false, so nothing is lost.
            if (t.coerce) ft_flag(w, "coerce", true);
            break;
        }
        case 1: case 2: case 3: case 4: {
            // NumericOptions fills four alternatives, so std::get by type would not compile and
            // std::get by index would need a constant. Visiting reaches the one in use.
            const NumericOptions& n = std::visit(
                [](const auto& o) -> const NumericOptions& {
                    if constexpr (std::is_same_v<std::decay_t<decltype(o)>, NumericOptions>) {
                        return o;
                    } else {
                        // Needed so that the lambda returns a valid reference for each type it is
                        // compiled for. Indexes 1 to 4 all hold NumericOptions, so this branch
                        // does not run here. It is static because the reference outlives the call.
                        static const NumericOptions none;
                        return none;
                    }
                },
                options_);
            ft_flag(w, "indexed", n.indexed);
            ft_flag(w, "fieldnorms", n.fieldnorms);
            ft_flag(w, "fast", n.fast);
            ft_flag(w, "stored", n.stored);
            if (n.coerce) ft_flag(w, "coerce", true);
            break;
        }
        case 5: {
            const auto& d = std::get<5>(options_);
            ft_flag(w, "indexed", d.indexed);
            ft_flag(w, "fieldnorms", d.fieldnorms);
            ft_flag(w, "fast", d.fast);
            ft_flag(w, "stored", d.stored);
            w.key("precision");
            w.string(ft_precision_name(d.precision));
            break;
        }
        // Facets have just this one option; being indexed and fast is fixed for them and not
        // written.
        case 6: ft_flag(w, "stored", std::get<6>(options_).stored); break;
        case 7: {
            const auto& b = std::get<7>(options_);
            ft_flag(w, "indexed", b.indexed);
            ft_flag(w, "fieldnorms", b.fieldnorms);
            ft_flag(w, "fast", b.fast);
            ft_flag(w, "stored", b.stored);
            break;
        }
        case 8: {
            const auto& j = std::get<8>(options_);
            ft_flag(w, "stored", j.stored);
            w.key("indexing");
            if (j.indexing) {
                ft_indexing_json(w, *j.indexing);
            } else {
                w.null();
            }
            ft_flag(w, "fast", j.fast);
            ft_flag(w, "expand_dots_enabled", j.expand_dots_enabled);
            break;
        }
        default: {
            const auto& ip = std::get<9>(options_);
            ft_flag(w, "fast", ip.fast);
            ft_flag(w, "stored", ip.stored);
            ft_flag(w, "indexed", ip.indexed);
            ft_flag(w, "fieldnorms", ip.fieldnorms);
            break;
        }
    }
    w.end_object();
}

// Returns either the field type or an error message. The entry must already be known to be an
// object, which Schema::read_json checks before calling.
std::variant<FieldType, std::string> FieldType::read_json(const codec::Value& entry) {
    const codec::Value* type = nullptr;
    const codec::Value* options = nullptr;
    // Members with other keys are passed over, since the same object also carries the name of the
    // field.
    for (const auto& m : entry.as_object()) {
        if (m.key == "type") {
            // A non-null pointer means the key was seen before, even if its value was JSON null.
            if (type) return codec::duplicate_field("type").text;
            type = &m.value;
        } else if (m.key == "options") {
            if (options) return codec::duplicate_field("options").text;
            options = &m.value;
        }
    }
    if (!type) return jr::missing("type");
    // The name is resolved before the options are required, so an entry with an unknown type and
    // no options reports the unknown type.
    auto variant = ft_variant(*type, kTypeNames);
    if (!variant.ok()) return std::move(variant).error();
    if (!options) return jr::missing("options");
    auto r = ft_read_options(*variant, *options);
    if (!r.ok()) return std::move(r).error();
    return std::move(r).value();
}

}  // namespace lumidex
