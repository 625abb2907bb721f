/*
 * Builds the texts of decoding errors: a found Value is put into words, a sentence for the error
 * kind is wrapped around it, and both end up in an Error. The Value overloads go through describe
 * and then the text overloads, so the two forms are worded alike. No function here sets line or
 * column, which stay 0; the JSON reader fills them in for its syntax errors, and bare_message uses
 * them to cut the position off again.
 */
#include "libs/codec/error.h"

#include <charconv>
#include <cmath>

#include "base/debug_text.h"
#include "libs/codec/value.h"

namespace vellora::codec {
namespace {

// Without a precision, to_chars gives the shortest digits that read back as the same double, which
// fit well within the 64 bytes. So 1.5 stays "1.5", 2.0 comes out as "2" and becomes "2.0", and
// 1e+30 is left alone because of its exponent.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Integral floats keep a decimal point, so 1.0 never reads as the integer 1.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}


}  // namespace

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::Type::null: return "null";
        case Value::Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Type::uinteger: return "integer `" + std::to_string(v.as_uint()) + "`";
        case Value::Type::integer: return "integer `" + std::to_string(v.as_int()) + "`";
        case Value::Type::floating: return "floating point `" + float_text(v.as_float()) + "`";
        case Value::Type::string: {
            std::string s = "string \"";
            append_debug_escaped(s, v.as_string());
            return s + "\"";
        }
        case Value::Type::array: return "sequence";
        case Value::Type::object: return "map";
    }
    // Reached only when type() matches none of the cases above, since each of them returns.
    return "value";
}

Error missing_field(std::string_view key) {
    return {ErrorKind::missing_field, "missing field `" + std::string(key) + "`"};
}

Error duplicate_field(std::string_view key) {
    return {ErrorKind::duplicate_field, "duplicate field `" + std::string(key) + "`"};
}

// With a count of 0 `names` is not read. Names a and b give "expected `a` or `b`"; a, b and c give
// "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
    std::string t = "unknown variant `" + std::string(found) + "`, ";
    if (count == 0) return {ErrorKind::unknown_variant, t + "there are no variants"};
    t += "expected ";
    auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (count == 1) {
        t += q(names[0]);
    } else if (count == 2) {
        t += q(names[0]) + " or " + q(names[1]);
    } else {
        t += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) t += ", ";
            t += q(names[i]);
        }
    }
    return {ErrorKind::unknown_variant, std::move(t)};
}

Error invalid_type(std::string_view found, std::string_view expected) {
    return {ErrorKind::invalid_type, "invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}

Error invalid_type(const Value& found, std::string_view expected) { return invalid_type(describe(found), expected); }

Error invalid_value(std::string_view found, std::string_view expected) {
    return {ErrorKind::invalid_value, "invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

Error invalid_value(const Value& found, std::string_view expected) { return invalid_value(describe(found), expected); }

Error invalid_length(std::size_t count, std::string_view expected) {
    return {ErrorKind::invalid_length, "invalid length " + std::to_string(count) + ", expected " + std::string(expected)};
}

Error custom(std::string text) { return {ErrorKind::custom, std::move(text)}; }

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

std::string Error::bare_message() const {
    if (line == 0) return text;
    const std::string tail = " at line " + std::to_string(line) + " column " + std::to_string(column);
    // The size test comes first: for a text shorter than the ending, the unsigned subtraction
    // would wrap and compare would throw.
    if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        return text.substr(0, text.size() - tail.size());
    return text;
}

}  // namespace vellora::codec
