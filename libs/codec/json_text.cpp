#include "libs/codec/json_text.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vellora::codec {
namespace {

constexpr std::size_t kMaxDepth = 127;

// Builds our Value from the parser's events, keeping member order and repeats.
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    bool too_deep = false;
    std::size_t error_pos = 0;
    std::string error_text;
    bool failed = false;

    bool null() override { return put(Value()); }
    bool boolean(bool b) override { return put(Value(b)); }
    bool number_integer(number_integer_t i) override { return put(Value(static_cast<std::int64_t>(i))); }
    bool number_unsigned(number_unsigned_t u) override { return put(Value(static_cast<std::uint64_t>(u))); }
    bool number_float(number_float_t d, const string_t&) override { return put(Value(static_cast<double>(d))); }
    bool string(string_t& s) override { return put(Value(std::move(s))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value::object()); }
    bool key(string_t& k) override {
        stack_.back()->push(std::move(k), Value());
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
        failed = true;
        error_pos = pos;
        error_text = ex.what();
        return false;
    }

private:
    Value* slot() {
        if (stack_.empty()) return &root;
        Value* top = stack_.back();
        if (top->is_array()) {
            top->as_array().emplace_back();
            return &top->as_array().back();
        }
        return &top->as_object().back().value;
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value v) {
        if (stack_.size() + 1 > kMaxDepth) {
            too_deep = true;
            return false;
        }
        Value* s = slot();
        *s = std::move(v);
        stack_.push_back(s);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    std::vector<Value*> stack_;
};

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

std::string syntax_text(const std::string& what) {
    if (what.find("unexpected end of input") != std::string::npos) return "EOF while parsing a value";
    if (what.find("expected end of input") != std::string::npos) return "trailing characters";
    if (what.find("object key") != std::string::npos || what.find("expected string literal") != std::string::npos)
        return "key must be a string";
    if (what.find("number") != std::string::npos) return "invalid number";
    if (what.find("invalid string") != std::string::npos) return "invalid string";
    if (what.find("invalid literal") != std::string::npos) return "expected ident";
    return "expected value";
}

}  // namespace

Result<Value, Error> parse(std::string_view text) {
    Builder b;
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
    if (b.too_deep) return err(Error{ErrorKind::syntax, "recursion limit exceeded"});
    if (!ok || b.failed)
        return err(Error{ErrorKind::syntax, syntax_text(b.error_text) + position(text, b.error_pos)});
    return std::move(b.root);
}

Result<Value, Error> parse_frame(std::string_view text) {
    VL_TRY_ASSIGN(Value v, parse(text));
    v.normalize();
    return v;
}

std::string to_text(const Value& v) {
    Writer w;
    w.value(v);
    return w.take();
}

void Writer::sep() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

void Writer::begin_object() {
    sep();
    out_ += '{';
    first_.push_back(true);
}
void Writer::end_object() {
    out_ += '}';
    first_.pop_back();
}
void Writer::begin_array() {
    sep();
    out_ += '[';
    first_.push_back(true);
}
void Writer::end_array() {
    out_ += ']';
    first_.pop_back();
}
void Writer::key(std::string_view k) {
    sep();
    put_string(k);
    out_ += ':';
    after_key_ = true;
}
void Writer::null() {
    sep();
    out_ += "null";
}
void Writer::boolean(bool b) {
    sep();
    out_ += b ? "true" : "false";
}
void Writer::integer(std::int64_t i) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
}
void Writer::uinteger(std::uint64_t u) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
}

namespace {
template <class F>
void float_into(std::string& out, F f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    out += s;
    if (s.find_first_of(".eE") == std::string_view::npos) out += ".0";
}
}  // namespace

void Writer::floating(double d) {
    if (!std::isfinite(d)) return null();
    sep();
    float_into(out_, d);
}
void Writer::floating32(float f) {
    if (!std::isfinite(f)) return null();
    sep();
    float_into(out_, f);
}

void Writer::string(std::string_view s) {
    sep();
    put_string(s);
}

void Writer::put_string(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;  // start of the pending stretch that needs no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 15];
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

void Writer::raw(std::string_view json) {
    sep();
    out_ += json;
}

void Writer::value(const Value& v) {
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
    if (v.is_array()) {
        begin_array();
        for (const auto& e : v.as_array()) value_normalized(e);
        return end_array();
    }
    if (!v.is_object()) return value(v);
    const Object& o = v.as_object();
    bool sorted = true;
    for (std::size_t i = 1; i < o.size() && sorted; ++i) sorted = o[i - 1].key < o[i].key;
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
