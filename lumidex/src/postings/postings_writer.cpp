/*
 * Builds postings in memory while documents are indexed, then writes them out field by field.
 * record keeps one state record per term in the term map and appends variable-length integers to a
 * byte list in the context's other arena; subscribe and index_text feed it. At the end
 * serialize_postings sorts the terms, cuts them into runs of equal field id and passes each run to
 * its writer, whose serialize replays the lists through pw_replay. record and pw_replay must agree
 * on the list layout of each RecorderKind, so a change to one needs the matching change to the
 * other.
 */
#include "lumidex/src/postings/postings_writer.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/schema/schema.h"

namespace lumidex {
using common::invalid_data;
using vellora::err;

namespace {
// Each key starts with a four-byte field id, which field_of reads back, and one type byte; only
// what follows is handed to the field serializer.
constexpr size_t kPwTermHeader = 5;

bool pw_is_json_type_code(uint8_t c) {
    switch (c) {
        case 's': case 'u': case 'i': case 'f': case 'o': case 'd': case 'h': case 'b': case 'j': case 'p': return true;
        default: return false;
    }
}

// The type byte after a JSON term's path, or 0 when the term is malformed.
uint8_t pw_json_type(Bytes value) {
    // The value is a UTF-8 path, a zero byte, a type code and the rest, so the bytes a, b, 0, s
    // give 's'. Returning 0 for a malformed term is unambiguous because 0 is not an accepted code.
    auto zero = std::find(value.begin(), value.end(), uint8_t{0});
    if (zero == value.end() || zero + 1 == value.end()) return 0;
    if (!common::is_valid_utf8(Bytes(value.data(), static_cast<size_t>(zero - value.begin())))) return 0;
    return pw_is_json_type_code(zero[1]) ? zero[1] : 0;
}

// Replays one recorder's list into the field serializer.
void pw_replay(RecorderKind kind, const RecorderRecord& rec, const IndexingContext& ctx, const DocIdMapping* mapping,
               FieldSerializer& out, std::vector<uint8_t>& bytes, std::vector<uint32_t>& deltas) {
    // The caller lends bytes and deltas as scratch space, so one pair of buffers serves a whole
    // run of terms.
    bytes.clear();
    rec.list.read_to_end(ctx.arena, bytes);
    Bytes cur(bytes);
    auto next = [&cur]() -> uint32_t { return common::vint::read_u32(cur).value_or(0u); };
    // Reached only when a mapping is present: each branch below tests the pointer before calling
    // it.
    auto new_id = [mapping](uint32_t old) {
        if (old >= mapping->old_to_new.size()) common::panic("a document id beyond the segment's mapping");
        return mapping->old_to_new[old];
    };
    switch (kind) {
        case RecorderKind::DocId: {
            if (!mapping) {
                while (!cur.empty()) out.write_doc(next(), 0);
                return;
            }
            // The list is in old-id order, which the mapping can shuffle, so the new ids are
            // collected and sorted before writing.
            std::vector<uint32_t> ids;
            while (!cur.empty()) ids.push_back(new_id(next()));
            std::sort(ids.begin(), ids.end());
            for (uint32_t d : ids) out.write_doc(d, 0);
            return;
        }
        case RecorderKind::TermFrequency: {
            std::vector<std::pair<uint32_t, uint32_t>> pairs;
            while (!cur.empty()) {
                const uint32_t doc = next();
                // The frequency of the last document is never appended to the list; it still sits
                // in the record. Documents 4, 4, 7 leave the list 4, 2, 7 with current_tf 1, which
                // replays as (4, 2) and (7, 1).
                const uint32_t tf = cur.empty() ? rec.current_tf : next();
                if (!mapping) {
                    out.write_doc(doc, tf);
                } else {
                    pairs.emplace_back(new_id(doc), tf);
                }
            }
            std::sort(pairs.begin(), pairs.end());
            for (auto [d, tf] : pairs) out.write_doc(d, tf);
            return;
        }
        case RecorderKind::TfAndPosition: {
            std::vector<std::pair<uint32_t, std::vector<uint32_t>>> docs;
            while (!cur.empty()) {
                const uint32_t doc = next();
                deltas.clear();
                // Positions are stored plus one, so starting from 1 removes that offset from the
                // first delta. Positions 4 and 9 are stored as 5 and 10 and give the deltas 4 and
                // 5.
                uint32_t prev = 1;
                while (!cur.empty()) {
                    const uint32_t v = next();
                    // Zero ends a document's positions. The last document has no zero after it and
                    // ends with the list.
                    if (v == 0) break;
                    deltas.push_back(v - prev);
                    prev = v;
                }
                const auto tf = static_cast<uint32_t>(deltas.size());
                if (!mapping) {
                    out.write_doc(doc, tf, deltas.data(), deltas.size());
                } else {
                    docs.emplace_back(new_id(doc), deltas);
                }
            }
            std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [d, ds] : docs) out.write_doc(d, static_cast<uint32_t>(ds.size()), ds.data(), ds.size());
            return;
        }
    }
}
}  // namespace

