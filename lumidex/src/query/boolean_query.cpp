/*
 * Joins Should, Must and MustNot clauses into one scorer per segment, and collects top hits while
 * passing over documents that cannot beat a threshold. `complex_scorer` groups the clause scorers
 * by occurrence; a plain union of term scorers stays unboxed so that `for_each_pruning` can hand
 * it to `block_wand`, while clauses that are all Must terms go to `block_max_intersection`. Both
 * loops compare upper bounds with the threshold the callback last returned, and add scores in a
 * fixed order because float sums depend on it. The boost code at the end hands its factor to the
 * wrapped weight's scorer.
 */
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
    // Gives the shortest text that reads back as the same float, whatever the locale: 0.1f becomes
    // `0.1` and 2.0f becomes `2`. Such text fits well within the 32 characters.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Each subquery is owned through a pointer, so copying has to clone it; clause order is kept,
// which also fixes the order scores are summed in.
BooleanQuery::BooleanQuery(const BooleanQuery& o) {
    for (const auto& [occ, q] : o.subqueries_) subqueries_.emplace_back(occ, q->box_clone());
}
BooleanQuery& BooleanQuery::operator=(const BooleanQuery& o) {
    if (this != &o) {
        // The full copy is made before anything is replaced, so a clone that throws leaves the old
        // clauses in place.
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
    // The weight keeps the scoring flag, which later decides whether `scorer` sums scores and
    // whether Should clauses beside a Must are kept.
    return BoxedWeight(std::make_unique<BooleanWeight>(std::move(weights), mode.is_scoring_enabled()));
}

void BooleanQuery::query_terms(const std::function<void(const Term&, bool)>& visitor) const {
    // The occurrence is ignored, so the terms of MustNot clauses are visited too.
    for (const auto& [occ, q] : subqueries_) q->query_terms(visitor);
}

// ---- the weight ----

BoxedScorer BooleanWeight::ClauseScorer::into_boxed(bool sum) && {
    // A set `boxed` wins; otherwise the clauses sit in `term_union`. Either one is moved out, so
    // the object is spent after this call.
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
    // A lone scorer needs no union. It is boxed even when it is a term scorer, so a single Should
    // clause never reaches `block_wand`.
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
    // The static cast relies on the type test above having passed for every scorer, so this check
    // has to come after it.
    const bool all_freqs = std::all_of(scorers.begin(), scorers.end(), [](const BoxedScorer& s) {
        return static_cast<TermScorer*>(s.get())->freq_reading_option() == FreqReadingOption::ReadFreq;
    });
    if (!all_freqs) {
        out.boxed = std::make_unique<Union>(std::move(scorers), sum);
        return out;
    }
    // Ownership moves from the base pointer to a `TermScorer` pointer. `boxed` stays null, which
    // is how `for_each_pruning` recognises a union still in parts.
    for (auto& s : scorers) out.term_union.emplace_back(static_cast<TermScorer*>(s.release()));
    return out;
}
}  // namespace

// `sum` is the caller's choice and can differ from `scoring_enabled_`: `for_each` passes true and
// `for_each_no_score` passes false whatever the flag says.
LumidexResult<ClauseScorer> BooleanWeight::complex_scorer(const SegmentReader& reader, Score boost, bool sum) const {
    std::vector<BoxedScorer> should, must, must_not;
    for (const auto& [occ, w] : weights_) {
        VL_TRY_ASSIGN(auto s, w->scorer(reader, boost));
        (occ == Occur::Should ? should : occ == Occur::Must ? must : must_not).push_back(std::move(s));
    }
    std::optional<ClauseScorer> should_part;
    if (!should.empty()) should_part = bq_scorer_union(std::move(should), sum);
    BoxedScorer exclude;
    // Excluded documents contribute no score, so their union is built without summing.
    if (!must_not.empty()) exclude = bq_scorer_union(std::move(must_not), false).into_boxed(false);
    BoxedScorer must_part;
    if (!must.empty()) must_part = intersect_scorers(std::move(must));
    ClauseScorer positive;
    // MustNot clauses only take documents away from a positive set; with no Should or Must clause
    // there is none, and nothing matches.
    if (!should_part && !must_part) {
        positive.boxed = std::make_unique<EmptyScorer>();
        return positive;
    }
    if (!should_part) {
        positive.boxed = std::move(must_part);
    } else if (!must_part) {
        positive = std::move(*should_part);
    } else if (scoring_enabled_) {
        // Beside a Must part the Should clauses can raise a score but cannot add a match.
        positive.boxed = std::make_unique<RequiredOptionalScorer>(std::move(must_part),
                                                                 std::move(*should_part).into_boxed(sum), sum);
    } else {
        // Without scoring the Should part would change nothing about which documents match, so it
        // is dropped.
        positive.boxed = std::move(must_part);
    }
    if (!exclude) return positive;
    ClauseScorer out;
    // The exclusion wraps a boxed scorer, so a union of terms loses its unboxed form here and is
    // pruned by the general routine instead of `block_wand`.
    out.boxed = std::make_unique<Exclusion>(std::move(positive).into_boxed(sum), std::move(exclude));
    return out;
}

