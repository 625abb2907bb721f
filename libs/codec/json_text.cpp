#include "libs/codec/json_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"
#include "base/utf8.h"

namespace vellora::codec {

// The reader fills values that are still null in place, without the moves
// and checks of assignment.
struct detail_build {
    static std::string& string(Value& out) {
        new (&out.s_) std::string();
        out.type_ = Value::Type::string;
        return out.s_;
    }
    static void string(Value& out, const char* s, std::size_t n) {
        new (&out.s_) std::string(s, n);
        out.type_ = Value::Type::string;
    }
    template <class It>
    static void array(Value& out, It first, It last) {
        new (&out.a_) Array(first, last);
        out.type_ = Value::Type::array;
    }
    static void object(Value& out, Object&& o) {
        new (&out.o_) Object(std::move(o));
        out.type_ = Value::Type::object;
    }
    static Object& object(Value& out) {
        new (&out.o_) Object();
        out.type_ = Value::Type::object;
        return out.o_;
    }
    // Made at once with `n` empty members, filled in place after.
    static Object& object(Value& out, std::size_t n) {
        new (&out.o_) Object(n);
        out.type_ = Value::Type::object;
        return out.o_;
    }
    // `out` is still null: the value moves in without the checks of assignment.
    static void take(Value& out, Value& from) {
        if (from.scalar()) {
            out.type_ = from.type_;
            out.u_ = from.u_;
            from.type_ = Value::Type::null;
        } else if (from.type_ == Value::Type::string) {
            new (&out.s_) std::string(std::move(from.s_));
            out.type_ = Value::Type::string;
        } else {
            out.move_from(from);
        }
    }
};

namespace {

constexpr std::size_t kMaxDepth = 127;

// What stood where the reader gave up; it decides the error's wording.
enum class Found : std::uint8_t {
    eof,
    string,
    number,
    literal,      // true, false, null
    punctuation,  // [ ] { } : ,
    bad_literal,  // a character no token starts with, or a literal misspelt
    bad_string,
    bad_number,
    bad_bom,
};
enum class Where : std::uint8_t { value, key, after_key, after_element, after_member, trailing };

std::string position(std::string_view text, std::size_t pos) {
    if (pos > text.size()) pos = text.size();
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

const char* wording(Found found, Where where) {
    if (found == Found::eof) return "EOF while parsing a value";
    if (where == Where::trailing) return "trailing characters";
    if (where == Where::key || found == Found::string) return "key must be a string";
    if (found == Found::number || found == Found::bad_number) return "invalid number";
    if (found == Found::bad_string) return "invalid string";
    if (found == Found::bad_literal) return "expected ident";
    return "expected value";
}

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compilers make this one instruction.
constexpr std::uint64_t byte_swap(std::uint64_t w) {
    w = ((w & 0x00FF00FF00FF00FFull) << 8) | ((w >> 8) & 0x00FF00FF00FF00FFull);
    w = ((w & 0x0000FFFF0000FFFFull) << 16) | ((w >> 16) & 0x0000FFFF0000FFFFull);
    return (w << 32) | (w >> 32);
}
static_assert(byte_swap(0x0102030405060708ull) == 0x0807060504030201ull);

// Byte order of keys. Keys are short and differ early: a plain loop beats
// a call to memcmp for each neighbour; keys that share a long start are
// passed over eight bytes to a step while both have eight left.
inline bool key_less(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            if (x != y) return byte_swap(x) < byte_swap(y);
        }
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain stretch of a string: the quote, the backslash,
// controls and the first byte of any multi-byte character.
struct StopTable {
    bool stop[256] = {};
    constexpr StopTable() {
        for (int c = 0; c < 0x20; ++c) stop[c] = true;
        for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StopTable kStop;

// The lowest set bit marks the first of the eight bytes (in memory order, on
// a little-endian machine) that is a stop byte; bits above it may be spurious.
inline std::uint64_t stop_bytes(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const std::uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
    return (((v - ones * 0x20) & ~v) | ((q - ones) & ~q) | ((b - ones) & ~b) | v) & high;
}

// The first eight bytes of a key, the first the most significant, zero
// after its end: keys whose words differ are ordered by them alone. `room`
// bytes from `s` may be read, at least `n`.
inline std::uint64_t key_word(const char* s, std::size_t n, std::size_t room) {
    if (n == 0) return 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (room >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s, 8);
            w = byte_swap(w);
            return n >= 8 ? w : w & (~std::uint64_t{0} << (8 * (8 - n)));
        }
    }
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < 8; ++i) k = (k << 8) | (i < n ? static_cast<unsigned char>(s[i]) : 0u);
    return k;
}

// The reader over the whole text: one pass, values built in place. Members
// and elements of open containers wait on shared stacks, so each finished
// container is made with one allocation of its exact size.
class Reader {
public:
    Reader(std::string_view text, bool sorted) : b_(text.data()), p_(b_), e_(b_ + text.size()), sorted_(sorted) {}

