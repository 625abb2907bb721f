#include "lumidex/src/query/boolean_query.h"

#include <algorithm>
#include <charconv>

#include "lumidex/src/query/union.h"

namespace lumidex {
using vellora::err;

const char* occur_name(Occur o) {
    switch (o) {
        case Occur::Should: return "Should";
        case Occur::Must: return "Must";
        case Occur::MustNot: return "MustNot";
    }
    return "Should";
}

std::string score_text(Score v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

BooleanQuery::BooleanQuery(const BooleanQuery& o) {
    for (const auto& [occ, q] : o.subqueries_) subqueries_.emplace_back(occ, q->box_clone());
}
BooleanQuery& BooleanQuery::operator=(const BooleanQuery& o) {
    if (this != &o) {
        BooleanQuery c(o);
        subqueries_ = std::move(c.subqueries_);
    }
    return *this;
}

BooleanQuery BooleanQuery::intersection(std::vector<BoxedQuery> queries) {
    std::vector<std::pair<Occur, BoxedQuery>> clauses;
    for (auto& q : queries) clauses.emplace_back(Occur::Must, std::move(q));
    return BooleanQuery(std::move(clauses));
}

std::string BooleanQuery::debug() const {
    std::string s = "BooleanQuery { subqueries: [";
    for (size_t i = 0; i < subqueries_.size(); ++i) {
        s += (i ? ", (" : "(") + std::string(occur_name(subqueries_[i].first)) + ", " + subqueries_[i].second->debug() + ")";
    }
    return s + "] }";
}

LumidexResult<BoxedWeight> BooleanQuery::weight(const ScoringMode& mode) const {
    std::vector<std::pair<Occur, BoxedWeight>> weights;
    for (const auto& [occ, q] : subqueries_) {
        VL_TRY_ASSIGN(auto w, q->weight(mode));
        weights.emplace_back(occ, std::move(w));
    }
    return BoxedWeight(std::make_unique<BooleanWeight>(std::move(weights), mode.is_scoring_enabled()));
}

void BooleanQuery::query_terms(const std::function<void(const Term&, bool)>& visitor) const {
    for (const auto& [occ, q] : subqueries_) q->query_terms(visitor);
}

// ---- the weight ----

BoxedScorer BooleanWeight::ClauseScorer::into_boxed(bool sum) && {
    if (boxed) return std::move(boxed);
    std::vector<BoxedScorer> parts;
    for (auto& t : term_union) parts.push_back(std::move(t));
    return std::make_unique<Union>(std::move(parts), sum);
}

namespace {
using ClauseScorer = BooleanWeight::ClauseScorer;

ClauseScorer bq_scorer_union(std::vector<BoxedScorer> scorers, bool sum) {
    if (scorers.empty()) common::panic("assertion failed: !scorers.is_empty()");
    ClauseScorer out;
    if (scorers.size() == 1) {
        out.boxed = std::move(scorers[0]);
        return out;
    }
    const bool all_terms = std::all_of(scorers.begin(), scorers.end(),
                                       [](const BoxedScorer& s) { return dynamic_cast<TermScorer*>(s.get()) != nullptr; });
    if (!all_terms) {
        out.boxed = std::make_unique<Union>(std::move(scorers), sum);
        return out;
    }
    const bool all_freqs = std::all_of(scorers.begin(), scorers.end(), [](const BoxedScorer& s) {
        return static_cast<TermScorer*>(s.get())->freq_reading_option() == FreqReadingOption::ReadFreq;
    });
    if (!all_freqs) {
        out.boxed = std::make_unique<Union>(std::move(scorers), sum);
        return out;
    }
    for (auto& s : scorers) out.term_union.emplace_back(static_cast<TermScorer*>(s.release()));
    return out;
}
}  // namespace

LumidexResult<ClauseScorer> BooleanWeight::complex_scorer(const SegmentReader& reader, Score boost, bool sum) const {
    std::vector<BoxedScorer> should, must, must_not;
    for (const auto& [occ, w] : weights_) {
        VL_TRY_ASSIGN(auto s, w->scorer(reader, boost));
        (occ == Occur::Should ? should : occ == Occur::Must ? must : must_not).push_back(std::move(s));
    }
    std::optional<ClauseScorer> should_part;
    if (!should.empty()) should_part = bq_scorer_union(std::move(should), sum);
    BoxedScorer exclude;
    if (!must_not.empty()) exclude = bq_scorer_union(std::move(must_not), false).into_boxed(false);
    BoxedScorer must_part;
    if (!must.empty()) must_part = intersect_scorers(std::move(must));
    ClauseScorer positive;
    if (!should_part && !must_part) {
        positive.boxed = std::make_unique<EmptyScorer>();
        return positive;
    }
    if (!should_part) {
        positive.boxed = std::move(must_part);
    } else if (!must_part) {
        positive = std::move(*should_part);
    } else if (scoring_enabled_) {
        positive.boxed = std::make_unique<RequiredOptionalScorer>(std::move(must_part),
                                                                 std::move(*should_part).into_boxed(sum), sum);
    } else {
        positive.boxed = std::move(must_part);
    }
    if (!exclude) return positive;
    ClauseScorer out;
    out.boxed = std::make_unique<Exclusion>(std::move(positive).into_boxed(sum), std::move(exclude));
    return out;
}

LumidexResult<BoxedScorer> BooleanWeight::scorer(const SegmentReader& reader, Score boost) const {
    if (weights_.empty()) return BoxedScorer(std::make_unique<EmptyScorer>());
    if (weights_.size() == 1) {
        if (weights_[0].first == Occur::MustNot) return BoxedScorer(std::make_unique<EmptyScorer>());
        return weights_[0].second->scorer(reader, boost);
    }
    VL_TRY_ASSIGN(auto c, complex_scorer(reader, boost, scoring_enabled_));
    return std::move(c).into_boxed(scoring_enabled_);
}

LumidexResult<Explanation> BooleanWeight::explain(const SegmentReader& reader, DocId doc) const {
    VL_TRY_ASSIGN(auto s, scorer(reader, 1.0f));
    if (s->seek(doc) != doc) return err(does_not_match(doc));
    if (!scoring_enabled_) return Explanation::make("BooleanQuery with no scoring", 1.0f);
    Explanation e = Explanation::make("BooleanClause. Sum of ...", s->score());
    for (const auto& [occ, w] : weights_) {
        if (occ == Occur::MustNot) continue;
        auto d = w->explain(reader, doc);
        if (d.ok()) e.add_detail(std::move(d).value());
    }
    return e;
}

LumidexResult<void> BooleanWeight::for_each(const SegmentReader& reader, const DocScoreCallback& callback) const {
    VL_TRY_ASSIGN(auto c, complex_scorer(reader, 1.0f, true));
    auto s = std::move(c).into_boxed(true);
    for_each_scorer(*s, callback);
    return {};
}

LumidexResult<void> BooleanWeight::for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const {
    VL_TRY_ASSIGN(auto c, complex_scorer(reader, 1.0f, false));
    auto s = std::move(c).into_boxed(false);
    for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) callback(d);
    return {};
}

LumidexResult<void> BooleanWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                    const PruningCallback& callback) const {
    VL_TRY_ASSIGN(auto c, complex_scorer(reader, 1.0f, true));
    if (!c.boxed) {
        block_wand(std::move(c.term_union), threshold, callback);
        return {};
    }
    for_each_pruning_scorer(*c.boxed, threshold, callback);
    return {};
}

