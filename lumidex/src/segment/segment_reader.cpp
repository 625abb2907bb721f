/*
 * Opens a segment's files and serves the inverted index, facet column, field norms and alive
 * documents read from them. Opening parses the composite files and settles the alive set. A
 * field's dictionary, postings and positions are sliced out of the composites only when
 * `inverted_index` is first asked for that field, and the resulting reader is then cached. A term
 * lookup yields a `TermInfo` whose count and byte ranges are checked against the segment before
 * any postings are read. Read and decode errors get the name of the file they came from. Cached
 * readers and kept document sets sit behind two separate mutexes.
 */
#include "lumidex/src/segment/segment_reader.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "lumidex/common/binary.h"

namespace lumidex {
namespace {

using vellora::err;

constexpr const char* kSrTarget = "lumidex::core::segment_reader";

// An I/O error of a file's contents, with the file's name in front.
LumidexError sr_io_in(const std::string& file, IoError e) {
    // Without a name the message stays as it is, so a reader created with the default empty names
    // gives no stray ": " prefix.
    if (!file.empty()) e.message = file + ": " + e.message;
    return LumidexError::from_io_error(std::move(e));
}


std::string sr_quoted(const std::string& s) { return "\"" + s + "\""; }

LumidexResult<std::shared_ptr<const CompositeFile>> sr_parse(const FileSlice& body, const std::string& file) {
    auto parsed = CompositeFile::parse(body);
    if (!parsed.ok()) return err(sr_io_in(file, std::move(parsed).error()));
    return std::make_shared<const CompositeFile>(std::move(parsed).value());
}

// `start <= end` together with `end <= len` bounds both ends without any arithmetic that could
// overflow. In a section of 100 bytes, 5..2 fails the first test, 0..200 fails the second, and the
// empty range 100..100 passes.
bool sr_range_ok(const ByteRange& r, uint64_t len) { return r.start <= r.end && r.end <= len; }

}  // namespace

LumidexError with_file_name(LumidexError e, const std::string& file) {
    // Both the kind and the pointer are tested, because the pointer is dereferenced to copy the
    // inner error.
    if (e.kind() == LumidexError::Kind::IoError && e.io_error()) return sr_io_in(file, *e.io_error());
    return e;
}

std::optional<IndexRecordOption> indexed_record_option(const FieldType& type) { return type.index_record_option(); }

// The section starts with the field's token count as 8 little-endian bytes, and everything after
// it is postings. Errors here are plain I/O errors without a file name; `inverted_index` adds it.
IoResult<InvertedIndexReader> InvertedIndexReader::create(TermDictionary terms, const FileSlice& postings_section,
                                                          FileSlice positions_section, IndexRecordOption record_option,
                                                          std::string postings_file, std::string positions_file,
                                                          std::string terms_file, uint32_t max_doc) {
    // Checked before the read, so a section too short for the token count ends as an unexpected
    // end of file rather than a range past its end.
    if (postings_section.len() < 8) return err(common::unexpected_eof());
    VL_TRY_ASSIGN(auto head, postings_section.read_bytes_range(0, 8));
    if (head.len() < 8) return err(common::unexpected_eof());
    InvertedIndexReader r(std::move(terms), record_option);
    r.total_num_tokens_ = common::load_u64_le(head.data());
    // Term ranges count from after the token count: a postings range of 0..12 is bytes 8..20 of
    // the section.
    r.postings_file_slice_ = postings_section.slice_from(8);
    r.positions_file_slice_ = std::move(positions_section);
    r.postings_file_ = std::move(postings_file);
    r.positions_file_ = std::move(positions_file);
    r.terms_file_ = std::move(terms_file);
    r.max_doc_ = max_doc;
    return r;
}

// Stands in for a field without postings: no tokens, no bytes behind it, and lookups go to an
// empty dictionary.
InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
    return InvertedIndexReader(TermDictionary::empty(), record_option);
}

