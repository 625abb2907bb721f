/*
 * Turns the documents a weight matches into search results: best hits, hit counts, facet counts,
 * or several of these at once. map_segments runs one task per segment; a task feeds matches to a
 * segment collector, harvests it once the loop is over, and the boxed fruits later go to
 * merge_fruits of the same collector. That pairing matters, since unboxing a fruit as another type
 * panics. TopDocs tasks also share an atomic score floor that lets one segment prune by what
 * another has found, while facet counting first builds a table from term ordinals to child groups,
 * so that collecting a document needs no term lookup.
 */
#include "lumidex/src/collector/collector.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace lumidex {
namespace {

using vellora::err;

// Higher scores first; equal (or incomparable) scores by lower address.
template <class A>
bool col_better(const std::pair<Score, A>& x, const std::pair<Score, A>& y) {
    // Both comparisons are false for equal scores and for a NaN, which is how such pairs reach the
    // address.
    if (x.first > y.first) return true;
    if (x.first < y.first) return false;
    return x.second < y.second;
}

// A bounded heap whose root is the worst hit kept. An equal score never
// replaces the root, so among ties the earlier hits stay.
template <class A>
class BestHits {
public:
    // The capacity can be as large as the saturated limit + offset, so the reservation is capped
    // by the number of hits that can arrive: capacity 30 over 1000 documents reserves 30, a
    // saturated capacity reserves 1000.
    BestHits(size_t capacity, size_t reserve) : capacity_(capacity) { hits_.reserve(std::min(capacity, reserve)); }
    bool full() const { return hits_.size() >= capacity_; }
    // Reads the root, so a hit must be present. threshold() asks only when the heap is full, and a
    // TopDocs capacity is at least 1.
    Score worst_score() const { return hits_.front().first; }
    void push(Score s, A a) {
        if (capacity_ == 0) return;
        if (!full()) {
            hits_.emplace_back(s, a);
            // The heap functions put the greatest element in front, and with col_better as the
            // less-than that is the worst hit: scores 3, 1, 2 leave 1 in front. Among equal worst
            // scores the highest address is in front and goes first.
            std::push_heap(hits_.begin(), hits_.end(), col_better<A>);
        } else if (s > hits_.front().first) {
            // pop_heap moves the root to the back, where it is overwritten, and push_heap then
            // sifts the new hit into place. Writing to the back without the pop would drop some
            // other hit.
            std::pop_heap(hits_.begin(), hits_.end(), col_better<A>);
            hits_.back() = {s, a};
            std::push_heap(hits_.begin(), hits_.end(), col_better<A>);
        }
    }
    // Sorted with the same order, the best hit comes first. This empties the heap, hence the
    // rvalue qualifier.
    std::vector<std::pair<Score, A>> into_sorted() && {
        std::sort(hits_.begin(), hits_.end(), col_better<A>);
        return std::move(hits_);
    }

private:
    size_t capacity_;
    std::vector<std::pair<Score, A>> hits_;
};

class TopSegmentCollector final : public SegmentCollector {
public:
    TopSegmentCollector(size_t capacity, size_t reserve, SegmentOrdinal ord) : heap_(capacity, reserve), ord_(ord) {}
    void collect(DocId doc, Score score) override { heap_.push(score, doc); }
    // The score a hit must pass to be kept.
    Score threshold() const { return heap_.full() ? heap_.worst_score() : -std::numeric_limits<Score>::infinity(); }
    BoxedFruit harvest() override {
        auto hits = std::move(heap_).into_sorted();
        TopDocs::FruitType out;
        out.reserve(hits.size());
        // Document ids are local to the segment; the ordinal is attached here so that hits of
        // different segments can be compared in the merge.
        for (const auto& [s, d] : hits) out.push_back({s, DocAddress{ord_, d}});
        return box_fruit(std::move(out));
    }

private:
    BestHits<DocId> heap_;
    SegmentOrdinal ord_;
};

// Serves a Count that runs as a child of a MultiCollector, which goes through for_segment. A Count
// on its own is answered by Count::collect_segment without it.
class CountSegmentCollector final : public SegmentCollector {
public:
    void collect(DocId, Score) override { ++count_; }
    BoxedFruit harvest() override { return box_fruit<uint64_t>(count_); }

private:
    uint64_t count_ = 0;
};

class MultiSegmentCollector final : public SegmentCollector {
public:
    explicit MultiSegmentCollector(std::vector<BoxedSegmentCollector> c) : children_(std::move(c)) {}
    void collect(DocId doc, Score score) override {
        for (auto& c : children_) c->collect(doc, score);
    }
    BoxedFruit harvest() override {
        MultiFruit f;
        // The position in child_fruits is the child's position in the collector; merge_fruits and
        // FruitHandle find the parts by it.
        for (auto& c : children_) f.child_fruits.push_back(c->harvest());
        return box_fruit(std::move(f));
    }

private:
    std::vector<BoxedSegmentCollector> children_;
};

// Strict check: stray continuation bytes, cut-off sequences, overlong forms, surrogates and code
// points above 0x10FFFF are refused. A NUL byte passes as ASCII, which encoded facets need for
// their separators.
bool col_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the sequence's last byte. A two-byte lead at index 4 of a 5-byte
        // string gives 5 >= 5 and is refused before the loop reads past the end.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The length must be the shortest one for the code point: C0 80 decodes to 0, which fits
        // in one byte, so it is refused. ED A0 80 decodes to 0xD800, a surrogate.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Counts documents per group, where a group is a run of term ordinals under one child facet.
// Groups hold the ordinal of the child's first term and the depth of the chosen facet; terms are
// resolved to facets only in harvest().
class FacetSegmentCollector final : public SegmentCollector {
public:
    FacetSegmentCollector(StrColumn column, std::vector<uint64_t> ord_to_group,
                          std::vector<std::pair<uint64_t, uint64_t>> groups, uint64_t tail_group)
        : column_(std::move(column)),
          num_terms_(column_.num_terms()),
          ord_to_group_(std::move(ord_to_group)),
          groups_(std::move(groups)),
          tail_group_(tail_group),
          counts_(groups_.size(), 0) {}