// ---- block-WAND ----

void block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold, const PruningCallback& callback) {
    struct Entry {
        TermScorer* s;
        Score max_score;
        DocId doc() const { return s->doc(); }
    };
    std::vector<Entry> es;
    for (auto& s : scorers) es.push_back({s.get(), s->max_score()});
    const auto by_doc = [](const Entry& a, const Entry& b) { return a.doc() < b.doc(); };
    std::stable_sort(es.begin(), es.end(), by_doc);
    // Moves entry i towards the end while its right neighbour stands earlier.
    const auto restore = [&es](size_t i) {
        while (i + 1 < es.size() && es[i + 1].doc() < es[i].doc()) {
            std::swap(es[i], es[i + 1]);
            ++i;
        }
    };
    Score t = threshold;
    for (;;) {
        Score acc = 0.0f;
        size_t pivot = es.size();
        for (size_t i = 0; i < es.size(); ++i) {
            acc += es[i].max_score;
            if (acc > t) {
                pivot = i;
                break;
            }
        }
        if (pivot == es.size() || es[pivot].doc() == TERMINATED) return;
        const DocId pivot_doc = es[pivot].doc();
        const size_t before = pivot;
        size_t len = pivot + 1;
        while (len < es.size() && es[len].doc() == pivot_doc) ++len;
        Score upper = 0.0f;
        for (size_t i = 0; i < len; ++i) {
            es[i].s->shallow_seek(pivot_doc);
            upper += es[i].s->block_max_score();
        }
        if (upper <= t) {
            size_t chosen = len - 1;
            Score best = es[len - 1].max_score;
            DocId target = es[len - 1].s->last_doc_in_block();
            for (size_t k = len - 1; k-- > 0;) {
                target = std::min(target, es[k].s->last_doc_in_block());
                if (es[k].max_score > best) {
                    chosen = k;
                    best = es[k].max_score;
                }
            }
            if (target != TERMINATED) target += 1;
            for (size_t k = len; k < es.size(); ++k) target = std::min(target, es[k].doc());
            es[chosen].s->seek(target);
            restore(chosen);
            continue;
        }
        bool aligned = true;
        for (size_t k = before; k-- > 0;) {
            const DocId d = es[k].s->seek(pivot_doc);
            if (d == pivot_doc) continue;
            if (d == TERMINATED) {
                es[k] = es.back();
                es.pop_back();
            }
            if (k < es.size()) restore(k);
            aligned = false;
            break;
        }
        if (!aligned) continue;
        Score score = 0.0f;
        for (size_t i = 0; i < len; ++i) score += es[i].s->score();
        if (score > t) t = callback(pivot_doc, score);
        for (size_t i = 0; i < len; ++i) es[i].s->advance();
        for (size_t i = 0; i < es.size();) {
            if (es[i].doc() == TERMINATED) {
                es[i] = es.back();
                es.pop_back();
            } else {
                ++i;
            }
        }
        std::stable_sort(es.begin(), es.end(), by_doc);
    }
}

// ---- boost ----

std::string BoostQuery::debug() const { return "Boost(query=" + query_->debug() + ", boost=" + score_text(boost_) + ")"; }

LumidexResult<BoxedWeight> BoostQuery::weight(const ScoringMode& mode) const {
    VL_TRY_ASSIGN(auto w, query_->weight(mode));
    if (!mode.is_scoring_enabled()) return w;
    return BoxedWeight(std::make_unique<BoostWeight>(std::move(w), boost_));
}

LumidexResult<Explanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
    VL_TRY_ASSIGN(auto s, weight_->scorer(reader, boost_));
    if (s->seek(doc) != doc) return err(does_not_match(doc));
    Explanation e = Explanation::make("Boost x" + score_text(boost_) + " of ...", s->score());
    VL_TRY_ASSIGN(auto inner, weight_->explain(reader, doc));
    e.add_detail(std::move(inner));
    return e;
}

}  // namespace lumidex
