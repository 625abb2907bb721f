/*
 * Places entries and folders among their siblings by giving them 64-bit rankings, where a smaller
 * value comes first. New items are spread evenly between the rankings of the two neighbours, so
 * usually no sibling has to be written. Entries take their neighbours from the database; when the
 * gap is used up, rebalance rewrites the rows around the position and sort_entries tries again.
 * Folders take theirs from the cache, and a crowded position renumbers all siblings in the
 * returned list instead. The functions that only compute rankings leave storing them to their
 * caller.
 */
#include "vellora_core/api/sort_entries.h"

#include <algorithm>
#include <limits>

#include "vellora_core/api/remote_queue.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/util/name_order.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace {

namespace ro = syncer::remote::op;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Stands in for a missing lower neighbour. Against an upper limit of 1 or more the subtraction in
// spacing overflows, which yields the full kMaxStep.
constexpr std::int64_t kNoLower = -kMax;  // one above the smallest value

// gap / slots capped at kMaxStep; kMaxStep when the gap overflows.
std::int64_t spacing(std::int64_t upper, std::int64_t lower, std::int64_t slots) {
    // Limits 110 and 100 with 3 slots give 3. Limits 101 and 100 with 2 slots give 0, and callers
    // take a result below 1 as crowded.
    std::int64_t gap = 0;
    if (__builtin_sub_overflow(upper, lower, &gap)) return kMaxStep;
    return std::min(gap / slots, kMaxStep);
}

// Expects all entries of the folder in ascending order and numbers them from the back: three
// entries get kFrontUpper - 2 * kMaxStep, kFrontUpper - kMaxStep and kFrontUpper. The order stays,
// and neighbours end up kMaxStep apart.
ApiResult<void> rerank_whole(Stores& ctx, const std::vector<Entry>& all) {
    std::int64_t r = kFrontUpper;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        VL_TRY(sort_entries_ops::update_entry_ranking(ctx, *it, r));
        r -= kMaxStep;
    }
    return {};
}

struct Sibling {
    std::int64_t id;
    std::int64_t ranking;
};

}  // namespace

ApiResult<Rankings> sort_entries(Stores& ctx, const std::vector<std::int64_t>& ids, std::int64_t parent_id,
                                 std::optional<std::int64_t> at, bool before) {
    auto& db = ctx.database();
    // A rebalance always leaves room, unless other writers crowd the place
    // again meanwhile: a few attempts, never an endless loop.
    for (int attempt = 0;; ++attempt) {
        // Attempts 0 to 8 may each end in a rebalance, so the error comes after nine of them.
        if (attempt > 8) return err(Error::wrap(ErrorKind::System, "entry rankings stay crowded", "Crowded"));
        // The neighbours are read on pooled connections: they must see the
        // rankings written so far (by the caller and by a rebalance).
        VL_TRY(commit_pending(ctx));
        std::optional<std::int64_t> lower;
        std::int64_t upper = kMax;
        std::optional<Entry> target;
        if (!at) {
            VL_TRY_ASSIGN(auto front, db::fe::fetch_front_entries(db, parent_id, 1));
            // Placing at the front means ending just below the first entry. An empty folder starts
            // near kFrontUpper, which leaves room on both sides.
            upper = front.empty() ? kFrontUpper : front.front().ranking;
        } else {
            VL_TRY_ASSIGN(target, fetch_entry(ctx, *at));
            // The neighbours are looked up within parent_id, so a target in another folder gives
            // no usable limits.
            if (!target || target->parent_id != parent_id)
                return err(Error::user("指定的排序位置不存在", "The given sort position does not exist"));
            if (before) {
                VL_TRY_ASSIGN(auto above, db::fe::fetch_entries_above(db, parent_id, target->id, 1));
                if (!above.empty()) lower = above.back().ranking;
                upper = target->ranking;
            } else {
                VL_TRY_ASSIGN(auto below, db::fe::fetch_entries_below(db, parent_id, target->id, 1));
                lower = target->ranking;
                upper = below.empty() ? kMax : below.front().ranking;
            }
        }
        const auto n = static_cast<std::int64_t>(ids.size());
        // n items cut the gap into n + 1 parts, which keeps the last one strictly below upper.
        // Between 100 and 400, two items get step 100 and rankings 200 and 300.
        std::int64_t step = spacing(upper, lower.value_or(kNoLower), n + 1);
        if (step < 1) {
            VL_TRY(sort_entries_ops::rebalance(ctx, ids.size(), parent_id, target, before, 10));
            continue;
        }
        Rankings out;
        if (n == 0) return out;
        // Without a lower neighbour the items are counted down from upper, so they stay close to
        // it: upper 5000000000 and two items give 3000000000 and 4000000000.
        std::int64_t base = (!lower || *lower > upper) ? upper - (n + 1) * step : *lower;
        for (std::int64_t i = 0; i < n; ++i) out.emplace_back(ids[static_cast<size_t>(i)], base + (i + 1) * step);
        return out;
    }
}

