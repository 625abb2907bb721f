/*
 * Records each document of a segment as one row of columns: a plain field value goes to the column
 * named after its field, and a JSON object is walked down to its scalars, which go to columns
 * named by path. from_schema prepares per-field lists that add_document looks up by field id. The
 * row number is the running document count, so documents must arrive in doc id order. The JSON
 * walk extends and cuts back one shared path buffer, and serialize hands the final count to the
 * columnar writer.
 */
#include "lumidex/src/fastfield/fast_fields_writer.h"

#include "libs/codec/value.h"

namespace lumidex {
using common::Bytes;
using columnar::ColumnType;
using columnar::NumericalValue;
using vellora::err;

namespace {
// The case numbers are the positions of the alternatives in the field type's options. Text (0) and
// facets (6) both become Str columns; from_schema passes an extra flag for facets.
std::optional<ColumnType> ffw_column_type(const FieldType& t) {
    switch (t.variant()) {
        case 0: return ColumnType::Str;
        case 1: return ColumnType::U64;
        case 2: return ColumnType::I64;
        case 3: return ColumnType::F64;
        case 4: return ColumnType::Bool;
        case 5: return ColumnType::DateTime;
        case 6: return ColumnType::Str;
        case 7: return ColumnType::Bytes;
        case 9: return ColumnType::IpAddr;
        default: return std::nullopt;  // JSON: columns per path
    }
}
}  // namespace

// All three lists get exactly one entry per schema field, fast or not, because add_document
// indexes them by field id. A field that is not fast holds an empty name, and that is what makes
// its values get skipped later.
LumidexResult<FastFieldsWriter> FastFieldsWriter::from_schema(const Schema& schema) {
    FastFieldsWriter w;
    for (const auto& e : schema.fields()) {
        const FieldType& t = e.field_type();
        w.precisions_.push_back(t.variant() == 5 ? std::get<5>(t.options()).precision : common::DatePrecision::Seconds);
        w.expand_dots_.push_back(t.variant() == 8 && std::get<8>(t.options()).expand_dots_enabled);
        if (!t.is_fast()) {
            w.names_.emplace_back();
            continue;
        }
        w.names_.emplace_back(e.name());
        // Columns with a fixed type are declared before any document arrives. A JSON field yields
        // no type here, since its paths and value types are known only from the documents.
        if (auto ct = ffw_column_type(t)) {
            auto r = w.columnar_.record_column_type(e.name(), *ct, t.variant() == 6);
            if (!r.ok()) return err(LumidexError::from_io_error(std::move(r).error()));
        }
    }
    return w;
}

// The row moves on once, after the last value, so several values of one field land in the same
// row. A document without any fast value still takes a row, which keeps rows equal to doc ids.
IoResult<void> FastFieldsWriter::add_document(const Document& doc) {
    const uint32_t row = num_docs_;
    for (const auto& fv : doc.field_values()) {
        // Passes over ids beyond the schema as well as fields that are not fast.
        if (fv.field >= names_.size() || !names_[fv.field]) continue;
        const std::string& name = *names_[fv.field];
        const auto& d = fv.value.data();
        switch (fv.value.kind()) {
            case Value::Kind::Str: VL_TRY(columnar_.record_str(row, name, std::get<0>(d))); break;
            case Value::Kind::U64: VL_TRY(columnar_.record_numerical(row, name, NumericalValue::u64(std::get<2>(d)))); break;
            case Value::Kind::I64: VL_TRY(columnar_.record_numerical(row, name, NumericalValue::i64(std::get<3>(d)))); break;
            case Value::Kind::F64: VL_TRY(columnar_.record_numerical(row, name, NumericalValue::f64(std::get<4>(d)))); break;
            case Value::Kind::Bool: VL_TRY(columnar_.record_bool(row, name, std::get<5>(d))); break;
            case Value::Kind::Date:
                // The date is cut to the field's own precision before it is stored, but the stored
                // unit is microseconds whatever that precision is.
                VL_TRY(columnar_.record_datetime(row, name, std::get<6>(d).truncate(precisions_[fv.field]).micros));
                break;
            case Value::Kind::Facet: VL_TRY(columnar_.record_str(row, name, std::get<7>(d).encoded_str())); break;
            case Value::Kind::Bytes: VL_TRY(columnar_.record_bytes(row, name, Bytes(std::get<8>(d)))); break;
            case Value::Kind::IpAddr: {
                common::u128 v = 0;
                // The first byte ends up most significant, so numeric order equals byte order. An
                // address whose last two bytes are 1 and 2, all others 0, becomes 1 * 256 + 2 =
                // 258.
                for (uint8_t b : std::get<10>(d)) v = v << 8 | b;
                VL_TRY(columnar_.record_ip_addr(row, name, v));
                break;
            }
            case Value::Kind::PreTokStr:
                return err(common::invalid_input("a pre-tokenized text cannot be recorded in a fast field"));
            case Value::Kind::JsonObject:
                // Restarting from the field name also discards whatever path an earlier, failed
                // walk left behind.
                json_path_buffer_ = name;
                VL_TRY(record_json_object(row, *std::get<9>(d), expand_dots_[fv.field], kJsonDepth));
                break;
        }
    }
    ++num_docs_;
    return {};
}

// Appends each key behind a 0x01 byte, records the member, then cuts the buffer back for the next
// sibling. With the buffer at "attrs", key "a.b" gives attrs, 0x01, "a.b"; with expand_dots its
// dot becomes 0x01 too, the same path as a member "b" nested in "a". The rewrite begins at the
// key, so dots in the field name stay.
IoResult<void> FastFieldsWriter::record_json_object(uint32_t row, const vellora::codec::Value& object,
                                                   bool expand_dots, int depth) {
    for (const auto& m : object.as_object()) {
        const size_t len = json_path_buffer_.size();
        if (len != 0) json_path_buffer_ += '\x01';
        const size_t start = json_path_buffer_.size();
        json_path_buffer_ += m.key;
        if (expand_dots) {
            for (size_t i = start; i < json_path_buffer_.size(); ++i) {
                if (json_path_buffer_[i] == '.') json_path_buffer_[i] = '\x01';
            }
        }
        VL_TRY(record_json_value(row, m.value, expand_dots, depth));
        json_path_buffer_.resize(len);
    }
    return {};
}

IoResult<void> FastFieldsWriter::record_json_value(uint32_t row, const vellora::codec::Value& v, bool expand_dots,
                                                  int depth) {
    // Members of the top object start at 20 and each nested object or array takes one off. A value
    // that arrives at 0 is left out silently, without failing the document.
    if (depth == 0) return {};
    using T = vellora::codec::Value::Type;
    const std::string& path = json_path_buffer_;
    switch (v.type()) {
        case T::null: return {};
        case T::boolean: return columnar_.record_bool(row, path, v.as_bool());
        case T::uinteger: {
            const uint64_t u = v.as_uint();
            // Only integers past the signed range make a path's column unsigned.
            return columnar_.record_numerical(row, path,
                                              u <= uint64_t{INT64_MAX} ? NumericalValue::i64(static_cast<int64_t>(u))
                                                                       : NumericalValue::u64(u));
        }
        case T::integer: return columnar_.record_numerical(row, path, NumericalValue::i64(v.as_int()));
        case T::floating: return columnar_.record_numerical(row, path, NumericalValue::f64(v.as_float()));
        case T::string: return columnar_.record_str(row, path, v.as_string());
        case T::array:
            // Elements add nothing to the path, so [1, "x"] records a number and a string under
            // the same path and row.
            for (const auto& e : v.as_array()) VL_TRY(record_json_value(row, e, expand_dots, depth - 1));
            return {};
        case T::object: return record_json_object(row, v, expand_dots, depth - 1);
    }
    return {};
}

IoResult<void> FastFieldsWriter::serialize(common::Writer& out, const std::vector<uint32_t>* old_to_new) const {
    return columnar_.serialize(num_docs_, old_to_new, out);
}

}  // namespace lumidex