    void collect(DocId doc, Score) override {
        if (!column_.ords || doc >= column_.index.num_rows()) return;
        auto [a, b] = column_.index.value_row_range(doc);
        // Clamps the row range to the values present, so an index that claims more rows cannot
        // lead to a read past the column.
        b = std::min(b, column_.ords->num_values());
        uint64_t previous = UINT64_MAX;
        for (uint32_t r = a; r < b; ++r) {
            const uint64_t v = column_.ords->get_val(r);
            if (v >= num_terms_) continue;
            // Ordinals past the table belong to no chosen facet and share the tail group. If the
            // table covers all terms, tail_group_ is UINT64_MAX and this branch is not taken,
            // because v is below num_terms_.
            const uint64_t g = v < ord_to_group_.size() ? ord_to_group_[v] : tail_group_;
            // A document with two neighbouring values under one child, such as a/b/x and a/b/y for
            // the chosen facet a, counts once for a/b. The comparison looks back one value, so it
            // relies on values of a group standing next to each other.
            if (g != previous) ++counts_[g];
            previous = g;
        }
    }

    BoxedFruit harvest() override {
        FacetCounts out;
        std::vector<uint8_t> term;
        for (size_t g = 0; g < groups_.size(); ++g) {
            if (counts_[g] == 0) continue;
            const auto [child, depth] = groups_[g];
            // UINT64_MAX marks the group of terms outside the chosen facets.
            if (child == UINT64_MAX) continue;
            auto found = column_.dictionary->term_for_ordinal(child, term);
            // harvest() has no way to return an error, so a group whose term cannot be fetched is
            // left out.
            if (!found.ok() || !*found) continue;
            std::string_view key(reinterpret_cast<const char*>(term.data()), term.size());
            uint64_t zeros = 0;
            size_t cut = key.size();
            for (size_t i = 0; i < key.size(); ++i) {
                // The group's first term may lie deeper than the child itself, so the key is cut
                // at the separator that ends the child. For facet a (depth 1) and term a\0b\0c,
                // the second NUL is the cut and a\0b remains; a term with fewer separators is kept
                // whole.
                if (key[i] == '\0' && ++zeros == depth + 1) {
                    cut = i;
                    break;
                }
            }
            key = key.substr(0, cut);
            if (!col_valid_utf8(key)) continue;
            out.counts()[Facet::from_encoded(std::string(key))] += counts_[g];
        }
        return box_fruit(std::move(out));
    }

private:
    // Members are initialized in the order declared: num_terms_ reads column_ and counts_ reads
    // the size of groups_, so both must stay after the member they use.
    StrColumn column_;
    uint64_t num_terms_;
    std::vector<uint64_t> ord_to_group_;
    std::vector<std::pair<uint64_t, uint64_t>> groups_;
    uint64_t tail_group_;
    std::vector<uint64_t> counts_;
};

// Runs `one` for every segment on the executor, the fruits in segment order.
// Fruits are boxed, so each lands in a slot of its own.
LumidexResult<std::vector<BoxedFruit>> map_segments(
    size_t count, const Executor& executor,
    const std::function<LumidexResult<BoxedFruit>(SegmentOrdinal)>& one) {
    std::vector<SegmentOrdinal> ords(count);
    for (SegmentOrdinal i = 0; i < ords.size(); ++i) ords[i] = i;
    // BoxedFruit is a unique_ptr and cannot be copied; wrapped in a shared_ptr the result can be,
    // and the fruit is moved back out of its slot below.
    std::function<LumidexResult<std::shared_ptr<BoxedFruit>>(const SegmentOrdinal&)> boxed =
        [&](const SegmentOrdinal& ord) -> LumidexResult<std::shared_ptr<BoxedFruit>> {
        VL_TRY_ASSIGN(auto fruit, one(ord));
        return std::make_shared<BoxedFruit>(std::move(fruit));
    };
    VL_TRY_ASSIGN(auto slots, executor.map(boxed, ords));
    std::vector<BoxedFruit> fruits;
    fruits.reserve(slots.size());
    for (auto& s : slots) fruits.push_back(std::move(*s));
    return fruits;
}

}  // namespace

