// Records and the value kinds: the map and array forms of a record table, and
// the readers of the scalar kinds with their error texts.
#include "libs/codec/codec.h"
#include "libs/codec/name_tail.h"

#include <cmath>

namespace vellora::codec {
namespace detail {
namespace {

// The map form over a member list; `skip` is an internal tag key to pass over.
Status read_members(const RecordDesc& d, const Object& members, std::string_view skip, bool has_skip, void* obj) {
    // Bit i stands for field i, which is why VL_CODEC_RECORD caps a table at 64 fields: a larger
    // index would shift past the word.
    std::uint64_t seen = 0;
    for (const auto& m : members) {
        // has_skip is separate from skip because an empty string is a possible key; without a tag
        // to pass over, a member keyed "" must still reach the lookup.
        if (has_skip && same_text(m.key, skip)) continue;
        std::size_t i = 0;
        if (d.keys) {
            // The word holds the length (capped at 255) and the first seven bytes, so same_tail
            // runs only for a field whose word already matches.
            const std::uint64_t k = text_key(m.key);
            while (i < d.count && (d.keys[i] != k || !same_tail(d.fields[i].key, m.key))) ++i;
        } else {
            while (i < d.count && !same_text(d.fields[i].key, m.key)) ++i;
        }
        if (i == d.count) continue;  // not ours: skipped with whatever it holds
        // Checked before the read, so a repeat is refused without overwriting the first value.
        // Unknown keys have already been passed over, so repeats among them go unnoticed.
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) return err(duplicate_field(m.key));
        seen |= bit;
        VL_TRY(d.fields[i].read(m.value, obj));
    }
    // Runs in table order, so with several required fields absent the error names the first one
    // declared, whatever order the members came in.
    for (std::size_t i = 0; i < d.count; ++i)
        if (!(seen & (std::uint64_t{1} << i)) && d.fields[i].rule.presence == Presence::required)
            return err(missing_field(d.fields[i].key));
    return {};
}

}  // namespace

Status read_record_members(const RecordDesc& d, const Object& members, std::string_view skip, void* obj) {
    return read_members(d, members, skip, true, obj);
}

// Element i belongs to field i, so reordering a table changes the array form.
Status read_record_elements(const RecordDesc& d, const Value* first, std::size_t len, void* obj) {
    for (std::size_t i = 0; i < d.count; ++i) {
        if (i >= len) {
            // Only defaulted fields may be missing from the end. With fields required, required,
            // optional, defaulted, three elements read fine, but two fail at index 2 with a length
            // error. The loop goes on rather than stopping, so a later field that is not defaulted
            // is still refused.
            if (d.fields[i].rule.presence == Presence::defaulted) continue;
            return err(invalid_length(len, std::string(d.name) + " with " + elements(d.count)));
        }
        VL_TRY(d.fields[i].read(first[i], obj));
    }
    // Surplus elements are refused only after the known ones are read, so a bad element is
    // reported ahead of a wrong length.
    if (len > d.count) return err(invalid_length(len, elements(d.count) + " in sequence"));
    return {};
}

Status read_record(const RecordDesc& d, const Value& v, void* obj, bool allow_array) {
    if (v.is_object()) return read_members(d, v.as_object(), {}, false, obj);
    if (v.is_array() && allow_array) return read_record_elements(d, v.as_array().data(), v.as_array().size(), obj);
    return err(invalid_type(v, d.name));
}

// Leaves out the braces, so a caller can put members of its own in the same object.
void write_fields(Writer& w, const RecordDesc& d, const void* obj) {
    for (std::size_t i = 0; i < d.count; ++i) {
        const FieldDesc& f = d.fields[i];
        // A kind without an empty() counts as never empty, so skip_if_empty has no effect on it.
        if (f.rule.skip_if_empty && f.empty(obj)) continue;
        w.key(f.key);
        f.write(w, obj);
    }
}

void write_record(Writer& w, const RecordDesc& d, const void* obj) {
    w.begin_object();
    write_fields(w, d, obj);
    w.end_object();
}

Status read_signed(const Value& v, std::int64_t lo, std::int64_t hi, std::string_view name, std::int64_t& out) {
    if (v.is_int()) {
        if (v.as_int() < lo) return err(invalid_value(v, name));
        out = v.as_int();
        return {};
    }
    if (v.is_uint()) {
        // Compared as unsigned, since a value above the int64 maximum would turn negative if cast
        // first. For i8, hi is 127, so 200 is refused here and the cast below never changes a
        // value.
        if (v.as_uint() > static_cast<std::uint64_t>(hi)) return err(invalid_value(v, name));
        out = static_cast<std::int64_t>(v.as_uint());
        return {};
    }
    return err(invalid_type(v, name));
}

Status read_unsigned(const Value& v, std::uint64_t hi, std::string_view name, std::uint64_t& out) {
    if (v.is_uint()) {
        if (v.as_uint() > hi) return err(invalid_value(v, name));
        out = v.as_uint();
        return {};
    }
    // A signed integer is the right type but out of range, so it gets the value error;
    // non-integers get the type error.
    if (v.is_int()) return err(invalid_value(v, name));
    return err(invalid_type(v, name));
}

Status read_float(const Value& v, std::string_view name, double& out) {
    if (!v.is_number()) return err(invalid_type(v, name));
    out = v.as_number();
    return {};
}

// On success *text points into v, so it lasts only as long as v does. A null *text with an ok
// status means JSON null, which only the optional kind accepts.
Status read_datetime(const Value& v, bool optional_kind, const std::string** text) {
    *text = nullptr;
    if (v.is_string()) {
        *text = &v.as_string();
        return {};
    }
    if (!optional_kind) return err(invalid_type(v, "a formatted date and time string"));
    if (v.is_null()) return {};
    return err(invalid_value("unexpect datetime value", "expect string"));
}

Error datetime_error(std::string message) { return custom(std::move(message)); }

// Must pass before read_tuple_elems, which indexes the array by position with no bounds check of
// its own. For arity 2, one element and three elements both fail, with different texts.
Status tuple_shape(const Value& v, std::size_t arity, const Expecting& expected) {
    if (!v.is_array()) return err(invalid_type(v, expected.text()));
    const std::size_t n = v.as_array().size();
    if (n < arity) return err(invalid_length(n, expected.text() + " with " + elements(arity)));
    if (n > arity) return err(invalid_length(n, elements(arity) + " in sequence"));
    return {};
}

}  // namespace detail