// Has to run before anything slices the postings by a `TermInfo`. A term may be in every document,
// so with `max_doc_` 3 a `doc_freq` of 3 passes and 4 is corruption. The positions range is not
// looked at here; `read_postings_from_term_info` checks it when it needs it.
LumidexResult<void> InvertedIndexReader::check_doc_range(const TermInfo& info) const {
    if (info.doc_freq > max_doc_) {
        return err(LumidexError::from(DataCorruption{terms_file_, "a term in " + std::to_string(info.doc_freq) +
                                                                      " documents of a segment of " +
                                                                      std::to_string(max_doc_)}));
    }
    if (!sr_range_ok(info.postings_range, postings_file_slice_.len())) {
        // The range is read from the term dictionary: that is the damaged file.
        return err(LumidexError::from(DataCorruption{
            terms_file_, "postings range " + std::to_string(info.postings_range.start) + ".." +
                             std::to_string(info.postings_range.end) + " outside the field's " +
                             std::to_string(postings_file_slice_.len()) + " bytes of postings in " + postings_file_}));
    }
    return {};
}

LumidexResult<void> InvertedIndexReader::reset_block_postings_from_term_info(const TermInfo& info,
                                                                           BlockSegmentPostings& block) const {
    VL_TRY(check_doc_range(info));
    auto bytes = postings_file_slice_.read_bytes_range(info.postings_range.start, info.postings_range.end);
    if (!bytes.ok()) return err(sr_io_in(postings_file_, std::move(bytes).error()));
    // The two options differ in role: `record_option_` says how the bytes were written, `Basic`
    // what the cursor is asked for. Passing `Basic` for both would misdescribe the bytes of a
    // field that also recorded frequencies.
    auto reset = block.reset(info.doc_freq, std::move(bytes).value(), record_option_, IndexRecordOption::Basic);
    if (!reset.ok()) return err(sr_io_in(postings_file_, std::move(reset).error()));
    return {};
}

// Adds to `bits` without clearing it, so one set can gather the union of many terms. `bits` must
// have room for ids below the `max_doc` argument, which is the caller's bound and not the member
// `max_doc_`. When an error is returned, documents read before it may already be in the set.
LumidexResult<void> InvertedIndexReader::insert_term_docs(const TermInfo& info, BlockSegmentPostings& block,
                                                        bitpacker::BitSet& bits, uint32_t max_doc) const {
    if (info.doc_freq >= COMPRESSION_BLOCK_SIZE) {
        VL_TRY(reset_block_postings_from_term_info(info, block));
        // `doc_freq` limits how many ids are taken, and an empty block also ends the walk, so a
        // cursor that runs dry early cannot loop forever. If the blocks hold 128, 128 and 44 ids,
        // `left` goes 300, 172, 44, 0.
        for (uint32_t left = info.doc_freq; left > 0 && block.block_len() > 0; block.advance()) {
            const size_t n = std::min<size_t>(left, block.block_len());
            for (size_t i = 0; i < n; ++i) {
                const DocId d = block.doc(i);
                // Ids come from the file, so one at or above `max_doc` is dropped here instead of
                // being inserted beyond the range of the set.
                if (d < max_doc) bits.insert(d);
            }
            left -= static_cast<uint32_t>(n);
        }
        return {};
    }
    VL_TRY(check_doc_range(info));
    auto bytes = postings_file_slice_.read_bytes_range(info.postings_range.start, info.postings_range.end);
    if (!bytes.ok()) return err(sr_io_in(postings_file_, std::move(bytes).error()));
    Bytes in = bytes->as_slice();
    // Document deltas, then (past the basic option) as many frequencies: each
    // must read as a VInt, as the cursor checks them before it decodes any.
    const uint32_t n = info.doc_freq;
    // Starting from 0 makes the first delta the first id itself: deltas 3, 2, 5 give documents 3,
    // 5, 10.
    DocId doc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto delta = common::vint::read_u32(in);
        if (!delta.ok()) return err(sr_io_in(postings_file_, std::move(delta).error()));
        doc += *delta;
        if (doc < max_doc) bits.insert(doc);
    }
    // The frequencies are read only for their errors; the values are dropped. `in` already stands
    // just past the last delta, so this loop must follow the one above.
    if (record_option_ != IndexRecordOption::Basic) {
        for (uint32_t i = 0; i < n; ++i) {
            auto freq = common::vint::read_u32(in);
            if (!freq.ok()) return err(sr_io_in(postings_file_, std::move(freq).error()));
        }
    }
    return {};
}

