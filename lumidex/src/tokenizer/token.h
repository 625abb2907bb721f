// The token record and a text with ready-made tokens, with their JSON forms.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/result.h"

namespace vellora::codec {
// Declared only, as the functions below take them by reference; includers of this header need not
// pull in the codec.
class Value;
class Writer;
}

namespace lumidex {

// One token: a range of the source text, its place in the token sequence and its text, which
// filters may change without touching the offsets.
struct Token {
    uint64_t offset_from = 0;
    uint64_t offset_to = 0;
    // The largest value stands for "before the first token": a stream that increments it on each
    // advance wraps to 0 for its first token.
    uint64_t position = std::numeric_limits<uint64_t>::max();
    std::string text;
    uint64_t position_length = 1;
    // Reserves room up front so that a stream reusing one Token seldom reallocates while its text
    // changes.
    Token() { text.reserve(200); }
    Token(uint64_t from, uint64_t to, uint64_t pos, std::string t, uint64_t len = 1)
        : offset_from(from), offset_to(to), position(pos), text(std::move(t)), position_length(len) {}
    // Restores the default values; clear() leaves the string's capacity in place for the next use.
    void reset() {
        offset_from = offset_to = 0;
        position = std::numeric_limits<uint64_t>::max();
        text.clear();
        position_length = 1;
    }
    bool operator==(const Token& o) const {
        return offset_from == o.offset_from && offset_to == o.offset_to && position == o.position && text == o.text &&
               position_length == o.position_length;
    }

    void write_json(vellora::codec::Writer& w) const;
    static vellora::Result<Token, std::string> read_json(const vellora::codec::Value& v);
};

struct PreTokenizedString {
    std::string text;
    std::vector<Token> tokens;
    bool operator==(const PreTokenizedString&) const = default;

    std::string to_json() const;
    static vellora::Result<PreTokenizedString, std::string> read_json(const vellora::codec::Value& v);
    static vellora::Result<PreTokenizedString, std::string> from_json_text(std::string_view text);
};

}  // namespace lumidex
