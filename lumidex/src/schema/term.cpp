/*
 * Turns typed values into byte strings whose plain byte order matches the order of the values, and
 * decodes them again for debug text. Signed integers and doubles are first mapped to unsigned
 * integers that sort alike, then written most significant byte first behind a five-byte header, so
 * comparing two terms orders them by field, then type, then value. JSON terms are built in place
 * in a buffer owned by the caller: names are pushed and popped, the path is closed with a type,
 * and the caller appends the value. Facet and JSON path texts go through small escape-aware
 * scanners.
 */
#include "lumidex/src/schema/term.h"

#include <charconv>
#include <cstring>

#include "base/debug_text.h"
#include "lumidex/common/binary.h"
#include "lumidex/common/hash.h"

namespace lumidex {
using vellora::err;

// Flipping the sign bit shifts the range so that unsigned order equals signed order: INT64_MIN
// becomes 0, -1 becomes 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000. The same flip undoes
// it.
uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ (uint64_t{1} << 63)); }
// Doubles without a sign bit get it set, which lifts them above the negative ones. Negative
// doubles have all bits inverted, because a larger magnitude has to sort lower: -1.0 gives
// 0x400FFFFFFFFFFFFF and -2.0 gives the smaller 0x3FFFFFFFFFFFFFFF.
uint64_t f64_to_u64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return (bits >> 63) ? ~bits : bits ^ (uint64_t{1} << 63);
}
double u64_to_f64(uint64_t v) {
    // The top bit of the mapped number tells which branch made it: set means the double had no
    // sign bit, clear means all bits were inverted.
    const uint64_t bits = (v >> 63) ? v ^ (uint64_t{1} << 63) : ~v;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

std::string FacetParseError::debug() const { return "FacetParseError(" + vellora::debug_quoted(text) + ")"; }

// The leading slash is required but not stored, so "/" gives the empty string, which is the root.
// Unescaped slashes become zero bytes, while a backslash takes the next character literally.
vellora::Result<Facet, FacetParseError> Facet::from_text(std::string_view text) {
    if (text.empty() || text[0] != '/') return err(FacetParseError{std::string(text)});
    std::string out;
    bool escaped = false;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (escaped) {
            out += c;
            escaped = false;
        } else if (c == '/') {
            out += '\0';
        } else if (c == '\\') {
            escaped = true;
        } else {
            out += c;
        }
    }
    return Facet::from_encoded(std::move(out));
}