LumidexResult<SegmentPostings> InvertedIndexReader::read_postings_from_term_info(const TermInfo& info,
                                                                                 IndexRecordOption option) const {
    // Relies on the options being ordered from least to most recorded. Asking for positions in a
    // field indexed with frequencies only gives `WithFreqs`, hence postings without a position
    // reader and not an error.
    const IndexRecordOption effective = std::min(option, record_option_);
    VL_TRY(check_doc_range(info));
    const bool positions = effective == IndexRecordOption::WithFreqsAndPositions;
    // Tested only when positions will be read, so a bad positions range does not stop a query that
    // needs just documents or frequencies. The error carries the dictionary as its file, since the
    // range was stored there, and mentions the positions file in its text.
    if (positions && !sr_range_ok(info.positions_range, positions_file_slice_.len())) {
        return err(LumidexError::from(DataCorruption{
            terms_file_, "positions range " + std::to_string(info.positions_range.start) + ".." +
                             std::to_string(info.positions_range.end) + " outside the field's " +
                             std::to_string(positions_file_slice_.len()) + " bytes of positions in " + positions_file_}));
    }
    auto bytes = postings_file_slice_.read_bytes_range(info.postings_range.start, info.postings_range.end);
    if (!bytes.ok()) return err(sr_io_in(postings_file_, std::move(bytes).error()));
    auto block = BlockSegmentPostings::open(info.doc_freq, std::move(bytes).value(), record_option_, effective);
    if (!block.ok()) return err(sr_io_in(postings_file_, std::move(block).error()));
    // Stays empty when the effective option has no positions.
    std::optional<PositionReader> position_reader;
    if (positions) {
        auto pbytes = positions_file_slice_.read_bytes_range(info.positions_range.start, info.positions_range.end);
        if (!pbytes.ok()) return err(sr_io_in(positions_file_, std::move(pbytes).error()));
        auto reader = PositionReader::open(std::move(pbytes).value());
        if (!reader.ok()) return err(sr_io_in(positions_file_, std::move(reader).error()));
        position_reader = std::move(reader).value();
    }
    return SegmentPostings(std::move(block).value(), std::move(position_reader));
}

LumidexResult<std::optional<TermInfo>> InvertedIndexReader::get_term_info(const Term& term) const {
    auto info = termdict_.get(common::as_bytes(term.value_bytes()));
    if (!info.ok()) return err(sr_io_in(terms_file_, std::move(info).error()));
    // The count is checked here as well as in `check_doc_range`, because `doc_freq` returns it
    // without ever touching the postings. An absent term skips the test and comes back as an empty
    // optional.
    if (*info && (*info)->doc_freq > max_doc_) {
        return err(LumidexError::from(DataCorruption{terms_file_, "a term in " + std::to_string((*info)->doc_freq) +
                                                                      " documents of a segment of " +
                                                                      std::to_string(max_doc_)}));
    }
    return std::move(info).value();
}

LumidexResult<std::optional<SegmentPostings>> InvertedIndexReader::read_postings(const Term& term,
                                                                                 IndexRecordOption option) const {
    VL_TRY_ASSIGN(auto info, get_term_info(term));
    // An absent term is a success holding an empty optional, so callers can tell it from a failed
    // read.
    if (!info) return std::optional<SegmentPostings>();
    VL_TRY_ASSIGN(auto p, read_postings_from_term_info(*info, option));
    return std::optional<SegmentPostings>(std::move(p));
}

