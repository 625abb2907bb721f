#include "libs/codec/value.h"

#include <algorithm>

namespace vellora::codec {

Value::Value(std::int64_t i) {
    if (i >= 0) {
        type_ = Type::uinteger;
        u_ = static_cast<std::uint64_t>(i);
    } else {
        type_ = Type::integer;
        i_ = i;
    }
}

Value::Value(Array a) : type_(Type::array), a_(std::move(a)) {}
Value::Value(Object o) : type_(Type::object), o_(std::move(o)) {}

double Value::as_number() const {
    switch (type_) {
        case Type::uinteger: return static_cast<double>(u_);
        case Type::integer: return static_cast<double>(i_);
        case Type::floating: return d_;
        default: return 0;
    }
}

const Object& Value::as_object() const { return o_; }
Object& Value::as_object() { return o_; }

const Value* Value::find(std::string_view key) const {
    for (auto it = o_.rbegin(); it != o_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Value& Value::push(std::string key, Value v) {
    o_.push_back(Member{std::move(key), std::move(v)});
    return o_.back().value;
}

Value Value::normalized() const {
    if (type_ == Type::array) {
        Array out;
        out.reserve(a_.size());
        for (const auto& e : a_) out.push_back(e.normalized());
        return Value(std::move(out));
    }
    if (type_ != Type::object) return *this;
    Object out;
    out.reserve(o_.size());
    for (const auto& m : o_) out.push_back(Member{m.key, m.value.normalized()});
    // Stable, so among equal keys the last given stays last and wins below.
    std::stable_sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    Object uniq;
    uniq.reserve(out.size());
    for (auto& m : out) {
        if (!uniq.empty() && uniq.back().key == m.key)
            uniq.back().value = std::move(m.value);
        else
            uniq.push_back(std::move(m));
    }
    return Value(std::move(uniq));
}

bool operator==(const Value& a, const Value& b) {
    if (a.type_ != b.type_) return false;  // so integer 1 never equals float 1.0
    switch (a.type_) {
        case Value::Type::null: return true;
        case Value::Type::boolean: return a.b_ == b.b_;
        case Value::Type::uinteger: return a.u_ == b.u_;
        case Value::Type::integer: return a.i_ == b.i_;
        case Value::Type::floating: return a.d_ == b.d_;
        case Value::Type::string: return a.s_ == b.s_;
        case Value::Type::array: return a.a_ == b.a_;
        case Value::Type::object: return a.o_ == b.o_;
    }
    return false;
}

}  // namespace vellora::codec