LumidexResult<std::vector<BoxedFruit>> Collector::collect_segments(const Weight& weight,
                                                                   const std::vector<SegmentReader>& readers,
                                                                   const Executor& executor) const {
    return map_segments(readers.size(), executor,
                        [&](SegmentOrdinal ord) { return collect_segment(weight, ord, readers[ord]); });
}

LumidexResult<BoxedFruit> Collector::collect_segment(const Weight& weight, SegmentOrdinal ord,
                                                     const SegmentReader& reader) const {
    VL_TRY_ASSIGN(auto seg, for_segment(ord, reader));
    SegmentCollector& c = *seg;
    const auto* alive = reader.alive_bitset();
    if (requires_scoring()) {
        // A null bitset means that no document needs filtering, so the test is made once here
        // instead of per document.
        if (alive) {
            VL_TRY(weight.for_each(reader, [&](DocId d, Score s) {
                if (alive->is_alive(d)) c.collect(d, s);
            }));
        } else {
            VL_TRY(weight.for_each(reader, [&](DocId d, Score s) { c.collect(d, s); }));
        }
    } else if (alive) {
        VL_TRY(weight.for_each_no_score(reader, [&](DocId d) {
            // Collectors that do not ask for scores receive 0.
            if (alive->is_alive(d)) c.collect(d, 0.0f);
        }));
    } else {
        VL_TRY(weight.for_each_no_score(reader, [&](DocId d) { c.collect(d, 0.0f); }));
    }
    // Reached only when the loop succeeded; an error above returns early and the partly filled
    // collector is dropped.
    return seg->harvest();
}

TopDocs TopDocs::with_limit(size_t limit) {
    // Keeps the heap capacity at 1 or more, which threshold() depends on.
    if (limit == 0) common::panic("Limit must be strictly greater than 0.");
    return TopDocs(limit, 0);
}

// Replaces the offset and does not add to it: and_offset(5).and_offset(3) skips 3 hits.
TopDocs TopDocs::and_offset(size_t offset) const { return TopDocs(limit_, offset); }

size_t TopDocs::heap_capacity() const {
    // Compares by subtraction because limit_ + offset_ itself could wrap. The skipped hits have to
    // be kept as well: limit 10 with offset 20 needs the best 30 of a segment, since they may all
    // come from it.
    return offset_ > std::numeric_limits<size_t>::max() - limit_ ? std::numeric_limits<size_t>::max() : limit_ + offset_;
}

