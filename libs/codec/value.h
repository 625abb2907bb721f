// The codec's own JSON value: what readers take and what the text parser
// builds. Objects keep their members in arrival order, repeated keys included,
// so the typed readers can see duplicates; `normalized()` gives the parsed-value
// form (members sorted by key bytes, a repeated key keeps its last value).
// Integers are kept apart from floats: 1 and 1.0 are never equal.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellora::codec {

class Value;
using Array = std::vector<Value>;
struct Member;
using Object = std::vector<Member>;

class Value {
public:
    enum class Type : std::uint8_t { null, boolean, uinteger, integer, floating, string, array, object };

    // Defined below, once Member is complete (the object form holds a vector of them).
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    // Non-negative integers are always held as unsigned, negative ones as signed.
    Value(std::int64_t i);
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(std::uint64_t u);
    Value(unsigned u) : Value(static_cast<std::uint64_t>(u)) {}
    Value(double d);
    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(Array a);
    Value(Object o);
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    static Value array();
    static Value object();

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::null; }
    bool is_bool() const { return type_ == Type::boolean; }
    bool is_uint() const { return type_ == Type::uinteger; }
    bool is_int() const { return type_ == Type::integer; }  // negative integers only
    bool is_integer() const { return is_uint() || is_int(); }
    bool is_float() const { return type_ == Type::floating; }
    bool is_number() const { return is_integer() || is_float(); }
    bool is_string() const { return type_ == Type::string; }
    bool is_array() const { return type_ == Type::array; }
    bool is_object() const { return type_ == Type::object; }

    // Read as another type, a value gives that type's empty value.
    bool as_bool() const { return type_ == Type::boolean && b_; }
    std::uint64_t as_uint() const { return type_ == Type::uinteger ? u_ : 0; }
    std::int64_t as_int() const { return type_ == Type::integer ? i_ : 0; }
    double as_float() const { return type_ == Type::floating ? d_ : 0; }
    // Any number as a double.
    double as_number() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Object helpers; `find` gives the last member with the key, as a parsed value would.
    const Value* find(std::string_view key) const;
    Value& push(std::string key, Value v);  // appends, keeping any earlier member of that key

    // Sorted by key bytes, one member per key (the last given), recursively.
    Value normalized() const;
    // The same, in place; values already in that form are left untouched.
    void normalize();
    // Whether every object inside is already sorted with one member per key.
    bool is_normal() const;

    friend bool operator==(const Value& a, const Value& b);
    friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

private:
    friend struct detail_build;
    // Scalars sit in the tag and one word: moving or dropping them never
    // leaves the header; strings and containers go through value.cpp.
    bool scalar() const { return type_ <= Type::floating; }
    void destroy() noexcept;
    void destroy_heap() noexcept;
    void copy_from(const Value& o);
    void move_from(Value& o) noexcept;
    void move_assign(Value& o) noexcept;

    // One payload at a time: a value costs a tag and the largest payload.
    Type type_ = Type::null;
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double d_;
        std::string s_;
        Array a_;
        Object o_;
    };
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() : u_(0) {}
inline Value::Value(std::nullptr_t) : u_(0) {}
inline Value::Value(bool b) : type_(Type::boolean), b_(b) {}
inline Value::Value(std::uint64_t u) : type_(Type::uinteger), u_(u) {}
inline Value::Value(double d) : type_(Type::floating), d_(d) {}
inline Value::Value(std::string s) : type_(Type::string), s_(std::move(s)) {}
// Only the scalar forms are inline: the nested array and object forms would
// otherwise be compiled again in every file that moves a value.
inline Value::Value(Value&& o) noexcept : type_(o.type_), u_(0) {
    if (o.scalar()) {
        u_ = o.u_;
        o.type_ = Type::null;
        o.u_ = 0;
    } else if (o.type_ == Type::string) {
        // Strings are the most moved of the rest: their move stays in line too.
        new (&s_) std::string(std::move(o.s_));
        o.s_.~basic_string();
        o.type_ = Type::null;
        o.u_ = 0;
    } else {
        type_ = Type::null;
        move_from(o);
    }
}
inline Value& Value::operator=(Value&& o) noexcept {
    if (scalar() && o.scalar()) {
        type_ = o.type_;
        u_ = o.u_;
        if (this != &o) {
            o.type_ = Type::null;
            o.u_ = 0;
        }
    } else if (this != &o) {
        move_assign(o);
    }
    return *this;
}
inline Value::~Value() {
    if (type_ == Type::string)
        s_.~basic_string();
    else if (!scalar())
        destroy_heap();
}
namespace detail {
// Sorts one object's members by key, the last of a repeated key kept; the
// members' own values are left as they are.
void normalize_members(Object& o);
}  // namespace detail

inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

}  // namespace vellora::codec