LumidexResult<BoxedScorer> BooleanWeight::scorer(const SegmentReader& reader, Score boost) const {
    if (weights_.empty()) return BoxedScorer(std::make_unique<EmptyScorer>());
    // A single clause is answered by its own scorer with no wrapper around it, except that a lone
    // MustNot matches nothing, as in `complex_scorer`.
    if (weights_.size() == 1) {
        if (weights_[0].first == Occur::MustNot) return BoxedScorer(std::make_unique<EmptyScorer>());
        return weights_[0].second->scorer(reader, boost);
    }
    VL_TRY_ASSIGN(auto c, complex_scorer(reader, boost, scoring_enabled_));
    return std::move(c).into_boxed(scoring_enabled_);
}

LumidexResult<Explanation> BooleanWeight::explain(const SegmentReader& reader, DocId doc) const {
    VL_TRY_ASSIGN(auto s, scorer(reader, 1.0f));
    // `seek` stops at the first match at or after `doc`, so any other result means the document
    // does not match.
    if (s->seek(doc) != doc) return err(does_not_match(doc));
    if (!scoring_enabled_) return Explanation::make("BooleanQuery with no scoring", 1.0f);
    Explanation e = Explanation::make("BooleanClause. Sum of ...", s->score());
    for (const auto& [occ, w] : weights_) {
        if (occ == Occur::MustNot) continue;
        auto d = w->explain(reader, doc);
        // A clause that returns an error, such as a Should clause that does not match this
        // document, is left out of the details rather than failing the whole explanation.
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
    // A scorer already stands on its first document when built, so `doc()` is read before the
    // first `advance`.
    for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) callback(d);
    return {};
}

LumidexResult<void> BooleanWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                    const PruningCallback& callback) const {
    // The type test here is what permits the static cast to `TermWeight` below. At least two
    // clauses are required because `block_max_intersection` reads the first two parts
    // unconditionally.
    if (weights_.size() >= 2 && std::all_of(weights_.begin(), weights_.end(), [](const auto& w) {
            return w.first == Occur::Must && dynamic_cast<const TermWeight*>(w.second.get()) != nullptr;
        })) {
        std::vector<std::unique_ptr<TermScorer>> terms;
        for (const auto& [occ, w] : weights_) {
            VL_TRY_ASSIGN(auto t, static_cast<const TermWeight&>(*w).term_scorer(reader, 1.0f));
            terms.push_back(std::move(t));
        }
        // Block bounds are used only if every clause reads frequencies; otherwise the same term
        // scorers, not yet moved, go through the ordinary intersection.
        if (std::all_of(terms.begin(), terms.end(),
                        [](const auto& t) { return t->freq_reading_option() == FreqReadingOption::ReadFreq; })) {
            block_max_intersection(std::move(terms), threshold, callback);
            return {};
        }
        std::vector<BoxedScorer> must;
        for (auto& t : terms) must.push_back(std::move(t));
        for_each_pruning_scorer(*intersect_scorers(std::move(must)), threshold, callback);
        return {};
    }
    VL_TRY_ASSIGN(auto c, complex_scorer(reader, 1.0f, true));
    // A null `boxed` means two or more Should terms, all reading frequencies, with no Must or
    // MustNot clause beside them.
    if (!c.boxed) {
        block_wand(std::move(c.term_union), threshold, callback);
        return {};
    }
    for_each_pruning_scorer(*c.boxed, threshold, callback);
    return {};
}

