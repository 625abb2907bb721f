/*
 * Builds one new segment: each document is checked against the schema, then recorded in the fast
 * fields, the postings with their field norms, and the doc store, all under the next doc id.
 * Finalizing consumes the writer and puts what was gathered in memory on disk, field norms first
 * because writing the postings needs them read back. If the index has a sort field, documents go
 * to a temporary store at first, and one id mapping then reorders norms, postings, columns, stored
 * documents and opstamps alike. Doc ids, field ids and table positions must stay in step
 * throughout, since most lookups here are by plain index.
 */
#include "lumidex/src/indexer/segment_writer.h"

#include <algorithm>

#include "base/debug_text.h"
#include "base/log.h"
#include "libs/codec/value.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/indexer/json_fields.h"

namespace lumidex {
using vellora::err;

namespace {
constexpr const char* kSwTarget = "lumidex::indexer::segment_writer";

LumidexError sw_io(IoError e) { return LumidexError::from_io_error(std::move(e)); }

// Turns an I/O result into this library's result type, so that one VL_TRY chain can carry both.
// The void case has no value to move out and needs its own branch.
template <class T>
LumidexResult<T> sw_lift(IoResult<T> r) {
    if (!r.ok()) return err(sw_io(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

const char* sw_type_name(const FieldType& t) {
    // Indexed by the field type's variant, so the order must follow it: 0 is text, 6 facet and 8
    // JSON, the numbers tested throughout this code.
    static constexpr const char* names[] = {"Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr"};
    return names[t.variant()];
}

// The value kind a field of this type takes, for the types that index or
// record one kind only.
Value::Kind sw_kind_of(const FieldType& t) {
    // Follows the field type's order, not that of the value's own data. There the pre-tokenized
    // string sits at 1 and pushes the later ones up by one: a U64 field is type 1 but its value is
    // read with std::get<2>, and a facet is type 6 but read with std::get<7>.
    static constexpr Value::Kind kinds[] = {Value::Kind::Str,  Value::Kind::U64,   Value::Kind::I64,
                                            Value::Kind::F64,  Value::Kind::Bool,  Value::Kind::Date,
                                            Value::Kind::Facet, Value::Kind::Bytes, Value::Kind::JsonObject,
                                            Value::Kind::IpAddr};
    return kinds[t.variant()];
}

LumidexError sw_expected(const FieldEntry& e) {
    return LumidexError::of(LumidexError::Kind::SchemaError,
                            std::string("Expected a ") + sw_type_name(e.field_type()) + " for field " + e.name());
}

// Every term of a field starts with these 5 bytes: the field id with its high byte first, then the
// type. Field 258 gives 0, 0, 1, 2 and the type byte. With the high byte first, terms compared
// byte by byte sort by field id.
std::string sw_header(Field field, Type type) {
    std::string h(5, '\0');
    h[0] = static_cast<char>(field >> 24);
    h[1] = static_cast<char>(field >> 16);
    h[2] = static_cast<char>(field >> 8);
    h[3] = static_cast<char>(field);
    h[4] = static_cast<char>(type);
    return h;
}

// Why a JSON object's columns cannot be recorded, or empty when they can:
// the fast fields walk it to the same depth, and a column name may neither
// hold a 0 byte nor pass the column map's key limit.
std::string sw_json_columns_fault(const vellora::codec::Value& object, size_t path_len, int depth);

std::string sw_json_value_fault(const vellora::codec::Value& v, size_t path_len, int depth) {
    // At depth 0 the value passes unchecked, because the walk goes no deeper. Starting from depth
    // 1, the keys of the outer object and of an object directly inside it are checked, but not
    // those one level further down.
    if (depth == 0) return {};
    if (v.is_array()) {
        for (const auto& e : v.as_array()) {
            // Array elements use up a level of depth but add nothing to the path, since they have
            // no key of their own.
            std::string bad = sw_json_value_fault(e, path_len, depth - 1);
            if (!bad.empty()) return bad;
        }
    } else if (v.is_object()) {
        return sw_json_columns_fault(v, path_len, depth - 1);
    }
    return {};
}

std::string sw_json_columns_fault(const vellora::codec::Value& object, size_t path_len, int depth) {
    for (const auto& m : object.as_object()) {
        if (m.key.find('\0') != std::string::npos) {
            return "a JSON key holding a 0 byte cannot name a fast-field column";
        }
        // Each level adds its key and one separating byte. Field \"attr\" with key \"color\" gives
        // 4 + 1 + 5 = 10, and a nested \"hex\" gives 10 + 1 + 3 = 14. A length equal to the limit
        // still passes.
        const size_t len = path_len + 1 + m.key.size();
        if (len > stacker::kMaxKeyLen) {
            return "a JSON path of " + std::to_string(len) + " bytes is longer than a fast-field column name may be (" +
                   std::to_string(stacker::kMaxKeyLen) + ")";
        }
        std::string bad = sw_json_value_fault(m.value, len, depth);
        if (!bad.empty()) return bad;
    }
    return {};
}

// An analyzer whose streams yield nothing, for fields without a known tokenizer.
class SwEmptyStream final : public TokenStream {
public:
    // Ends the stream at once, so a text value read through it adds no terms.
    bool advance() override { return false; }
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

private:
    // Never filled; it exists because both accessors must return a reference to something.
    Token token_;
};
}  // namespace

// Stops at the first fault and changes nothing. The indexing code reads values by fixed kind and
// relies on this check having passed.
LumidexResult<void> detail::check_document(const Schema& schema, const Document& doc) {
    for (const auto& fv : doc.field_values()) {
        // Field ids serve as plain indexes from here on, so the range has to be checked before the
        // first lookup.
        if (fv.field >= schema.num_fields()) {
            return err(LumidexError::of(LumidexError::Kind::SchemaError,
                                        "Field id " + std::to_string(fv.field) + " is not in the schema"));
        }
        const FieldEntry& e = schema.get_field_entry(fv.field);
        const FieldType& t = e.field_type();
        const bool indexed = t.index_record_option().has_value();
        const bool fast = t.is_fast();
        const Value::Kind k = fv.value.kind();
        if (t.variant() == 0) {
            // Text: other kinds are ignored when indexing, but a fast column takes plain text only.
            if (fast && k != Value::Kind::Str) return err(sw_expected(e));
            continue;
        }
        if (t.variant() == 8) {
            // A JSON field that is neither indexed nor fast has no use for the object's structure,
            // so any kind of value passes.
            if (!indexed && !fast) continue;
            if (k != Value::Kind::JsonObject) {
                return err(LumidexError::of(LumidexError::Kind::SchemaError,
                                            "Expected a Json for field " + vellora::debug_quoted(e.name())));
            }
            if (fast) {
                // The path length starts with the field's name, because that name is the first
                // part of each column name.
                auto bad = sw_json_columns_fault(*std::get<9>(fv.value.data()), e.name().size(),
                                                 FastFieldsWriter::kJsonDepth);
                if (!bad.empty()) {
                    return err(LumidexError::of(LumidexError::Kind::SchemaError,
                                                "Field " + vellora::debug_quoted(e.name()) + ": " + bad));
                }
            }
            continue;
        }
        // The kind must match exactly, with no conversion: an I64 value in an indexed U64 field is
        // refused even when it is positive. A field that is neither indexed nor fast takes any
        // kind.
        if ((indexed || fast) && k != sw_kind_of(t)) return err(sw_expected(e));
    }
    return {};
}

// Picks the largest power of two, from 1024 up to 524288, for which 16 times the size stays below
// a third of the budget. A budget of 3000000 gives a third of 1000000; 16 * 32768 = 524288 fits
// and 16 * 65536 = 1048576 does not, so the result is 32768.
LumidexResult<size_t> initial_table_size(uint64_t budget) {
    const uint64_t third = budget / 3;
    // Refuses budgets for which even the smallest size would not fit. 49154 / 3 rounds down to
    // 16384 and fails, while 49155 gives 16385 and passes.
    if (16 * 1024 >= third) {
        return err(LumidexError::of(LumidexError::Kind::InvalidArgument,
                                    "per thread memory budget (=" + std::to_string(budget) +
                                        ") is too small. Raise the memory budget or lower the number of threads."));
    }
    size_t cap = 1024;
    for (unsigned k = 11; k <= 19; ++k) {
        // The bound only grows with k, so the last size that fits is the largest.
        if ((uint64_t{16} << k) < third) cap = size_t{1} << k;
    }
    return cap;
}

// Opens all output files up front, so that a file that cannot be opened is reported before any
// document is taken in.
LumidexResult<std::unique_ptr<SegmentSerializer>> SegmentSerializer::for_segment(const Segment& segment,
                                                                                bool is_in_merge) {
    std::unique_ptr<SegmentSerializer> s(new SegmentSerializer(segment));
    const IndexSettings& settings = segment.index().settings();
    auto open = [&](SegmentComponent c) -> LumidexResult<FileWriter> {
        auto w = segment.open_write(c);
        if (!w.ok()) return err(LumidexError::from(std::move(w).error()));
        return std::move(w).value();
    };
    // Only a fresh segment of a sorted index needs the detour, because its final order is unknown
    // until the last document is in. A merge writes to the final store directly.
    const bool temp = !is_in_merge && settings.sort_by_field.has_value();
    VL_TRY_ASSIGN(auto store_file, open(temp ? SegmentComponent::TempStore : SegmentComponent::Store));
    // The temporary store is left uncompressed, since finalize reads each document back and writes
    // it again with the index's own compression settings.
    auto store = temp ? StoreWriter::create(std::move(store_file), DocStoreCompressor{DocStoreCompressor::Kind::None, std::nullopt},
                                            16000, settings.docstore_compress_dedicated_thread)
                      : StoreWriter::create(std::move(store_file), settings.docstore_compression,
                                            settings.docstore_blocksize, settings.docstore_compress_dedicated_thread);
    VL_TRY_ASSIGN(auto st, sw_lift(std::move(store)));
    s->store_ = std::make_unique<StoreWriter>(std::move(st));
    VL_TRY_ASSIGN(auto fast, open(SegmentComponent::FastFields));
    s->fast_ = std::make_unique<FileWriter>(std::move(fast));
    VL_TRY_ASSIGN(auto norms, open(SegmentComponent::FieldNorms));
    s->fieldnorms_ = std::make_unique<CompositeWrite>(std::move(norms));
    VL_TRY_ASSIGN(auto terms, open(SegmentComponent::Terms));
    VL_TRY_ASSIGN(auto postings, open(SegmentComponent::Postings));
    VL_TRY_ASSIGN(auto positions, open(SegmentComponent::Positions));
    s->postings_ = std::make_unique<InvertedIndexSerializer>(std::move(terms), std::move(postings), std::move(positions));
    return s;
}

// Pass true when the field norms are already complete on disk, as finalize does after reading them
// back; they are then left alone. The first failure returns at once and leaves the remaining files
// unclosed.
LumidexResult<void> SegmentSerializer::close(bool fieldnorms_closed) {
    if (!fieldnorms_closed) VL_TRY(sw_lift(fieldnorms_->close()));
    VL_TRY(sw_lift(fast_->flush()));
    VL_TRY(sw_lift(fast_->terminate()));
    VL_TRY(sw_lift(postings_->close()));
    return sw_lift(store_->close());
}

LumidexResult<SegmentWriter> SegmentWriter::for_segment(uint64_t memory_budget, Segment segment) {
    // Comes before the serializer is created, so that too small a budget is refused without
    // opening any file.
    VL_TRY_ASSIGN(const size_t capacity, initial_table_size(memory_budget));
    SegmentWriter w;
    w.schema_ = segment.index().schema();
    const TokenizerManager& tokenizers = segment.index().tokenizers();
    VL_TRY_ASSIGN(w.serializer_, SegmentSerializer::for_segment(segment, false));
    for (const auto& e : w.schema_.fields()) {
        const FieldType& t = e.field_type();
        // One postings writer and one analyzer slot are added per schema field, even for fields
        // that are not indexed, because both lists are later looked up by field id.
        w.postings_writers_.push_back(postings_writer_for_field(t));
        std::optional<TextAnalyzer> analyzer;
        // Text and JSON are the types whose options name a tokenizer. For the others the slot
        // stays empty, as it does for a text or JSON field that is not indexed.
        if (t.variant() == 0 || t.variant() == 8) {
            const auto& indexing =
                t.variant() == 0 ? std::get<0>(t.options()).indexing : std::get<8>(t.options()).indexing;
            if (indexing) analyzer = tokenizers.get(indexing->tokenizer);
        }
        w.analyzers_.push_back(std::move(analyzer));
    }
    w.ctx_ = std::make_unique<IndexingContext>(capacity);
    w.fieldnorms_ = std::make_unique<FieldNormsWriter>(FieldNormsWriter::for_schema(w.schema_));
    VL_TRY_ASSIGN(auto fast, FastFieldsWriter::from_schema(w.schema_));
    w.fast_fields_ = std::make_unique<FastFieldsWriter>(std::move(fast));
    w.doc_opstamps_.reserve(1000);
    w.term_buffer_.reserve(21);
    return w;
}

LumidexResult<void> SegmentWriter::add_document(AddOperation op) {
    // Checked first, so that a refused document records nothing at all.
    VL_TRY(detail::check_document(schema_, op.document));
    // The position in this list is the doc id, which finalize relies on when it reorders the
    // opstamps.
    doc_opstamps_.push_back(op.opstamp);
    auto fast = fast_fields_->add_document(op.document);
    if (!fast.ok()) return err(sw_io(std::move(fast).error()));
    VL_TRY(index_document(op.document));
    auto stored = serializer_->store().store_document(op.document, schema_);
    if (!stored.ok()) return err(sw_io(std::move(stored).error()));
    // Raised last, because index_document takes the current doc id from this count.
    ++max_doc_;
    return {};
}

// Handles the document field by field rather than value by value, since positions and field norms
// cover all values a document has for one field.
LumidexResult<void> SegmentWriter::index_document(const Document& doc) {
    const DocId doc_id = max_doc_;
    const auto& values = doc.field_values();
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions instead of moving the values. The stable sort keeps several values of a
    // field in document order: fields 2, 0, 2 give the order 1, 0, 2, and so the groups [1] and
    // [0, 2].
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a].field < values[b].field; });
    size_t i = 0;
    while (i < order.size()) {
        const Field field = values[order[i]].field;
        size_t end = i;
        while (end < order.size() && values[order[end]].field == field) ++end;
        const FieldEntry& entry = schema_.get_field_entry(field);
        const FieldType& type = entry.field_type();
        // Fields without an index option get neither terms nor a field norm. Their values still
        // reach the fast fields and the store through add_document.
        if (!type.index_record_option()) {
            i = end;
            continue;
        }
        PostingsWriter& pw = *postings_writers_[field];
        term_buffer_ = sw_header(field, type.value_type());
        if (type.variant() == 8) {
            std::vector<const Value*> objects;
            // All JSON objects of the field are collected and indexed in a single call. This
            // branch then moves on to the next field and skips the field norm step below.
            for (size_t j = i; j < end; ++j) objects.push_back(&values[order[j]].value);
            VL_TRY(json_utils::index_field_objects(doc_id, objects, entry.name(),
                                                   analyzers_[field] ? &*analyzers_[field] : nullptr,
                                                   std::get<8>(type.options()).expand_dots_enabled, term_buffer_, pw,
                                                   *ctx_));
            i = end;
            continue;
        }
        uint32_t num_values = 0;
        // Shared by all text values of the field, so a second value carries on from where the
        // first stopped and num_tokens covers them all.
        IndexingPosition position;
        for (size_t j = i; j < end; ++j) {
            const Value& v = values[order[j]].value;
            switch (type.variant()) {
                case 0: {
                    std::unique_ptr<TokenStream> stream;
                    if (v.kind() == Value::Kind::Str) {
                        stream = analyzers_[field] ? analyzers_[field]->token_stream(std::get<0>(v.data()))
                                                   : std::make_unique<SwEmptyStream>();
                    } else if (v.kind() == Value::Kind::PreTokStr) {
                        stream = std::make_unique<PreTokenizedStream>(std::get<1>(v.data()));
                    } else {
                        // Goes on with the next value of the loop, not the next case. Other kinds
                        // in an indexed text field are passed over without an error.
                        continue;
                    }
                    VL_TRY(sw_lift(pw.index_text(doc_id, *stream, term_buffer_, *ctx_, position)));
                    break;
                }
                case 6: {
                    FacetTokenStream stream(std::get<7>(v.data()).encoded_str());
                    // Each facet gets its own position state, so one facet's tokens do not shift
                    // those of the next or add to the field's token count.
                    IndexingPosition fresh;
                    VL_TRY(sw_lift(pw.index_text(doc_id, stream, term_buffer_, *ctx_, fresh)));
                    break;
                }
                // The remaining types are not split into tokens: each value becomes one whole
                // term, recorded at position 0.
                default: {
                    Term t;
                    switch (v.kind()) {
                        case Value::Kind::U64: t = Term::from_field_u64(field, std::get<2>(v.data())); break;
                        case Value::Kind::I64: t = Term::from_field_i64(field, std::get<3>(v.data())); break;
                        case Value::Kind::F64: t = Term::from_field_f64(field, std::get<4>(v.data())); break;
                        case Value::Kind::Bool: t = Term::from_field_bool(field, std::get<5>(v.data())); break;
                        case Value::Kind::Date: t = Term::from_field_date(field, std::get<6>(v.data())); break;
                        case Value::Kind::Bytes: {
                            // The view points into the document's own bytes and must not outlive
                            // it; the term is built from it within the same statement.
                            const auto& b = std::get<8>(v.data());
                            t = Term::from_field_and_bytes(field, Type::Bytes,
                                                           std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
                            break;
                        }
                        case Value::Kind::IpAddr: {
                            const auto& a = std::get<10>(v.data());
                            t = Term::from_field_and_bytes(field, Type::IpAddr,
                                                           std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
                            break;
                        }
                        default: return err(sw_expected(entry));  // check_document refuses these first
                    }
                    VL_TRY(sw_lift(pw.subscribe(doc_id, 0, common::as_bytes(t.as_bytes()), *ctx_)));
                    ++num_values;
                    break;
                }
            }
        }
        if (has_fieldnorms(type)) {
            // The norm is the field's length in this document: tokens for text, values for the
            // types handled by the default case. A U64 field with three values records 3.
            fieldnorms_->record(doc_id, field, type.variant() == 0 ? position.num_tokens : num_values);
        }
        i = end;
    }
    return {};
}

// Covers what is buffered for the context, norms, columns and store. It grows as documents come in
// and leaves out the files opened for norms, columns and postings.
uint64_t SegmentWriter::mem_usage() const {
    return ctx_->mem_usage() + fieldnorms_->mem_usage() + fast_fields_->mem_usage() + serializer_->store().mem_usage();
}

// Can be called only on an expiring writer, because it moves out the opstamps and may take the
// store away. The opstamps it returns follow the final doc ids.
LumidexResult<std::vector<Opstamp>> SegmentWriter::finalize() && {
    // Documents without a value for a field left no norm, so the gaps up to the last doc id are
    // filled before the norms are written.
    fieldnorms_->fill_up_to_max_doc(max_doc_);
    std::optional<DocIdMapping> mapping;
    const Segment& segment = serializer_->segment();
    if (const auto& sort = segment.index().settings().sort_by_field) {
        // Sort values 30, 10, 20 for documents 0, 1, 2 in ascending order give new_to_old [1, 2,
        // 0] and old_to_new [2, 0, 1]. Without a sort field the mapping stays empty and all
        // writers keep the order of arrival.
        VL_TRY_ASSIGN(auto order, sw_lift(fast_fields_->columnar().sort_order(sort->field, max_doc_,
                                                                             sort->order == Order::Desc)));
        VL_TRY_ASSIGN(auto m, sw_lift(DocIdMapping::from_new_to_old(std::move(order))));
        mapping = std::move(m);
    }
    vellora::log::debug(kSwTarget, "remap-and-write");
    VL_TRY(sw_lift(fieldnorms_->serialize(*serializer_->fieldnorms(), mapping ? &mapping->new_to_old : nullptr)));
    // Reads back the file written just above, so that step has to be complete before this one. The
    // postings are then written with the norms in final doc id order.
    auto norm_file = segment.open_read(SegmentComponent::FieldNorms);
    if (!norm_file.ok()) return err(LumidexError::from(std::move(norm_file).error()));
    VL_TRY_ASSIGN(auto readers, FieldNormReaders::open(*norm_file, max_doc_,
                                                       segment.meta().relative_path(SegmentComponent::FieldNorms)));
    std::vector<std::optional<FieldNormReader>> norms;
    // Adds one slot per field in id order, so that the postings writer can look norms up by field
    // id.
    for (Field f = 0; f < schema_.num_fields(); ++f) {
        VL_TRY_ASSIGN(auto r, readers.get_field(f));
        norms.push_back(std::move(r));
    }
    VL_TRY(sw_lift(serialize_postings(*ctx_, postings_writers_, norms, schema_, mapping ? &*mapping : nullptr,
                                      serializer_->postings())));
    vellora::log::debug(kSwTarget, "fastfield-serialize");
    VL_TRY(sw_lift(fast_fields_->serialize(serializer_->fast_fields(), mapping ? &mapping->old_to_new : nullptr)));
    if (mapping) {
        vellora::log::debug(kSwTarget, "resort-docstore");
        const IndexSettings& settings = segment.index().settings();
        // The serializer opened only the temporary store for a sorted index, so the final store
        // file is created here.
        auto store_file = segment.open_write(SegmentComponent::Store);
        if (!store_file.ok()) return err(LumidexError::from(std::move(store_file).error()));
        VL_TRY_ASSIGN(auto sorted, sw_lift(StoreWriter::create(std::move(store_file).value(), settings.docstore_compression,
                                                               settings.docstore_blocksize,
                                                               settings.docstore_compress_dedicated_thread)));
        StoreWriter temp = serializer_->take_store();
        // The temporary store must be closed before it is opened for reading, or documents still
        // buffered would be missing from the file.
        VL_TRY(sw_lift(temp.close()));
        auto temp_file = segment.open_read(SegmentComponent::TempStore);
        if (!temp_file.ok()) return err(LumidexError::from(std::move(temp_file).error()));
        VL_TRY_ASSIGN(auto reader, sw_lift(StoreReader::open(*temp_file, 1)));
        // Copies stored documents as bytes, without decoding them. With new_to_old [1, 2, 0], old
        // document 1 is written first and becomes document 0.
        for (uint32_t old : mapping->new_to_old) {
            VL_TRY_ASSIGN(auto bytes, reader.get_document_bytes(old));
            VL_TRY(sw_lift(sorted.store_bytes(bytes.as_slice())));
        }
        // Hands the sorted store to the serializer, so that the close below finishes this one in
        // place of the temporary store.
        serializer_->replace_store(std::move(sorted));
    }
    vellora::log::debug(kSwTarget, "serializer-close");
    VL_TRY(serializer_->close(true));
    if (!mapping) return std::move(doc_opstamps_);
    std::vector<Opstamp> out;
    // Opstamps must follow their documents, because later deletes are compared with them by doc
    // id. Opstamps 7, 8, 9 under new_to_old [1, 2, 0] come out as 8, 9, 7.
    for (uint32_t old : mapping->new_to_old) out.push_back(doc_opstamps_[old]);
    return out;
}

}  // namespace lumidex