std::string Facet::to_path_text() const {
    std::string out;
    out += '/';
    for (char c : encoded_) {
        if (c == '\0') {
            out += '/';
        } else if (c == '/') {
            out += "\\/";
        } else if (c == '\\') {
            // Escaped as itself, so that the text reads back as the same facet.
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

bool Facet::is_prefix_of(const Facet& other) const {
    // Refusing equal lengths makes the test strict and also guarantees that the separator byte
    // read below exists.
    if (encoded_.size() >= other.encoded_.size()) return false;
    // The root has no bytes to end with a separator, so it needs its own answer: it is a prefix of
    // any longer facet.
    if (encoded_.empty()) return true;
    return other.encoded_.compare(0, encoded_.size(), encoded_) == 0 && other.encoded_[encoded_.size()] == '\0';
}

namespace {
std::string term_header(Field field, Type type) {
    std::string b(5, '\0');
    b[0] = static_cast<char>(field >> 24);
    b[1] = static_cast<char>(field >> 16);
    b[2] = static_cast<char>(field >> 8);
    b[3] = static_cast<char>(field);
    b[4] = static_cast<char>(type);
    return b;
}
void term_put_be(std::string& b, uint64_t v) {
    for (int i = 7; i >= 0; --i) b += static_cast<char>(v >> (8 * i));
}
// Needs at least eight bytes, which the callers check first. The cast to uint8_t stops a byte
// above 0x7F from being sign-extended over the bits already gathered.
uint64_t term_load_be(std::string_view b) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
}

// Malformed values, such as a number that isn't eight bytes long, give empty text instead of a
// panic, so damaged terms can still be printed.
std::string term_value_debug(Type type, std::string_view v) {
    switch (type) {
        case Type::Str:
            if (common::is_valid_utf8(common::as_bytes(v))) return vellora::debug_quoted(v);
            return {};
        case Type::U64:
            return v.size() == 8 ? std::to_string(term_load_be(v)) : std::string();
        case Type::I64:
            return v.size() == 8 ? std::to_string(u64_to_i64(term_load_be(v))) : std::string();
        case Type::F64: {
            if (v.size() != 8) return {};
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, u64_to_f64(term_load_be(v)));
            std::string s(buf, r.ptr);
            // The shortest form of 1.0 is "1", so ".0" is added to tell it from an integer. The
            // 'n' in the set leaves "nan" and "inf" alone.
            if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return s;
        }
        case Type::Bool:
            if (v.size() != 8) return {};
            return term_load_be(v) != 0 ? "true" : "false";
        case Type::Date: {
            if (v.size() != 8) return {};
            return common::DateTime{u64_to_i64(term_load_be(v))}.to_rfc3339();
        }
        case Type::Facet:
            if (!common::is_valid_utf8(common::as_bytes(v))) return {};
            return vellora::debug_quoted(Facet::from_encoded(std::string(v)).to_path_text());
        case Type::Bytes: {
            std::string s = "[";
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) s += ", ";
                s += std::to_string(static_cast<uint8_t>(v[i]));
            }
            return s + "]";
        }
        case Type::IpAddr: return {};
        case Type::Json: {
            const size_t end = v.find('\0');
            // There must be a type code after the zero byte that ends the path. The value behind
            // it may be empty.
            if (end == std::string_view::npos || end + 1 >= v.size()) return {};
            std::string path(v.substr(0, end));
            if (!common::is_valid_utf8(common::as_bytes(path))) return {};
            auto inner = type_from_code(static_cast<uint8_t>(v[end + 1]));
            if (!inner) return {};
            // Works on a copy and shows separators as dots, so a name that itself contains a dot
            // looks like two names in this text.
            for (char& c : path) {
                if (c == '\x01') c = '.';
            }
            return "path=" + path + ", vtype=" + type_name(*inner) + ", " + term_value_debug(*inner, v.substr(end + 2));
        }
    }
    return {};
}
}  // namespace

// The bytes are appended unchanged, so a numeric value must already be in its order-keeping form.
Term Term::from_field_and_bytes(Field field, Type type, std::string_view bytes) {
    Term t;
    t.bytes_ = term_header(field, type);
    t.bytes_.append(bytes);
    return t;
}
Term Term::from_field_text(Field field, std::string_view text) { return from_field_and_bytes(field, Type::Str, text); }
Term Term::from_field_u64(Field field, uint64_t v) {
    Term t;
    t.bytes_ = term_header(field, Type::U64);
    term_put_be(t.bytes_, v);
    return t;
}
Term Term::from_field_i64(Field field, int64_t v) {
    Term t;
    t.bytes_.reserve(13);
    t.bytes_ = term_header(field, Type::I64);
    term_put_be(t.bytes_, i64_to_u64(v));
    return t;
}
Term Term::from_field_f64(Field field, double v) {
    Term t;
    t.bytes_ = term_header(field, Type::F64);
    term_put_be(t.bytes_, f64_to_u64(v));
    return t;
}
Term Term::from_field_bool(Field field, bool v) {
    Term t;
    t.bytes_ = term_header(field, Type::Bool);
    // Bools take eight bytes like the numbers, and the debug text above relies on that width.
    term_put_be(t.bytes_, v ? 1 : 0);
    return t;
}
Term Term::from_field_date(Field field, common::DateTime v) {
    Term t;
    t.bytes_ = term_header(field, Type::Date);
    // Instants within the same second share one term: 1999999 microseconds is stored as 1000000.
    // The unit remains microseconds, so a lookup has to build its term the same way.
    term_put_be(t.bytes_, i64_to_u64(v.truncate(common::DatePrecision::Seconds).micros));
    return t;
}
Term Term::from_facet(Field field, const Facet& facet) {
    return from_field_and_bytes(field, Type::Facet, facet.encoded_str());
}

