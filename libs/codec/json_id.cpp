/*
 * Converts signed 64-bit ids to and from JSON. Writing turns the id into decimal digits and quotes
 * them. Reading narrows down in layers: the text readers parse the JSON and pass the Value on, the
 * list readers apply the single-id reader to each element, and that one sends strings to
 * parse_i64. Failures come back as Results, not exceptions.
 */
#include "libs/codec/json_id.h"

#include <limits>

#include "libs/codec/json_text.h"

namespace vellora::codec::json_id {

Result<std::int64_t, Error> parse_i64(std::string_view s) {
    if (s.empty()) return err(custom("cannot parse integer from empty string"));
    bool neg = false;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
        if (s.size() == 1) return err(custom("invalid digit found in string"));
    }
    // Counts characters after the sign, leading zeros included, so a short number padded with
    // zeros takes the checked loop below and still reads correctly.
    if (s.size() - i <= 18) {
        // Eighteen digits never overflow: no range check per digit.
        std::int64_t acc = 0;
        for (; i < s.size(); ++i) {
            const char c = s[i];
            if (c < '0' || c > '9') return err(custom("invalid digit found in string"));
            acc = acc * 10 + (c - '0');
        }
        return neg ? -acc : acc;
    }
    // Accumulate towards the sign so the most negative value fits.
    std::int64_t acc = 0;
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return err(custom("invalid digit found in string"));
        int d = c - '0';
        if (neg) {
            // Tests before multiplying, as signed overflow is undefined. With acc at
            // -922337203685477580, d = 8 gives the limit -922337203685477580 and passes, reaching
            // the minimum exactly; d = 9 gives -922337203685477579 and is refused.
            if (acc < (lo + d) / 10) return err(custom("number too small to fit in target type"));
            acc = acc * 10 - d;
        } else {
            if (acc > (hi - d) / 10) return err(custom("number too large to fit in target type"));
            acc = acc * 10 + d;
        }
    }
    return acc;
}

std::string serialize(std::int64_t id) { return "\"" + std::to_string(id) + "\""; }

Value to_value(std::int64_t id) { return Value(std::to_string(id)); }

std::string serialize_vec(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += serialize(ids[i]);
    }
    return out + "]";
}

void write(Writer& w, std::int64_t id) { w.string(std::to_string(id)); }

Result<std::int64_t, Error> deserialize(const Value& v) {
    if (v.is_string()) return parse_i64(v.as_string());
    if (v.is_int()) return v.as_int();
    // The parser stores non-negative JSON integers as unsigned, so a plain 12 arrives here. The
    // bound is checked before the cast, which would otherwise turn 9223372036854775808 into a
    // negative id.
    if (v.is_uint() && v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.as_uint());
    return std::int64_t{0};
}

Result<std::vector<std::int64_t>, Error> deserialize_vec(const Value& v) {
    if (!v.is_array()) return err(custom("Need an array"));
    std::vector<std::int64_t> out;
    out.reserve(v.as_array().size());
    // Only the first failure is kept, and it is dropped again if any element gets through.
    std::optional<Error> first;
    for (const auto& e : v.as_array()) {
        auto r = deserialize(e);
        if (r.ok())
            out.push_back(*r);
        else if (!first)
            first = std::move(r).error();
    }
    // An empty input array leaves `first` unset and succeeds with an empty list. A null element
    // counts as a read id of 0, so ["x",null] gives {0}, not an error.
    if (out.empty() && first) return err(std::move(*first));
    return out;
}

Result<std::optional<std::vector<std::int64_t>>, Error> deserialize_opt_vec(const Value& v) {
    // Null has to be caught before deserialize_vec, which would refuse it as not an array. An
    // empty array still gives a present, empty list.
    if (v.is_null()) return std::optional<std::vector<std::int64_t>>{};
    VL_TRY_ASSIGN(auto ids, deserialize_vec(v));
    return std::optional<std::vector<std::int64_t>>(std::move(ids));
}

Result<std::int64_t, Error> deserialize_text(std::string_view json) {
    VL_TRY_ASSIGN(Value v, parse(json));
    return deserialize(v);
}

Result<std::vector<std::int64_t>, Error> deserialize_vec_text(std::string_view json) {
    VL_TRY_ASSIGN(Value v, parse(json));
    return deserialize_vec(v);
}

Result<std::optional<std::vector<std::int64_t>>, Error> deserialize_opt_vec_text(std::string_view json) {
    VL_TRY_ASSIGN(Value v, parse(json));
    return deserialize_opt_vec(v);
}

}  // namespace vellora::codec::json_id