    bool run(Value& out) {
        if (p_ != e_ && static_cast<unsigned char>(*p_) == 0xEF) {  // a byte order mark is passed over
            if (e_ - p_ < 2 || static_cast<unsigned char>(p_[1]) != 0xBB) return fail(Found::bad_bom, Where::value, p_ + 1);
            if (e_ - p_ < 3 || static_cast<unsigned char>(p_[2]) != 0xBF) return fail(Found::bad_bom, Where::value, p_ + 2);
            p_ += 3;
        }
        skip();
        if (!value(out, 0)) return false;
        if (prefix_only) return true;
        skip();
        if (p_ != e_) return unexpected(Where::trailing);
        return true;
    }
    std::size_t consumed() const { return static_cast<std::size_t>(p_ - b_); }

    // The elements of a text that is one array of at most `max` of them, read
    // straight into `out`; anything else is left to `run` and its errors.
    bool run_elements(Value* out, std::size_t max, std::size_t& count) {
        count = 0;
        skip();
        if (p_ == e_ || *p_ != '[') return false;
        ++p_;
        skip();
        if (p_ != e_ && *p_ == ']') {
            ++p_;
        } else {
            while (true) {
                if (count == max || !value(out[count++], 1)) return false;
                skip();
                if (p_ != e_ && *p_ == ',') {
                    ++p_;
                    skip();
                    continue;
                }
                if (p_ != e_ && *p_ == ']') {
                    ++p_;
                    break;
                }
                return false;
            }
        }
        skip();
        return p_ == e_;
    }

    bool prefix_only = false;
    bool too_deep = false;
    Found found = Found::eof;
    Where where = Where::value;
    std::size_t error_pos = 0;

private:
    [[gnu::always_inline]] void skip() {
        // Frames are compact: most calls find no space at all.
        if (p_ != e_ && static_cast<unsigned char>(*p_) > ' ') return;
        while (p_ != e_ && is_space(*p_)) ++p_;
    }

    bool fail(Found f, Where w, const char* at) {
        found = f;
        where = w;
        error_pos = static_cast<std::size_t>(at - b_) + 1;  // the offending byte counted, as a column
        return false;
    }

    // The token at p_ was not the one wanted: read it only to say what it was
    // and where it ends.
    bool unexpected(Where w) {
        if (p_ == e_) return fail(Found::eof, w, e_);
        const char c = *p_;
        switch (c) {
            case '[': case ']': case '{': case '}': case ':': case ',': return fail(Found::punctuation, w, p_);
            case '"': {
                std::string scratch;
                const char* at = nullptr;
                if (!string_body(scratch, at)) return fail(Found::bad_string, w, at);
                return fail(Found::string, w, p_ - 1);
            }
            case 't': case 'f': case 'n': {
                const char* at = nullptr;
                if (!literal_end(at)) return fail(Found::bad_literal, w, at);
                return fail(Found::literal, w, at - 1);
            }
            default:
                if (c == '-' || is_digit(c)) {
                    const char* at = nullptr;
                    bool is_float = false;
                    if (!number_end(at, is_float)) return fail(Found::bad_number, w, at);
                    return fail(Found::number, w, at - 1);
                }
                return fail(Found::bad_literal, w, p_);
        }
    }

    // Checks the literal at p_; `at` is one past its end, or the byte that spoils it.
    bool literal_end(const char*& at) const {
        const char* word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
        const char* q = p_;
        for (; *word; ++word, ++q) {
            if (q == e_ || *q != *word) {
                at = q;
                return false;
            }
        }
        at = q;
        return true;
    }

    // The extent of the number at p_ by JSON's grammar; `at` is one past its
    // end, or the byte where a digit was wanted.
    bool number_end(const char*& at, bool& is_float) const {
        const char* q = p_;
        if (*q == '-') ++q;
        if (q == e_ || !is_digit(*q)) {
            at = q;
            return false;
        }
        if (*q == '0') {
            ++q;
        } else {
            while (q != e_ && is_digit(*q)) ++q;
        }
        if (q != e_ && *q == '.') {
            is_float = true;
            ++q;
            if (q == e_ || !is_digit(*q)) {
                at = q;
                return false;
            }
            while (q != e_ && is_digit(*q)) ++q;
        }
        if (q != e_ && (*q == 'e' || *q == 'E')) {
            is_float = true;
            ++q;
            if (q != e_ && (*q == '+' || *q == '-')) ++q;
            if (q == e_ || !is_digit(*q)) {
                at = q;
                return false;
            }
            while (q != e_ && is_digit(*q)) ++q;
        }
        at = q;
        return true;
    }

