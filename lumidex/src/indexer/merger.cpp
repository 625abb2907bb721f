/*
 * Merges several index segments into one by renumbering their alive documents and rewriting the
 * per-document data under the new ids. Merger::open drops segments with no alive documents, orders
 * the rest when a sort field is set, and checks the size limit. Merger::write then computes a
 * single MergedDocIdMapping and passes it to the steps for field norms, postings, stored documents
 * and fast fields, so they agree on the numbering. Norms have to be written first, because the
 * postings step reads them back from the new segment's file. A segment ordinal is an index into
 * readers_, and the readers must stay in place while a mapping is in use. merge_segments wraps
 * this for the updater: it applies pending deletes, runs the merge and returns the entry for the
 * new segment.
 */
#include "lumidex/src/indexer/merger.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "base/log.h"
#include "lumidex/columnar/merge.h"
#include "lumidex/columnar/views.h"
#include "lumidex/src/indexer/segment_updater.h"

namespace lumidex {
using vellora::err;
using K = LumidexError::Kind;

namespace {
constexpr const char* kMgTarget = "lumidex::indexer::merger";
// Marks an old document with no new id. It can't collide with a real id, since Merger::open
// refuses totals of 2^31 or more.
constexpr uint32_t kMgNoDoc = UINT32_MAX;

// Turns an IoResult into a LumidexResult so that VL_TRY can pass I/O errors up through functions
// returning the latter. The void case needs its own branch because there is no value to move out.
template <class T>
LumidexResult<T> mg_lift(IoResult<T> r) {
    if (!r.ok()) return err(LumidexError::from_io_error(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

LumidexError mg_corrupt(const SegmentReader& r, SegmentComponent c, std::string comment) {
    return LumidexError::from(DataCorruption{r.file_name(c), std::move(comment)});
}

// Maps a field type's variant number to its column type. Variants 0 and 6 both give Str. A variant
// not listed, such as 8, gives nullopt, and write_fast_fields then leaves the field out of its
// required columns.
std::optional<columnar::ColumnType> mg_column_type(const FieldType& t) {
    using columnar::ColumnType;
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
        default: return std::nullopt;
    }
}
}  // namespace

// ---- term dictionary merger ----

TermDictionaryMerger::TermDictionaryMerger(std::vector<sstable::Streamer> streams) : streams_(std::move(streams)) {
    // Every stream starts out pending, so the first advance() moves it to its first term before
    // its key is read.
    for (size_t i = 0; i < streams_.size(); ++i) pending_.push_back(i);
}

// Orders streams by current key as unsigned bytes, then by stream index. The index tie-break makes
// equal keys leave the heap lowest input first.
bool TermDictionaryMerger::before(size_t a, size_t b) const {
    const Bytes ka = streams_[a].key(), kb = streams_[b].key();
    if (std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end())) return true;
    if (std::lexicographical_compare(kb.begin(), kb.end(), ka.begin(), ka.end())) return false;
    return a < b;
}

// Steps to the next distinct term. Streams used for the previous term are moved on first, then
// those sharing the smallest key are popped together. With inputs {a, c} and {a, b}, the first
// call yields a from both, the second b from input 1 only, the third c from input 0 only, and the
// fourth returns false.
IoResult<bool> TermDictionaryMerger::advance() {
    // The standard heap functions keep the largest element in front, so the arguments are swapped
    // to bring the smallest key there.
    const auto cmp = [this](size_t a, size_t b) { return before(b, a); };  // min-heap
    for (size_t i : pending_) {
        VL_TRY_ASSIGN(bool more, streams_[i].advance());
        // An exhausted stream isn't pushed back, so it takes no further part in the merge.
        if (more) {
            heap_.push_back(i);
            std::push_heap(heap_.begin(), heap_.end(), cmp);
        }
    }
    pending_.clear();
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    const size_t first = heap_.back();
    heap_.pop_back();
    // The key is copied into key_, which key() exposes. A view obtained from key() therefore holds
    // only until the next successful advance().
    const Bytes k = streams_[first].key();
    key_.assign(k.begin(), k.end());
    current_.clear();
    current_.emplace_back(first, streams_[first].term_ord());
    // The stream stays on this term until the next call. Moving it now would change the key and
    // ordinal that are still being read here.
    pending_.push_back(first);
    while (!heap_.empty()) {
        const Bytes top = streams_[heap_.front()].key();
        if (!std::equal(top.begin(), top.end(), key_.begin(), key_.end())) break;
        std::pop_heap(heap_.begin(), heap_.end(), cmp);
        const size_t i = heap_.back();
        heap_.pop_back();
        current_.emplace_back(i, streams_[i].term_ord());
        pending_.push_back(i);
    }
    // Consumers rely on ascending input order: when segments are stacked, write_postings_for_field
    // writes documents in this order and so gets ascending new ids.
    std::stable_sort(current_.begin(), current_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

// Positions 3, 7, 12 become 3, 4, 5, and empty input gives an empty span. Positions must not
// decrease, or the unsigned subtraction wraps. The result points into gaps, so it has to be used
// before the next call with the same buffer.
std::span<const uint32_t> delta_encode_positions(std::vector<uint32_t>& gaps, std::span<const uint32_t> positions) {
    if (gaps.size() < positions.size()) gaps.resize(positions.size(), 0);
    for (size_t i = 0; i < positions.size(); ++i) gaps[i] = i == 0 ? positions[0] : positions[i] - positions[i - 1];
    return std::span<const uint32_t>(gaps.data(), positions.size());
}

// ---- opening and the document order ----

struct Merger::SortView {
    columnar::FirstValueView view;
};

// Gives u64 access to the sort column of one segment. A field absent from the schema, or one
// without a usable column, ends the merge with an error instead of falling back to unsorted order.
LumidexResult<Merger::SortView> Merger::sort_field_view(const SegmentReader& reader, const IndexSortByField& sort) {
    VL_TRY(reader.schema().get_field(sort.field));
    VL_TRY_ASSIGN(auto col, reader.fast_fields().u64_lenient_column(sort.field));
    if (!col) return err(LumidexError::of(K::SchemaError, sort.field));
    return SortView{columnar::FirstValueView(col->first.index, col->first.values, 0)};
}

LumidexResult<std::pair<SegmentReader, uint64_t>> Merger::reader_with_min_sort_value(const IndexSortByField& sort,
                                                                                     SegmentReader reader) {
    VL_TRY_ASSIGN(auto view, sort_field_view(reader, sort));
    // The key is taken before the reader is moved into the returned pair.
    const uint64_t key = view.view.min_value();
    return std::pair<SegmentReader, uint64_t>(std::move(reader), key);
}

LumidexResult<Merger> Merger::open(Schema schema, IndexSettings settings, const std::vector<Segment>& segments) {
    Merger m;
    m.schema_ = std::move(schema);
    m.settings_ = std::move(settings);
    // Summed in 64 bits so that many 32-bit counts can't wrap before the limit check.
    uint64_t total = 0;
    for (const auto& s : segments) {
        // Also skips segments with zero documents. Because of this, an ordinal in readers_ may
        // differ from the position in the segments argument.
        if (s.meta().max_doc() == s.meta().num_deleted_docs()) continue;
        VL_TRY_ASSIGN(auto r, SegmentReader::open(s));
        total += r.num_docs();
        m.readers_.push_back(std::move(r));
    }
    if (const auto& sort = m.settings_.sort_by_field) {
        // Ordering readers by smallest sort value gives doc_id_mapping a chance to stack them. For
        // an ascending sort, value ranges 50..90 and 1..40 are swapped here and then need no
        // interleaving. Descending order puts the larger minimum first.
        std::vector<std::pair<SegmentReader, uint64_t>> keyed;
        for (auto& r : m.readers_) {
            VL_TRY_ASSIGN(auto k, reader_with_min_sort_value(*sort, std::move(r)));
            keyed.push_back(std::move(k));
        }
        // A stable sort keeps segments with equal minimums in the order they were given.
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            return sort->order == Order::Asc ? a.second < b.second : a.second > b.second;
        });
        m.readers_.clear();
        for (auto& [r, k] : keyed) m.readers_.push_back(std::move(r));
    }
    // A total of 2147483647 passes and 2147483648 is refused, which also makes the narrowing cast
    // below lossless.
    if (total >= MAX_DOC_LIMIT) {
        return err(LumidexError::of(K::InvalidArgument, "The segment resulting from this merge would have " +
                                                            std::to_string(total) + " docs,which exceeds the limit " +
                                                            std::to_string(MAX_DOC_LIMIT) + "."));
    }
    m.max_doc_ = static_cast<uint32_t>(total);
    return m;
}

LumidexResult<MergedDocIdMapping> Merger::doc_id_mapping() const {
    // Builds the new order, where the index in new_to_old is the new id and the element is the old
    // address. The alive_bitsets are raw pointers obtained from the readers and may be null, so
    // the mapping must not outlive this Merger.
    MergedDocIdMapping m;
    for (const auto& r : readers_) m.alive_bitsets.push_back(r.alive_bitset());
    bool stacked = true;
    std::vector<SortView> views;
    if (const auto& sort = settings_.sort_by_field) {
        for (const auto& r : readers_) {
            VL_TRY_ASSIGN(auto v, sort_field_view(r, *sort));
            views.push_back(std::move(v));
        }
        // Comparing neighbours is enough, since the bounds chain from one segment to the next.
        // Touching ranges such as 1..5 and 5..9 still count as ordered. Without a sort field views
        // is empty and stacked stays true.
        for (size_t i = 1; i < views.size() && stacked; ++i) {
            const auto& p = views[i - 1].view;
            const auto& n = views[i].view;
            stacked = sort->order == Order::Asc ? p.max_value() <= n.min_value() : p.min_value() >= n.max_value();
        }
    }
    if (stacked) {
        m.new_to_old.reserve(max_doc_);
        bool deletes = false;
        // Alive documents are appended segment by segment. If segment 0 has documents 0 to 2 with
        // 1 deleted, and segment 1 has two documents, new_to_old is {0,0}, {0,2}, {1,0}, {1,1} and
        // the kind is StackedWithDeletes.
        for (uint32_t s = 0; s < readers_.size(); ++s) {
            if (readers_[s].max_doc() != readers_[s].num_docs()) deletes = true;
            for (DocId d : readers_[s].doc_ids_alive()) m.new_to_old.push_back({s, d});
        }
        m.kind = deletes ? MappingKind::StackedWithDeletes : MappingKind::Stacked;
        return m;
    }
    // k-way merge by sort value; each segment's documents stay in id order.
    const bool asc = settings_.sort_by_field->order == Order::Asc;
    std::vector<std::vector<DocId>> alive;
    std::vector<size_t> pos(readers_.size(), 0);
    for (const auto& r : readers_) alive.push_back(r.doc_ids_alive());
    const auto value = [&](uint32_t s) { return views[s].view.get_val(alive[s][pos[s]]); };
    // priority_queue keeps its greatest element on top, so the comparison is reversed: for
    // ascending order the segment with the smallest current value comes out first.
    const auto later = [&](uint32_t a, uint32_t b) { return asc ? value(a) > value(b) : value(a) < value(b); };
    std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(later)> heads(later);
    for (uint32_t s = 0; s < readers_.size(); ++s) {
        if (!alive[s].empty()) heads.push(s);
    }
    while (!heads.empty()) {
        const uint32_t s = heads.top();
        // The segment leaves the heap before its position moves. The comparator reads pos, so
        // changing it for a queued segment would break the heap order.
        heads.pop();
        m.new_to_old.push_back({s, alive[s][pos[s]]});
        // A segment is queued again only while it has documents left, which keeps value() inside
        // alive[s].
        if (++pos[s] < alive[s].size()) heads.push(s);
    }
    m.kind = MappingKind::Sorted;
    return m;
}

// ---- writing ----

LumidexResult<uint32_t> Merger::write(std::unique_ptr<SegmentSerializer> serializer) const {
    VL_TRY_ASSIGN(auto mapping, doc_id_mapping());
    vellora::log::debug(kMgTarget, "write-fieldnorms");
    // write_fieldnorms closes its output when done, so the norms file can be opened for reading
    // just below.
    if (CompositeWrite* norms = serializer->fieldnorms()) VL_TRY(write_fieldnorms(*norms, mapping));
    vellora::log::debug(kMgTarget, "write-postings");
    const Segment& segment = serializer->segment();
    const std::string norms_name = segment.meta().relative_path(SegmentComponent::FieldNorms);
    auto norms_file = segment.index().directory().open_read(norms_name);
    if (!norms_file.ok()) return err(LumidexError::from(std::move(norms_file).error()));
    // These are the merged segment's norms, indexed by new document id, hence max_doc_ and not an
    // input's count.
    VL_TRY_ASSIGN(auto norm_readers, FieldNormReaders::open(*norms_file, max_doc_, norms_name));
    for (Field f = 0; f < schema_.num_fields(); ++f) {
        VL_TRY_ASSIGN(auto norms, norm_readers.get_field(f));
        if (indexed_record_option(schema_.get_field_entry(f).field_type())) {
            VL_TRY(write_postings_for_field(f, norms, mapping, serializer->postings()));
        }
    }
    vellora::log::debug(kMgTarget, "write-storagefields");
    VL_TRY(write_storable_fields(serializer->store(), mapping));
    vellora::log::debug(kMgTarget, "write-fastfields");
    VL_TRY(write_fast_fields(serializer->fast_fields(), mapping));
    vellora::log::debug(kMgTarget, "close-serializer");
    VL_TRY(serializer->close(true));
    return max_doc_;
}

LumidexResult<void> Merger::write_fieldnorms(CompositeWrite& out, const MergedDocIdMapping& mapping) const {
    // For each field with norms, writes one byte per new document, in new id order. The norm ids
    // are copied as they are, without decoding to a length and back.
    std::vector<uint8_t> buffer;
    buffer.reserve(max_doc_);
    for (Field f = 0; f < schema_.num_fields(); ++f) {
        if (!has_fieldnorms(schema_.get_field_entry(f).field_type())) continue;
        std::vector<FieldNormReader> norms;
        for (const auto& r : readers_) {
            VL_TRY_ASSIGN(auto n, r.get_fieldnorms_reader(f));
            // Fewer norm bytes than documents is a damaged input.
            if (n.num_docs() < r.max_doc()) {
                return err(mg_corrupt(r, SegmentComponent::FieldNorms, "fewer field norms than documents"));
            }
            norms.push_back(std::move(n));
        }
        buffer.clear();
        for (const auto& a : mapping.new_to_old) buffer.push_back(norms[a.segment_ord].fieldnorm_id(a.doc_id));
        VL_TRY(mg_lift(out.for_field(f).write_all(buffer.data(), buffer.size())));
    }
    return mg_lift(out.close());
}

LumidexResult<void> Merger::write_postings_for_field(Field field, const std::optional<FieldNormReader>& norms,
                                                     const MergedDocIdMapping& mapping,
                                                     InvertedIndexSerializer& serializer) const {
    // Merges the postings of one field. It walks the inputs' dictionaries together and, for each
    // term, translates old document ids into new ones, leaving out deleted documents.
    const FieldEntry& entry = schema_.get_field_entry(field);
    std::vector<uint32_t> positions, gaps(512, 0);
    positions.reserve(1000);
    std::vector<std::shared_ptr<const InvertedIndexReader>> inverted;
    std::vector<sstable::Streamer> streams;
    for (const auto& r : readers_) {
        VL_TRY_ASSIGN(auto inv, r.inverted_index(field));
        // One reader is pushed per segment, in order, and one stream per reader. The input index
        // from TermDictionaryMerger::current() is therefore also the index into readers_, inverted
        // and old_to_new.
        inverted.push_back(inv);
    }
    for (const auto& inv : inverted) {
        VL_TRY_ASSIGN(auto s, mg_lift(inv->terms().stream()));
        streams.push_back(std::move(s));
    }
    TermDictionaryMerger merger(std::move(streams));
    // The inverse of new_to_old. For {0,0}, {0,2}, {1,0} the table for segment 0 is 0, kMgNoDoc, 1
    // and the one for segment 1 starts with 2. Deleted documents keep kMgNoDoc.
    std::vector<std::vector<uint32_t>> old_to_new(readers_.size());
    for (size_t s = 0; s < readers_.size(); ++s) old_to_new[s].assign(readers_[s].max_doc(), kMgNoDoc);
    for (uint32_t i = 0; i < mapping.new_to_old.size(); ++i) {
        const DocAddress& a = mapping.new_to_old[i];
        old_to_new[a.segment_ord][a.doc_id] = i;
    }
    uint64_t total_tokens = 0;
    for (size_t s = 0; s < readers_.size(); ++s) {
        const SegmentReader& r = readers_[s];
        // With no deletions the stored token total still holds. Otherwise it would count tokens of
        // deleted documents and has to be worked out again.
        if (r.max_doc() == r.num_docs()) {
            total_tokens += inverted[s]->total_num_tokens();
            continue;
        }
        auto fr = has_fieldnorms(entry.field_type()) ? r.get_fieldnorms_reader(field)
                                                     : LumidexResult<FieldNormReader>(err(LumidexError::of(K::SchemaError)));
        if (fr.ok()) {
            // Counts alive documents per norm id, then multiplies by the length each id stands
            // for. One byte can tell only 256 lengths apart, so the sum can be an estimate.
            std::array<uint64_t, 256> counts{};
            for (DocId d : r.doc_ids_alive()) ++counts[fr->fieldnorm_id(d)];
            for (size_t id = 0; id < 256; ++id) total_tokens += counts[id] * id_to_fieldnorm(static_cast<uint8_t>(id));
        } else {
            // Without norms the total is scaled by the share of alive documents: 1000 tokens with
            // 75 of 100 documents alive gives 750.
            const double ratio = r.max_doc() == 0 ? 0.0 : static_cast<double>(r.num_docs()) / static_cast<double>(r.max_doc());
            const double v = static_cast<double>(inverted[s]->total_num_tokens()) * ratio;
            // The negated test also sends NaN to 0, and the upper bound avoids converting a double
            // too large for uint64_t, which is undefined behaviour.
            total_tokens += !(v > 0) ? 0 : v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
        }
    }
    VL_TRY_ASSIGN(auto fs, mg_lift(serializer.new_field(field, entry.field_type(), total_tokens, norms)));
    const auto option = indexed_record_option(entry.field_type());
    if (!option) {
        common::panic("Encountered a field that is not supposed to be\n                         indexed. Have you modified the schema?");
    }
    const IndexRecordOption record = *option;
    std::vector<std::pair<size_t, SegmentPostings>> kept;
    for (;;) {
        VL_TRY_ASSIGN(bool more, mg_lift(merger.advance()));
        if (!more) break;
        kept.clear();
        uint32_t doc_freq = 0;
        // The first pass opens the postings and counts alive documents, because new_term needs the
        // final document frequency before any document is written. The second pass, over kept,
        // does the writing.
        for (const auto& [s, ord] : merger.current()) {
            VL_TRY_ASSIGN(auto info, mg_lift(inverted[s]->terms().term_info_from_ord(ord)));
            VL_TRY_ASSIGN(auto postings, inverted[s]->read_postings_from_term_info(info, record));
            const AliveBitSet* alive = readers_[s].alive_bitset();
            const uint32_t df = alive ? postings.doc_freq_given_deletes(*alive) : info.doc_freq;
            if (df == 0) continue;
            doc_freq += df;
            kept.emplace_back(s, std::move(postings));
        }
        // A term found only in deleted documents is dropped from the merged dictionary. This has
        // to happen before new_term, so that no term is left open.
        if (doc_freq == 0) continue;
        VL_TRY(mg_lift(fs->new_term(merger.key(), doc_freq)));
        // Holds one document of the current term until it can be written in order. Positions are
        // kept absolute, and gaps are computed at writing time.
        struct Buffered {
            DocId doc;
            uint32_t tf;
            std::vector<uint32_t> positions;
        };
        std::vector<Buffered> buffered;
        for (auto& [s, postings] : kept) {
            const uint32_t max_doc = readers_[s].max_doc();
            for (DocId d = postings.doc(); d != TERMINATED; d = postings.advance()) {
                // A postings id past the segment's documents is a damaged input.
                if (d >= max_doc) {
                    return err(mg_corrupt(readers_[s], SegmentComponent::Postings,
                                          "a postings document id at or above the segment's max_doc"));
                }
                // The range check above keeps this lookup within the segment's table.
                const uint32_t nd = old_to_new[s][d];
                if (nd == kMgNoDoc) continue;
                // Basic postings carry no frequencies, so 0 is written for them.
                const uint32_t tf = record == IndexRecordOption::Basic ? 0 : postings.term_freq();
                positions.clear();
                if (record == IndexRecordOption::WithFreqsAndPositions) {
                    VL_TRY(mg_lift(postings.positions_with_offset(0, positions)));
                    if (positions.size() != tf) {
                        return err(mg_corrupt(readers_[s], SegmentComponent::Positions,
                                              "a document's positions do not number its term frequency"));
                    }
                }
                if (mapping.kind == MappingKind::Sorted) {
                    // Positions are copied, as the shared vector is cleared for the next document.
                    buffered.push_back({nd, tf, positions});
                    continue;
                }
                // In both stacked kinds the new ids already ascend here, so documents can be
                // written without buffering.
                auto g = delta_encode_positions(gaps, positions);
                fs->write_doc(nd, tf, g.data(), g.size());
            }
        }
        if (mapping.kind == MappingKind::Sorted) {
            // Under a sorted mapping segments interleave. If segment 0's documents become 0 and 2
            // and segment 1's become 1 and 3, they are collected as 0, 2, 1, 3 and must be sorted
            // before writing.
            std::sort(buffered.begin(), buffered.end(), [](const auto& a, const auto& b) { return a.doc < b.doc; });
            for (const auto& b : buffered) {
                auto g = delta_encode_positions(gaps, b.positions);
                fs->write_doc(b.doc, b.tf, g.data(), g.size());
            }
        }
        VL_TRY(mg_lift(fs->close_term()));
    }
    return mg_lift(fs->close());
}

LumidexResult<void> Merger::write_storable_fields(StoreWriter& store, const MergedDocIdMapping& mapping) const {
    vellora::log::debug(kMgTarget, "write-storable-field");
    // Interleaved documents have to be fetched one at a time in new id order. Stacked mappings can
    // walk the stores one after another instead.
    if (mapping.kind == MappingKind::Sorted) {
        vellora::log::debug(kMgTarget, "non-trivial-doc-id-mapping");
        std::vector<StoreReader> stores;
        for (const auto& r : readers_) {
            VL_TRY_ASSIGN(auto s, mg_lift(StoreReader::open(r.store_file(), 50)));
            stores.push_back(std::move(s));
        }
        for (const auto& a : mapping.new_to_old) {
            VL_TRY_ASSIGN(auto bytes, stores[a.segment_ord].get_document_bytes(a.doc_id));
            VL_TRY(mg_lift(store.store_bytes(bytes.as_slice())));
        }
        return {};
    }
    vellora::log::debug(kMgTarget, "trivial-doc-id-mapping");
    for (const auto& r : readers_) {
        VL_TRY_ASSIGN(auto s, mg_lift(StoreReader::open(r.store_file(), 1)));
        auto reader = std::make_shared<const StoreReader>(std::move(s));
        // The cap doesn't affect the outcome, since only "at least 6" is tested: 200 checkpoints
        // become 7 and still qualify.
        const size_t blocks = std::min<size_t>(reader->skip_index().checkpoints().size(), 7);
        // A store is taken over whole only if it has no deleted documents, at least 6 checkpoints
        // and the compressor set for this index. Any deletion would leave unwanted documents in it
        // and shift later ids. Otherwise the documents are stored again one by one.
        if (r.max_doc() == r.num_docs() && blocks >= 6 &&
            reader->compressor_id() == settings_.docstore_compression.id()) {
            VL_TRY(mg_lift(store.stack(reader)));
            continue;
        }
        std::function<bool(uint32_t)> alive = [&r](uint32_t d) { return r.is_alive(d); };
        // The callback returns bool and can't pass an error up itself, so it keeps the error here
        // and returns false. The error is returned after the walk.
        std::optional<LumidexError> failure;
        uint32_t seen = 0;
        reader->for_each_raw(&alive, [&](LumidexResult<OwnedBytes> b) {
            if (!b.ok()) {
                failure = std::move(b).error();
                return false;
            }
            auto w = store.store_bytes(b->as_slice());
            if (!w.ok()) {
                failure = LumidexError::from_io_error(std::move(w).error());
                return false;
            }
            ++seen;
            return true;
        });
        if (failure) return err(std::move(*failure));
        // A store yielding more or fewer documents than are alive would shift the ids of those
        // that follow, so stored records would no longer match postings and fast fields.
        if (seen != r.num_docs()) {
            return err(LumidexError::from(DataCorruption::comment_only(
                "unexpected missing document in docstore on merge, doc address DocAddress { segment_ord: " +
                std::to_string(&r - readers_.data()) + ", doc_id: " + std::to_string(seen) + " }")));
        }
    }
    return {};
}

LumidexResult<void> Merger::write_fast_fields(common::Writer& out, const MergedDocIdMapping& mapping) const {
    // Lists by name and type the schema's fast fields that have a fixed column type, for
    // merge_columnar to treat as required.
    std::vector<std::pair<std::string, columnar::ColumnType>> required;
    for (Field f = 0; f < schema_.num_fields(); ++f) {
        const FieldEntry& e = schema_.get_field_entry(f);
        if (!e.field_type().is_fast()) continue;
        if (auto t = mg_column_type(e.field_type())) required.emplace_back(e.name(), *t);
    }
    std::vector<const columnar::ColumnarReader*> inputs;
    for (const auto& r : readers_) inputs.push_back(&r.fast_fields().columnar());
    columnar::MergeRowOrder order;
    // Only a mapping without deletions can use plain stacking. StackedWithDeletes keeps segment
    // order but has gaps, so it takes the explicit row list as well.
    if (mapping.kind == MappingKind::Stacked) {
        order = columnar::MergeRowOrder::stack(inputs);
    } else {
        std::vector<columnar::RowAddr> rows;
        rows.reserve(mapping.new_to_old.size());
        for (const auto& a : mapping.new_to_old) rows.push_back({a.segment_ord, a.doc_id});
        std::vector<std::shared_ptr<const AliveBitSet>> alive;
        for (const auto* a : mapping.alive_bitsets) {
            // The row order takes shared ownership, so each bitset is copied. A null entry is kept
            // for a segment without one, so that positions still match segment ordinals.
            alive.push_back(a ? std::make_shared<const AliveBitSet>(*a) : nullptr);
        }
        order = columnar::MergeRowOrder::shuffled(std::move(rows), std::move(alive));
    }
    return mg_lift(columnar::merge_columnar(inputs, required, order, out));
}

// ---- the updater's merge ----

LumidexResult<std::optional<SegmentEntry>> merge_segments(const Index& index, std::vector<SegmentEntry> entries,
                                                          Opstamp target) {
    // Returns no entry when there is nothing alive to merge, and decides this before new_segment
    // so that no segment is created for it. The entries are passed by value, so the updates below
    // change this function's own copies.
    uint64_t alive = 0;
    for (const auto& e : entries) alive += e.meta.max_doc() - e.meta.num_deleted_docs();
    if (entries.empty() || alive == 0) return std::optional<SegmentEntry>();
    Segment merged = index.new_segment();
    // Brings every input up to the same target opstamp. This must come before the segments are
    // built from e.meta, so that the merge sees the updated deletes.
    for (auto& e : entries) VL_TRY(advance_deletes(index.segment(e.meta), e, target));
    // Copied after the advance above, so the merged entry continues from the first input's updated
    // cursor.
    DeleteCursor cursor = entries.front().delete_cursor;
    std::vector<Segment> segments;
    for (const auto& e : entries) segments.push_back(index.segment(e.meta));
    VL_TRY_ASSIGN(auto merger, Merger::open(index.schema(), index.settings(), segments));
    VL_TRY_ASSIGN(auto serializer, SegmentSerializer::for_segment(merged, true));
    // The returned count becomes the new segment's max_doc. Deleted documents were left out, so
    // its ids run from 0 without gaps.
    VL_TRY_ASSIGN(const uint32_t max_doc, merger.write(std::move(serializer)));
    InnerSegmentMeta inner;
    inner.segment_id = merged.id();
    inner.max_doc = max_doc;
    inner.include_temp_doc_store = std::make_shared<std::atomic<bool>>(true);
    SegmentMeta meta = index.inventory().track(std::move(inner));
    return std::optional<SegmentEntry>(SegmentEntry{meta, cursor, std::nullopt});
}

}  // namespace lumidex