// Answered from the dictionary entry alone: no postings are read and the alive set is not
// consulted, so deleted documents are not subtracted.
LumidexResult<uint32_t> InvertedIndexReader::doc_freq(const Term& term) const {
    VL_TRY_ASSIGN(auto info, get_term_info(term));
    return info ? info->doc_freq : 0u;
}

LumidexResult<SegmentReader> SegmentReader::open(const Segment& segment) {
    return open_with_custom_alive_set(segment, std::nullopt);
}

LumidexResult<SegmentReader> SegmentReader::open_with_custom_alive_set(const Segment& segment,
                                                                       std::optional<AliveBitSet> custom_alive_set) {
    const SegmentMeta& meta = segment.meta();
    SegmentReader r;
    // The names are set first because the parsing steps below put them into their errors, and
    // `inverted_index` uses them later.
    r.terms_file_ = meta.relative_path(SegmentComponent::Terms);
    r.postings_file_ = meta.relative_path(SegmentComponent::Postings);
    r.positions_file_ = meta.relative_path(SegmentComponent::Positions);
    r.store_file_name_ = meta.relative_path(SegmentComponent::Store);
    auto open = [&](SegmentComponent c) -> LumidexResult<FileSlice> {
        auto f = segment.open_read(c);
        if (!f.ok()) return err(LumidexError::from(std::move(f).error()));
        return std::move(f).value();
    };

    VL_TRY_ASSIGN(auto terms, open(SegmentComponent::Terms));
    VL_TRY_ASSIGN(r.termdict_composite_, sr_parse(terms, r.terms_file_));
    VL_TRY_ASSIGN(r.store_file_, open(SegmentComponent::Store));
    VL_TRY_ASSIGN(auto postings, open(SegmentComponent::Postings));
    VL_TRY_ASSIGN(r.postings_composite_, sr_parse(postings, r.postings_file_));
    // A positions file that cannot be opened does not fail the segment: an empty composite takes
    // its place, and the lack shows up as corruption in `inverted_index` when a field with
    // postings is asked for. A file that opens but does not parse fails right here.
    if (auto pos = segment.open_read(SegmentComponent::Positions); pos.ok()) {
        VL_TRY_ASSIGN(r.positions_composite_, sr_parse(*pos, r.positions_file_));
    } else {
        r.positions_composite_ = std::make_shared<const CompositeFile>();
    }
    VL_TRY_ASSIGN(auto fast, open(SegmentComponent::FastFields));
    const std::string fast_name = meta.relative_path(SegmentComponent::FastFields);
    auto fast_fields = FastFieldReaders::open(fast, segment.index().schema(), fast_name);
    if (!fast_fields.ok()) return err(sr_io_in(fast_name, std::move(fast_fields).error()));
    r.fast_fields_ = std::make_shared<const FastFieldReaders>(std::move(fast_fields).value());
    VL_TRY_ASSIGN(auto norms, open(SegmentComponent::FieldNorms));
    const std::string norms_name = meta.relative_path(SegmentComponent::FieldNorms);
    auto norm_readers = FieldNormReaders::open(norms, meta.max_doc(), norms_name);
    // Unlike the fast fields, this open returns an engine error that need not be an I/O error, so
    // the name is added through `with_file_name`, which passes other kinds on unchanged.
    if (!norm_readers.ok()) return err(with_file_name(std::move(norm_readers).error(), norms_name));
    r.fieldnorm_readers_ = std::make_shared<const FieldNormReaders>(std::move(norm_readers).value());

    std::optional<AliveBitSet> own;
    // The delete file is opened only when the meta counts at least one deleted document; otherwise
    // the segment has no alive set of its own.
    if (meta.deletes() && meta.deletes()->num_deleted_docs != 0) {
        const std::string del_name = meta.relative_path(SegmentComponent::Delete);
        VL_TRY_ASSIGN(auto del, open(SegmentComponent::Delete));
        auto bytes = del.read_bytes();
        if (!bytes.ok()) return err(sr_io_in(del_name, std::move(bytes).error()));
        auto alive = AliveBitSet::open(std::move(bytes).value());
        if (!alive.ok()) return err(sr_io_in(del_name, std::move(alive).error()));
        // The set must cover the segment's documents, or alive tests would
        // read past it.
        if (alive->bitset().max_value() != meta.max_doc()) {
            return err(LumidexError::from(DataCorruption{
                del_name, "alive set of " + std::to_string(alive->bitset().max_value()) + " documents for a segment of " +
                              std::to_string(meta.max_doc())}));
        }
        own = std::move(alive).value();
    }
    // With both sets a document must be alive in each: 0, 1, 3 and 1, 2, 3 leave 1, 3. Differing
    // sizes are a caller's mistake, not file damage, hence a panic and not an error. A custom set
    // is compared only with the segment's own set, so the caller must build it for
    // `meta.max_doc()` documents.
    if (own && custom_alive_set) {
        if (own->bitset().max_value() != custom_alive_set->bitset().max_value()) {
            common::panic("assertion failed: the alive sets cover different documents");
        }
        r.alive_ = AliveBitSet::intersect(*own, *custom_alive_set);
    } else if (own) {
        r.alive_ = std::move(own);
    } else if (custom_alive_set) {
        r.alive_ = std::move(custom_alive_set);
    }
    r.segment_id_ = meta.id();
    r.meta_ = meta;
    r.max_doc_ = meta.max_doc();
    // Must come after the alive set is settled. With 10 documents and 3 of them deleted,
    // `num_docs_` is 7 while `max_doc_` stays 10, as ids are not renumbered.
    r.num_docs_ = r.alive_ ? r.alive_->num_alive_docs() : r.max_doc_;
    r.delete_opstamp_ = meta.delete_opstamp();
    r.schema_ = segment.index().schema();
    return r;
}

