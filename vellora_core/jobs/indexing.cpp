// The indexing jobs: one entry added or removed, a subtree re-indexed, the
// index committed or rebuilt from every entry row.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "base/log.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/database.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/db/tags.h"

namespace vellora::core::task::jobs::indexing {

namespace {

constexpr std::string_view kIndexingTarget = "vellora_core::task::jobs::indexing";
constexpr std::int64_t kRebuildPage = 100;
constexpr std::uint64_t kCommitRetrySecs = 30;

// The index while none is open: it holds nothing, so writes change nothing
// and a commit has nothing to write; a rebuild needs the engine.
class ClosedIndex : public SearchIndex {
public:
    ClosedIndex(std::filesystem::path dir, std::shared_ptr<platform::FileSystem> files)
        : dir_(std::move(dir)), files_(std::move(files)) {}
    Result<query::QueryResult, Error> search(const query::Query&) override {
        return err(Error::make(ErrorKind::IndexingNotExists));
    }
    Result<std::map<std::string, std::uint64_t>, Error> facets(const query::Query&, std::string_view) override {
        return err(Error::make(ErrorKind::IndexingNotExists));
    }
    Result<std::uint64_t, Error> count(const query::Query&) override {
        return err(Error::make(ErrorKind::IndexingNotExists));
    }
    void close() override {}
    std::uint64_t index_entry(const EntryDoc&) override { return 0; }
    void index_entries(const std::vector<EntryDoc>&) override {}
    std::uint64_t delete_entries(std::int64_t) override { return 0; }
    Result<std::uint64_t, Error> commit() override { return std::uint64_t{0}; }
    Result<void, Error> rebuild() override { return err(Error::make(ErrorKind::IndexingNotExists)); }
    Result<void, Error> finish_rebuild() override { return err(Error::make(ErrorKind::IndexingNotExists)); }
    void clear_rebuild_mark() override {}
    // The marker file of an unfinished rebuild, or its folder.
    bool needs_rebuild() const override { return files_ && files_->stat(dir_ / "rebuild").ok(); }

private:
    std::filesystem::path dir_;
    std::shared_ptr<platform::FileSystem> files_;
};

// Two rebuilds never run at once, also across libraries.
std::mutex& indexing_rebuild_lock() {
    static std::mutex m;
    return m;
}

// Each job reads its rows and writes their documents under this lock, so the
// documents reach the writer in the order of the reads: a job that read a row
// before a change committed never writes after one that read it after.
std::mutex& indexing_order_lock() {
    static std::mutex m;
    return m;
}

Result<std::optional<db::Entry>, Error> indexing_fetch(Stores& ctx, std::int64_t id) {
    return db::fe::run_expect<db::fe::reply::MaybeEntry>(ctx.database(),
                                                         db::fe::SqlOp{db::fe::op::FetchEntry{db::fe::op::ById{id}}});
}

std::vector<EntryDoc> indexing_inputs(Stores& ctx, TagNames& tags, const std::vector<db::Entry>& es) {
    std::vector<EntryDoc> out;
    out.reserve(es.size());
    for (const db::Entry& e : es) out.push_back(entry_index_input(ctx, tags, e));
    return out;
}

}  // namespace

std::shared_ptr<SearchIndex> index_of(const LocalSide& ctx, const Workers& workers) {
    if (workers.search) return workers.search;
    return std::make_shared<ClosedIndex>(ctx.metadata ? ctx.metadata->index_dir() : std::filesystem::path(),
                                         ctx.file_system);
}

EntryDoc entry_index_input(Stores& ctx, TagNames& tags, const db::Entry& entry) {
    EntryDoc in;
    in.entry = &entry;
    in.folder_ids = ctx.cache().ancestor_ids(entry.parent_id);
    if (!entry.tags) return in;
    std::vector<std::uint64_t> ids;
    std::string_view text = *entry.tags;
    while (true) {
        const auto bar = text.find('|');
        const std::string_view piece = text.substr(0, bar);
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (!piece.empty() && ec == std::errc() && p == piece.data() + piece.size()) ids.push_back(v);
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    std::vector<std::string> names;
    std::vector<std::int64_t> missing;
    for (std::uint64_t id : ids) {
        if (auto it = tags.find(id); it != tags.end()) names.push_back(it->second);
        else missing.push_back(static_cast<std::int64_t>(id));
    }
    if (!missing.empty()) {
        if (auto loaded = db::tags::load_tags_by_ids(ctx.database(), missing); loaded.ok()) {
            for (const db::Tag& t : *loaded) {
                tags[static_cast<std::uint64_t>(t.id)] = t.name;
                names.push_back(t.name);
            }
        }
    }
    in.tag_names = std::move(names);
    return in;
}

// A walk with its own stack, each folder once: a deep tree or a damaged one
// whose folders hold each other ends the walk instead of the thread's stack.
Result<void, Error> index_subtree(LocalSide& ctx, const Workers& workers, TagNames& tags, std::int64_t parent) {
    auto index = index_of(ctx, workers);
    std::vector<std::int64_t> pending{parent};
    std::unordered_set<std::int64_t> seen{parent};
    while (!pending.empty()) {
        const std::int64_t folder = pending.back();
        pending.pop_back();
        VL_TRY_ASSIGN(std::vector<db::Entry> children, db::fe::find_children(ctx.database(), folder));
        index->index_entries(indexing_inputs(ctx, tags, children));
        for (const db::Entry& c : children) {
            if (c.kind == db::EntryKind::Folder && seen.insert(c.id).second) pending.push_back(c.id);
        }
    }
    return {};
}

// A written document asks for a commit job, which serves every document
// written before it starts: a burst of changes shares a few commits. What a
// kill cuts off before that commit, the next start indexes again from main.db
// (the index was left open).
JobResult indexing_written(const Workers& workers, std::uint64_t stamp) {
    if (stamp != 0) send_run(workers, kScheduleUnique, job::IndexCommit{}, 1);
    return JobOutcome{outcome::Done{}};
}

JobResult index_add(LocalSide& ctx, const Workers& workers, std::int64_t id) {
    std::uint64_t stamp = 0;
    {
        std::lock_guard order(indexing_order_lock());
        VL_TRY_ASSIGN(std::optional<db::Entry> entry, indexing_fetch(ctx, id));
        if (!entry) return JobOutcome{outcome::Done{}};
        TagNames tags;
        stamp = index_of(ctx, workers)->index_entry(entry_index_input(ctx, tags, *entry));
    }
    return indexing_written(workers, stamp);
}

JobResult index_delete(LocalSide& ctx, const Workers& workers, std::int64_t id) {
    std::uint64_t stamp = 0;
    {
        std::lock_guard order(indexing_order_lock());
        stamp = index_of(ctx, workers)->delete_entries(id);
    }
    return indexing_written(workers, stamp);
}

// Once commits go through again after failed ones (a full or read-only disk),
// what those held is brought back from main.db at once, not at the next start.
namespace {
void rebuild_after_dropped_writes(SearchIndex& index, const Workers& workers) {
    if (!index.take_dropped_writes()) return;
    log::warn(kIndexingTarget, "Index commit done after failed ones, rebuilding to bring back what they held");
    send_run(workers, kScheduleUnique, job::IndexRebuild{}, 1);
}
}  // namespace

JobResult index_commit(LocalSide& ctx, const Workers& workers) {
    auto index = index_of(ctx, workers);
    auto r = index->commit();
    if (r.ok()) {
        rebuild_after_dropped_writes(*index, workers);
        return JobOutcome{outcome::Done{}};
    }
    // A write the index files refused for lack of permission: a fresh index may
    // fix it. The engine names that kind "permission denied" in its error.
    if (r.error().kind() == ErrorKind::Indexing && r.error().debug().find("kind: permission denied") != std::string::npos) {
        log::warn(kIndexingTarget, "Failed to commit index without permission, try rebuilding ...",
                  {{"error", r.error().log_debug()}});
        send_run(workers, kScheduleUnique, job::IndexRebuild{}, 1);
    }
    return err(std::move(r).error());
}

JobResult index_update_all(LocalSide& ctx, const Workers& workers, std::int64_t id) {
    auto index = index_of(ctx, workers);
    {
        std::lock_guard order(indexing_order_lock());
        VL_TRY_ASSIGN(std::optional<db::Entry> entry, indexing_fetch(ctx, id));
        if (!entry) return JobOutcome{outcome::Done{}};
        TagNames tags;
        (void)index->index_entry(entry_index_input(ctx, tags, *entry));
        VL_TRY(index_subtree(ctx, workers, tags, entry->id));
    }
    if (auto c = index->commit(); !c.ok()) {
        log::error(kIndexingTarget, "failed to commit indexing", {{"error", c.error().log_debug()}});
        return JobOutcome{outcome::Retry{kCommitRetrySecs}};
    }
    rebuild_after_dropped_writes(*index, workers);
    return JobOutcome{outcome::Done{}};
}

JobResult index_rebuild(LocalSide& ctx, const Workers& workers) {
    std::unique_lock lock(indexing_rebuild_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return JobOutcome{outcome::Skipped{}};
    log::info(kIndexingTarget, "Rebuilding fulltext index ...");
    const auto started = std::chrono::steady_clock::now();
    auto index = index_of(ctx, workers);
    // A rebuild that cannot start is an error, so the retry limit applies.
    if (auto r = index->rebuild(); !r.ok()) {
        log::error(kIndexingTarget, "failed to rebuild index", {{"error", r.error().log_debug()}});
        return err(std::move(r).error());
    }
    TagNames tags;
    VL_TRY_ASSIGN(std::vector<db::Tag> all, db::tags::load_all_tags(ctx.database()));
    for (const db::Tag& t : all) tags[static_cast<std::uint64_t>(t.id)] = t.name;
    std::optional<std::int64_t> cursor;
    while (true) {
        std::lock_guard order(indexing_order_lock());
        VL_TRY_ASSIGN(std::vector<db::Entry> page, db::fe::scan_entries(ctx.database(), kRebuildPage, cursor, false));
        if (page.empty()) break;
        index->index_entries(indexing_inputs(ctx, tags, page));
        cursor = page.back().id;
    }
    if (auto c = index->commit(); !c.ok()) {
        log::error(kIndexingTarget, "failed to commit indexing", {{"error", c.error().log_debug()}});
        return JobOutcome{outcome::Retry{kCommitRetrySecs}};
    }
    VL_TRY(index->finish_rebuild());
    index->clear_rebuild_mark();
    (void)db::kv::set_json_value(ctx.database(), "index_version", std::to_string(kIndexDocumentVersion));
    log::info(kIndexingTarget, "Finishing indexing rebuild: " + elapsed_text(started));
    return JobOutcome{outcome::Done{}};
}

Result<void, Error> index_check_unclean(LocalSide& ctx, const Workers& workers) {
    auto index = index_of(ctx, workers);
    if (!index->unclean_start()) return {};
    // A generation that holds nothing (made anew, or reset after damage) is
    // left to the rebuild to come: it reads every row anyway. One that holds
    // documents, beside the marker of a rebuild the kill cut short, is brought
    // into step now: that rebuild may wait behind every other task.
    auto held_read = index->held_documents();
    if (index->needs_rebuild() && (!held_read.ok() || held_read->empty())) {
        index->clear_unclean_start();
        return {};
    }
    VL_TRY_ASSIGN(auto held_docs, std::move(held_read));
    std::sort(held_docs.begin(), held_docs.end());
    std::vector<std::int64_t> held;
    held.reserve(held_docs.size());
    for (const auto& [id, digest] : held_docs) held.push_back(id);
    held.erase(std::unique(held.begin(), held.end()), held.end());
    // A row whose document is missing, or holds other values than the row
    // now has (a change whose indexing the kill lost), is indexed again here,
    // a page at a time, and one commit holds them all: queued as jobs of
    // their own they would wait behind every task the killed run left, each
    // paying its own commit. A kill before the commit leaves the index
    // unclosed, so the next start checks again.
    std::vector<std::int64_t> rows;
    std::size_t missing = 0, stale = 0;
    TagNames tags;
    std::optional<std::int64_t> cursor;
    while (true) {
        std::lock_guard order(indexing_order_lock());
        VL_TRY_ASSIGN(std::vector<db::Entry> page, db::fe::scan_entries(ctx.database(), kRebuildPage * 10, cursor, false));
        if (page.empty()) break;
        std::vector<EntryDoc> again;
        for (const db::Entry& e : page) {
            rows.push_back(e.id);
            const auto at = std::lower_bound(held_docs.begin(), held_docs.end(), std::make_pair(e.id, std::uint64_t{0}));
            EntryDoc doc = entry_index_input(ctx, tags, e);
            if (at == held_docs.end() || at->first != e.id) {
                ++missing;
            } else if (at->second != index->document_digest(doc) ||
                       (at + 1 != held_docs.end() && (at + 1)->first == e.id)) {
                ++stale;
            } else {
                continue;
            }
            again.push_back(std::move(doc));
        }
        index->index_entries(again);
        cursor = page.back().id;
    }
    std::vector<std::int64_t> gone;
    std::set_difference(held.begin(), held.end(), rows.begin(), rows.end(), std::back_inserter(gone));
    {
        std::lock_guard order(indexing_order_lock());
        for (std::int64_t id : gone) (void)index->delete_entries(id);
    }
    VL_TRY(index->commit());
    log::info(kIndexingTarget, "Index checked against main.db after an unclean stop",
              {{"missing", std::to_string(missing)},
               {"stale", std::to_string(stale)},
               {"gone", std::to_string(gone.size())}});
    index->clear_unclean_start();
    return {};
}

}  // namespace vellora::core::task::jobs::indexing
