/*
 * Pages through a query's listing and turns a page's selection into a stream of entry ids. A
 * Loader keeps the query and its position (cursor, page number, whether more follows) behind one
 * lock, and moves on with each successful load. An EntrySelection holds either listed ids or a
 * loader plus exclusions; its first next() reads that loader to the end, and later calls hand out
 * ids from memory. Queries run through a RunQuery function, so the paging code doesn't depend on
 * the library itself.
 */
#include "vellora_uix/engine/loader.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/log.h"
#include "vellora_core/library/library.h"


namespace vellora::uix {

using core::query::Query;
using core::query::QueryResult;

namespace {
constexpr const char* kLoaderTarget = "vellora_uix::loader";
}  // namespace

RunQuery run_query_of(const core::library::Library& library) {
    // Captured by value, so the returned function doesn't hold on to the caller's reference.
    return [library](const Query& q) -> Result<QueryResult, core::Error> {
        auto r = library.run_query(q);
        // Listings read from the entry store carry no count: one asked for is counted apart.
        if (r.ok() && q.count && !r->count) {
            VL_TRY_ASSIGN(auto n, library.query_entries(q));
            r->count = n;
        }
        return r;
    };
}

Loader::Loader(Query query, std::uint64_t page_size) : query_(std::move(query)), page_size_(page_size) {}

Query Loader::query() const {
    std::shared_lock l(mu_);
    return query_;
}

// Raising the epoch marks earlier loads as outdated: a caller can compare the epoch a load gave it
// with epoch() and drop ids that belong to the old query.
void Loader::reset(Query query) {
    std::unique_lock l(mu_);
    query_ = std::move(query);
    cursor_.reset();
    total_.reset();
    page_ = 1;
    has_more_ = true;
    ++epoch_;
}

// Goes back to the start of the same query, so total_ is kept, unlike in reset.
void Loader::rewind() {
    std::unique_lock l(mu_);
    cursor_.reset();
    page_ = 1;
    has_more_ = true;
    ++epoch_;
}

std::uint64_t Loader::epoch() const {
    std::shared_lock l(mu_);
    return epoch_;
}

std::uint64_t Loader::page_size() const {
    std::unique_lock l(mu_);
    return page_size_;
}

void Loader::set_page_size(std::uint64_t n) {
    std::unique_lock l(mu_);
    page_size_ = n;
}

bool Loader::has_more() const {
    std::shared_lock l(mu_);
    return has_more_;
}
std::optional<std::int64_t> Loader::cursor() const {
    std::shared_lock l(mu_);
    return cursor_;
}
std::uint64_t Loader::page() const {
    std::shared_lock l(mu_);
    return page_;
}

// Takes no lock itself; the caller must hold mu_ until the query returns. `run` must therefore not
// call back into this loader.
Result<QueryResult, core::Error> Loader::run_page(const RunQuery& run, std::optional<std::int64_t> cursor,
                                                  std::uint64_t page, std::uint64_t limit) const {
    Query q = query_;
    q.cursor = cursor;
    q.page = page;
    // The query's limit is a signed 32-bit number: 3,000,000,000 is cut to 2,147,483,647 instead
    // of wrapping to a negative one.
    q.limit = static_cast<std::int32_t>(std::min<std::uint64_t>(limit, INT32_MAX));
    return run(q);
}

void Loader::advance(const std::vector<std::int64_t>& ids) {
    // A full page suggests that more follows. With pages of 100, a listing of exactly 200 needs a
    // third, empty load before it is known to be over.
    has_more_ = ids.size() >= page_size_;
    if (!ids.empty()) cursor_ = ids.back();
    ++page_;
}

std::uint64_t Loader::count(const RunQuery& run) {
    std::unique_lock l(mu_);
    // A total brought along by an earlier load_next answers without a query.
    if (total_) return *total_;
    Query q = query_;
    q.cursor = cursor_;
    q.page = page_;
    q.limit = static_cast<std::int32_t>(std::min<std::uint64_t>(page_size_, INT32_MAX));
    q.count = true;
    auto r = run(q);
    if (!r.ok()) {
        log::warn(kLoaderTarget, "counting the listing failed", {{"error", r.error().log_text()}});
        // Failure is logged and gives 0, which the caller can't tell from an empty listing.
        return 0;
    }
    if (!r->count) {
        log::warn(kLoaderTarget, "the listing query gave no count");
        return 0;
    }
    return *r->count;
}

Result<std::vector<std::int64_t>, core::Error> Loader::load_next(const RunQuery& run, std::uint64_t* epoch) {
    std::unique_lock l(mu_);
    // Read under the same lock as the load, so the epoch and the ids belong together.
    if (epoch) *epoch = epoch_;
    if (!has_more_) return std::vector<std::int64_t>{};
    // An error returns here, before advance, so the position stays and the next call tries the
    // same page again.
    VL_TRY_ASSIGN(auto result, run_page(run, cursor_, page_, page_size_));
    if (result.count) total_ = result.count;
    advance(result.ids);
    return std::move(result.ids);
}

Result<std::vector<std::int64_t>, core::Error> Loader::reload(const RunQuery& run, std::uint64_t* epoch) {
    std::unique_lock l(mu_);
    if (epoch) *epoch = epoch_;
    VL_TRY_ASSIGN(auto result, run_page(run, std::nullopt, 1, page_size_));
    // Set only once the query has succeeded; advance then moves it to 2.
    page_ = 1;
    advance(result.ids);
    return std::move(result.ids);
}

Result<std::vector<std::int64_t>, core::Error> Loader::load_first(const RunQuery& run, std::uint64_t n,
                                                                  std::uint64_t* epoch) {
    std::unique_lock l(mu_);
    if (epoch) *epoch = epoch_;
    VL_TRY_ASSIGN(auto result, run_page(run, std::nullopt, 1, n));
    // Measured against n, the number asked for here, not against the usual page size.
    has_more_ = result.ids.size() >= n;
    // The caller lists these ids in place of what it had: the next page
    // follows them, not the pages loaded before. A listing paged by offset
    // starts it at the last whole page, and the caller drops the ids it repeats.
    cursor_ = result.ids.empty() ? std::nullopt : std::optional<std::int64_t>(result.ids.back());
    // With pages of 100 and 250 ids loaded this gives 250 / 100 + 1 = 3; page 3 starts at the
    // 201st entry, so 50 ids come again. The max keeps a page size of 0 from dividing by zero.
    page_ = result.ids.size() / std::max<std::uint64_t>(page_size_, 1) + 1;
    return std::move(result.ids);
}

// Copied field by field, as the lock can't be copied; a new field of the loader's position has to
// be added here too.
std::shared_ptr<Loader> Loader::duplicate() const {
    std::unique_lock l(mu_);
    auto copy = std::make_shared<Loader>(query_, page_size_);
    copy->cursor_ = cursor_;
    copy->total_ = total_;
    copy->page_ = page_;
    copy->has_more_ = has_more_;
    copy->epoch_ = epoch_;
    return copy;
}

EntrySelection EntrySelection::listed(std::vector<std::int64_t> ids) {
    EntrySelection s;
    // Taken before the move below, which leaves `ids` without its contents.
    s.count = ids.size();
    s.ids = std::move(ids);
    return s;
}

EntrySelection EntrySelection::all_except(std::vector<std::int64_t> excluded, std::shared_ptr<Loader> loader) {
    EntrySelection s;
    s.mode = Mode::AllExcept;
    // next() looks exclusions up by binary search, which needs them sorted.
    std::sort(excluded.begin(), excluded.end());
    excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
    s.except = std::move(excluded);
    s.loader = std::move(loader);
    return s;
}

Result<std::optional<std::int64_t>, core::Error> EntrySelection::next(const core::library::Library& library) {
    return next(run_query_of(library));
}

void EntrySelection::read_listing(const RunQuery& run) {
    // The whole listing is read before the first target is handed out: the
    // caller's own changes (a rating under a rating order, a move to the
    // trash) move entries within a listing paged by position or out of it,
    // and a walk page by page would meet some twice and others never.
    constexpr std::uint64_t kReadPage = 1000;
    // Must come before the first load: a page number counts in pages of one size, so a change
    // halfway would skip or repeat entries.
    loader->set_page_size(std::max(loader->page_size(), kReadPage));
    std::unordered_set<std::int64_t> seen(ids.begin(), ids.end());
    while (true) {
        auto page = loader->load_next(run);
        if (!page.ok()) {
            // Kept for later, so that the ids already read are still handed out first.
            failed = std::move(page).error();
            break;
        }
        if (page->empty()) break;
        for (auto id : *page)
            if (seen.insert(id).second) ids.push_back(id);
    }
    // Dropping the loader marks the listing as read, after a failure too, so next() doesn't start
    // over.
    loader.reset();
}

// With ids 5, 8, 9 and 8 excluded, the calls give 5, then 9, then an empty optional. A stored
// error is given once, after the last id, and later calls report the end.
Result<std::optional<std::int64_t>, core::Error> EntrySelection::next(const RunQuery& run) {
    if (loader) read_listing(run);
    while (taken < ids.size()) {
        const auto id = ids[taken++];
        if (!std::binary_search(except.begin(), except.end(), id)) return std::optional<std::int64_t>(id);
    }
    // A page that failed is told after the ids read before it.
    if (failed) {
        auto e = std::move(*failed);
        failed.reset();
        return err(std::move(e));
    }
    return std::optional<std::int64_t>();
}

EntrySelection EntrySelection::from_page_selection(const Loader& page_loader, bool all_except,
                                                   std::vector<std::int64_t> ids) {
    if (!all_except) return listed(std::move(ids));
    // The copy is walked and resized in place of the page's own loader, which keeps its position.
    // It is rewound because the page may already have loaded several pages.
    auto copy = page_loader.duplicate();
    copy->rewind();
    return EntrySelection::all_except(std::move(ids), std::move(copy));
}

}  // namespace vellora::uix

#include "vellora_uix/engine/services.h"

namespace vellora::uix {

// Ids given by the caller win over the page's selection. Without navigation, a selection or its
// loader, the result is an empty list, whose first next() reports the end.
EntrySelection current_page_context(const PageContext& ctx, std::vector<std::int64_t> ids) {
    if (!ids.empty()) return EntrySelection::listed(std::move(ids));
    if (!ctx.navigation) return EntrySelection::listed({});
    auto selection = ctx.navigation->current_selection();
    if (!selection || !selection->loader) return EntrySelection::listed({});
    return EntrySelection::from_page_selection(*selection->loader, selection->all_except, std::move(selection->ids));
}

}  // namespace vellora::uix