std::vector<DocId> SegmentReader::doc_ids_alive() const {
    // Without an alive set every id from 0 to `max_doc_ - 1` is alive, and the list is built
    // directly.
    if (alive_) return alive_->iter_alive();
    std::vector<DocId> all(max_doc_);
    for (DocId d = 0; d < max_doc_; ++d) all[d] = d;
    return all;
}

std::shared_ptr<const bitpacker::BitSet> SegmentReader::kept_doc_set(const std::string& key) const {
    // A plain mutex, since even a lookup reorders the list.
    std::lock_guard lock(cache_->sets_mu);
    auto& sets = cache_->sets;
    // Searches from the most recently used end; testing before the decrement lets the unsigned
    // index stop at 0.
    for (size_t i = sets.size(); i-- > 0;) {
        if (sets[i].first != key) continue;
        // Moves the hit to the back and keeps the order of the rest: A, B, C, D with a hit on B
        // becomes A, C, D, B. The indexes have shifted after this, so the result is taken from the
        // back.
        std::rotate(sets.begin() + static_cast<ptrdiff_t>(i), sets.begin() + static_cast<ptrdiff_t>(i) + 1, sets.end());
        return sets.back().second;
    }
    return nullptr;
}

void SegmentReader::keep_doc_set(std::string key, std::shared_ptr<const bitpacker::BitSet> docs) const {
    std::lock_guard lock(cache_->sets_mu);
    auto& sets = cache_->sets;
    // Removing an entry with the same key first keeps keys unique and means that replacing a set
    // in a full list pushes no other out. A 17th distinct key drops the front entry, the least
    // recently used; holders of its shared pointer keep the set alive.
    std::erase_if(sets, [&key](const auto& kept) { return kept.first == key; });
    if (sets.size() >= kKeptDocSets) sets.erase(sets.begin());
    sets.emplace_back(std::move(key), std::move(docs));
}

