/*
 * Builds schemas, looks up their fields, converts them to and from JSON, and writes and reads the
 * stored record of a document. A field is identified by its position in fields_, and names_ maps
 * each name to that position; SchemaBuilder::add_field keeps the two in step. Building moves the
 * finished builder into shared const storage, which the lookups then read. Writing a document
 * needs the schema to tell which values are stored, while reading one back does not.
 */
#include "lumidex/src/schema/schema.h"

#include "libs/codec/error.h"
#include "libs/codec/json_text.h"
#include "lumidex/common/binary.h"

namespace lumidex {
namespace codec = vellora::codec;
using vellora::err;

// Dots are allowed, so "a.b" can be a field name of its own; find_field takes that into account.
bool is_valid_field_name(std::string_view name) { return !name.empty() && name[0] != '-'; }

namespace {
// Panics instead of returning an error: a bad name passed to the new_ functions is a programming
// mistake.
void schema_check_name(const std::string& name) {
    if (!is_valid_field_name(name)) common::panic("assertion failed: is_valid_field_name(&field_name)");
}
}  // namespace

FieldEntry FieldEntry::new_text(std::string name, TextOptions o) {
    // Must come before the next line, which moves the name away.
    schema_check_name(name);
    return FieldEntry(std::move(name), FieldType::text(std::move(o)));
}
FieldEntry FieldEntry::new_u64(std::string name, NumericOptions o) {
    schema_check_name(name);
    return FieldEntry(std::move(name), FieldType::u64(o));
}
FieldEntry FieldEntry::new_i64(std::string name, NumericOptions o) {
    schema_check_name(name);
    return FieldEntry(std::move(name), FieldType::i64(o));
}
FieldEntry FieldEntry::new_facet(std::string name, FacetOptions o) {
    schema_check_name(name);
    return FieldEntry(std::move(name), FieldType::facet(o));
}

Field SchemaBuilder::add_field(FieldEntry entry) {
    // Checked before anything changes. Schema::read_json tests for duplicates itself, so that bad
    // input gives an error rather than this panic.
    if (names_.count(entry.name())) common::panic("Field already exists in schema " + entry.name());
    // The id is the position the entry is about to take, so the first field gets 0.
    const Field f = static_cast<Field>(fields_.size());
    // Copies the name into the map while the entry still has it; the push below moves the entry.
    names_.emplace(entry.name(), f);
    fields_.push_back(std::move(entry));
    return f;
}

// Moves the content out of this builder, which is then spent. The shared copy is const, so a
// schema cannot change once built.
Schema SchemaBuilder::build() { return Schema(std::make_shared<const SchemaBuilder>(std::move(*this))); }

// An empty builder instead of a null pointer, because the methods use inner_ without checking it.
Schema::Schema() : inner_(std::make_shared<const SchemaBuilder>()) {}

LumidexResult<Field> Schema::get_field(std::string_view name) const {
    auto it = inner_->names_.find(std::string(name));
    if (it == inner_->names_.end()) return err(LumidexError::of(LumidexError::Kind::FieldNotFound, std::string(name)));
    return it->second;
}

const FieldEntry& Schema::get_field_entry(Field field) const {
    // The vector does not check its index, so an id from another schema has to be caught here.
    if (field >= inner_->fields_.size()) common::panic("field id outside the schema");
    return inner_->fields_[field];
}

// Splits a path into a field and the rest. With fields "a" and "a.b", the path "a.b.c" gives "a.b"
// and "c", while "a.x.y" gives "a" and "x.y". No match gives nullopt.
std::optional<std::pair<Field, std::string>> Schema::find_field(std::string_view path) const {
    auto exact = inner_->names_.find(std::string(path));
    // The whole path is tried first, so a field whose name contains dots wins over a shorter one,
    // with an empty rest.
    if (exact != inner_->names_.end()) return std::pair<Field, std::string>{exact->second, ""};
    std::vector<size_t> dots;
    bool escaped = false;
    for (size_t i = 0; i < path.size(); ++i) {
        // A backslash protects the character after it. In a\.b.c only the second dot can split,
        // and the name looked up is a\.b with the backslash still in it.
        if (escaped) {
            escaped = false;
        } else if (path[i] == '\\') {
            escaped = true;
        } else if (path[i] == '.') {
            dots.push_back(i);
        }
    }
    // Goes from the last dot to the first, so the longest matching name is taken.
    for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
        auto f = inner_->names_.find(std::string(path.substr(0, *it)));
        if (f != inner_->names_.end()) return std::pair<Field, std::string>{f->second, std::string(path.substr(*it + 1))};
    }
    return std::nullopt;
}

