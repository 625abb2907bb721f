// Listing queries: through the search index when they filter, else through
// the entry store's listing or from the database, sorted and paged in memory.
#include <algorithm>

#include "vellora_core/db/entry_sort.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/library/library.h"

namespace vellora::core::library {

Result<void, Error> commit_for_read(Context& ctx);

namespace {

using query::Collection;
using query::EntryType;

bool plain(const query::Query& q) { return q.filters.is_empty() && !q.section && !q.segment; }

}  // namespace

Result<query::QueryResult, Error> Library::run_query(const query::Query& q) const {
    Context& ctx = *context_;
    if (q.filtering) {
        query::Query copy = q;
        if (copy.collection.kind == Collection::Kind::Folder) {
            copy.collection.folders = ctx.cache().ancestor_ids(copy.collection.folder_id);
        }
        if (!ctx.search) return err(Error::with_text(ErrorKind::IndexingNotExists, ctx.metadata->index_dir().string()));
        return ctx.search->search(copy);
    }
    if (q.collection.kind == Collection::Kind::All && plain(q)) {
        VL_TRY(commit_for_read(ctx));
        return db::fe::fe_impl::list_entries_outside_trash(ctx.store, q);
    }

    VL_TRY(commit_for_read(ctx));
    std::vector<db::Entry> candidates;
    if (plain(q) && q.collection.kind == Collection::Kind::Uncategorized) {
        VL_TRY_ASSIGN(candidates, db::fe::find_children(ctx.database(), db::ROOT_ID, db::fe::ChildKind::Files));
    } else if (plain(q) && q.collection.kind == Collection::Kind::Folder && q.entry_type == EntryType::All) {
        VL_TRY_ASSIGN(candidates, db::fe::find_children(ctx.database(), q.collection.folder_id, db::fe::ChildKind::Any));
    }

    if (ctx.config.pin_folders()) {
        std::vector<db::Entry> folders, files;
        for (auto& e : candidates) (e.kind == db::EntryKind::Folder ? folders : files).push_back(std::move(e));
        db::sort::order_entries(folders, q.sort_by, q.sort_order);
        db::sort::order_entries(files, q.sort_by, q.sort_order);
        candidates = std::move(folders);
        for (auto& e : files) candidates.push_back(std::move(e));
    } else {
        db::sort::order_entries(candidates, q.sort_by, q.sort_order);
    }

    // Page P (1 when absent) of L ids, in wrapping unsigned arithmetic.
    const std::uint64_t page = q.page.value_or(1);
    const std::uint64_t limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(q.limit));
    const std::uint64_t n = candidates.size();
    const std::uint64_t start = (page - 1) * limit;
    const std::uint64_t end = std::min(page * limit, n);
    query::QueryResult result;
    if (start <= end) {
        for (std::uint64_t i = start; i < end; ++i) result.ids.push_back(candidates[i].id);
    }
    return result;
}

}  // namespace vellora::core::library
