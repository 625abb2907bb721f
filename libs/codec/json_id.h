// Ids in JSON: a signed 64-bit id is written as the JSON string of its decimal
// digits and read from such a string or from a JSON integer. Every record field
// of kind id goes through these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/codec/error.h"
#include "libs/codec/value.h"

namespace vellora::codec {
class Writer;
}

namespace vellora::codec::json_id {

// The integer parser: optional "+" or "-", then ASCII digits only. Its errors are
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
Result<std::int64_t, Error> parse_i64(std::string_view s);

std::string serialize(std::int64_t id);  // "\"42\""
Value to_value(std::int64_t id);
std::string serialize_vec(const std::vector<std::int64_t>& ids);
void write(Writer& w, std::int64_t id);

// A string must parse; an integer within the signed range is taken; any other
// value (null, booleans, fractions, integers past the signed range, arrays,
// objects) gives 0 without an error.
Result<std::int64_t, Error> deserialize(const Value& v);
// An array is required ("Need an array"). Strings that do not parse are left
// out, but a non-empty list whose every element was left out is refused with
// the error of its first element: an empty id list means something else to its
// readers.
Result<std::vector<std::int64_t>, Error> deserialize_vec(const Value& v);
// Null gives no list; otherwise as deserialize_vec.
Result<std::optional<std::vector<std::int64_t>>, Error> deserialize_opt_vec(const Value& v);

// The same readers over JSON text (syntax errors carry their position).
Result<std::int64_t, Error> deserialize_text(std::string_view json);
Result<std::vector<std::int64_t>, Error> deserialize_vec_text(std::string_view json);
Result<std::optional<std::vector<std::int64_t>>, Error> deserialize_opt_vec_text(std::string_view json);

}  // namespace vellora::codec::json_id
