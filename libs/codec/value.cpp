/*
 * Carries out the lifetime, reading, editing, normalising and comparing of a JSON value kept as a
 * tag plus one union payload. The tag says which payload is alive, so copy_from and move_from
 * expect an empty target and set the tag only once the new payload is built. Assignment goes
 * through a temporary, then destroy, then move_from. Objects are plain member lists in arrival
 * order; normalize sorts them from the innermost value outward, and equality compares them as they
 * stand.
 */
#include "libs/codec/value.h"

#include <algorithm>

namespace vellora::codec {

// Picks the tag by sign, so equal integers share one form: 5 given signed or unsigned is uinteger
// 5 and compares equal, while -5 is integer.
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

Value::Value(const Value& o) : u_(0) { copy_from(o); }
Value& Value::operator=(const Value& o) {
    if (this != &o) {
        // The copy is made before anything is destroyed: a throwing copy leaves this value as it
        // was, and `o` may be an element inside this value.
        Value tmp(o);
        destroy();
        move_from(tmp);
    }
    return *this;
}
void Value::move_assign(Value& o) noexcept {
    // Taken out first: `o` may live inside this value.
    Value tmp(std::move(o));
    destroy();
    move_from(tmp);
}
// Leaves the tag as it was, so it suits only a value that is ending; destroy is the form for a
// value that lives on.
void Value::destroy_heap() noexcept {
    switch (type_) {
        case Type::string: s_.~basic_string(); break;
        case Type::array: a_.~vector(); break;
        case Type::object: o_.~vector(); break;
        default: break;
    }
}
void Value::destroy() noexcept {
    switch (type_) {
        case Type::string: s_.~basic_string(); break;
        case Type::array: a_.~vector(); break;
        case Type::object: o_.~vector(); break;
        default: break;
    }
    // Back to null, so a later destructor does not end the same payload twice.
    type_ = Type::null;
    u_ = 0;
}
// `this` holds nothing when called; `o` is left null.
void Value::move_from(Value& o) noexcept {
    // Placement new is needed because no string or vector is alive in the union yet to assign to.
    switch (o.type_) {
        case Type::string: new (&s_) std::string(std::move(o.s_)); break;
        case Type::array: new (&a_) Array(std::move(o.a_)); break;
        case Type::object: new (&o_) Object(std::move(o.o_)); break;
        default: u_ = o.u_; break;
    }
    type_ = o.type_;
    o.destroy();
}

// Must start with no live payload. If an allocation throws, the tag has not changed yet.
void Value::copy_from(const Value& o) {
    switch (o.type_) {
        case Type::string: new (&s_) std::string(o.s_); break;
        case Type::array: new (&a_) Array(o.a_); break;
        case Type::object: new (&o_) Object(o.o_); break;
        default: u_ = o.u_; break;
    }
    type_ = o.type_;
}

namespace {
const std::string kNoString;
const Array kNoArray;
const Object kNoObject;
// What a mutable reader of the wrong type gets: changes to it reach no value.
thread_local Array t_scratch_array;
thread_local Object t_scratch_object;
}  // namespace

const std::string& Value::as_string() const { return type_ == Type::string ? s_ : kNoString; }
const Array& Value::as_array() const { return type_ == Type::array ? a_ : kNoArray; }
Array& Value::as_array() {
    if (type_ == Type::array) return a_;
    // Clearing drops what an earlier wrong-type caller on this thread wrote; it also empties the
    // array that caller may still refer to.
    t_scratch_array.clear();
    return t_scratch_array;
}

double Value::as_number() const {
    switch (type_) {
        case Type::uinteger: return static_cast<double>(u_);
        case Type::integer: return static_cast<double>(i_);
        case Type::floating: return d_;
        default: return 0;
    }
}

const Object& Value::as_object() const { return type_ == Type::object ? o_ : kNoObject; }
Object& Value::as_object() {
    if (type_ == Type::object) return o_;
    t_scratch_object.clear();
    return t_scratch_object;
}

const Value* Value::find(std::string_view key) const {
    if (type_ != Type::object) return nullptr;
    // Scanned from the back, so of a=1, a=2 the answer is 2 without sorting first.
    for (auto it = o_.rbegin(); it != o_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Value& Value::push(std::string key, Value v) {
    // Any other type is replaced by an empty object, losing its content. The reference returned
    // below lasts until the next push, which may reallocate.
    if (type_ != Type::object) *this = Value(Object{});
    o_.push_back(Member{std::move(key), std::move(v)});
    return o_.back().value;
}

namespace {

// Strict order rules out repeats too: a, a fails just as b, a does.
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

namespace detail {
void normalize_members(Object& o) {
    if (value_strictly_sorted(o)) return;
    // Stable, so among equal keys the last given stays last and wins below.
    // Small objects, the usual case, are sorted in place without a buffer.
    if (o.size() <= 16) {
        for (std::size_t i = 1; i < o.size(); ++i) {
            if (!(o[i].key < o[i - 1].key)) continue;
            Member m = std::move(o[i]);
            std::size_t j = i;
            for (; j > 0 && m.key < o[j - 1].key; --j) o[j] = std::move(o[j - 1]);
            o[j] = std::move(m);
        }
    } else {
        std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    // Compacts in place: a=1, b=1, b=2 keeps slot 0, keeps slot 1, then moves 2 into slot 1, and
    // the tail from index 2 is erased.
    std::size_t out = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
        if (out > 0 && o[out - 1].key == o[i].key)
            o[out - 1].value = std::move(o[i].value);
        else if (out != i)
            o[out++] = std::move(o[i]);
        else
            ++out;
    }
    o.erase(o.begin() + static_cast<std::ptrdiff_t>(out), o.end());
}
}  // namespace detail

void Value::normalize() {
    if (type_ == Type::array) {
        for (auto& e : a_) e.normalize();
        return;
    }
    if (type_ != Type::object) return;
    for (auto& m : o_) m.value.normalize();
    detail::normalize_members(o_);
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
        // Order counts here: {a, b} and {b, a} differ until both are normalized.
        case Value::Type::object: return a.o_ == b.o_;
    }
    return false;
}

}  // namespace vellora::codec
