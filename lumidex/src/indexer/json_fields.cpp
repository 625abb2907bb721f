/*
 * Walks the JSON objects of one field depth first and turns their leaves into terms. One buffer,
 * lent by the caller, holds the path of the current member; a leaf closes that path with its type
 * and appends its value before the postings writer gets the buffer. A string becomes a date term
 * if it parses as one, and otherwise goes through the analyzer with a position count kept per
 * path. The first failure ends the walk.
 */
#include "lumidex/src/indexer/json_fields.h"

#include <unordered_map>

#include "base/debug_text.h"
#include "libs/codec/value.h"

namespace lumidex::json_utils {
using vellora::err;

namespace {

// Text values of one path share an entry, found by the hash of the term prefix.
using JuPathPositions = std::unordered_map<uint32_t, IndexingPosition>;

// Stands in when there is no analyzer, so text still goes through index_text but yields no token.
class JuEmptyStream final : public TokenStream {
public:
    bool advance() override { return false; }
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

private:
    Token token_;
};

struct JuWalk {
    DocId doc;
    const TextAnalyzer* analyzer;
    std::string& buf;
    JsonTermBuilder builder;
    PostingsWriter& writer;
    IndexingContext& ctx;
    JuPathPositions positions;

    IoResult<void> single(Type type, uint64_t value_bits) {
        builder.close_path(type);
        // High byte first, so terms of one path and type sort bytewise in the numeric order of
        // value_bits; 1 becomes seven 0 bytes and then a 1.
        for (int shift = 56; shift >= 0; shift -= 8) buf += static_cast<char>(value_bits >> shift);
        return writer.subscribe(doc, 0, common::as_bytes(buf), ctx);
    }

    IoResult<void> text(const std::string& s) {
        // The date test comes first and returns, so a date text yields no tokens. Cutting to
        // seconds makes 12:00:00.750 and 12:00:00 the same term.
        if (auto date = common::DateTime::parse_rfc3339(s)) {
            return single(Type::Date, i64_to_u64(date->truncate(common::DatePrecision::Seconds).micros));
        }
        std::unique_ptr<TokenStream> stream =
            analyzer ? analyzer->token_stream(s) : std::unique_ptr<TokenStream>(std::make_unique<JuEmptyStream>());
        builder.close_path(Type::Str);
        IndexingPosition& pos = positions[path_positions_key(buf)];
        return writer.index_text(doc, *stream, buf, ctx, pos);
    }

    IoResult<void> value(const vellora::codec::Value& v) {
        using T = vellora::codec::Value::Type;
        switch (v.type()) {
            case T::null: return {};
            case T::boolean: return single(Type::Bool, v.as_bool() ? 1 : 0);
            case T::uinteger: return single(Type::U64, v.as_uint());
            case T::integer: return single(Type::I64, i64_to_u64(v.as_int()));
            case T::floating: return single(Type::F64, f64_to_u64(v.as_float()));
            case T::string: return text(v.as_string());
            case T::array:
                // Elements push no segment: they share the array's path, and texts among them
                // continue one position count.
                for (const auto& e : v.as_array()) VL_TRY(value(e));
                return {};
            case T::object: return members(v);
        }
        return {};
    }

    // Members come sorted by name: the document's values keep their objects normalized.
    IoResult<void> members(const vellora::codec::Value& object) {
        for (const auto& m : object.as_object()) {
            builder.push_segment(m.key);
            VL_TRY(value(m.value));
            builder.pop_segment();
        }
        return {};
    }
};

}  // namespace

LumidexResult<void> index_field_objects(DocId doc, const std::vector<const Value*>& values, std::string_view field_name,
                                        const TextAnalyzer* analyzer, bool expand_dots, std::string& term_buffer,
                                        PostingsWriter& writer, IndexingContext& ctx) {
    // One walk serves all the values because it owns the position map; a walk per value would
    // start each text at position 0 again.
    JuWalk walk{doc, analyzer, term_buffer, JsonTermBuilder(term_buffer, expand_dots), writer, ctx, {}};
    for (const Value* v : values) {
        if (v->kind() != Value::Kind::JsonObject) {
            return err(LumidexError::of(LumidexError::Kind::SchemaError,
                                        "Expected a Json for field " + vellora::debug_quoted(field_name)));
        }
        auto r = walk.members(*std::get<Value::JsonObject>(v->data()));
        if (!r.ok()) return err(LumidexError::from_io_error(std::move(r).error()));
    }
    return {};
}

}  // namespace lumidex::json_utils
