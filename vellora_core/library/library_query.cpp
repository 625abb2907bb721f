// Listing queries: through the search index when they filter, else through
// the entry store's listing, or paged from a folder's sorted order.
#include <algorithm>

#include "vellora_core/db/entry_sort.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/services.h"

namespace vellora::core::library {

// Declared here and defined elsewhere. The reads below that go to the database call it first, and
// its failure ends them with that error; reads through the index or the cache do not need it.
Result<void, Error> commit_for_read(Stores& ctx);

namespace {

using query::Collection;
using query::EntryType;

// The two database listings know nothing of filters, sections or segments, so run_query takes them
// only when this holds. A filter present with an empty value list still counts as no filter.
bool plain(const query::Query& q) { return q.filters.is_empty() && !q.section && !q.segment; }

}  // namespace

// Goes to the search index whatever q.filtering says, so it fails on a library opened without one,
// even for a query that run_query could answer from the database.
Result<std::map<std::string, std::uint64_t>, Error> Library::query_facets(const query::Query& q,
                                                                          std::string_view root) const {
    Context& ctx = *state_->context;
    query::Query copy = q;
    // The query is const, so the ids the cache gives for the folder are put into a copy, and the
    // index gets them with the query. Other collections go through unchanged.
    if (copy.collection.kind == Collection::Kind::Folder) {
        copy.collection.folders = ctx.cache().ancestor_ids(copy.collection.folder_id);
    }
    if (!ctx.search) return err(Error::with_text(ErrorKind::IndexingNotExists, ctx.metadata->index_dir().string()));
    return ctx.search->facets(copy, root);
}

Result<std::uint64_t, Error> Library::query_entries(const query::Query& q) const {
    Context& ctx = *state_->context;
    if (!q.filtering) {
        VL_TRY(commit_for_read(ctx));
        VL_TRY_ASSIGN(std::int64_t n, db::fe::count_query_entries(ctx.database(), q));
        // A negative count becomes 0 before the cast; -1 cast as it is would read as
        // 18446744073709551615 entries.
        return static_cast<std::uint64_t>(n < 0 ? 0 : n);
    }
    query::Query copy = q;
    if (copy.collection.kind == Collection::Kind::Folder) {
        copy.collection.folders = ctx.cache().ancestor_ids(copy.collection.folder_id);
    }
    if (!ctx.search) return err(Error::with_text(ErrorKind::IndexingNotExists, ctx.metadata->index_dir().string()));
    return ctx.search->count(copy);
}

std::vector<std::int64_t> Library::folder_ancestor_ids(std::int64_t folder_id) const {
    return state_->context->cache().ancestor_ids(folder_id);
}

Result<query::QueryResult, Error> Library::run_query(const query::Query& q) const {
    Context& ctx = *state_->context;
    if (q.filtering) {
        query::Query copy = q;
        if (copy.collection.kind == Collection::Kind::Folder) {
            copy.collection.folders = ctx.cache().ancestor_ids(copy.collection.folder_id);
        }
        if (!ctx.search) return err(Error::with_text(ErrorKind::IndexingNotExists, ctx.metadata->index_dir().string()));
        return ctx.search->search(copy);
    }
    // The whole-library listing is tried before the folder listings below. With a section, a
    // segment or a real filter set but filtering off, the query falls through and ends as an empty
    // page.
    if (q.collection.kind == Collection::Kind::All && plain(q)) {
        VL_TRY(commit_for_read(ctx));
        // The store's own listing walks ids; any other key comes from a kept
        // order (sorted afresh without the library's services).
        if (q.sort_by && *q.sort_by != db::SortBy::Id) {
            if (!state_->services || !state_->services->listings)
                return db::fe::fe_impl::list_sorted_entries_outside_trash(ctx.store, q);
            query::QueryResult result;
            // Must come before the cast to unsigned below: a limit of -1 would otherwise ask for
            // nearly 2^64 ids.
            if (q.limit <= 0) return result;
            AllFilesPage page;
            page.type = q.entry_type;
            page.sort_by = *q.sort_by;
            page.sort_order = q.sort_order;
            // Pages count from 1, and a query without a page gets the first.
            page.page = q.page.value_or(1);
            page.limit = static_cast<std::uint64_t>(q.limit);
            const auto& store = ctx.store;
            VL_TRY_ASSIGN(result.ids, state_->services->listings->all_files_page(ctx.database(), page, [&store](std::int64_t parent) {
                return db::fe::fe_impl::parent_in_trash(store, parent);
            }));
            return result;
        }
        return db::fe::fe_impl::list_entries_outside_trash(ctx.store, q);
    }

    // Done before a listing is chosen, so a failure here is reported even for a query that would
    // only get an empty page.
    VL_TRY(commit_for_read(ctx));
    // Only these two listings have children to list; any other asks for none.
    std::optional<ListingPage> listing;
    if (plain(q) && q.collection.kind == Collection::Kind::Uncategorized) {
        listing.emplace();
        listing->parent_id = db::ROOT_ID;
        listing->kind = db::fe::ChildKind::Files;
    } else if (plain(q) && q.collection.kind == Collection::Kind::Folder && q.entry_type == EntryType::All) {
        listing.emplace();
        listing->parent_id = q.collection.folder_id;
        listing->kind = db::fe::ChildKind::Any;
    }
    query::QueryResult result;
    // A collection with no listing here, such as the untagged one, or a folder asked for one entry
    // type only, gives an empty result and no error.
    if (!listing) return result;
    listing->sort_by = q.sort_by;
    listing->sort_order = q.sort_order;
    listing->pin_folders = ctx.config.pin_folders();
    listing->page = q.page.value_or(1);
    listing->limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(q.limit));
    // Without the library's services (never the case once open) every page sorts afresh.
    std::shared_ptr<FolderListings> listings = state_->services ? state_->services->listings : nullptr;
    // A listing object made for this one call is dropped with it, so no sorted order carries over
    // to the next page.
    if (!listings) listings = std::make_shared<FolderListings>(0);
    VL_TRY_ASSIGN(result.ids, listings->page(ctx.database(), *listing));
    return result;
}

}  // namespace vellora::core::library