LumidexResult<BoxedSegmentCollector> TopDocs::for_segment(SegmentOrdinal ord, const SegmentReader& reader) const {
    return BoxedSegmentCollector(std::make_unique<TopSegmentCollector>(heap_capacity(), reader.max_doc(), ord));
}

LumidexResult<BoxedFruit> TopDocs::collect_segment(const Weight& weight, SegmentOrdinal ord,
                                                   const SegmentReader& reader) const {
    // A floor of its own, so this segment prunes by its own heap alone.
    std::atomic<Score> floor{-std::numeric_limits<Score>::infinity()};
    return collect_above(weight, ord, reader, floor);
}

LumidexResult<std::vector<BoxedFruit>> TopDocs::collect_segments(const Weight& weight,
                                                                 const std::vector<SegmentReader>& readers,
                                                                 const Executor& executor) const {
    // One floor per search, living in this frame and shared by reference among the segment tasks.
    std::atomic<Score> floor{-std::numeric_limits<Score>::infinity()};
    return map_segments(readers.size(), executor,
                        [&](SegmentOrdinal ord) { return collect_above(weight, ord, readers[ord], floor); });
}

LumidexResult<BoxedFruit> TopDocs::collect_above(const Weight& weight, SegmentOrdinal ord, const SegmentReader& reader,
                                                 std::atomic<Score>& floor) const {
    TopSegmentCollector seg(heap_capacity(), reader.max_doc(), ord);
    const auto* alive = reader.alive_bitset();
    // A hit equal to the floor may still win its tie by address in the merge:
    // only hits below it are left out.
    const auto below_floor = [&floor] {
        // The pruning loop passes on scores strictly above its threshold, so a floor of 2 is
        // handed over as the next float below 2 and a hit of 2 still gets through. Relaxed order
        // is enough: the floor only rises, and a stale value merely prunes less.
        return std::nextafter(floor.load(std::memory_order_relaxed), -std::numeric_limits<Score>::infinity());
    };
    VL_TRY(weight.for_each_pruning(below_floor(), reader, [&](DocId d, Score s) {
        if (!alive || alive->is_alive(d)) seg.collect(d, s);
        const Score own = seg.threshold();
        Score shared = floor.load(std::memory_order_relaxed);
        // Raises the floor to this segment's threshold without lowering it. A failed exchange
        // reloads shared: with own 3 and shared 2, another task storing 4 in between ends the loop
        // and the 4 stays.
        while (own > shared && !floor.compare_exchange_weak(shared, own, std::memory_order_relaxed)) {
        }
        // own is not stepped down, as this heap refuses an equal score anyway. With own 3 the
        // threshold is 3 when the floor is 3, and just under 5 when another segment has raised it
        // to 5.
        return std::max(own, below_floor());
    }));
    return seg.harvest();
}

LumidexResult<BoxedFruit> TopDocs::merge_fruits(std::vector<BoxedFruit> fruits) const {
    std::vector<FruitType> parts;
    size_t total = 0;
    for (auto& f : fruits) {
        parts.push_back(unbox_fruit<FruitType>(std::move(f)));
        total += parts.back().size();
    }
    // Merging with limit + offset places keeps the hits to be skipped, so the offset applies to
    // the global ranking and not to each segment.
    BestHits<DocAddress> heap(heap_capacity(), total);
    for (const auto& part : parts) {
        for (const auto& [s, a] : part) heap.push(s, a);
    }
    auto hits = std::move(heap).into_sorted();
    // An offset past the last hit gives an empty result, not an error. With limit 2, offset 1 and
    // merged scores 9, 8, 7 the result is 8, 7.
    if (offset_ >= hits.size()) return box_fruit(FruitType{});
    FruitType out(hits.begin() + static_cast<std::ptrdiff_t>(offset_), hits.end());
    if (out.size() > limit_) out.resize(limit_);
    return box_fruit(std::move(out));
}

LumidexResult<BoxedSegmentCollector> Count::for_segment(SegmentOrdinal, const SegmentReader&) const {
    return BoxedSegmentCollector(std::make_unique<CountSegmentCollector>());
}

LumidexResult<BoxedFruit> Count::collect_segment(const Weight& weight, SegmentOrdinal, const SegmentReader& reader) const {
    // The weight's count is the number of alive matches: the same number,
    // answered from the term dictionary where the weight can.
    VL_TRY_ASSIGN(const uint32_t n, weight.count(reader));
    // Widened to uint64_t before boxing: merge_fruits unboxes exactly that type, and a boxed
    // uint32_t would panic there.
    return box_fruit<uint64_t>(n);
}

