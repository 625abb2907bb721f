// Operations on an entry's metadata object (db::Metadata): construction,
// column and payload forms, the setter with change tracking, the merge that
// keeps the earliest "creation", and the extraction of changed keys.
// db::Metadata holds the object as canonical JSON text (compact, keys sorted);
// these functions parse it on demand so callers stay free of a JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::fe::metadata {

// Parses one JSON value: null and objects are accepted; any other value is refused
// (Error::Json), since nothing in the system makes a metadata of another shape.
Result<Metadata, Error> from_json(std::string_view text);
// The compact text of the object, "null" for none.
std::string to_json(const Metadata& m);

// Column form: NULL for null data and for an empty object.
std::optional<std::string> to_sql(const Metadata& m);
// NULL gives null data; text that is not a metadata object gives
// "Unrecognized metadata value".
Result<Metadata, std::string> from_sql(const std::optional<std::string>& column);

// Payload form, given the JSON text of the payload's value: a text holding JSON
// is parsed (an unparsable one gives empty metadata), null gives null, an
// object is taken; any other value is refused (Error::Json).
Result<Metadata, Error> deserialize(std::string_view value_json);

// A copy of the data without a change set.
Metadata clone(const Metadata& m);

// Stores key = value (the value given as JSON text) and records the key as
// changed when it had no value or a different one.
Result<void, Error> insert_json(Metadata& m, std::string_view key, std::string_view value_json);
void insert(Metadata& m, std::string_view key, std::string_view text_value);
inline void insert(Metadata& m, std::string_view key, const char* text_value) {
    insert(m, key, std::string_view(text_value));
}
inline void insert(Metadata& m, std::string_view key, const std::string& text_value) {
    insert(m, key, std::string_view(text_value));
}
void insert(Metadata& m, std::string_view key, std::int64_t value);
void insert(Metadata& m, std::string_view key, double value);
void insert(Metadata& m, std::string_view key, bool value);
void mark_changed(Metadata& m, std::string_view key);

// Merges `other` into `self`; `other`'s change set is discarded.
void merge(Metadata& self, Metadata other);
// None when `m` has no change set; otherwise the changed keys still present.
std::optional<Metadata> changes(const Metadata& m);
// The text value of "color_palette".
std::optional<std::string> color_palette(const Metadata& m);
// The JSON text of one key's value.
std::optional<std::string> get_json(const Metadata& m, std::string_view key);

// JSON equality where an integer never equals a real.
bool json_text_equal(std::string_view a, std::string_view b);

// Date-time texts as the merge reads them: RFC 3339 with an offset (compared by
// its UTC instant) or "YYYY-MM-DD HH:MM:SS[.f]" (as written). Gives nanoseconds
// since the epoch.
std::optional<std::int64_t> parse_merge_datetime(std::string_view text);

}  // namespace vellora::core::db::fe::metadata
