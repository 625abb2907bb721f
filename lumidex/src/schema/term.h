// Terms (field id, type byte, order-keeping value bytes), facets and the JSON
// path helpers of JSON fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lumidex/common/datetime.h"
#include "lumidex/src/schema/field_type.h"

namespace lumidex {

using Field = uint32_t;

uint64_t i64_to_u64(int64_t v);
int64_t u64_to_i64(uint64_t v);
uint64_t f64_to_u64(double v);
double u64_to_f64(uint64_t v);

struct FacetParseError {
    std::string text;
    std::string debug() const;
};

// A path of segments kept in encoded form: segments joined by 0x00.
class Facet {
public:
    Facet() = default;  // the root
    static vellora::Result<Facet, FacetParseError> from_text(std::string_view text);
    static Facet from_encoded(std::string encoded) {
        Facet f;
        f.encoded_ = std::move(encoded);
        return f;
    }
    const std::string& encoded_str() const { return encoded_; }
    std::string to_path_text() const;
    bool is_prefix_of(const Facet& other) const;
    bool is_root() const { return encoded_.empty(); }
    bool operator==(const Facet&) const = default;

private:
    std::string encoded_;
};

class Term {
public:
    static Term from_field_and_bytes(Field field, Type type, std::string_view bytes);
    static Term from_field_text(Field field, std::string_view text);
    static Term from_field_i64(Field field, int64_t v);
    static Term from_field_u64(Field field, uint64_t v);
    static Term from_field_f64(Field field, double v);
    static Term from_field_bool(Field field, bool v);
    static Term from_field_date(Field field, common::DateTime v);
    static Term from_facet(Field field, const Facet& facet);

    Field field() const;
    Type value_type() const;  // panics on a malformed term
    std::string_view value_bytes() const { return std::string_view(bytes_).substr(5); }
    const std::string& as_bytes() const { return bytes_; }
    std::string debug() const;
    bool operator==(const Term&) const = default;
    bool operator<(const Term& o) const { return bytes_ < o.bytes_; }

private:
    std::string bytes_;
};

// Builds JSON terms: [field id]'j' then the member path, 0x01 between names,
// 0x00 after the last, the inner type code and the value.
class JsonTermBuilder {
public:
    JsonTermBuilder(std::string& term_buffer, bool expand_dots);
    void push_segment(std::string_view name);
    void pop_segment();
    void close_path(Type type);

private:
    std::string& buf_;
    bool expand_dots_;
    std::vector<size_t> path_stack_{0};
};

namespace json_utils {
std::vector<std::string> split_path(std::string_view path);
std::string column_name_for_path(std::string_view field_name, std::string_view path, bool expand_dots);
// The key under which text values of one JSON path continue each other's positions.
uint32_t path_positions_key(std::string_view term_prefix);
}  // namespace json_utils

}  // namespace lumidex