    // Up to seven digits at q, found and added up in one word without a
    // branch per digit: true with q past them and their value in `u`; false
    // (nothing moved) where fewer than eight bytes remain or eight digits
    // follow, for the loop byte by byte.
    bool short_digits(const char*& q, std::uint64_t& u) const {
        if constexpr (std::endian::native == std::endian::little) {
            if (e_ - q < 8) return false;
            std::uint64_t v;
            std::memcpy(&v, q, 8);
            const std::uint64_t x = v ^ 0x3030303030303030ull;  // a digit's byte becomes its value
            // A byte is not a digit where its high half is set, before or after adding six.
            const std::uint64_t other = (x | (x + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
            if (!other) return false;
            const int n = std::countr_zero(other) >> 3;
            if (n == 0) {
                u = 0;
                return true;
            }
            // The digits moved to the top, the first highest: zeros lead.
            std::uint64_t d = x << (8 * (8 - n));
            d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFull;
            d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFull;
            d = (d * 10000 + (d >> 32)) & 0x00000000FFFFFFFFull;
            u = d;
            q += n;
            return true;
        }
        return false;
    }

    bool number(Value& out) {
        // The usual number, a short integer, in one pass; anything else (a
        // fraction, an exponent, a leading zero, 19 digits or more, a malformed
        // one) by the grammar below.
        {
            const char* q = p_;
            const bool neg = *q == '-';
            if (neg) ++q;
            const char* const first = q;
            std::uint64_t u = 0;
            if (!short_digits(q, u))
                while (q != e_ && is_digit(*q) && q - first < 18) u = u * 10 + static_cast<std::uint64_t>(*q++ - '0');
            const bool plain = q != first && !(*first == '0' && q - first > 1) &&
                               (q == e_ || (!is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E'));
            if (plain) {
                if (neg)
                    out = Value(u == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(u));
                else
                    out = Value(u);
                p_ = q;
                return true;
            }
        }
        const char* end = nullptr;
        bool is_float = false;
        if (!number_end(end, is_float)) return fail(Found::bad_number, Where::value, end);
        const char* q = p_;
        const bool neg = *q == '-';
        if (!is_float) {
            if (neg) ++q;
            std::uint64_t u = 0;
            bool fits = end - q <= 20;
            // Up to 19 digits always fit; only a twentieth is checked.
            const char* plain = fits ? std::min(end, q + 19) : q;
            for (const char* d = q; d != plain; ++d) u = u * 10 + static_cast<std::uint64_t>(*d - '0');
            if (fits && plain != end) {
                const auto digit = static_cast<std::uint64_t>(*plain - '0');
                if (u > (UINT64_MAX - digit) / 10) fits = false;
                else u = u * 10 + digit;
            }
            if (fits && !neg) {
                out = Value(u);
                p_ = end;
                return true;
            }
            if (fits && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                out = Value(u == 0 ? std::int64_t{0} : static_cast<std::int64_t>(0 - u));
                p_ = end;
                return true;
            }
            // Past the integer range: read as a float.
        }
        double d = 0;
        auto r = std::from_chars(p_, end, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow gives zero; overflow is refused.
            std::string copy(p_, end);
            d = std::strtod(copy.c_str(), nullptr);
            if (!std::isfinite(d)) return fail(Found::number, Where::value, end - 1);  // no JSON value holds it
        }
        out = Value(d);
        p_ = end;
        return true;
    }

    // A multi-byte character by the one UTF-8 rule; on failure `at` is the
    // byte that breaks it.
    bool utf8_char(const char*& q, const char*& at) const {
        const std::string_view rest(q, static_cast<std::size_t>(e_ - q));
        char32_t cp;
        const std::size_t n = utf8::decode_strict(rest, cp);
        if (n == 0) {
            at = q + utf8::malformed_at(rest);
            return false;
        }
        q += n;
        return true;
    }

    bool four_hex(const char*& q, std::uint32_t& cp, const char*& at) const {
        cp = 0;
        for (int k = 0; k < 4; ++k, ++q) {
            const int h = q == e_ ? -1 : hex_digit(*q);
            if (h < 0) {
                at = q;
                return false;
            }
            cp = (cp << 4) | static_cast<std::uint32_t>(h);
        }
        return true;
    }

    // Passes over plain ASCII from q: stops at the end or at a stop byte,
    // eight bytes at a time while eight remain.
    const char* plain_ascii(const char* q) const {
        if constexpr (std::endian::native == std::endian::little) {
            while (e_ - q >= 8) {
                std::uint64_t v;
                std::memcpy(&v, q, 8);
                if (const std::uint64_t m = stop_bytes(v)) return q + (std::countr_zero(m) >> 3);
                q += 8;
            }
        }
        while (q != e_ && !kStop.stop[static_cast<unsigned char>(*q)]) ++q;
        return q;
    }

    // Passes over plain text from q, multi-byte characters checked: stops at
    // the end, a quote, a backslash or a control; false (with `at`) at a
    // malformed character.
    bool plain_text(const char*& q, const char*& at) const {
        while (true) {
            q = plain_ascii(q);
            if (q == e_ || static_cast<unsigned char>(*q) < 0x80) return true;
            if (!utf8_char(q, at)) return false;
        }
    }

    // Reads the string whose opening quote is at p_ into `out`; p_ ends past
    // the closing quote. On failure `at` is the offending byte.
    bool string_body(std::string& out, const char*& at) {
        const char* q = p_ + 1;
        const char* run = q;
        // The common case first: no escape, the text taken in one piece.
        while (true) {
            if (!plain_text(q, at)) return false;
            if (q == e_) {
                at = q;
                return false;
            }
            const auto c = static_cast<unsigned char>(*q);
            if (c == '"') {
                const auto n = static_cast<std::size_t>(q - run);
                out.append(run, n);
                p_ = q + 1;
                return true;
            }
            if (c != '\\') {  // a control character
                at = q;
                return false;
            }
            out.append(run, static_cast<std::size_t>(q - run));
            ++q;
            if (q == e_) {
                at = q;
                return false;
            }
            switch (*q) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    ++q;
                    std::uint32_t cp = 0;
                    if (!four_hex(q, cp, at)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // Must be followed by the low half of the pair.
                        if (q == e_ || *q != '\\') {
                            at = q;
                            return false;
                        }
                        ++q;
                        if (q == e_ || *q != 'u') {
                            at = q;
                            return false;
                        }
                        ++q;
                        std::uint32_t lo = 0;
                        if (!four_hex(q, lo, at)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) {
                            at = q - 1;
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        at = q - 1;
                        return false;
                    }
                    utf8::append(out, static_cast<char32_t>(cp));
                    run = q;
                    continue;
                }
                default:
                    at = q;
                    return false;
            }
            ++q;
            run = q;
        }
    }

    bool string_value(Value& out, Where w) {
        // The usual string, plain to its quote, made at once from the text;
        // any other read again by the general reader.
        const char* q = p_ + 1;
        const char* at = nullptr;
        if (plain_text(q, at) && q != e_ && *q == '"') {
            detail_build::string(out, p_ + 1, static_cast<std::size_t>(q - (p_ + 1)));
            p_ = q + 1;
            return true;
        }
        if (!string_body(detail_build::string(out), at)) return fail(Found::bad_string, w, at);
        return true;
    }

    // Whitespace before the value is already passed over.
    bool value(Value& out, std::size_t depth) {
        if (p_ == e_) return fail(Found::eof, Where::value, e_);
        switch (*p_) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': return string_value(out, Where::value);
            case 't':
            case 'f':
            case 'n': {
                const char* at = nullptr;
                if (!literal_end(at)) return fail(Found::bad_literal, Where::value, at);
                out = *p_ == 'n' ? Value() : Value(*p_ == 't');
                p_ = at;
                return true;
            }
            default:
                if (*p_ == '-' || is_digit(*p_)) return number(out);
                return unexpected(Where::value);
        }
    }

    // Reads the next element onto the stack: a scalar or a string in place, a
    // container aside (its own elements go on the same stack while it is read).
    bool element(std::vector<Value>& stack, std::size_t depth) {
        skip();
        const char c = p_ != e_ ? *p_ : '\0';
        if (c == '{' || c == '[') {
            Value v;
            if (!value(v, depth)) return false;
            stack.push_back(std::move(v));
            return true;
        }
        if (c == '"') return string_value(stack.emplace_back(), Where::value);
        if (c == '-' || is_digit(c)) return number(stack.emplace_back());
        return value(stack.emplace_back(), depth);
    }

    bool array(Value& out, std::size_t depth) {
        if (depth + 1 > kMaxDepth) {
            too_deep = true;
            return false;
        }
        ++p_;
        skip();
        if (p_ != e_ && *p_ == ']') {
            ++p_;
            detail_build::array(out, elements_.end(), elements_.end());
            return true;
        }
        const std::size_t base = elements_.size();
        while (true) {
            if (!element(elements_, depth + 1)) return false;
            skip();
            if (p_ != e_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ != e_ && *p_ == ']') {
                ++p_;
                break;
            }
            return unexpected(Where::after_element);
        }
        detail_build::array(out, std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(base)),
                            std::make_move_iterator(elements_.end()));
        elements_.resize(base);
        return true;
    }

    bool object(Value& out, std::size_t depth) {
        if (depth + 1 > kMaxDepth) {
            too_deep = true;
            return false;
        }
        ++p_;
        skip();
        if (p_ != e_ && *p_ == '}') {
            ++p_;
            detail_build::object(out, Object{});
            return true;
        }
        const std::size_t base = members_.size();
        while (true) {
            if (p_ == e_ || *p_ != '"') return unexpected(Where::key);
            const std::size_t at_member = members_.size();
            if (!key(members_.emplace_back())) return false;
            skip();
            if (p_ == e_ || *p_ != ':') return unexpected(Where::after_key);
            ++p_;
            skip();
            const char c = p_ != e_ ? *p_ : '\0';
            if (c == '{' || c == '[') {
                // A container pushes onto the stacks while it is read: it is
                // built aside and moved into its member, which may have moved.
                Value v;
                if (!value(v, depth + 1)) return false;
                detail_build::take(members_[at_member].value, v);
            } else if (c == '"') {  // the usual member, read here without the general call
                if (!string_value(members_[at_member].value, Where::value)) return false;
            } else if (c == '-' || is_digit(c)) {
                if (!number(members_[at_member].value)) return false;
            } else if (!value(members_[at_member].value, depth + 1)) {
                return false;
            }
            skip();
            if (p_ != e_ && *p_ == ',') {
                ++p_;
                skip();
                continue;
            }
            if (p_ != e_ && *p_ == '}') {
                ++p_;
                break;
            }
            return unexpected(Where::after_member);
        }
        const std::size_t n = members_.size() - base;
        Pending* const m = members_.data() + base;
        if (sorted_ && n > 1 && n <= kSortInPlace) {
            sorted_object(out, m, n);
        } else {
            Object& o = detail_build::object(out, n);
            for (std::size_t i = 0; i < n; ++i) place(o[i], m[i]);
            if (sorted_) detail::normalize_members(o);
        }
        members_.resize(base);
        return true;
    }

    // A member waiting for its object to close. A plain key stays in the text
    // until then; only one with an escape is made aside.
    struct Pending {
        const char* key;       // into the text; null: `escaped_[len]`
        std::size_t len;
        std::uint64_t word;    // key_word of the key
        Value value;
    };

    // Reads the key at p_ (its opening quote) into `m`.
    bool key(Pending& m) {
        const char* q = p_ + 1;
        const char* at = nullptr;
        if (!plain_text(q, at)) return fail(Found::bad_string, Where::key, at);
        if (q != e_ && *q == '"') {
            m.key = p_ + 1;
            m.len = static_cast<std::size_t>(q - m.key);
            m.word = key_word(m.key, m.len, static_cast<std::size_t>(e_ - m.key));
            p_ = q + 1;
            return true;
        }
        std::string& k = escaped_.emplace_back();
        if (!string_body(k, at)) return fail(Found::bad_string, Where::key, at);
        m.key = nullptr;
        m.len = escaped_.size() - 1;
        m.word = key_word(k.data(), k.size(), k.size());
        return true;
    }

    std::string_view key_of(const Pending& m) const {
        return m.key ? std::string_view(m.key, m.len) : std::string_view(escaped_[m.len]);
    }
    bool pending_less(const Pending& a, const Pending& b) const {
        if (a.word != b.word) return a.word < b.word;
        const std::string_view x = key_of(a), y = key_of(b);
        const std::size_t n = std::min(x.size(), y.size());
        for (std::size_t i = 8; i < n; ++i)
            if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
        return x.size() < y.size();
    }

    // Made into an empty member of its object: the key written once, in place.
    void place(Member& to, Pending& from) {
        if (from.key)
            to.key.append(from.key, from.len);
        else
            to.key = std::move(escaped_[from.len]);
        detail_build::take(to.value, from.value);
    }

    // A small object in the parsed-value form: its waiting members are put in
    // key order by their positions, then each made once in the object, which
    // is made at its final size. Of a repeated key the last given is kept, as
    // normalize_members keeps it.
    static constexpr std::size_t kSortInPlace = 32;
    void sorted_object(Value& out, Pending* m, std::size_t n) {
        std::uint8_t order[kSortInPlace];
        if (n <= 8) {
            // Each member's place is the count of words below its own,
            // counted without a branch; where all words differ (no key
            // repeated, none alike in its first eight bytes) the places are
            // all different and the order is made.
            std::uint32_t taken = 0;
            for (std::size_t i = 0; i < n; ++i) {
                std::size_t below = 0;
                for (std::size_t j = 0; j < n; ++j) below += m[j].word < m[i].word;
                order[below] = static_cast<std::uint8_t>(i);
                taken |= std::uint32_t{1} << below;
            }
            if (taken == (std::uint32_t{1} << n) - 1) {
                Object& o = detail_build::object(out, n);
                for (std::size_t k = 0; k < n; ++k) place(o[k], m[order[k]]);
                return;
            }
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Stable insertion: an equal key goes after the ones before it.
            std::size_t j = kept;
            while (j > 0 && pending_less(m[i], m[order[j - 1]])) --j;
            if (j != kept) std::memmove(order + j + 1, order + j, kept - j);
            order[j] = static_cast<std::uint8_t>(i);
            ++kept;
        }
        // Sorted, so the next is not less: not greater either means the same
        // key, and the later one wins.
        std::size_t kept_count = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (k + 1 == n || pending_less(m[order[k]], m[order[k + 1]])) order[kept_count++] = order[k];
        Object& o = detail_build::object(out, kept_count);
        for (std::size_t k = 0; k < kept_count; ++k) place(o[k], m[order[k]]);
    }

    const char* b_;
    const char* p_;
    const char* e_;
    bool sorted_;
    // The waiting elements and members, kept from one text to the next on
    // this thread so that a small frame allocates only its own containers.
    struct Stacks {
        std::vector<Value> elements;
        std::vector<Pending> members;
        std::vector<std::string> escaped;  // keys with an escape
    };
    // A text read after this thread's stacks were destroyed (by a destructor
    // that runs later in the thread's or the program's exit) uses its own.
    struct ThreadStacks : Stacks {
        ~ThreadStacks() { gone_ = true; }
    };
    static inline thread_local bool gone_ = false;
    static Stacks* thread_stacks() {
        if (gone_) return nullptr;
        thread_local ThreadStacks s;
        return &s;
    }

public:
    // After each text: stacks grown by a very large one are given back.
    void trim() {
        constexpr std::size_t kKeep = 1024;
        stacks_.elements.clear();
        stacks_.members.clear();
        stacks_.escaped.clear();
        if (stacks_.elements.capacity() > kKeep) std::vector<Value>().swap(stacks_.elements);
        if (stacks_.members.capacity() > kKeep) std::vector<Pending>().swap(stacks_.members);
        if (stacks_.escaped.capacity() > kKeep) std::vector<std::string>().swap(stacks_.escaped);
    }

private:
    Stacks own_;
    Stacks* const shared_ = thread_stacks();
    Stacks& stacks_ = shared_ ? *shared_ : own_;
    std::vector<Value>& elements_ = stacks_.elements;
    std::vector<Pending>& members_ = stacks_.members;
    std::vector<std::string>& escaped_ = stacks_.escaped;
};

Result<Value, Error> read(std::string_view text, bool sorted, std::size_t* consumed = nullptr) {
    Reader r(text, sorted);
    r.prefix_only = consumed != nullptr;
    Value v;
    const bool ok = r.run(v);
    r.trim();  // a failed text leaves its waiting values behind
    if (ok) {
        if (consumed) *consumed = r.consumed();
        return v;
    }
    if (r.too_deep) return err(Error{ErrorKind::syntax, "recursion limit exceeded"});
    Error e{ErrorKind::syntax, wording(r.found, r.where) + position(text, r.error_pos)};
    const std::size_t pos = std::min(r.error_pos, text.size());
    e.line = 1;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++e.line;
            e.column = 0;
        } else {
            ++e.column;
        }
    }
    return err(std::move(e));
}

}  // namespace