// The array order carries the field ids, which are not written; read_json hands out the same ids
// by adding the entries in order.
void Schema::write_json(codec::Writer& w) const {
    w.begin_array();
    for (const auto& e : inner_->fields_) {
        w.begin_object();
        w.key("name");
        w.string(e.name());
        e.field_type().write_json(w);
        w.end_object();
    }
    w.end_array();
}

vellora::Result<Schema, std::string> Schema::read_json(const codec::Value& v) {
    if (!v.is_array()) return err(codec::invalid_type(v, "a sequence").text);
    SchemaBuilder b;
    for (const auto& e : v.as_array()) {
        if (!e.is_object()) return err(codec::invalid_type(e, "struct FieldEntry").text);
        const codec::Value* name = nullptr;
        // Picks out only the name. FieldType::read_json goes over the same members again for the
        // rest.
        for (const auto& m : e.as_object()) {
            if (m.key == "name") {
                if (name) return err(codec::duplicate_field("name").text);
                name = &m.value;
            }
        }
        if (!name) return err(codec::missing_field("name").text);
        if (!name->is_string()) return err(codec::invalid_type(*name, "a string").text);
        auto type = FieldType::read_json(e);
        if (auto* msg = std::get_if<std::string>(&type)) return err(*msg);
        // A stored schema that names a field twice is damaged, not a mistake of ours.
        if (b.names_.count(name->as_string())) return err("Field already exists in schema " + name->as_string());
        b.add_field(FieldEntry(name->as_string(), std::get<FieldType>(std::move(type))));
    }
    return b.build();
}

common::IoResult<FieldValue> FieldValue::deserialize(common::Bytes& cur) {
    VL_TRY_ASSIGN(uint32_t field, common::read_u32(cur));
    VL_TRY_ASSIGN(auto value, Value::deserialize(cur));
    return FieldValue{field, std::move(value)};
}

// Returns the earliest added value of the field, or null if there is none. The pointer refers into
// this document.
const Value* Document::get_first(Field field) const {
    for (const auto& fv : values_) {
        if (fv.field == field) return &fv.value;
    }
    return nullptr;
}

// Appends a count, then for each stored value a 4-byte little-endian field id and the value. Of
// three values with one in an unstored field, the count is 2 and that value is lost from the
// record.
void Document::serialize_stored(const Schema& schema, std::vector<uint8_t>& out) const {
    size_t count = 0;
    // A separate pass, since the count precedes the values and its encoded length varies. Each
    // true adds 1.
    for (const auto& fv : values_) count += schema.get_field_entry(fv.field).field_type().is_stored();
    common::vint::serialize_into_vec(count, out);
    for (const auto& fv : values_) {
        if (!schema.get_field_entry(fv.field).field_type().is_stored()) continue;
        uint8_t id[4];
        common::store_u32_le(fv.field, id);
        out.insert(out.end(), id, id + 4);
        if (auto* p = std::get_if<1>(&fv.value.data())) {
            // Stored as its plain text, without copying it into a value first.
            Value::serialize_str(p->text, out);
        } else {
            fv.value.serialize(out);
        }
    }
}

common::IoResult<Document> Document::deserialize(common::Bytes& cur) {
    VL_TRY_ASSIGN(uint64_t count, common::vint::deserialize(cur));
    Document d;
    // Each value takes at least 5 bytes: nothing is reserved on a damaged count.
    if (count <= cur.size() / 5) d.values_.reserve(count);
    // A count larger than the data ends in an error at the first value that cannot be read.
    for (uint64_t i = 0; i < count; ++i) {
        VL_TRY_ASSIGN(auto fv, FieldValue::deserialize(cur));
        d.values_.push_back(std::move(fv));
    }
    return d;
}

}  // namespace lumidex
