/*
 * Combines the match streams of several scorers into one ascending stream of document ids. The
 * union drains its parts into a bit window and pops ids from it, refilling when the window runs
 * empty; the other combiners seek their parts forward to a shared candidate. They rely on a part's
 * seek staying put when the part already stands at or past the target, and on TERMINATED comparing
 * above real ids, so that an exhausted part needs no special case in a leapfrog.
 */
#include "lumidex/src/query/union.h"

#include <algorithm>

namespace lumidex {

Union::Union(std::vector<BoxedScorer> docsets, bool sum) : scores_(HORIZON, 0.0f), sum_(sum) {
    for (auto& d : docsets) {
        if (d->doc() != TERMINATED) docsets_.push_back(std::move(d));
    }
    if (refill()) {
        advance();
    } else {
        doc_ = TERMINATED;
    }
}

// The parts keep their order: scores are summed in it, as the pruned loops sum them.
void Union::remove_at(size_t i) { docsets_.erase(docsets_.begin() + static_cast<std::ptrdiff_t>(i)); }

// Expects an emptied window: bits are OR-ed in and scores added, so leftovers would turn into
// false matches or raised scores. The window starts at the smallest current document, so a refill
// with parts left yields at least one match.
bool Union::refill() {
    if (docsets_.empty()) return false;
    DocId min_doc = TERMINATED;
    for (const auto& d : docsets_) min_doc = std::min(min_doc, d->doc());
    offset_ = doc_ = min_doc;
    cursor_ = 0;
    const uint64_t end = uint64_t{offset_} + HORIZON;
    size_t i = 0;
    while (i < docsets_.size()) {
        Scorer& s = *docsets_[i];
        bool removed = false;
        while (s.doc() < end) {
            // With offset_ 100, document 230 gives delta 130: word 2, bit 2, score slot 130. The
            // score has to be read before the part advances.
            const uint32_t delta = s.doc() - offset_;
            bitsets_[delta / 64] |= uint64_t{1} << (delta % 64);
            if (sum_) scores_[delta] += s.score();
            if (s.advance() == TERMINATED) {
                remove_at(i);
                removed = true;
                break;
            }
        }
        if (!removed) ++i;
    }
    return true;
}

DocId Union::advance() {
    for (;;) {
        while (cursor_ < 64) {
            uint64_t& w = bitsets_[cursor_];
            if (w) {
                // The lowest set bit is the next document: offset_ 1000, cursor_ 2 and bit 5 give
                // delta 133, document 1133. Clearing bit and slot leaves the window empty for
                // refill.
                const uint32_t j = static_cast<uint32_t>(__builtin_ctzll(w));
                w &= w - 1;
                const uint32_t delta = static_cast<uint32_t>(cursor_) * 64 + j;
                doc_ = offset_ + delta;
                score_ = sum_ ? scores_[delta] : 1.0f;
                scores_[delta] = 0.0f;
                return doc_;
            }
            ++cursor_;
        }
        if (!refill()) {
            doc_ = TERMINATED;
            return doc_;
        }
    }
}

DocId Union::seek(DocId target) {
    if (doc_ >= target) return doc_;
    const uint32_t gap = target - offset_;
    if (gap < HORIZON) {
        // For offset_ 1000 and target 1200, gap is 200 and new_cursor 3: slots below 192 are
        // wiped, and the loop below pops what word 3 holds from 1192 up to the target.
        const size_t new_cursor = gap / 64;
        for (size_t w = cursor_; w < new_cursor; ++w) bitsets_[w] = 0;
        if (new_cursor > cursor_) std::fill(scores_.begin() + cursor_ * 64, scores_.begin() + new_cursor * 64, 0.0f);
        cursor_ = std::max(cursor_, new_cursor);
        DocId d = advance();
        while (d < target) d = advance();
        return d;
    }
    bitsets_.fill(0);
    std::fill(scores_.begin(), scores_.end(), 0.0f);
    size_t i = 0;
    while (i < docsets_.size()) {
        Scorer& s = *docsets_[i];
        if (s.doc() < target) s.seek(target);
        if (s.doc() == TERMINATED) {
            remove_at(i);
        } else {
            ++i;
        }
    }
    if (refill()) return advance();
    doc_ = TERMINATED;
    return doc_;
}

uint32_t Union::size_hint() const {
    uint32_t m = 0;
    for (const auto& d : docsets_) m = std::max(m, d->size_hint());
    return m;
}

// Consumes the union. The current document's bit was cleared when it was popped, so the initial 1
// stands for it; the rest is counted a word at a time, window after window. Scores are wiped too,
// as refill adds to them when sum_ is set.
uint32_t Union::count_including_deleted() {
    if (doc_ == TERMINATED) return 0;
    uint32_t n = 1;
    for (size_t w = cursor_; w < 64; ++w) n += static_cast<uint32_t>(__builtin_popcountll(bitsets_[w]));
    bitsets_.fill(0);
    std::fill(scores_.begin(), scores_.end(), 0.0f);
    while (refill()) {
        for (auto& w : bitsets_) n += static_cast<uint32_t>(__builtin_popcountll(w));
        bitsets_.fill(0);
        std::fill(scores_.begin(), scores_.end(), 0.0f);
    }
    cursor_ = 64;
    doc_ = TERMINATED;
    return n;
}

namespace {
// Moves every scorer to the first document they all hold.
DocId un_first_common(std::vector<Scorer*>& scorers, DocId candidate) {
    for (size_t i = 0; i < scorers.size();) {
        const DocId d = scorers[i]->seek(candidate);
        // An overshoot raises the candidate, and scorers checked earlier may now stand short of
        // it, so the round starts over. At TERMINATED no seek goes higher, which ends the loop.
        if (d > candidate) {
            candidate = d;
            i = 0;
            continue;
        }
        ++i;
    }
    return candidate;
}
}  // namespace

BoxedScorer intersect_scorers(std::vector<BoxedScorer> scorers) {
    if (scorers.empty()) return std::make_unique<EmptyScorer>();
    if (scorers.size() == 1) return std::move(scorers[0]);
    std::stable_sort(scorers.begin(), scorers.end(),
                     [](const BoxedScorer& a, const BoxedScorer& b) { return a->size_hint() < b->size_hint(); });
    DocId candidate = 0;
    std::vector<Scorer*> raw;
    for (auto& s : scorers) {
        candidate = std::max(candidate, s->doc());
        raw.push_back(s.get());
    }
    // Intersection's constructor does not align its parts and its doc() reads the left one alone,
    // so they have to agree before it is built.
    candidate = un_first_common(raw, candidate);
    if (candidate == TERMINATED) return std::make_unique<EmptyScorer>();
    BoxedScorer left = std::move(scorers[0]);
    BoxedScorer right = std::move(scorers[1]);
    std::vector<BoxedScorer> others;
    for (size_t i = 2; i < scorers.size(); ++i) others.push_back(std::move(scorers[i]));
    return std::make_unique<Intersection>(std::move(left), std::move(right), std::move(others));
}

DocId Intersection::advance() {
    DocId candidate = left_->advance();
    for (;;) {
        // With left on 10, right seeks to 12, left then lands on 15, right reaches 15 and left
        // stays, so both agree. The remaining scorers are checked after that, and one that
        // overshoots moves left and restarts the round.
        for (;;) {
            const DocId r = right_->seek(candidate);
            candidate = left_->seek(r);
            if (candidate == r) break;
        }
        bool restart = false;
        for (auto& o : others_) {
            const DocId s = o->seek(candidate);
            if (s > candidate) {
                candidate = left_->seek(s);
                restart = true;
                break;
            }
        }
        if (!restart) return candidate;
    }
}

DocId Intersection::seek(DocId target) {
    left_->seek(target);
    std::vector<Scorer*> all{left_.get(), right_.get()};
    for (auto& o : others_) all.push_back(o.get());
    return un_first_common(all, left_->doc());
}

Score Intersection::score() {
    Score rest = 0.0f;
    for (auto& o : others_) rest += o->score();
    return (left_->score() + right_->score()) + rest;
}

Exclusion::Exclusion(BoxedScorer underlying, BoxedScorer excluding)
    : underlying_(std::move(underlying)), excluding_(std::move(excluding)) {
    while (underlying_->doc() != TERMINATED && excluded(underlying_->doc())) underlying_->advance();
}

// An excluding scorer standing on 20 answers for 15 without a seek. It moves forward only, so d
// must not decrease from call to call.
bool Exclusion::excluded(DocId d) { return excluding_->doc() <= d && excluding_->seek(d) == d; }

DocId Exclusion::advance() {
    for (;;) {
        const DocId c = underlying_->advance();
        if (c == TERMINATED || !excluded(c)) return c;
    }
}

DocId Exclusion::seek(DocId target) {
    const DocId c = underlying_->seek(target);
    if (c == TERMINATED || !excluded(c)) return c;
    return advance();
}

Score RequiredOptionalScorer::score() {
    // The optional scorer is moved here, not in advance, so it lags until a score is asked for.
    // The cache spares the parts on a repeated call for the same document.
    if (cached_) return score_cache_;
    const DocId d = required_->doc();
    Score s = sum_ ? 0.0f + required_->score() : 1.0f;
    if (optional_->doc() <= d && optional_->seek(d) == d && sum_) s += optional_->score();
    score_cache_ = s;
    cached_ = true;
    return s;
}

}  // namespace lumidex