Result<Value, Error> parse(std::string_view text) { return read(text, false); }

Result<Value, Error> parse_prefix(std::string_view text, std::size_t& consumed) {
    consumed = 0;
    return read(text, false, &consumed);
}

Result<Value, Error> parse_frame(std::string_view text) { return read(text, true); }

bool parse_frame_elements(std::string_view text, Value* out, std::size_t max, std::size_t& count) {
    Reader r(text, true);
    const bool ok = r.run_elements(out, max, count);
    r.trim();
    return ok;
}

std::string to_text(const Value& v) {
    Writer w;
    w.value(v);
    return w.take();
}

void Writer::grow(std::size_t n) {
    // Doubling, but within a reserved buffer only up to its capacity, so it
    // is never reallocated; the room is zeroed as it is taken.
    const std::size_t want = len_ + n;
    std::size_t to = std::max({want, out_.size() * 2, std::size_t{64}});
    if (to > out_.capacity() && want <= out_.capacity()) to = out_.capacity();
    out_.resize(to);
}

void Writer::put(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
}

void Writer::sep() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_) {
        if (comma_) put(',');
        if (pretty_) {
            char* d = room(1 + 2 * std::size_t{depth_});
            *d = '\n';
            std::memset(d + 1, ' ', 2 * std::size_t{depth_});
            len_ += 1 + 2 * std::size_t{depth_};
        }
    }
    comma_ = true;
}

