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

namespace {

bool value_strictly_sorted(const Object& o) {
    for (std::size_t i = 1; i < o.size(); ++i)
        if (!(o[i - 1].key < o[i].key)) return false;
    return true;
}

}  // namespace

bool Value::is_normal() const {
    if (type_ == Type::array) {
        for (const auto& e : a_)
            if (!e.is_normal()) return false;
        return true;
    }
    if (type_ != Type::object) return true;
    if (!value_strictly_sorted(o_)) return false;
    for (const auto& m : o_)
        if (!m.value.is_normal()) return false;
    return true;
}

void Value::normalize() {
    if (type_ == Type::array) {
        for (auto& e : a_) e.normalize();
        return;
    }
    if (type_ != Type::object) return;
    for (auto& m : o_) m.value.normalize();
    if (value_strictly_sorted(o_)) return;
    // Stable, so among equal keys the last given stays last and wins below.
    std::stable_sort(o_.begin(), o_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < o_.size(); ++i) {
        if (out > 0 && o_[out - 1].key == o_[i].key)
            o_[out - 1].value = std::move(o_[i].value);
        else if (out != i)
            o_[out++] = std::move(o_[i]);
        else
            ++out;
    }
    o_.erase(o_.begin() + static_cast<std::ptrdiff_t>(out), o_.end());
}

Value Value::normalized() const {
    Value out = *this;
    out.normalize();
    return out;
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
