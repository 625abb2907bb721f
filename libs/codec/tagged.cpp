// Tagged unions (internal, adjacent, external, untagged) and unit enums.
#include <vector>

#include "libs/codec/codec.h"
#include "libs/codec/name_tail.h"

namespace vellora::codec::detail {

// Reads and writes tagged unions and unit enums by walking descriptor tables. read_union and
// write_union branch on the tagging style; the readers turn a tag or key into an index into
// d.variants, or try the variants in turn when untagged. The chosen variant's emplace then creates
// the alternative inside the type-erased obj and returns the place its content is read into.
// Because emplace runs before the content is read, a failed read can leave obj holding a partly
// filled alternative, so callers must go by the returned Status.
Status read_record_members(const RecordDesc& d, const Object& members, std::string_view skip, void* obj);
Status read_record_elements(const RecordDesc& d, const Value* first, std::size_t len, void* obj);
void write_fields(Writer& w, const RecordDesc& d, const void* obj);

// Gives the name used in error texts, for example FileContext::Uncategorized for the wire name
// uncategorized.
std::string qualified(const UnionDesc& d, const VariantDesc& var) {
    return std::string(d.name) + "::" + variant_name(var);
}

namespace {

Error unknown(std::string_view found, const UnionDesc& d) {
    // unknown_variant takes one contiguous array of names, while the wire names sit inside the
    // variant descriptors, so they are gathered first, in declaration order.
    std::vector<std::string_view> names;
    names.reserve(d.count);
    for (std::size_t i = 0; i < d.count; ++i) names.push_back(d.variants[i].wire);
    return unknown_variant(found, names.data(), names.size());
}

Result<std::size_t, Error> match_name(const UnionDesc& d, std::string_view s) {
    if (d.keys) {
        // keys[i] has to be the word of variants[i].wire. If the two tables fell out of step, a
        // valid name would be refused. Equal words also guarantee equal lengths, which same_tail
        // relies on when it indexes both texts.
        const std::uint64_t k = text_key(s);
        // Four words to a step up to the first that matches; from there one
        // at a time, as names alike in their first bytes share a word.
        std::size_t i = 0;
        // The bound i + 4 <= d.count keeps all four reads inside the table. With 7 variants there
        // is one step, and places 4 to 6 are left to the loop below.
        for (; i + 4 <= d.count; i += 4)
            if ((d.keys[i] == k) | (d.keys[i + 1] == k) | (d.keys[i + 2] == k) | (d.keys[i + 3] == k)) break;
        // Starts at the block that matched, or at the leftover places, and runs to the end of the
        // table: the match in the block may be another name with the same word, with the wanted
        // one further on.
        for (; i < d.count; ++i)
            if (d.keys[i] == k && same_tail(d.variants[i].wire, s)) return i;
        return err(unknown(s, d));
    }
    for (std::size_t i = 0; i < d.count; ++i)
        if (same_text(d.variants[i].wire, s)) return i;
    return err(unknown(s, d));
}

// A tag value: the wire name, or (nested only) the variant's position.
Result<std::size_t, Error> read_tag(const UnionDesc& d, const Value& t, bool allow_index) {
    if (t.is_string()) return match_name(d, t.as_string());
    // A negative number is not a uint, so -1 falls through to the type error, while a position
    // that is too large gets the range message.
    if (allow_index && t.is_uint()) {
        if (t.as_uint() < d.count) return static_cast<std::size_t>(t.as_uint());
        return err(invalid_value(t, "variant index 0 <= i < " + std::to_string(d.count)));
    }
    return err(invalid_type(t, "variant identifier"));
}

// The content of a variant, as adjacent and external tagging carry it.
Status read_content(const UnionDesc& d, std::size_t idx, const Value& c, void* obj, bool allow_array) {
    const VariantDesc& var = d.variants[idx];
    switch (var.shape) {
        case Shape::unit:
            // An empty object is refused here; external tagging, which allows it for a unit, deals
            // with units before calling this.
            if (!c.is_null()) return err(invalid_type(c, "unit variant " + qualified(d, var)));
            var.emplace(obj);
            return {};
        case Shape::record:
            return read_record(var.record(), c, var.emplace(obj), allow_array);
        case Shape::newtype:
            // Expecting carries pointers to the descriptors, and its text is put together when
            // text() is called, so a successful read need not build the name.
            return var.read(c, var.emplace(obj), Expecting{"newtype variant ", &d, &var});
        case Shape::tuple:
            return var.read(c, var.emplace(obj), Expecting{"tuple variant ", &d, &var});
    }
    return {};
}

Status read_internal(const UnionDesc& d, const Value& v, void* obj, bool root) {
    const std::string_view tag = d.tagging.tag;
    if (v.is_object()) {
        const Value* t = nullptr;
        const std::uint64_t tag_key = text_key(tag);
        for (const auto& m : v.as_object()) {
            // The word comparison must come first: same_tail indexes both texts by the length of
            // the first and may run only when the lengths are equal.
            if (text_key(m.key) != tag_key || !same_tail(m.key, tag)) continue;
            // The scan goes on after the tag is found so that a second one is noticed.
            if (t) return err(duplicate_field(tag));
            t = &m.value;
        }
        if (!t) return err(missing_field(tag));
        VL_TRY_ASSIGN(std::size_t idx, read_tag(d, *t, !root));
        const VariantDesc& var = d.variants[idx];
        switch (var.shape) {
            case Shape::unit: var.emplace(obj); return {};  // other members are ignored
            // The record shares the object with the tag, so the tag's name is passed along as the
            // member to skip.
            case Shape::record: return read_record_members(var.record(), v.as_object(), tag, var.emplace(obj));
            case Shape::newtype:
            case Shape::tuple: return var.read(v, var.emplace(obj), Expecting{"newtype variant ", &d, &var});
        }
        return {};
    }
    if (v.is_array()) {
        const Array& a = v.as_array();
        if (a.empty()) return err(missing_field(tag));
        VL_TRY_ASSIGN(std::size_t idx, read_tag(d, a[0], !root));
        const VariantDesc& var = d.variants[idx];
        // Cannot wrap around, as the empty array was refused above. For
        // ["switch_library","/a",true] it is 2, the elements that belong to the record.
        const std::size_t rest = a.size() - 1;
        switch (var.shape) {
            case Shape::unit:
                if (rest) return err(invalid_length(rest, "0 elements in sequence"));
                var.emplace(obj);
                return {};
            case Shape::record: return read_record_elements(var.record(), a.data() + 1, rest, var.emplace(obj));
            case Shape::newtype:
            case Shape::tuple:
                if (rest != 1) return err(invalid_length(rest, "1 element in sequence"));
                return var.read(a[1], var.emplace(obj), Expecting{"newtype variant ", &d, &var});
        }
        return {};
    }
    return err(invalid_type(v, "internally tagged enum " + std::string(d.name)));
}

Status read_adjacent(const UnionDesc& d, const Value& v, void* obj) {
    const std::string_view tag = d.tagging.tag, content = d.tagging.content;
    // A lambda, so that the string is built on the error paths alone.
    auto what = [&d] { return "adjacently tagged enum " + std::string(d.name); };
    if (v.is_object()) {
        bool have_tag = false;
        std::size_t idx = 0;
        // Remembers the content member for two uses: reading it once a later tag is known, and
        // refusing a second content key.
        const Value* kept = nullptr;
        const std::uint64_t tag_key = text_key(tag), content_key = text_key(content);
        for (const auto& m : v.as_object()) {
            const std::uint64_t k = text_key(m.key);
            if (k == tag_key && same_tail(m.key, tag)) {
                if (have_tag) return err(duplicate_field(tag));
                VL_TRY_ASSIGN(idx, read_tag(d, m.value, true));
                have_tag = true;
                if (kept) VL_TRY(read_content(d, idx, *kept, obj, false));  // content came first
            } else if (k == content_key && same_tail(m.key, content)) {
                if (kept) return err(duplicate_field(content));
                kept = &m.value;
                // Content is read as soon as both parts are known, so an error in it comes before
                // a duplicate key further on.
                if (have_tag) VL_TRY(read_content(d, idx, *kept, obj, false));
            }
        }
        if (!have_tag) return err(missing_field(tag));
        if (!kept) {
            // Without content a unit variant is complete and is created just below; other shapes
            // need the key even if all their fields may be absent.
            if (d.variants[idx].shape != Shape::unit) return err(missing_field(content));
            d.variants[idx].emplace(obj);
        }
        return {};
    }
    if (v.is_array() && d.tagging.array_form) {
        const Array& a = v.as_array();
        if (a.empty()) return err(invalid_length(0, what()));
        VL_TRY_ASSIGN(std::size_t idx, read_tag(d, a[0], true));
        // Checked after the tag, so a lone unknown name reports the name and a lone known one
        // reports the length.
        if (a.size() == 1) return err(invalid_length(1, what()));
        VL_TRY(read_content(d, idx, a[1], obj, false));
        if (a.size() > 2) return err(invalid_length(a.size(), "2 elements in sequence"));
        return {};
    }
    return err(invalid_type(v, what()));
}

// The content of a one-key object naming a unit variant: null or an empty object.
bool unit_payload(const Value& c) { return c.is_null() || (c.is_object() && c.as_object().empty()); }

Status read_external(const UnionDesc& d, const Value& v, void* obj) {
    if (v.is_string()) {
        VL_TRY_ASSIGN(std::size_t idx, match_name(d, v.as_string()));
        const VariantDesc& var = d.variants[idx];
        switch (var.shape) {
            case Shape::unit: var.emplace(obj); return {};
            case Shape::record: return err(invalid_type("unit variant", "struct variant " + qualified(d, var)));
            case Shape::newtype: return err(invalid_type("unit variant", "newtype variant " + qualified(d, var)));
            case Shape::tuple: return err(invalid_type("unit variant", "tuple variant " + qualified(d, var)));
        }
        return {};
    }
    if (v.is_object()) {
        // Must precede front(), which needs at least one member.
        if (v.as_object().size() != 1) return err(invalid_value("map", "map with a single key"));
        const Member& m = v.as_object().front();
        VL_TRY_ASSIGN(std::size_t idx, match_name(d, m.key));
        if (d.variants[idx].shape == Shape::unit) {
            // Units are settled here because read_content would refuse the empty object that this
            // form allows.
            if (!unit_payload(m.value)) return err(invalid_type(m.value, "unit"));
            d.variants[idx].emplace(obj);
            return {};
        }
        return read_content(d, idx, m.value, obj, true);
    }
    return err(invalid_type(v, "string or map"));
}

Status read_untagged(const UnionDesc& d, const Value& v, void* obj) {
    TakeScope keep(false);  // a failed try must leave the value for the next
    for (std::size_t i = 0; i < d.count; ++i) {
        const VariantDesc& var = d.variants[i];
        if (var.shape == Shape::unit) {
            if (!v.is_null()) continue;
            var.emplace(obj);
            return {};
        }
        // The first variant that reads wins and the errors of earlier ones are dropped, so
        // declaration order decides between variants that accept the same value.
        if (read_content(d, i, v, obj, true).ok()) return {};
    }
    return err(custom("data did not match any variant of untagged enum " + std::string(d.name)));
}

void write_content(Writer& w, const VariantDesc& var, const void* alt) {
    if (var.shape == Shape::record)
        write_record(w, var.record(), alt);
    else
        var.write(w, alt);
}

}  // namespace

Status read_union(const UnionDesc& d, const Value& v, void* obj, bool root) {
    switch (d.tagging.style) {
        case Style::internal: return read_internal(d, v, obj, root);
        case Style::adjacent: return read_adjacent(d, v, obj);
        case Style::external: return read_external(d, v, obj);
        case Style::untagged: return read_untagged(d, v, obj);
    }
    return {};
}

void write_union(Writer& w, const UnionDesc& d, const void* obj) {
    // The active alternative's position picks the descriptor, so the variant table must be in the
    // same order as the alternatives.
    const VariantDesc& var = d.variants[d.index(obj)];
    const void* alt = var.get(obj);
    switch (d.tagging.style) {
        case Style::internal:
            // Tag first, then the record's own keys in the same object.
            w.begin_object();
            w.key(d.tagging.tag);
            w.string(var.wire);
            if (var.shape == Shape::record) write_fields(w, var.record(), alt);
            w.end_object();
            return;
        case Style::adjacent:
            w.begin_object();
            w.key(d.tagging.tag);
            w.string(var.wire);
            // A unit gets no content key at all, which read_adjacent accepts.
            if (var.shape != Shape::unit) {
                w.key(d.tagging.content);
                write_content(w, var, alt);
            }
            w.end_object();
            return;
        case Style::external:
            if (var.shape == Shape::unit) return w.string(var.wire);
            w.begin_object();
            w.key(var.wire);
            write_content(w, var, alt);
            w.end_object();
            return;
        case Style::untagged:
            if (var.shape == Shape::unit) return w.null();
            write_content(w, var, alt);
            return;
    }
}

Status read_enum(const EnumDesc& d, const Value& v, std::size_t& index) {
    auto match = [&](std::string_view s) -> Status {
        for (std::size_t i = 0; i < d.count; ++i)
            if (same_text(d.names[i], s)) {
                // Set before an object's payload is checked, so index is meaningful only when the
                // returned Status is ok.
                index = i;
                return {};
            }
        return err(unknown_variant(s, d.names, d.count));
    };
    if (v.is_string()) return match(v.as_string());
    if (v.is_object()) {
        // The keys are not looked at unless there is exactly one.
        if (v.as_object().size() != 1) return err(invalid_value("map", "map with a single key"));
        const Member& m = v.as_object().front();
        VL_TRY(match(m.key));
        if (!unit_payload(m.value)) return err(invalid_type(m.value, "unit"));
        return {};
    }
    return err(invalid_type(v, "string or map"));  // a number is never a position here
}

void write_enum(Writer& w, const EnumDesc& d, std::size_t index) {
    // An index beyond the table has no name and is written as null.
    if (index < d.count) w.string(d.names[index]);
    else w.null();
}

}  // namespace vellora::codec::detail

namespace vellora::codec {

std::string Expecting::text() const { return what + detail::qualified(*in, *variant); }

std::string variant_name(const VariantDesc& v) {
    if (!v.name.empty()) return std::string(v.name);
    std::string out;
    bool up = true;
    for (char c : v.wire) {
        if (c == '_') {
            up = true;
            continue;
        }
        // Raises a lower-case ASCII letter at the start or after an underscore: refresh_token
        // becomes RefreshToken, and EntryDeleted stays as it is.
        out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        up = false;
    }
    return out;
}

}  // namespace vellora::codec