// Before the closing bracket of a container.
void Writer::close_line() {
    const bool empty = !comma_;
    --depth_;
    if (pretty_ && !empty) {
        char* d = room(1 + 2 * std::size_t{depth_});
        *d = '\n';
        std::memset(d + 1, ' ', 2 * std::size_t{depth_});
        len_ += 1 + 2 * std::size_t{depth_};
    }
    comma_ = true;
}

void Writer::begin_object() {
    if (continue_) {
        continue_ = false;
        return;
    }
    sep();
    put('{');
    ++depth_;
    comma_ = false;
}
void Writer::end_object() {
    close_line();
    put('}');
}
void Writer::begin_array() {
    sep();
    put('[');
    ++depth_;
    comma_ = false;
}
void Writer::end_array() {
    close_line();
    put(']');
}
void Writer::key(std::string_view k) {
    sep();
    put_string(k, pretty_ ? std::string_view(": ") : std::string_view(":"));
    after_key_ = true;
}
void Writer::null() {
    sep();
    put("null");
}
void Writer::boolean(bool b) {
    sep();
    put(b ? std::string_view("true") : std::string_view("false"));
}
void Writer::integer(std::int64_t i) {
    sep();
    char* d = room(24);
    len_ += static_cast<std::size_t>(std::to_chars(d, d + 24, i).ptr - d);
}
void Writer::uinteger(std::uint64_t u) {
    sep();
    char* d = room(24);
    len_ += static_cast<std::size_t>(std::to_chars(d, d + 24, u).ptr - d);
}

