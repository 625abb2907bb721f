/*
 * Scores one term by BM25 and walks its postings. The query checks the field against the schema
 * and builds a weight, with real statistics only when scoring is on; the weight then opens
 * postings and field norms for each segment and joins them in a `TermScorer`. Counting and
 * unscored iteration take shorter paths where they can, and pruned search uses per-block score
 * maxima to skip blocks.
 */
#include "lumidex/src/query/term_query.h"

namespace lumidex {
namespace {
using vellora::err;
}  // namespace

LumidexResult<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics, const std::vector<Term>& terms) {
    if (terms.empty()) common::panic("Bm25 requires at least one term");
    const Field field = terms[0].field();
    for (const auto& t : terms) {
        // The token total behind the average length belongs to a single field, so terms of
        // different fields cannot share it.
        if (t.field() != field) common::panic("All terms must belong to the same field.");
    }
    VL_TRY_ASSIGN(const uint64_t total_num_tokens, statistics.total_num_tokens(field));
    VL_TRY_ASSIGN(const uint64_t total_num_docs, statistics.total_num_docs());
    // Average field length in tokens: 1000 tokens over 200 documents give 5.0.
    const float average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
    if (terms.size() == 1) {
        VL_TRY_ASSIGN(const uint64_t doc_freq, statistics.doc_freq(terms[0]));
        return for_one_term(doc_freq, total_num_docs, average_fieldnorm);
    }
    // Several terms are weighted as one unit by the sum of their idf values; a term listed twice
    // adds its idf twice.
    float idf = 0.0f;
    for (const auto& t : terms) {
        VL_TRY_ASSIGN(const uint64_t doc_freq, statistics.doc_freq(t));
        idf += bm25_idf(doc_freq, total_num_docs);
    }
    return create(Explanation::make("idf", idf), average_fieldnorm);
}

LumidexResult<TermWeight> TermQuery::specialized_weight(const ScoringMode& mode) const {
    const Schema& schema = mode.schema();
    const Field field = term_.field();
    // Checked before the entry is looked up, since a field id from another schema may lie past the
    // end. This is a caller's mistake and panics, whereas an unindexed field is an ordinary error.
    if (field >= schema.num_fields()) common::panic("the term's field is not in the schema");
    const FieldEntry& entry = schema.get_field_entry(field);
    if (!indexed_record_option(entry.field_type())) {
        return err(LumidexError::of(LumidexError::Kind::SchemaError, "Field \"" + entry.name() + "\" is not indexed."));
    }
    if (mode.is_scoring_enabled()) {
        VL_TRY_ASSIGN(auto w, Bm25Weight::for_terms(*mode.statistics(), {term_}));
        return TermWeight(std::move(w), term_, option_, true);
    }
    // Without scoring no statistics are read. The weight is a placeholder, and postings are opened
    // with the Basic option whatever `option_` asks for.
    return TermWeight(Bm25Weight::create(Explanation::make("<no score>", 1.0f), 1.0f), term_, IndexRecordOption::Basic,
                      false);
}

LumidexResult<BoxedWeight> TermQuery::weight(const ScoringMode& mode) const {
    VL_TRY_ASSIGN(auto w, specialized_weight(mode));
    return BoxedWeight(std::make_unique<TermWeight>(std::move(w)));
}

LumidexResult<std::unique_ptr<TermScorer>> TermWeight::term_scorer(const SegmentReader& reader, Score boost) const {
    const Field field = term_.field();
    VL_TRY_ASSIGN(auto inverted, reader.inverted_index(field));
    std::optional<FieldNormReader> norms;
    // A field that keeps norms and lacks them in this segment is an error;
    // one that keeps none scores as if every document had length 1.
    const FieldEntry& entry = reader.schema().get_field_entry(field);
    if (scoring_enabled_ && has_fieldnorms(entry.field_type())) {
        auto r = reader.get_fieldnorms_reader(field);
        if (!r.ok() && r.error().kind() == LumidexError::Kind::SchemaError) {
            // The schema keeps norms for the field: the file lost them.
            return err(LumidexError::from(DataCorruption{reader.file_name(SegmentComponent::FieldNorms),
                                                         "no field norms for field \"" + entry.name() + "\""}));
        }
        if (!r.ok()) return err(std::move(r).error());
        norms = std::move(r).value();
    }
    // The writer chose the block pairs under this average, from the same two counts.
    const float segment_average = norms && norms->num_docs() != 0 ? static_cast<float>(inverted->total_num_tokens()) /
                                                                        static_cast<float>(norms->num_docs())
                                                                  : 0.0f;
    if (!norms) norms = FieldNormReader::constant(reader.max_doc(), 1);
    VL_TRY_ASSIGN(auto postings, inverted->read_postings(term_, option_));
    // A term missing from this segment is not an error; it gives empty postings and a scorer
    // without matches.
    return std::make_unique<TermScorer>(postings ? std::move(*postings) : SegmentPostings::empty(), std::move(*norms),
                                        similarity_weight_.boost_by(boost), segment_average);
}