// ---- pruned top hits ----

// Must term clauses, the rarest first as the intersection orders them, its
// sum kept bit for bit: (first + second) + (third + ...).
void block_max_intersection(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold,
                            const PruningCallback& callback) {
    // The rarest clause leads because each of its documents may cost a seek in every other clause.
    // A stable sort keeps clause order on ties, so the summing order is repeatable.
    std::stable_sort(scorers.begin(), scorers.end(), [](const std::unique_ptr<TermScorer>& a, const std::unique_ptr<TermScorer>& b) {
        return a->size_hint() < b->size_hint();
    });
    const size_t n = scorers.size();
    std::vector<TermScorer*> s;
    for (auto& x : scorers) s.push_back(x.get());
    std::vector<Score> part(n, 0.0f);
    const auto sum = [&part, n]() {
        Score rest = 0.0f;
        for (size_t i = 2; i < n; ++i) rest += part[i];
        return (part[0] + part[1]) + rest;
    };
    TermScorer& lead = *s[0];
    std::vector<Score> block(n, 0.0f);
    Score t = threshold;
    // Up to `window_end` every clause stays in the block its bound was read from.
    DocId window_end = 0;
    bool window = false;
    DocId d = lead.doc();
    for (;;) {
        if (d == TERMINATED) return;
        if (!window || d > window_end) {
            // Starts at the largest value and shrinks to the earliest block end: blocks ending at
            // 90, 127 and 300 give a window up to 90.
            window_end = TERMINATED;
            for (size_t i = 0; i < n; ++i) {
                s[i]->shallow_seek(d);
                block[i] = s[i]->block_max_score();
                window_end = std::min(window_end, s[i]->last_doc_in_block());
            }
            part = block;
            // Equality counts as not beating: block bounds of 1.5 and 0.5 against a threshold of
            // 2.0 pass the window over.
            if (sum() <= t) {
                // No document of the window can beat the threshold: its blocks stay undecoded.
                if (window_end == TERMINATED) return;
                window = false;
                // Only the lead jumps past the window; the others follow when the next window's
                // `shallow_seek` or a candidate needs them.
                d = lead.seek(window_end + 1);
                continue;
            }
            window = true;
        }
        // The lead's own score against the others' block bounds, before any of them moves.
        part[0] = lead.score();
        // The previous candidate may have left real scores in `part`, so the bounds are put back
        // before this test.
        for (size_t i = 1; i < n; ++i) part[i] = block[i];
        if (sum() <= t) {
            d = lead.advance();
            continue;
        }
        bool matched = true;
        for (size_t i = 1; i < n; ++i) {
            const DocId o = s[i]->seek(d);
            if (o != d) {
                // The clause has nothing between `d` and `o`, so the lead can go straight to `o`.
                // The loop then checks again whether that document is still in the window.
                d = lead.seek(o);
                matched = false;
                break;
            }
            part[i] = s[i]->score();
        }
        if (!matched) continue;
        const Score score = sum();
        // The callback sees only scores strictly above the threshold, and what it returns is the
        // threshold for all later tests.
        if (score > t) t = callback(d, score);
        d = lead.advance();
    }
}