namespace {
template <class F>
std::string_view float_text(char (&buf)[64], F f) {
    auto r = std::to_chars(buf, buf + sizeof buf - 2, f);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (s.find_first_of(".eE") == std::string_view::npos) {
        r.ptr[0] = '.';
        r.ptr[1] = '0';
        s = std::string_view(buf, s.size() + 2);
    }
    return s;
}
}  // namespace

void Writer::floating(double d) {
    if (!std::isfinite(d)) return null();
    sep();
    char buf[64];
    put(float_text(buf, d));
}
void Writer::floating32(float f) {
    if (!std::isfinite(f)) return null();
    sep();
    char buf[64];
    put(float_text(buf, f));
}

void Writer::string(std::string_view s) {
    sep();
    put_string(s);
}

namespace {
// Whether any of the eight bytes in `v` is below 0x20, '"' or '\\'. Bytes
// from 0x80 up never match; a match may also flag the bytes above it, which
// only sends that word to the byte-wise loop.
inline bool word_needs_escape(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const std::uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
    const std::uint64_t control = (v - ones * 0x20) & ~v, quote = (q - ones) & ~q, backslash = (b - ones) & ~b;
    return ((control | quote | backslash) & high) != 0;
}
// The same for four bytes.
inline bool half_needs_escape(std::uint32_t v) {
    constexpr std::uint32_t ones = 0x01010101u, high = 0x80808080u;
    const std::uint32_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
    const std::uint32_t control = (v - ones * 0x20) & ~v, quote = (q - ones) & ~q, backslash = (b - ones) & ~b;
    return ((control | quote | backslash) & high) != 0;
}
inline bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
}  // namespace