// Inverts the order while checking it: {2, 0, 1} gives old_to_new {1, 2, 0}. UINT32_MAX marks an
// old id not seen yet, so a second use of the same id is caught. With n entries, all in range and
// none repeated, no id can be missing.
IoResult<DocIdMapping> DocIdMapping::from_new_to_old(std::vector<uint32_t> new_to_old) {
    DocIdMapping m;
    m.old_to_new.assign(new_to_old.size(), UINT32_MAX);
    for (uint32_t i = 0; i < new_to_old.size(); ++i) {
        const uint32_t old = new_to_old[i];
        if (old >= new_to_old.size() || m.old_to_new[old] != UINT32_MAX) {
            return err(common::invalid_input("the sort order is not a permutation of the segment's documents"));
        }
        m.old_to_new[old] = i;
    }
    m.new_to_old = std::move(new_to_old);
    return m;
}

// The record lives in the term map's own arena, not in ctx.arena, which holds the lists. Copying
// the bytes out avoids relying on the alignment of the address.
RecorderRecord read_recorder(const IndexingContext& ctx, stacker::Addr addr) {
    RecorderRecord r;
    std::memcpy(&r, ctx.term_index.arena().slice(addr, sizeof(RecorderRecord)), sizeof(RecorderRecord));
    return r;
}

IoResult<void> PostingsWriter::record(RecorderKind kind, DocId doc, uint32_t position, Bytes term,
                                      IndexingContext& ctx) {
    // The updater has no return value, so the first failed append is kept here and returned at the
    // end; later appends of the same call are skipped.
    IoResult<void> failed;
    auto updater = [&](const uint8_t* old, uint8_t* out) {
        RecorderRecord r;
        const bool fresh = old == nullptr;
        if (!fresh) std::memcpy(&r, old, sizeof r);
        auto put = [&](uint32_t v) {
            if (!failed.ok()) return;
            auto w = r.list.write_u32_vint(ctx.arena, v);
            if (!w.ok()) failed = err(std::move(w).error());
        };
        switch (kind) {
            case RecorderKind::DocId:
                // Repeats of a term within one document add nothing, as only a change of document
                // is written.
                if (fresh || r.current_doc != doc) {
                    put(doc);
                    r.current_doc = doc;
                }
                break;
            case RecorderKind::TermFrequency:
                if (fresh) {
                    put(doc);
                    r.current_doc = doc;
                    r.term_doc_freq = 1;
                    r.current_tf = 0;
                } else if (r.current_doc != doc) {
                    // A document's frequency is known only once the next document arrives, so it
                    // is appended then, just before the new id.
                    put(r.current_tf);
                    r.current_tf = 0;
                    r.current_doc = doc;
                    r.term_doc_freq += 1;
                    put(doc);
                }
                r.current_tf += 1;
                break;
            case RecorderKind::TfAndPosition:
                if (fresh) {
                    put(doc);
                    r.current_doc = doc;
                    r.term_doc_freq = 1;
                } else if (r.current_doc != doc) {
                    // Closes the previous document's positions, before the new id is appended.
                    put(0);
                    r.current_doc = doc;
                    r.term_doc_freq += 1;
                    put(doc);
                }
                // Adding one keeps 0 free to act as the end mark.
                put(position + 1);
                break;
        }
        std::memcpy(out, &r, sizeof r);
    };
    auto res = ctx.term_index.mutate_or_create(term, updater);
    if (!res.ok()) return err(std::move(res).error());
    return failed;
}

IoResult<void> PostingsWriter::subscribe(DocId doc, uint32_t position, Bytes term, IndexingContext& ctx) {
    if (json_) {
        // A long path can carry a non-text JSON term past the term map's keys too.
        if (term.size() > stacker::kMaxKeyLen) {
            vellora::log::warn("lumidex::postings::postings_writer",
                               "A JSON term exceeding the term map's key limit (" + std::to_string(term.size()) +
                                   ">65535) was dropped.");
            return {};
        }
        ++json_non_text_tokens_;
        // serialize replays every JSON type other than 's' as DocId, so recording must use that
        // kind here whatever kind_ is.
        return record(RecorderKind::DocId, doc, position, term, ctx);
    }
    ++total_num_tokens_;
    return record(kind_, doc, position, term, ctx);
}

