// Field types and their options: what a field holds and whether its values
// are indexed, kept in field norms, stored and put into fast fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lumidex/common/datetime.h"

namespace vellora::codec {
// Forward declarations suffice because this header only takes references to these classes.
class Value;
class Writer;
}

namespace lumidex {

// The numeric values double as positions in the table of record names, so they must stay
// consecutive from 0 and in the order of that table.
enum class IndexRecordOption : uint8_t { Basic = 0, WithFreqs = 1, WithFreqsAndPositions = 2 };
using common::DatePrecision;

// Each value is a one-byte code, unrelated to the position in FieldType::Options: I64 is 'i' here
// but alternative 2 there. A new type also needs an entry in the table that type_from_code
// searches and a case in type_name.
enum class Type : uint8_t {
    Str = 's',
    U64 = 'u',
    I64 = 'i',
    F64 = 'f',
    Bool = 'o',
    Date = 'd',
    Facet = 'h',
    Bytes = 'b',
    Json = 'j',
    IpAddr = 'p',
};
// Gives nullopt for a byte that is none of the codes above.
std::optional<Type> type_from_code(uint8_t code);
const char* type_name(Type t);

// Held in a std::optional by its users, where an empty optional means not indexed. The defaults
// here also fill in whatever the JSON leaves out.
struct TextFieldIndexing {
    IndexRecordOption record = IndexRecordOption::Basic;
    bool fieldnorms = true;
    std::string tokenizer = "default";
    // The setters return the object itself, so calls can be chained.
    TextFieldIndexing& set_tokenizer(std::string name) {
        tokenizer = std::move(name);
        return *this;
    }
    TextFieldIndexing& set_index_option(IndexRecordOption r) {
        record = r;
        return *this;
    }
    bool operator==(const TextFieldIndexing&) const = default;
};

// Shared by u64, i64, f64 and bool fields. The constants below and operator| fill it by position,
// so the order of the flags matters.
struct NumericOptions {
    bool indexed = false, fieldnorms = false, fast = false, stored = false, coerce = false;
    NumericOptions& set_stored() {
        stored = true;
        return *this;
    }
    NumericOptions& set_fast() {
        fast = true;
        return *this;
    }
    // A flag is set if either side has it: INDEXED | STORED gives indexed, fieldnorms and stored,
    // with fast and coerce off.
    NumericOptions operator|(const NumericOptions& o) const {
        return {indexed || o.indexed, fieldnorms || o.fieldnorms, fast || o.fast, stored || o.stored, coerce || o.coerce};
    }
    bool operator==(const NumericOptions&) const = default;
};
// Turns on field norms together with indexing, matching the default that reading from JSON
// applies.
inline constexpr NumericOptions INDEXED{true, true, false, false, false};
inline constexpr NumericOptions STORED{false, false, false, true, false};
inline constexpr NumericOptions FAST{false, false, true, false, false};

struct DateOptions {
    bool indexed = false, fieldnorms = false, fast = false, stored = false;
    DatePrecision precision = DatePrecision::Seconds;
    bool operator==(const DateOptions&) const = default;
};
// There is no indexed or fast flag because FieldType answers both the same way for any facet
// field.
struct FacetOptions {
    bool stored = false;
    bool operator==(const FacetOptions&) const = default;
};
struct BytesOptions {
    bool indexed = false, fieldnorms = false, fast = false, stored = false;
    bool operator==(const BytesOptions&) const = default;
};
// The flags are in a different order from BytesOptions: the first value in a brace list is fast
// here but indexed there.
struct IpAddrOptions {
    bool fast = false, stored = false, indexed = false, fieldnorms = false;
    bool operator==(const IpAddrOptions&) const = default;
};
// Whether the field is indexed is told by the presence of indexing, not by a flag.
struct TextOptions {
    std::optional<TextFieldIndexing> indexing;
    bool stored = false, fast = false, coerce = false;
    TextOptions& set_indexing_options(TextFieldIndexing i) {
        indexing = std::move(i);
        return *this;
    }
    TextOptions& set_stored() {
        stored = true;
        return *this;
    }
    bool operator==(const TextOptions&) const = default;
};
// Indexing works as in TextOptions: an empty optional means the object is not indexed.
struct JsonObjectOptions {
    bool stored = false;
    std::optional<TextFieldIndexing> indexing;
    bool fast = false;
    bool expand_dots_enabled = false;
    bool operator==(const JsonObjectOptions&) const = default;
};

// The variant order is the one of the "type" names.
class FieldType {
public:
    using Options = std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions, NumericOptions,
                                 DateOptions, FacetOptions, BytesOptions, JsonObjectOptions, IpAddrOptions>;
    // Each factory names its alternative by index, because four alternatives have the type
    // NumericOptions and the type alone could not choose between them.
    static FieldType text(TextOptions o) { return FieldType(Options(std::in_place_index<0>, std::move(o))); }
    static FieldType u64(NumericOptions o) { return FieldType(Options(std::in_place_index<1>, o)); }
    static FieldType i64(NumericOptions o) { return FieldType(Options(std::in_place_index<2>, o)); }
    static FieldType f64(NumericOptions o) { return FieldType(Options(std::in_place_index<3>, o)); }
    static FieldType boolean(NumericOptions o) { return FieldType(Options(std::in_place_index<4>, o)); }
    static FieldType date(DateOptions o) { return FieldType(Options(std::in_place_index<5>, o)); }
    static FieldType facet(FacetOptions o) { return FieldType(Options(std::in_place_index<6>, o)); }
    static FieldType bytes(BytesOptions o) { return FieldType(Options(std::in_place_index<7>, o)); }
    static FieldType json_object(JsonObjectOptions o) { return FieldType(Options(std::in_place_index<8>, std::move(o))); }
    static FieldType ip_addr(IpAddrOptions o) { return FieldType(Options(std::in_place_index<9>, o)); }

    const Options& options() const { return options_; }
    // The position of the type in Options, from 0 for text to 9 for ip_addr.
    size_t variant() const { return options_.index(); }
    const char* type_name() const;  // "text", "u64", ...
    Type value_type() const;
    std::optional<IndexRecordOption> index_record_option() const;
    bool is_stored() const;
    bool is_fast() const;  // a facet field counts as fast
    // Compares the alternative as well as its options, so a u64 and an i64 field with equal flags
    // are different.
    bool operator==(const FieldType&) const = default;

    void write_json(vellora::codec::Writer& w) const;  // "type" then "options"
    // Reads "type" and "options" from the members of an entry object.
    static std::variant<FieldType, std::string> read_json(const vellora::codec::Value& entry);

private:
    // Private, so outside code builds a value from options through the named factories, which fix
    // the index.
    explicit FieldType(Options o) : options_(std::move(o)) {}
    Options options_;
};

const char* record_option_name(IndexRecordOption r);

}  // namespace lumidex
