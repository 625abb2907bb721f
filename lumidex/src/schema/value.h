// A field value of a document and its binary form in the document store: one
// code byte (0 to 10) and a payload that depends on it.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumidex/common/datetime.h"
#include "lumidex/common/io_error.h"
#include "lumidex/src/schema/term.h"
#include "lumidex/src/tokenizer/token.h"

namespace vellora::codec {
class Value;
}

namespace lumidex {

using Ipv6 = std::array<uint8_t, 16>;

class Value {
public:
    using Bytes = std::vector<uint8_t>;
    // JsonObject holds a codec object with its members sorted by name.
    using JsonObject = std::shared_ptr<const vellora::codec::Value>;
    using Data = std::variant<std::string, PreTokenizedString, uint64_t, int64_t, double, bool, common::DateTime, Facet,
                              Bytes, JsonObject, Ipv6>;
    enum class Kind { Str, PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

    static Value str(std::string s) { return Value(Data(std::in_place_index<0>, std::move(s))); }
    static Value pre_tok_str(PreTokenizedString p) { return Value(Data(std::in_place_index<1>, std::move(p))); }
    static Value u64(uint64_t v) { return Value(Data(std::in_place_index<2>, v)); }
    static Value i64(int64_t v) { return Value(Data(std::in_place_index<3>, v)); }
    static Value f64(double v) { return Value(Data(std::in_place_index<4>, v)); }
    static Value boolean(bool v) { return Value(Data(std::in_place_index<5>, v)); }
    static Value date(common::DateTime v) { return Value(Data(std::in_place_index<6>, v)); }
    static Value facet(Facet f) { return Value(Data(std::in_place_index<7>, std::move(f))); }
    static Value bytes(Bytes b) { return Value(Data(std::in_place_index<8>, std::move(b))); }
    // Members are sorted by name; a repeated name keeps its last value.
    static Value json_object(const vellora::codec::Value& object);
    static Value ip_addr(Ipv6 a) { return Value(Data(std::in_place_index<10>, a)); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    const Data& data() const { return data_; }
    std::optional<int64_t> as_i64() const;
    std::optional<uint64_t> as_u64() const;
    const std::string* as_text() const;
    bool operator==(const Value& o) const;

    void serialize(std::vector<uint8_t>& out) const;
    // What `Value::str(text).serialize(out)` writes.
    static void serialize_str(std::string_view text, std::vector<uint8_t>& out);
    static common::IoResult<Value> deserialize(common::Bytes& cursor);

private:
    explicit Value(Data d) : data_(std::move(d)) {}
    Data data_;
};

}  // namespace lumidex