LumidexResult<BoxedFruit> Count::merge_fruits(std::vector<BoxedFruit> fruits) const {
    uint64_t total = 0;
    for (auto& f : fruits) total += unbox_fruit<uint64_t>(std::move(f));
    return box_fruit(total);
}

// MultiCollector keeps the general collect_segment, so the children's own versions, with the
// pruning of TopDocs and the shortcut of Count, are not used here. A child that fails to set up
// fails the whole segment.
LumidexResult<BoxedSegmentCollector> MultiCollector::for_segment(SegmentOrdinal ord, const SegmentReader& reader) const {
    std::vector<BoxedSegmentCollector> children;
    for (const auto& c : collectors_) {
        VL_TRY_ASSIGN(auto s, c->for_segment(ord, reader));
        children.push_back(std::move(s));
    }
    return BoxedSegmentCollector(std::make_unique<MultiSegmentCollector>(std::move(children)));
}

bool MultiCollector::requires_scoring() const {
    // One child that needs scores makes the search compute them for all children.
    return std::any_of(collectors_.begin(), collectors_.end(), [](const auto& c) { return c->requires_scoring(); });
}

LumidexResult<BoxedFruit> MultiCollector::merge_fruits(std::vector<BoxedFruit> fruits) const {
    // Regroups the fruits from per segment to per child, keeping the segment order: three segments
    // with two children become two lists of three.
    std::vector<std::vector<BoxedFruit>> per_child(collectors_.size());
    for (auto& f : fruits) {
        MultiFruit m = unbox_fruit<MultiFruit>(std::move(f));
        if (m.child_fruits.size() > collectors_.size()) common::panic("a segment fruit has more parts than collectors");
        for (size_t k = 0; k < m.child_fruits.size(); ++k) {
            if (m.child_fruits[k]) per_child[k].push_back(std::move(m.child_fruits[k]));
        }
    }
    MultiFruit out;
    // Also merges a child that received no fruits, so the result has one slot per collector and
    // the positions held by FruitHandle stay valid.
    for (size_t k = 0; k < collectors_.size(); ++k) {
        VL_TRY_ASSIGN(auto merged, collectors_[k]->merge_fruits(std::move(per_child[k])));
        out.child_fruits.push_back(std::move(merged));
    }
    return box_fruit(std::move(out));
}

std::vector<std::pair<Facet, uint64_t>> FacetCounts::get(const Facet& facet) const {
    std::vector<std::pair<Facet, uint64_t>> out;
    // upper_bound steps over the facet itself. Its descendants continue with a NUL after the
    // encoded facet, so they sort below end: for a, the key a\0b is inside and ab is outside. The
    // root has no such upper bound.
    auto it = counts_.upper_bound(facet);
    const std::string end = facet.encoded_str() + '\x01';
    for (; it != counts_.end(); ++it) {
        if (!facet.is_root() && it->first.encoded_str() >= end) break;
        out.emplace_back(it->first, it->second);
    }
    return out;
}

FacetCollector FacetCollector::for_field(std::string field_name) {
    FacetCollector c;
    c.field_name_ = std::move(field_name);
    return c;
}

void FacetCollector::add_facet(Facet facet) {
    for (const auto& f : facets_) {
        // Refusing nested facets keeps the chosen subtrees apart, so a term falls under one of
        // them at most and for_segment needs a single table entry per term.
        if (f.is_prefix_of(facet)) common::panic("Tried to add a facet which is a descendant of an already added facet.");
        if (facet.is_prefix_of(f)) common::panic("Tried to add a facet which is an ancestor of an already added facet.");
    }
    facets_.insert(std::move(facet));
}

