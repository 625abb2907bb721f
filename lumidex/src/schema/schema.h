// The schema: the fields of an index, addressed by their position, and the
// stored record of a document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumidex/src/core/error.h"
#include "lumidex/src/schema/field_type.h"
#include "lumidex/src/schema/value.h"

namespace vellora::codec {
class Value;
class Writer;
}

namespace lumidex {

bool is_valid_field_name(std::string_view name);

// A field's name with its type. The new_ functions panic on an invalid name.
class FieldEntry {
public:
    FieldEntry(std::string name, FieldType type) : name_(std::move(name)), type_(std::move(type)) {}
    static FieldEntry new_text(std::string name, TextOptions o);
    static FieldEntry new_u64(std::string name, NumericOptions o);
    static FieldEntry new_i64(std::string name, NumericOptions o);
    static FieldEntry new_facet(std::string name, FacetOptions o);
    const std::string& name() const { return name_; }
    const FieldType& field_type() const { return type_; }
    bool operator==(const FieldEntry&) const = default;

private:
    std::string name_;
    FieldType type_;
};

class Schema;

// Collects fields and, once built, also serves as the storage of the schema, which is why Schema
// is a friend and reads its members directly.
class SchemaBuilder {
public:
    // A name given twice is a mistake of the caller.
    Field add_field(FieldEntry entry);
    Field add_text_field(std::string name, TextOptions o) { return add_field(FieldEntry::new_text(std::move(name), std::move(o))); }
    Field add_u64_field(std::string name, NumericOptions o) { return add_field(FieldEntry::new_u64(std::move(name), o)); }
    Field add_i64_field(std::string name, NumericOptions o) { return add_field(FieldEntry::new_i64(std::move(name), o)); }
    Field add_facet_field(std::string name, FacetOptions o) { return add_field(FieldEntry::new_facet(std::move(name), o)); }
    // Hands the collected fields over to the schema, so call it once, after the last add.
    Schema build();

private:
    friend class Schema;
    // The position of an entry is its Field id, so entries must not be reordered or removed.
    std::vector<FieldEntry> fields_;
    // Maps each name to its position in fields_; both hold the same number of entries.
    std::unordered_map<std::string, Field> names_;
};

// A read-only handle: copying it copies a shared pointer, and all copies refer to the same fields.
class Schema {
public:
    Schema();  // no fields
    // An unknown name is an ordinary error here, while get_field_entry panics on an id that is not
    // below num_fields().
    LumidexResult<Field> get_field(std::string_view name) const;
    const FieldEntry& get_field_entry(Field field) const;
    const std::vector<FieldEntry>& fields() const { return inner_->fields_; }
    size_t num_fields() const { return inner_->fields_.size(); }
    // The string is what follows the field name in the path, without the separating dot.
    std::optional<std::pair<Field, std::string>> find_field(std::string_view path) const;
    // The name map follows from the fields, so it is not compared. The same fields in another
    // order make a different schema, because their ids differ.
    bool operator==(const Schema& o) const { return inner_->fields_ == o.inner_->fields_; }

    void write_json(vellora::codec::Writer& w) const;
    static vellora::Result<Schema, std::string> read_json(const vellora::codec::Value& v);

private:
    // Lets build() reach the private constructor.
    friend class SchemaBuilder;
    explicit Schema(std::shared_ptr<const SchemaBuilder> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<const SchemaBuilder> inner_;
};

struct FieldValue {
    Field field = 0;
    Value value;
    bool operator==(const FieldValue&) const = default;
    static common::IoResult<FieldValue> deserialize(common::Bytes& cursor);
};

// A list of values rather than a map: a field may occur several times, and the order of adding is
// kept.
class Document {
public:
    // Does not check the id against a schema; serialize_stored looks it up later and panics if it
    // is out of range.
    void add_field_value(Field field, Value value) { values_.push_back({field, std::move(value)}); }
    void add_text(Field field, std::string text) { add_field_value(field, Value::str(std::move(text))); }
    void add_u64(Field field, uint64_t v) { add_field_value(field, Value::u64(v)); }
    void add_i64(Field field, int64_t v) { add_field_value(field, Value::i64(v)); }
    void add_facet(Field field, Facet f) { add_field_value(field, Value::facet(std::move(f))); }
    const std::vector<FieldValue>& field_values() const { return values_; }
    // Adding more values may move the list and leave this pointer dangling.
    const Value* get_first(Field field) const;
    bool operator==(const Document&) const = default;

    // Appends to out without clearing it. Values of unstored fields are dropped, so the document
    // read back can be smaller than this one.
    void serialize_stored(const Schema& schema, std::vector<uint8_t>& out) const;
    static common::IoResult<Document> deserialize(common::Bytes& cursor);

private:
    std::vector<FieldValue> values_;
};

}  // namespace lumidex