IoResult<void> PostingsWriter::index_text(DocId doc, TokenStream& tokens, std::string& term_buffer,
                                          IndexingContext& ctx, IndexingPosition& position) {
    // The buffer arrives holding the term's prefix. Each token is appended after cutting back to
    // this length, and the prefix alone is left for the caller at the end.
    const size_t prefix = term_buffer.size();
    const uint32_t start = position.end_position;
    uint32_t end = start;
    uint32_t count = 0;
    while (tokens.advance()) {
        const Token& t = tokens.token();
        if (t.text.size() > MAX_TOKEN_LEN) {
            vellora::log::warn("lumidex::postings::postings_writer",
                               "A token exceeding MAX_TOKEN_LEN (" + std::to_string(t.text.size()) + ">" +
                                   std::to_string(MAX_TOKEN_LEN) +
                                   ") was dropped. Search for MAX_TOKEN_LEN in the documentation for more information.");
            continue;
        }
        term_buffer.resize(prefix);
        term_buffer += t.text;
        if (json_ && term_buffer.size() > stacker::kMaxKeyLen) {
            vellora::log::warn("lumidex::postings::postings_writer",
                               "A JSON term exceeding the term map's key limit (" + std::to_string(term_buffer.size()) +
                                   ">65535) was dropped.");
            continue;
        }
        // Token positions are relative to this value, so they are shifted by where the previous
        // value ended. Dropped tokens do not reach this point and do not extend the end.
        const uint32_t pos = start + static_cast<uint32_t>(t.position);
        end = std::max(end, pos + static_cast<uint32_t>(t.position_length));
        ++total_num_tokens_;
        VL_TRY(record(kind_, doc, pos, common::as_bytes(term_buffer), ctx));
        ++count;
    }
    // Leaves a gap of one between values. Two tokens at 0 and 1, each of length 1, make end 2, so
    // the next value starts at 3 and its first token is not adjacent to the last one here. A value
    // without tokens still moves the position by one.
    position.end_position = end + 1;
    position.num_tokens += count;
    term_buffer.resize(prefix);
    return {};
}

IoResult<void> PostingsWriter::serialize(const std::vector<stacker::ArenaHashMap::Entry>& terms, size_t begin,
                                         size_t end, const IndexingContext& ctx, const DocIdMapping* mapping,
                                         FieldSerializer& out) const {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> deltas;
    for (size_t i = begin; i < end; ++i) {
        const auto& e = terms[i];
        if (e.key.size() < kPwTermHeader) common::panic("a term shorter than its header");
        const Bytes value = e.key.subspan(kPwTermHeader);
        RecorderKind kind = kind_;
        if (json_) {
            const uint8_t type = pw_json_type(value);
            // A malformed JSON term is left out and the rest of the field goes on.
            if (type == 0) continue;
            if (type != 's') kind = RecorderKind::DocId;
        }
        const RecorderRecord rec = read_recorder(ctx, e.value_addr);
        // The DocId recorder does not maintain term_doc_freq, so 0 is passed for it rather than a
        // count.
        VL_TRY(out.new_term(value, kind == RecorderKind::DocId ? 0 : rec.term_doc_freq));
        pw_replay(kind, rec, ctx, mapping, out, bytes, deltas);
        VL_TRY(out.close_term());
    }
    return {};
}

std::unique_ptr<PostingsWriter> postings_writer_for_field(const FieldType& type) {
    const bool json = type.variant() == 8;
    RecorderKind kind = RecorderKind::DocId;
    if (type.variant() == 0 || json) {
        // Only variants 0 and 8 consult the record option, with Basic standing in when none is
        // set; the other variants keep plain document ids.
        switch (type.index_record_option().value_or(IndexRecordOption::Basic)) {
            case IndexRecordOption::Basic: kind = RecorderKind::DocId; break;
            case IndexRecordOption::WithFreqs: kind = RecorderKind::TermFrequency; break;
            case IndexRecordOption::WithFreqsAndPositions: kind = RecorderKind::TfAndPosition; break;
        }
    }
    return std::make_unique<PostingsWriter>(kind, json);
}

IoResult<void> serialize_postings(const IndexingContext& ctx,
                                  const std::vector<std::unique_ptr<PostingsWriter>>& writers,
                                  const std::vector<std::optional<FieldNormReader>>& norms, const Schema& schema,
                                  const DocIdMapping* mapping, InvertedIndexSerializer& out) {
    auto terms = ctx.term_index.iter();
    // Keys begin with the field id in big-endian form, so plain byte order groups the terms by
    // field, in ascending field order, and sorts them within each field.
    std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
    });
    auto field_of = [](const stacker::ArenaHashMap::Entry& e) {
        if (e.key.size() < 4) common::panic("a term shorter than its field id");
        // The most significant byte comes first: 00 00 01 02 is field 258.
        return uint32_t{e.key[0]} << 24 | uint32_t{e.key[1]} << 16 | uint32_t{e.key[2]} << 8 | e.key[3];
    };
    size_t begin = 0;
    while (begin < terms.size()) {
        const Field field = field_of(terms[begin]);
        // Finds the end of this field's run. A field without terms has no run, so new_field is not
        // called for it.
        size_t end = begin;
        while (end < terms.size() && field_of(terms[end]) == field) ++end;
        if (field >= writers.size() || !writers[field]) common::panic("a term of a field without a postings writer");
        const auto& w = *writers[field];
        // The norms vector may be shorter than the field list; a field past its end is written
        // without norms.
        VL_TRY_ASSIGN(auto fs, out.new_field(field, schema.get_field_entry(field).field_type(), w.total_num_tokens(),
                                             field < norms.size() ? norms[field] : std::nullopt));
        VL_TRY(w.serialize(terms, begin, end, ctx, mapping, *fs));
        VL_TRY(fs->close());
        begin = end;
    }
    return {};
}

}  // namespace lumidex