void Writer::put_string(std::string_view s, std::string_view tail) {
    static const char* hex = "0123456789abcdef";
    // Room for the worst case, every byte as \u00xx, so the copy below
    // writes through the pointer without a check.
    char* const start = room(6 * s.size() + 2 + tail.size());
    char* d = start;
    *d++ = '"';
    // Most texts need no escape: checked and copied a word at a time.
    const char* p = s.data();
    const char* const end = p + s.size();
    if (s.size() >= 4 && s.size() < 8) {
        // A short text, most keys: its first and last four bytes, overlapping.
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, end - 4, 4);
        if (!half_needs_escape(a) && !half_needs_escape(b)) {
            std::memcpy(d, &a, 4);
            std::memcpy(d + s.size() - 4, &b, 4);
            d += s.size();
            p = end;
        }
    }
    while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        if (word_needs_escape(v)) break;
        std::memcpy(d, &v, 8);
        p += 8;
        d += 8;
    }
    if (p != end && end - p < 8 && s.size() >= 8) {
        // The tail as the last eight bytes, overlapping some already copied.
        std::uint64_t v;
        std::memcpy(&v, end - 8, 8);
        if (!word_needs_escape(v)) {
            d += end - p;
            std::memcpy(d - 8, &v, 8);
            p = end;
        }
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!byte_needs_escape(c)) {
            *d++ = static_cast<char>(c);
            continue;
        }
        *d++ = '\\';
        switch (c) {
            case '"': *d++ = '"'; break;
            case '\\': *d++ = '\\'; break;
            case '\b': *d++ = 'b'; break;
            case '\f': *d++ = 'f'; break;
            case '\n': *d++ = 'n'; break;
            case '\r': *d++ = 'r'; break;
            case '\t': *d++ = 't'; break;
            default:
                *d++ = 'u';
                *d++ = '0';
                *d++ = '0';
                *d++ = hex[c >> 4];
                *d++ = hex[c & 15];
        }
    }
    *d++ = '"';
    for (char c : tail) *d++ = c;
    len_ += static_cast<std::size_t>(d - start);
}