LumidexResult<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
    {
        // The shared lock lets threads look up fields side by side and is released before the
        // slower opening below.
        std::shared_lock lock(cache_->mu);
        auto it = cache_->readers.find(field);
        if (it != cache_->readers.end()) return it->second;
    }
    // Checked before the schema is indexed by `field`.
    if (field >= schema_.num_fields()) common::panic("assertion failed: the field belongs to the schema");
    const FieldEntry& entry = schema_.get_field_entry(field);
    const auto option = indexed_record_option(entry.field_type());
    if (!option) vellora::log::warn(kSrTarget, "Field " + sr_quoted(entry.name()) + " does not seem indexed.");
    auto postings = postings_composite_->open_read(field);
    // A field with no postings in this segment, or one not indexed, gets an empty reader instead
    // of an error. It is not cached, so a field that is not indexed logs its warning at each call.
    if (!postings || !option) {
        return std::make_shared<const InvertedIndexReader>(
            InvertedIndexReader::empty(option.value_or(IndexRecordOption::Basic)));
    }
    auto terms = termdict_composite_->open_read(field);
    // Once a field has postings, its dictionary must exist too, so a gap here is corruption and
    // not an empty field. The same goes for positions below, whatever option the field was indexed
    // with.
    if (!terms) {
        return err(LumidexError::from(DataCorruption{
            terms_file_, "Failed to open field " + sr_quoted(entry.name()) +
                             "'s term dictionary in the composite file. Has the schema been modified?"}));
    }
    auto positions = positions_composite_->open_read(field);
    if (!positions) {
        return err(LumidexError::from(DataCorruption{
            positions_file_, "Failed to open field " + sr_quoted(entry.name()) +
                                 "'s positions in the composite file. Has the schema been modified?"}));
    }
    auto dict = TermDictionary::open(*terms);
    if (!dict.ok()) return err(sr_io_in(terms_file_, std::move(dict).error()));
    auto reader = InvertedIndexReader::create(std::move(dict).value(), *postings, std::move(*positions), *option,
                                              postings_file_, positions_file_, terms_file_, max_doc_);
    if (!reader.ok()) return err(sr_io_in(postings_file_, std::move(reader).error()));
    auto shared = std::make_shared<const InvertedIndexReader>(std::move(reader).value());
    // No lock is held while the reader is built, so two threads may each build one for the same
    // field. The later store replaces the earlier, and both callers keep a valid reader through
    // their shared pointers.
    std::unique_lock lock(cache_->mu);
    cache_->readers[field] = shared;
    return shared;
}

LumidexResult<StrColumn> SegmentReader::facet_reader(std::string_view field_name) const {
    VL_TRY_ASSIGN(const Field field, schema_.get_field(field_name));
    const FieldEntry& entry = schema_.get_field_entry(field);
    // Checked before the column is fetched, so another type's string column is never handed out as
    // facets.
    if (entry.field_type().value_type() != Type::Facet) {
        return err(LumidexError::of(LumidexError::Kind::SchemaError,
                                    "`" + std::string(field_name) + "` is not a facet field.`"));
    }
    VL_TRY_ASSIGN(auto column, fast_fields_->string_column(field_name));
    if (!column) return StrColumn{};
    return std::move(*column);
}

LumidexResult<FieldNormReader> SegmentReader::get_fieldnorms_reader(Field field) const {
    VL_TRY_ASSIGN(auto reader, fieldnorm_readers_->get_field(field));
    // A field without norms is reported as a schema error, apart from failures of the lookup
    // itself, which are passed on just above.
    if (!reader) {
        return err(LumidexError::of(LumidexError::Kind::SchemaError,
                                    "Field norm not found for field " + sr_quoted(schema_.get_field_entry(field).name()) +
                                        ". Was the field set to record norm during indexing?"));
    }
    return std::move(*reader);
}

}  // namespace lumidex