Field Term::field() const {
    if (bytes_.size() < 4) common::panic("the byte representation is too short");
    return (uint32_t{static_cast<uint8_t>(bytes_[0])} << 24) | (uint32_t{static_cast<uint8_t>(bytes_[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(bytes_[2])} << 8) | uint32_t{static_cast<uint8_t>(bytes_[3])};
}

Type Term::value_type() const {
    if (bytes_.size() < 5) common::panic("the byte representation is too short");
    auto t = type_from_code(static_cast<uint8_t>(bytes_[4]));
    if (!t) common::panic("The term has an invalid type code");
    return *t;
}

std::string Term::debug() const {
    const Type t = value_type();
    return std::string("Term(type=") + type_name(t) + ", field=" + std::to_string(field()) + ", " +
           term_value_debug(t, value_bytes()) + ")";
}

// Keeps a reference, so the buffer must outlive the builder. The resize preserves the four id
// bytes already there and drops whatever follows the header.
JsonTermBuilder::JsonTermBuilder(std::string& term_buffer, bool expand_dots) : buf_(term_buffer), expand_dots_(expand_dots) {
    buf_.resize(5);
    buf_[4] = static_cast<char>(Type::Json);
}

void JsonTermBuilder::push_segment(std::string_view name) {
    // Each stack entry is the path length after a name, its separator included, with 0 at the
    // bottom. Cutting back to the top entry removes a previous term's type code and value.
    buf_.resize(5 + path_stack_.back());
    // close_path may have turned the last separator into a zero byte, so it is restored. At the
    // top level the last byte is the type 'j' and must stay.
    if (path_stack_.size() > 1) buf_.back() = '\x01';
    const size_t start = buf_.size();
    buf_.append(name);
    if (expand_dots_) {
        for (size_t i = start; i < buf_.size(); ++i) {
            if (buf_[i] == '.') buf_[i] = '\x01';
        }
    }
    buf_ += '\x01';
    path_stack_.push_back(buf_.size() - 5);
}

void JsonTermBuilder::pop_segment() {
    if (path_stack_.size() <= 1) common::panic("assertion failed: !self.path_stack.is_empty()");
    path_stack_.pop_back();
    buf_.resize(5 + path_stack_.back());
}

void JsonTermBuilder::close_path(Type type) {
    buf_.resize(5 + path_stack_.back());
    // With no name pushed, the next line would overwrite the header's type byte.
    if (path_stack_.back() == 0) common::panic("assertion failed: a JSON term has at least one name");
    // The separator after the last name becomes the end mark: "a", "b" and U64 give a, 0x01, b,
    // 0x00, u. The stack is left as it is, so the same path can be closed again with another type.
    buf_.back() = '\0';
    buf_ += static_cast<char>(type);
}

namespace json_utils {

std::vector<std::string> split_path(std::string_view path) {
    // Starts with one empty segment so that back() is valid from the first character on, and an
    // empty path yields one segment.
    std::vector<std::string> out(1);
    bool escaped = false;
    for (char c : path) {
        if (escaped) {
            out.back() += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '.') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::string column_name_for_path(std::string_view field_name, std::string_view path, bool expand_dots) {
    std::string out;
    out.reserve(field_name.size() + path.size() + 1);
    out.append(field_name);
    for (auto& seg : split_path(path)) {
        out += '\x01';
        // Expansion runs on segments already unescaped, so a dot that was escaped in the path is
        // replaced as well.
        for (char c : seg) out += (expand_dots && c == '.') ? '\x01' : c;
    }
    return out;
}

uint32_t path_positions_key(std::string_view term_prefix) {
    // Equal prefixes give equal keys, but the key has 32 bits, so different prefixes can share
    // one.
    return common::murmurhash2(common::as_bytes(term_prefix), 0xC13F64AF);
}

}  // namespace json_utils
}  // namespace lumidex