void Writer::raw(std::string_view json) {
    sep();
    put(json);
}

// Compact text of a whole tree, its separator already written: no state
// to keep between tokens, so each is written straight after the last.
template <bool Sorted>
void Writer::put_tree(const Value& v) {
    switch (v.type()) {
        case Value::Type::null: return put_word<4>("null");
        case Value::Type::boolean: return v.as_bool() ? put_word<4>("true") : put_word<5>("false");
        case Value::Type::uinteger: {
            char* d = room(24);
            len_ += static_cast<std::size_t>(std::to_chars(d, d + 24, v.as_uint()).ptr - d);
            return;
        }
        case Value::Type::integer: {
            char* d = room(24);
            len_ += static_cast<std::size_t>(std::to_chars(d, d + 24, v.as_int()).ptr - d);
            return;
        }
        case Value::Type::floating: {
            if (!std::isfinite(v.as_float())) return put("null");
            char buf[64];
            return put(float_text(buf, v.as_float()));
        }
        case Value::Type::string: return put_string(v.as_string());
        case Value::Type::array: {
            const Array& a = v.as_array();
            put('[');
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) put(',');
                put_tree<Sorted>(a[i]);
            }
            return put(']');
        }
        case Value::Type::object: {
            const Object& o = v.as_object();
            if constexpr (Sorted) {
                for (std::size_t i = 1; i < o.size(); ++i)
                    if (!key_less(o[i - 1].key, o[i].key)) return put_unsorted(o);
            }
            put('{');
            for (std::size_t i = 0; i < o.size(); ++i) {
                if (i) put(',');
                put_string(o[i].key, ":");
                put_tree<Sorted>(o[i].value);
            }
            return put('}');
        }
    }
}

// An object whose members are out of key order or repeat a key.
void Writer::put_unsorted(const Object& o) {
    std::vector<const Member*> order;
    order.reserve(o.size());
    for (const auto& m : o) order.push_back(&m);
    // Stable, so of repeated keys the last given comes last and is the one kept.
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    put('{');
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        if (!first) put(',');
        first = false;
        put_string(order[i]->key, ":");
        put_tree<true>(order[i]->value);
    }
    put('}');
}

void Writer::value(const Value& v) {
    if (!pretty_) {
        sep();
        return put_tree<false>(v);
    }
    switch (v.type()) {
        case Value::Type::null: return null();
        case Value::Type::boolean: return boolean(v.as_bool());
        case Value::Type::uinteger: return uinteger(v.as_uint());
        case Value::Type::integer: return integer(v.as_int());
        case Value::Type::floating: return floating(v.as_float());
        case Value::Type::string: return string(v.as_string());
        case Value::Type::array:
            begin_array();
            for (const auto& e : v.as_array()) value(e);
            return end_array();
        case Value::Type::object:
            begin_object();
            for (const auto& m : v.as_object()) {
                key(m.key);
                value(m.value);
            }
            return end_object();
    }
}

void Writer::value_normalized(const Value& v) {
    if (!pretty_) {
        sep();
        return put_tree<true>(v);
    }
    if (v.is_array()) {
        begin_array();
        for (const auto& e : v.as_array()) value_normalized(e);
        return end_array();
    }
    if (!v.is_object()) return value(v);
    const Object& o = v.as_object();
    bool sorted = true;
    for (std::size_t i = 1; i < o.size() && sorted; ++i) sorted = key_less(o[i - 1].key, o[i].key);
    begin_object();
    if (sorted) {
        for (const auto& m : o) {
            key(m.key);
            value_normalized(m.value);
        }
        return end_object();
    }
    std::vector<const Member*> order;
    order.reserve(o.size());
    for (const auto& m : o) order.push_back(&m);
    // Stable, so of repeated keys the last given comes last and is the one kept.
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        key(order[i]->key);
        value_normalized(order[i]->value);
    }
    end_object();
}

}  // namespace vellora::codec
