// The CBOR subset of the sorted string table's block index: a writer of
// shortest-form heads and a tolerant reader (tags skipped, indefinite lengths
// accepted) that decodes one data item into a small tree.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lumidex/common/io_error.h"

namespace lumidex::common::cbor {

enum class Major : uint8_t { Unsigned = 0, Negative = 1, Bytes = 2, Text = 3, Array = 4, Map = 5, Tag = 6, Simple = 7 };

void write_head(Major major, uint64_t argument, std::vector<uint8_t>& out);
void write_unsigned(uint64_t v, std::vector<uint8_t>& out);
void write_text(std::string_view s, std::vector<uint8_t>& out);

struct Value {
    enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Simple, Float };
    Type type = Type::Simple;
    uint64_t number = 0;  // unsigned value, negative argument, or simple value
    std::string data;     // bytes or text
    std::vector<Value> items;
    // A map: keys[i] -> values[i], in stored order.
    std::vector<Value> keys;
    std::vector<Value> values;

    bool is_key_string() const { return type == Type::Text || type == Type::Bytes; }
};

// Decodes exactly one item spanning all of `input`. Failures are invalid data
// with a short cause.
IoResult<Value> decode(Bytes input);

}  // namespace lumidex::common::cbor