namespace sort_entries_ops {

// Spreads the rows around the position evenly and leaves n empty slots where the new items will
// go. Nothing is placed here: sort_entries reads the neighbours again and finds the widened gap.
// The outermost fetched row on a full side keeps its ranking and serves as the limit.
ApiResult<void> rebalance(Stores& ctx, std::size_t n, std::int64_t parent_id, const std::optional<Entry>& target,
                          bool before, std::size_t window) {
    if (window < 3) return err(Error::user("range must greater then 2"));
    auto& db = ctx.database();
    const auto w = static_cast<std::int64_t>(window);
    // Slots: an entry to rewrite, or a placeholder (none) for a placed item.
    std::vector<std::optional<Entry>> slots;
    std::optional<std::int64_t> lo;
    std::int64_t up = kMax;
    if (!target) {
        VL_TRY_ASSIGN(auto front, db::fe::fetch_front_entries(db, parent_id, 2 * w));
        // Fewer rows than asked for means the whole folder was read, so it can be renumbered
        // without regard to rows outside the window.
        if (static_cast<std::int64_t>(front.size()) < 2 * w) return rerank_whole(ctx, front);
        up = front.back().ranking;
        slots.resize(n);
        for (size_t i = 0; i + 1 < front.size(); ++i) slots.emplace_back(front[i]);
    } else {
        VL_TRY_ASSIGN(auto above, db::fe::fetch_entries_above(db, parent_id, target->id, w));
        VL_TRY_ASSIGN(auto below, db::fe::fetch_entries_below(db, parent_id, target->id, w));
        const bool full_above = static_cast<std::int64_t>(above.size()) >= w;
        const bool full_below = static_cast<std::int64_t>(below.size()) >= w;
        if (!full_above && !full_below) {
            std::vector<Entry> all = above;
            all.push_back(*target);
            all.insert(all.end(), below.begin(), below.end());
            return rerank_whole(ctx, all);
        }
        // A full side may have more rows beyond it. Its outermost row becomes the fixed limit and
        // leaves the slots; a side that is not full has no row to respect and stays open.
        if (full_above) {
            lo = above.front().ranking;
            above.erase(above.begin());
        }
        if (full_below) {
            up = below.back().ranking;
            below.pop_back();
        }
        for (auto& e : above) slots.emplace_back(e);
        if (before) {
            for (size_t i = 0; i < n; ++i) slots.emplace_back();
            slots.emplace_back(*target);
        } else {
            slots.emplace_back(*target);
            for (size_t i = 0; i < n; ++i) slots.emplace_back();
        }
        for (auto& e : below) slots.emplace_back(e);
    }
    const auto count = static_cast<std::int64_t>(slots.size()) + 1;
    // With window 10, one new item and both sides full there are 9 + 1 + 1 + 9 = 20 slots, so
    // count is 21. A span of 210000 gives m = 10000, and 10000 / 1000 is below 21, so the window
    // doubles. The doubling ends at the latest when the window covers the folder and rerank_whole
    // takes over.
    std::int64_t m = spacing(up, lo.value_or(kNoLower), count);
    // 1000 per slot at least, else a wider window.
    if (m / 1000 < count) return rebalance(ctx, n, parent_id, target, before, window * 2);
    std::int64_t value = (!lo || *lo > up) ? up - count * m : *lo;
    for (const auto& slot : slots) {
        // An empty slot advances the value too; that is what opens the gap for the new items.
        value += m;
        if (slot) VL_TRY(update_entry_ranking(ctx, *slot, value));
    }
    return {};
}

ApiResult<void> update_entry_ranking(Stores& ctx, const Entry& entry, std::int64_t ranking) {
    log::emit("vellora_core::api::sort_entries", log::Level::info, "API update entry ranking",
              {{"id", entry.id}, {"ranking", ranking}});
    // The parent is passed unchanged, so the entry stays in its folder and gets a new ranking and
    // update time.
    VL_TRY_ASSIGN(auto stored, db::fe::fe_inner::move_entry(ctx.database(), entry.id, entry.parent_id, std::nullopt,
                                                             ranking, util::time::now(*ctx.clock)));
    // No row was written, so there is nothing to refresh or to queue for the cloud.
    if (!stored) return {};
    refresh_cached_folder(ctx, *stored);
    if (is_remote(*stored))
        VL_TRY(queue_remote(ctx, stored->revision,
                            ro::MoveEntry{stored->id, stored->parent_id, std::nullopt, ranking, stored->updated_at}));
    return {};
}

// Works on the cache alone and writes nothing. The result can hold more folders than the given
// ids, so a caller has to store every pair or the order breaks.
ApiResult<Rankings> compute_folder_rankings(db::fe::FeStore& store, const std::vector<std::int64_t>& ids,
                                            std::int64_t parent_id, std::optional<std::int64_t> at, bool before) {
    std::vector<Sibling> sibs;
    // The moved folders must not count as their own neighbours. As a result, an `at` that is
    // itself among the ids is reported as not existing.
    for (const auto& c : store.cache->child_folders(parent_id))
        if (std::find(ids.begin(), ids.end(), c.entry.id) == ids.end()) sibs.push_back({c.entry.id, c.folder.ranking});
    std::sort(sibs.begin(), sibs.end(), [](const Sibling& a, const Sibling& b) { return a.ranking < b.ranking; });

    // Folder rankings start above 0, so 0 is the limit when no sibling comes before. Without `at`
    // the folders go to the front, and `before` has no effect.
    std::int64_t lower = 0;
    size_t upper_idx = 0;  // index of the upper neighbour in sibs (sibs.size(): none)
    if (at) {
        auto it = std::find_if(sibs.begin(), sibs.end(), [&](const Sibling& s) { return s.id == *at; });
        if (it == sibs.end()) return err(Error::user("指定的排序位置不存在", "The given sort position does not exist"));
        auto t = static_cast<size_t>(it - sibs.begin());
        if (before) {
            lower = t == 0 ? 0 : sibs[t - 1].ranking;
            upper_idx = t;
        } else {
            lower = sibs[t].ranking;
            upper_idx = t + 1;
        }
    }
    const auto n = static_cast<std::int64_t>(ids.size());
    std::int64_t upper = upper_idx < sibs.size() ? sibs[upper_idx].ranking : kMax;
    std::int64_t step = spacing(upper, lower, n + 1);
    Rankings out;
    // No whole number is left in the gap, so the siblings and the ids are numbered anew in their
    // final order. With A at 1 and B at 2, placing X after A gives A 1000000000, X 2000000000 and
    // B 3000000000.
    if (step < 1) {
        std::vector<std::int64_t> order;
        for (size_t i = 0; i < upper_idx; ++i) order.push_back(sibs[i].id);
        order.insert(order.end(), ids.begin(), ids.end());
        for (size_t i = upper_idx; i < sibs.size(); ++i) order.push_back(sibs[i].id);
        for (size_t k = 0; k < order.size(); ++k)
            out.emplace_back(order[k], static_cast<std::int64_t>(k + 1) * kMaxStep);
        return out;
    }
    for (std::int64_t i = 0; i < n; ++i) out.emplace_back(ids[static_cast<size_t>(i)], lower + (i + 1) * step);
    return out;
}

ApiResult<void> sort_folders(Stores& ctx, const std::vector<std::int64_t>& ids, std::int64_t parent_id,
                             std::optional<std::int64_t> at, bool before) {
    std::vector<Sibling> found;
    // An id the cache does not know is dropped. The rest keep their present order among
    // themselves, whatever order the ids came in.
    for (auto id : ids)
        if (auto c = ctx.cache().get(id)) found.push_back({id, c->folder.ranking});
    std::stable_sort(found.begin(), found.end(), [](const Sibling& a, const Sibling& b) { return a.ranking < b.ranking; });
    std::vector<std::int64_t> ordered;
    for (auto& f : found) ordered.push_back(f.id);
    VL_TRY_ASSIGN(auto pairs, compute_folder_rankings(ctx.store, ordered, parent_id, at, before));
    for (auto [id, r] : pairs) VL_TRY(update_folder_ranking(ctx, id, r));
    return {};
}

ApiResult<void> sort_subfolders(Stores& ctx, std::int64_t parent_id, bool reverse) {
    auto children = ctx.cache().child_folders(parent_id);
    std::sort(children.begin(), children.end(), [&](const db::fe::CachedFolder& a, const db::fe::CachedFolder& b) {
        return util::sort::cmp_names_natural(a.entry.name, b.entry.name, reverse) < 0;
    });
    std::vector<std::int64_t> ids;
    for (auto& c : children) ids.push_back(c.entry.id);
    // All children are passed as ids, so no sibling is left as a limit and they get kMaxStep, 2 *
    // kMaxStep and so on in name order.
    VL_TRY_ASSIGN(auto pairs, compute_folder_rankings(ctx.store, ids, parent_id, std::nullopt, false));
    for (auto [id, r] : pairs) VL_TRY(update_folder_ranking(ctx, id, r));
    return {};
}

// Returns the ranking for the new folder without storing it. Siblings are written only if the
// position was crowded and they had to be renumbered.
ApiResult<std::int64_t> place_new_folder(Stores& ctx, std::int64_t id, std::int64_t parent_id,
                                         std::optional<std::int64_t> at, bool before) {
    VL_TRY_ASSIGN(auto pairs, compute_folder_rankings(ctx.store, {id}, parent_id, at, before));
    std::int64_t mine = 0;
    for (auto [fid, r] : pairs) {
        if (fid == id) {
            mine = r;
            continue;
        }
        VL_TRY(update_folder_ranking(ctx, fid, r));
    }
    return mine;
}

ApiResult<Rankings> sort_with_pinned_folders(Stores& ctx, std::vector<std::int64_t> ids, std::int64_t parent_id,
                                             std::optional<std::int64_t> anchor, bool before) {
    // A folder cannot be placed among its own children.
    std::erase(ids, parent_id);
    VL_TRY(commit_pending(ctx));
    VL_TRY_ASSIGN(auto loaded, db::fe::fetch_entries_in_batches(ctx.database(), ids));
    if (ctx.config.pin_folders() && !loaded.empty() && anchor) {
        VL_TRY_ASSIGN(auto a, fetch_entry(ctx, *anchor));
        // The first loaded entry decides the kind for the whole selection. If the folder holds no
        // file, or the anchor is not found, the anchor stays as given; sort_entries then refuses a
        // missing one.
        if (a && is_folder(loaded.front()) != is_folder(*a)) {
            VL_TRY_ASSIGN(auto first_file, db::fe::first_child_file(ctx.database(), parent_id));
            if (first_file) {
                anchor = first_file->id;
                before = true;
            }
        }
    }
    // Moved entries keep their relative order. The ids are rebuilt from the loaded rows, so an id
    // without a row drops out.
    std::stable_sort(loaded.begin(), loaded.end(), [](const Entry& a, const Entry& b) { return a.ranking < b.ranking; });
    std::vector<std::int64_t> sorted;
    for (auto& e : loaded) sorted.push_back(e.id);
    return sort_entries(ctx, sorted, parent_id, anchor, before);
}

}  // namespace sort_entries_ops
}  // namespace vellora::core::api
