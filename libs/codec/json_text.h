// JSON text in and out. `parse` is the reader of request bodies: members stay
// in the order written and a repeated key stays twice, so typed readers can
// refuse it. `parse_frame` gives the parsed-value form used for frames: each
// object holds every key once (the last given) in ascending key order.
// Nesting deeper than 127 levels is refused with "recursion limit exceeded".
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libs/codec/error.h"
#include "libs/codec/value.h"

namespace vellora::codec {

Result<Value, Error> parse(std::string_view text);
Result<Value, Error> parse_frame(std::string_view text);
// The elements of a text that holds one array, each as `parse_frame` gives
// it, for a reader that takes at most `max` of them: true, with `count` set,
// when the text is such an array; false for any other text (`out` is then
// left unspecified), which `parse_frame` reads for its value or its error.
bool parse_frame_elements(std::string_view text, Value* out, std::size_t max, std::size_t& count);
// Reads one value from the front of `text` and stops after it; `consumed` is
// the number of bytes it took. What follows is not looked at.
Result<Value, Error> parse_prefix(std::string_view text, std::size_t& consumed);

// Compact text of a value, members in their held order.
std::string to_text(const Value& v);

// Compact JSON writer: no spaces, keys in the order they are written.
// Strings escape `"`, `\`, \b \f \n \r \t and other controls as \u00xx; every
// other character goes out as its UTF-8 bytes.
class Writer {
public:
    // Pretty: every member and element on a line of its own, indented by two
    // spaces a level, ": " after keys; empty containers stay "{}" and "[]".
    enum class Layout { compact, pretty };
    Writer() = default;
    explicit Writer(Layout layout) : pretty_(layout == Layout::pretty) {}
    // Goes on after `start`, as if the value written were appended to it.
    explicit Writer(std::string start) : out_(std::move(start)), len_(out_.size()) {}
    // Goes on after the first `len` bytes of `buffer`; the bytes past them are
    // room already made, used as they are (a buffer kept from an earlier text).
    Writer(std::string buffer, std::size_t len) : out_(std::move(buffer)), len_(len) {}
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void null();
    void boolean(bool b);
    void integer(std::int64_t i);
    void uinteger(std::uint64_t u);
    // Integral values keep ".0"; a value that is not finite is written as null.
    void floating(double d);
    void floating32(float f);
    void string(std::string_view s);
    void value(const Value& v);  // members in their held order
    // Members in key order, one per key (the last given): the text of
    // `v.normalized()` without making that copy.
    void value_normalized(const Value& v);
    // Appends already-made JSON text as one value.
    void raw(std::string_view json);
    // The next object written continues the one open here: its members follow
    // those already written, and its closing brace closes this one.
    void continue_object() { continue_ = true; }

    const std::string& str() const {
        out_.resize(len_);
        return out_;
    }
    std::string take() {
        out_.resize(len_);
        len_ = 0;
        return std::move(out_);
    }
    // The text so far, in place.
    std::string_view text() const { return {out_.data(), len_}; }
    // The whole buffer, room included, for a writer made from it later.
    std::string release() {
        len_ = 0;
        return std::move(out_);
    }

private:
    // The buffer is grown ahead and written through a pointer; bytes past
    // `len_` are room, cut off when the text is handed out.
    char* room(std::size_t n) {
        if (out_.size() - len_ < n) grow(n);
        return out_.data() + len_;
    }
    void grow(std::size_t n);
    void put(char c) { *room(1) = c, ++len_; }
    void put(std::string_view s);
    template <std::size_t N>
    void put_word(const char* w) {
        std::memcpy(room(N), w, N);
        len_ += N;
    }
    void sep();
    // The quoted text, then `tail` as it stands.
    void put_string(std::string_view s, std::string_view tail = {});
    void close_line();
    template <bool Sorted>
    void put_tree(const Value& v);
    void put_unsorted(const Object& o);
    mutable std::string out_;
    std::size_t len_ = 0;
    std::uint32_t depth_ = 0;  // open containers
    bool comma_ = false;       // the open container already holds something
    bool after_key_ = false;
    bool pretty_ = false;
    bool continue_ = false;
};

}  // namespace vellora::codec