// Should term clauses, max-score style: the clauses whose bounds together
// cannot beat the threshold only add to documents the others bring. Every
// bound is summed in clause order, as the score is, so that a bound never
// rounds below the score it bounds.
void block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold, const PruningCallback& callback) {
    const size_t n = scorers.size();
    std::vector<TermScorer*> s;
    std::vector<Score> bound(n), part(n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(scorers[i].get());
        // An exhausted clause can add nothing, so its bound is zero and it never makes a sum look
        // beatable.
        bound[i] = s[i]->doc() == TERMINATED ? 0.0f : s[i]->remaining_max_score();
    }
    const auto sum = [&part]() {
        Score acc = 0.0f;
        for (const Score p : part) acc += p;
        return acc;
    };
    std::vector<size_t> by_bound(n);
    for (size_t i = 0; i < n; ++i) by_bound[i] = i;
    std::stable_sort(by_bound.begin(), by_bound.end(), [&](size_t a, size_t b) { return bound[a] < bound[b]; });
    std::vector<char> essential(n, 1);
    std::vector<size_t> ess, rest;  // rest: the others, the largest bound first
    Score t = threshold;
    const auto partition = [&]() {
        std::fill(part.begin(), part.end(), 0.0f);
        std::fill(essential.begin(), essential.end(), 1);
        // Takes clauses from the smallest bound up until their sum beats the threshold. With
        // bounds 1, 2 and 5 and a threshold of 3.5, the sums are 1, 3 and 8, so only the last
        // clause stays essential.
        for (size_t k = 0; k < n; ++k) {
            part[by_bound[k]] = bound[by_bound[k]];
            if (sum() > t) break;
            essential[by_bound[k]] = 0;
        }
        ess.clear();
        rest.clear();
        for (size_t i = 0; i < n; ++i) {
            if (essential[i]) ess.push_back(i);
        }
        for (size_t k = n; k-- > 0;) {
            if (!essential[by_bound[k]]) rest.push_back(by_bound[k]);
        }
    };
    partition();
    std::vector<Score> block(n, 0.0f);
    // Up to `window_end` every clause stays in the block its bound was read from.
    DocId window_end = 0;
    bool window = false;
    // Adds the other clauses at `d`, the largest bound first, while the sum
    // can still beat the threshold; false once it cannot.
    const auto rest_keeps_up = [&](DocId d) {
        for (const size_t i : rest) {
            TermScorer& r = *s[i];
            // The clause may lag behind `d` or have gone past it already; only a lagging one is
            // moved. Standing past `d` means it does not contain `d` and adds zero.
            const DocId o = r.doc() < d ? r.seek(d) : r.doc();
            part[i] = o == d ? r.score() : 0.0f;
            if (o == TERMINATED) bound[i] = 0.0f;
            // Clauses not yet visited still hold their bounds in `part`, so the sum is an upper
            // limit that tightens with each step and is the exact score after the last.
            if (sum() <= t) return false;
        }
        return true;
    };
    // Offers `d` at the sum; true when the threshold moved and the clauses
    // were split again.
    const auto offer = [&](DocId d) {
        const Score before = t;
        // The sum is taken before `partition`, which overwrites `part` with bounds. A moved
        // threshold also voids the window, since the split it was computed for has changed.
        t = callback(d, sum());
        if (t == before) return false;
        partition();
        window = false;
        return true;
    };
    for (;;) {
        // With no essential clause left, all bounds together cannot beat the threshold, so no
        // remaining document can.
        if (ess.empty()) return;
        DocId d = TERMINATED;
        // A document that can beat the threshold must hold at least one essential clause, so their
        // lowest position is the next candidate.
        for (const size_t i : ess) d = std::min(d, s[i]->doc());
        if (d == TERMINATED) return;
        if (!window || d > window_end) {
            // A window no document of which can beat the threshold is passed
            // over, its blocks undecoded. First the essential clauses' blocks
            // with the others' whole bounds, then every clause's block, then
            // with the essential clauses not at `d` adding nothing before their next document.
            DocId last = TERMINATED;
            for (size_t i = 0; i < n; ++i) {
                if (essential[i]) {
                    s[i]->shallow_seek(d);
                    block[i] = s[i]->block_max_score();
                    last = std::min(last, s[i]->last_doc_in_block());
                    part[i] = block[i];
                } else {
                    part[i] = bound[i];
                }
            }
            bool pass = sum() <= t;
            if (!pass) {
                for (const size_t i : rest) {
                    s[i]->shallow_seek(d);
                    block[i] = s[i]->block_max_score();
                    last = std::min(last, s[i]->last_doc_in_block());
                    part[i] = block[i];
                }
                // Set only once the other clauses' blocks are counted in, because `block` is then
                // valid for every clause up to this document.
                window_end = last;
                pass = sum() <= t;
            }
            if (!pass) {
                last = TERMINATED;
                for (size_t i = 0; i < n; ++i) {
                    if (!essential[i] || s[i]->doc() == d) {
                        last = std::min(last, s[i]->last_doc_in_block());
                    } else {
                        part[i] = 0.0f;
                        // The clause adds nothing before its next document, so the pass must end
                        // just short of it: with `d` at 10 and this clause at 25, `last` is at
                        // most 24.
                        last = std::min(last, s[i]->doc() - 1);
                    }
                }
                pass = sum() <= t;
            }
            if (pass) {
                if (last == TERMINATED) return;
                for (const size_t i : ess) {
                    // Only essential clauses are moved. The others may stay behind, as
                    // `rest_keeps_up` seeks them when a candidate needs their score.
                    if (s[i]->doc() <= last) s[i]->seek(last + 1);
                }
                window = false;
                continue;
            }
            window = true;
        }
        if (ess.size() == 1) {
            // One essential clause: its block is scored in one pass against
            // the others' block bounds, summed in clause order as `sum` does,
            // and only a document that can beat the threshold goes on to the
            // others, the largest bound first, until the window ends or the
            // threshold moves.
            const size_t e = ess[0];
            TermScorer& lead = *s[e];
            Score before_e = 0.0f;
            // The bounds ahead of the essential clause are the same for every document of the
            // window, so they are added once; those behind it must be added after its score to
            // keep the clause order.
            for (size_t i = 0; i < e; ++i) before_e += block[i];
            const auto pass = [&](Score x) {
                Score acc = before_e + x;
                for (size_t i = e + 1; i < n; ++i) acc += block[i];
                return acc > t;
            };
            while (lead.advance_to_passing(window_end, pass)) {
                d = lead.doc();
                // Puts the block bounds back, as the previous candidate left real scores in the
                // other clauses' places.
                part = block;
                part[e] = lead.score();
                const bool keeps_up = rest_keeps_up(d);
                // The lead steps off `d` before the offer, which may split the clauses again and
                // leave this loop; otherwise `d` could come up a second time. Its score is already
                // in `part`.
                lead.advance();
                if (keeps_up && offer(d)) break;
            }
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            // The others enter with their block bounds, essential clauses at `d` with real scores,
            // and essential clauses elsewhere with zero. The sum is thus an upper limit, exact if
            // there are no others.
            part[i] = !essential[i] ? block[i] : s[i]->doc() == d ? s[i]->score() : 0.0f;
        }
        if (sum() > t && rest_keeps_up(d)) offer(d);
        // The offer may have rebuilt `ess`. A clause that dropped out of it stays on `d` and is
        // moved forward later by `rest_keeps_up`.
        for (const size_t i : ess) {
            if (s[i]->doc() == d) s[i]->advance();
        }
    }
}

// ---- boost ----

std::string BoostQuery::debug() const { return "Boost(query=" + query_->debug() + ", boost=" + score_text(boost_) + ")"; }

LumidexResult<BoxedWeight> BoostQuery::weight(const ScoringMode& mode) const {
    VL_TRY_ASSIGN(auto w, query_->weight(mode));
    // A boost changes only scores, so without scoring the inner weight is returned unwrapped.
    if (!mode.is_scoring_enabled()) return w;
    return BoxedWeight(std::make_unique<BoostWeight>(std::move(w), boost_));
}

LumidexResult<Explanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
    VL_TRY_ASSIGN(auto s, weight_->scorer(reader, boost_));
    if (s->seek(doc) != doc) return err(does_not_match(doc));
    Explanation e = Explanation::make("Boost x" + score_text(boost_) + " of ...", s->score());
    // The inner explanation is asked for without `boost_`, while the value above it comes from a
    // scorer built with that factor.
    VL_TRY_ASSIGN(auto inner, weight_->explain(reader, doc));
    e.add_detail(std::move(inner));
    return e;
}

}  // namespace lumidex