LumidexResult<BoxedSegmentCollector> FacetCollector::for_segment(SegmentOrdinal, const SegmentReader& reader) const {
    VL_TRY_ASSIGN(auto column, reader.facet_reader(field_name_));
    const uint64_t num_terms = column.num_terms();
    // Entries only up to the last term under a chosen facet: what lies past
    // it maps to no child. The table then grows with the terms actually
    // read, never with a count the file claims.
    const std::pair<uint64_t, uint64_t> outside{UINT64_MAX, 0};
    std::vector<std::pair<uint64_t, uint64_t>> mapping;
    if (!facets_.empty() && num_terms > 0) {
        const std::string fast_name = reader.file_name(SegmentComponent::FastFields);
        auto stream = column.dictionary->stream();
        if (!stream.ok()) return err(with_file_name(LumidexError::from_io_error(std::move(stream).error()), fast_name));
        auto step = [&]() -> LumidexResult<bool> {
            auto more = stream->advance();
            if (!more.ok()) return err(with_file_name(LumidexError::from_io_error(std::move(more).error()), fast_name));
            return *more;
        };
        // Places the stream on the first term. The facets are sorted by encoded bytes, so one
        // forward pass over the dictionary serves them all.
        VL_TRY_ASSIGN(bool have, step());
        for (const auto& f : facets_) {
            const std::string& enc = f.encoded_str();
            // The depth is the number of path parts: a\0b has one separator and depth 2.
            const uint64_t depth = f.is_root() ? 0 : static_cast<uint64_t>(std::count(enc.begin(), enc.end(), '\0')) + 1;
            const std::string prefix = enc + '\0';
            std::string child;
            bool has_child = false;
            uint64_t child_ord = 0;
            while (have) {
                const std::string_view key = common::as_text(stream->key());
                // Skips terms up to and including the chosen facet, so a document tagged with just
                // that facet counts for no child.
                if (key <= std::string_view(enc)) {
                    VL_TRY_ASSIGN(have, step());
                    continue;
                }
                // No key sorts between the facet and the facet plus NUL, so the first key without
                // the prefix ends the subtree. It is not consumed, since it may belong to the next
                // facet.
                if (key.substr(0, prefix.size()) != prefix) break;
                const std::string_view rest = key.substr(prefix.size());
                // The match must end at a separator or at the end of the key: after child b, the
                // rest b\0c is the same child while bc starts a new one.
                const bool same_child = has_child && rest.substr(0, child.size()) == child &&
                                        (rest.size() == child.size() || rest[child.size()] == '\0');
                const uint64_t ord = stream->term_ord();
                if (!same_child) {
                    child = std::string(rest.substr(0, rest.find('\0')));
                    child_ord = ord;
                    has_child = true;
                }
                if (ord < num_terms) {
                    // Entries skipped over by the resize are terms between the chosen subtrees and
                    // are filled as outside.
                    if (mapping.size() <= ord) mapping.resize(ord + 1, outside);
                    mapping[ord] = {child_ord, depth};
                }
                VL_TRY_ASSIGN(have, step());
            }
        }
    }
    std::vector<uint64_t> ord_to_group(mapping.size());
    std::vector<std::pair<uint64_t, uint64_t>> groups;
    for (uint64_t ord = 0; ord < mapping.size(); ++ord) {
        // Equal neighbours collapse into one group. With O for outside, the table O, O, {2,1},
        // {2,1}, {4,1} gives the groups O, {2,1}, {4,1} and the group numbers 0, 0, 1, 1, 2.
        if (ord == 0 || mapping[ord] != mapping[ord - 1]) groups.push_back(mapping[ord]);
        ord_to_group[ord] = groups.size() - 1;
    }
    uint64_t tail_group = UINT64_MAX;
    // Terms after the table need a group too: with 5 entries and 8 terms, ordinals 5 to 7 go to
    // the tail group, which harvest() leaves out.
    if (mapping.size() < num_terms) {
        if (mapping.empty() || mapping.back() != outside) groups.push_back(outside);
        tail_group = groups.size() - 1;
    }
    return BoxedSegmentCollector(
        std::make_unique<FacetSegmentCollector>(std::move(column), std::move(ord_to_group), std::move(groups), tail_group));
}

LumidexResult<BoxedFruit> FacetCollector::merge_fruits(std::vector<BoxedFruit> fruits) const {
    FacetCounts out;
    for (auto& f : fruits) {
        const FacetCounts part = unbox_fruit<FacetCounts>(std::move(f));
        // Term ordinals differ between segments, so the sums are made by facet, which harvest()
        // has already resolved.
        for (const auto& [facet, n] : part.counts()) out.counts()[facet] += n;
    }
    return box_fruit(std::move(out));
}

}  // namespace lumidex