Status Text::read(const Value& v, std::string& out) {
    if (!v.is_string()) return err(invalid_type(v, "a string"));
    out = v.as_string();
    return {};
}

Status Bool::read(const Value& v, bool& out) {
    if (!v.is_bool()) return err(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
}

Status F32::read(const Value& v, float& out) {
    double d = 0;
    VL_TRY(detail::read_float(v, "f32", d));
    out = static_cast<float>(d);  // no range check: out of range becomes infinity
    return {};
}

Status F64::read(const Value& v, double& out) { return detail::read_float(v, "f64", out); }

namespace {
// Per thread, so a scope opened by one reader does not affect reads running on others.
thread_local bool t_taking = false;
}  // namespace

// Saves the earlier setting before replacing it, so nested scopes unwind in order, also when a
// failed read returns early.
detail::TakeScope::TakeScope(bool take) : before_(t_taking) { t_taking = take; }
detail::TakeScope::~TakeScope() { t_taking = before_; }

Status Any::read(const Value& v, Value& out) {
    if (t_taking) {
        // The tree is the caller's own, not const, and already normal.
        out = std::move(const_cast<Value&>(v));
        return {};
    }
    // The copy leaves the caller's tree intact, so the same value can be read again, unlike the
    // moving branch above.
    out = v;
    out.normalize();
    return {};
}

void Any::write(Writer& w, const Value& v) { w.value_normalized(v); }

Status Id::read(const Value& v, std::int64_t& out) {
    VL_TRY_ASSIGN(out, json_id::deserialize(v));
    return {};
}

Status OptId::read(const Value& v, type& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    VL_TRY_ASSIGN(out, json_id::deserialize(v));
    return {};
}

void OptId::write(Writer& w, const type& id) {
    if (id)
        json_id::write(w, *id);
    else
        w.null();
}

Status IdList::read(const Value& v, type& out) {
    VL_TRY_ASSIGN(out, json_id::deserialize_vec(v));
    return {};
}

void IdList::write(Writer& w, const type& ids) {
    w.begin_array();
    for (auto id : ids) json_id::write(w, id);
    w.end_array();
}

// Only a non-array fails the whole read. Elements that fail are dropped and the rest keep their
// order: ["5","x","7"] gives 5 and 7.
Status LenientIdList::read(const Value& v, type& out) {
    if (!v.is_array()) return err(custom("Need an array"));
    out.clear();
    for (const auto& e : v.as_array()) {
        auto id = json_id::deserialize(e);  // only a string that holds no integer fails
        if (id.ok()) out.push_back(*id);
    }
    return {};
}

Status OptIdList::read(const Value& v, type& out) {
    VL_TRY_ASSIGN(out, json_id::deserialize_opt_vec(v));
    return {};
}

// None becomes null and an empty list becomes [], so the two stay distinct. empty() is true only
// for none, so skip_if_empty still writes an empty list.
void OptIdList::write(Writer& w, const type& ids) {
    if (ids)
        IdList::write(w, *ids);
    else
        w.null();
}

}  // namespace vellora::codec