LumidexResult<BoxedScorer> TermWeight::scorer(const SegmentReader& reader, Score boost) const {
    VL_TRY_ASSIGN(auto s, term_scorer(reader, boost));
    return BoxedScorer(std::move(s));
}

LumidexResult<Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
    VL_TRY_ASSIGN(auto s, term_scorer(reader, 1.0f));
    // seek only goes forward, so a scorer already past `doc` is ruled out first. With postings {5,
    // 9}, document 3 fails the first test, 7 fails because seek lands on 9, and 9 passes.
    if (s->doc() > doc || s->seek(doc) != doc) return err(does_not_match(doc));
    Explanation e = s->explain();
    e.add_context("Term=" + term_.debug());
    return e;
}

LumidexResult<uint32_t> TermWeight::count(const SegmentReader& reader) const {
    if (const auto* alive = reader.alive_bitset()) {
        VL_TRY_ASSIGN(auto s, term_scorer(reader, 1.0f));
        return s->count(*alive);
    }
    // With no deletes, the document frequency stored for the term is already the answer, so no
    // postings are walked.
    VL_TRY_ASSIGN(auto inverted, reader.inverted_index(term_.field()));
    return inverted->doc_freq(term_);
}

LumidexResult<void> TermWeight::for_each(const SegmentReader& reader, const DocScoreCallback& callback) const {
    VL_TRY_ASSIGN(auto s, term_scorer(reader, 1.0f));
    for_each_scorer(*s, callback);
    return {};
}

LumidexResult<void> TermWeight::for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const {
    VL_TRY_ASSIGN(auto s, term_scorer(reader, 1.0f));
    // Reads whole blocks of document ids directly, without going through the scorer for each
    // document.
    BlockSegmentPostings& block = s->postings().block_cursor();
    // The scorer stands on the first entry of the first block.
    while (block.block_len() > 0) {
        const DocId* docs = block.docs();
        const size_t n = block.block_len();
        for (size_t i = 0; i < n; ++i) {
            // TERMINATED inside a block marks the end of the real entries.
            if (docs[i] == TERMINATED) return {};
            callback(docs[i]);
        }
        // Only the last block can be short. A full one may have a successor, so the cursor moves
        // on and the loop condition ends the walk if the next block is empty.
        if (n < COMPRESSION_BLOCK_SIZE) return {};
        block.advance();
    }
    return {};
}

LumidexResult<void> TermWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                 const PruningCallback& callback) const {
    VL_TRY_ASSIGN(auto s, term_scorer(reader, 1.0f));
    block_wand_single_scorer(*s, threshold, callback);
    return {};
}

// Upper bound on what the scorers can add together at `pivot`, on top of `start`: 0.5 with block
// maxima 1.0 and 2.0 gives 3.5. Each scorer is first moved to the block for `pivot`, because
// `block_max_score()` speaks for the current block.
Score block_max_score_sum(const std::vector<TermScorer*>& scorers, DocId pivot, Score start) {
    for (TermScorer* s : scorers) {
        s->shallow_seek(pivot);
        start += s->block_max_score();
    }
    return start;
}

void block_wand_single_scorer(TermScorer& scorer, Score threshold, const PruningCallback& callback) {
    DocId doc = scorer.doc();
    if (doc == TERMINATED) return;
    while (true) {
        // Skips blocks that cannot beat the threshold. At threshold 3.0, a block with maximum 2.0
        // ending at document 90 is passed over and the search resumes at 91.
        while (scorer.block_max_score() < threshold) {
            const DocId last = scorer.last_doc_in_block();
            if (last == TERMINATED) return;
            doc = last + 1;
            scorer.shallow_seek(doc);
        }
        // `doc` may only be a block's end plus one, not a real posting, so seek finds the next
        // actual document.
        doc = scorer.seek(doc);
        if (doc == TERMINATED) return;
        while (true) {
            const Score s = scorer.score();
            if (s > threshold) threshold = callback(doc, s);
            // Tested before advancing, so that the next block's maximum is compared with the
            // threshold, perhaps raised meanwhile, before any of its documents are scored.
            if (doc == scorer.last_doc_in_block()) break;
            doc = scorer.advance();
            if (doc == TERMINATED) return;
        }
        doc += 1;
        scorer.shallow_seek(doc);
    }
}

}  // namespace lumidex
