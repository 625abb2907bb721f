/*
 * Applies hash-tree events to the tree and can derive the whole tree again from the stores. The
 * event's type picks the feeder in handle, and an insert event carries just kind and id, so the
 * row is read when the event is handled, not when it was queued. A full rebuild clears the store,
 * puts entries, folders, tag groups and tags, closes the rebuild and then writes the version key.
 * The queue loop knows nothing of the tree: it hands each event to a callback and logs failures.
 */
#include "vellora_core/hashtree/feeders.h"

#include <algorithm>

#include "base/log.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/tags.h"

namespace vellora::core::hashtree::syncer {

namespace {
constexpr std::string_view kFeederTarget = "vellora_core::syncer::hashtree::syncer";
// Entries up to and including this id stay out of the tree: 10000 is skipped, 10001 is hashed.
constexpr std::int64_t kReservedMax = 10000;
constexpr std::int64_t kRebuildPage = 1000;

bool feeder_synced_entry(const db::Entry& e) { return e.id > kReservedMax && e.is_hidden != db::SyncMode::OnlyLocal; }
}  // namespace

std::string pair_debug(LeafKind kind, std::int64_t id) {
    return std::string(leaf_kind_name(kind)) + "(" + std::to_string(id) + ")";
}

// A missing row or a local-only record returns success and leaves the tree untouched; a failed
// read returns its error.
Result<void, Error> insert(HashTree& tree, Stores& ctx, LeafKind kind, std::int64_t id) {
    namespace op = db::fe::op;
    namespace reply = db::fe::reply;
    log::debug(kFeederTarget, "HT syncer insert " + pair_debug(kind, id));
    switch (kind) {
        case LeafKind::Entry: {
            VL_TRY_ASSIGN(std::optional<db::Entry> e,
                          db::fe::run_expect<reply::MaybeEntry>(ctx.database(), op::FetchEntry{op::ById{id}}));
            if (!e || !feeder_synced_entry(*e)) return {};
            return tree.insert_entry(*e);
        }
        case LeafKind::Folder: {
            // Folders come from the cache, not the database. The reserved-id limit is not applied
            // here, so a folder whose entry id is 1 still gets a leaf although its entry does not.
            auto f = ctx.cache().get(id);
            if (!f || f->entry.is_hidden == db::SyncMode::OnlyLocal) return {};
            return tree.insert_folder(f->folder);
        }
        case LeafKind::TagGroup: {
            VL_TRY_ASSIGN(std::optional<db::TagGroup> g,
                          db::fe::run_expect<reply::MaybeTagGroup>(ctx.database(), op::FetchTagGroup{op::ById{id}}));
            if (!g) return {};
            return tree.insert_tag_group(*g);
        }
        case LeafKind::Tag: {
            VL_TRY_ASSIGN(std::optional<db::Tag> t,
                          db::fe::run_expect<reply::MaybeTag>(ctx.database(), op::FetchTag{op::ById{id}}));
            if (!t) return {};
            return tree.insert_tag(*t);
        }
    }
    return {};
}

// Looks up no row, since the record may already be gone: kind, id and the event's revision are
// enough for the tombstone.
Result<void, Error> mark_delete(HashTree& tree, LeafKind kind, std::int64_t id, std::int32_t revision) {
    log::debug(kFeederTarget, "HT syncer mark_delete " + pair_debug(kind, id));
    return tree.mark_delete(revision, leaf_id(kind, id));
}

Result<void, Error> update(HashTree& tree) {
    log::info(kFeederTarget, "HT syncer update");
    return tree.update();
}

// Pages through the entries by id, starting without a cursor and ending at the first empty page.
Result<void, Error> rebuild_entries(db::Database& db, HashTree& tree) {
    std::optional<std::int64_t> cursor;
    for (;;) {
        VL_TRY_ASSIGN(std::vector<db::Entry> page, db::fe::scan_entries(db, kRebuildPage, cursor, false));
        if (page.empty()) return {};
        for (const db::Entry& e : page) {
            if (!feeder_synced_entry(e)) continue;
            VL_TRY(tree.insert_entry(e));
        }
        // Taken from the last row read, not the last one inserted; otherwise a page made up of
        // skipped entries would be read again forever.
        cursor = page.back().id;
    }
}

Result<void, Error> rebuild(HashTree& tree, Stores& ctx) {
    log::info(kFeederTarget, "HT syncer rebuild");
    VL_TRY(tree.store()->clear());
    tree.begin_rebuild();
    VL_TRY(rebuild_entries(ctx.database(), tree));
    auto folders = ctx.cache().all_folders();
    // Puts folders in ascending entry id, so the insert order does not depend on how the cache
    // lists them.
    std::sort(folders.begin(), folders.end(),
              [](const db::fe::CachedFolder& a, const db::fe::CachedFolder& b) { return a.entry.id < b.entry.id; });
    for (const auto& f : folders) {
        if (f.entry.is_hidden == db::SyncMode::OnlyLocal) continue;
        VL_TRY(tree.insert_folder(f.folder));
    }
    VL_TRY_ASSIGN(std::vector<db::TagGroup> groups, db::tags::load_all_tag_groups(ctx.database()));
    for (const auto& g : groups) VL_TRY(tree.insert_tag_group(g));
    VL_TRY_ASSIGN(std::vector<db::Tag> tags, db::tags::load_all_tags(ctx.database()));
    for (const auto& t : tags) VL_TRY(tree.insert_tag(t));
    VL_TRY(tree.rebuild());
    // Written last, so a run that fails earlier returns without recording the version.
    return db::kv::set_json_value(ctx.database(), kHashTreeVersionKey, std::to_string(kHashTreeVersion));
}

Result<void, Error> handle(HashTree& tree, Stores& ctx, const HashTreeEvent& event) {
    return std::visit(
        [&](const auto& e) -> Result<void, Error> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, HashTreeEvent::Insert>) {
                return insert(tree, ctx, e.kind, e.id);
            } else if constexpr (std::is_same_v<T, HashTreeEvent::MarkDelete>) {
                return mark_delete(tree, e.kind, e.id, e.revision);
            } else if constexpr (std::is_same_v<T, HashTreeEvent::Rebuild>) {
                return rebuild(tree, ctx);
            } else {
                // Whatever alternative is not named above lands here, so a new event type needs
                // its own branch or it runs as an update.
                return update(tree);
            }
        },
        event.value);
}

// With five events and a limit of 3, the first call feeds three and returns false; the second
// feeds two and returns true.
bool feed_cycle(std::deque<HashTreeEvent>& queue, std::size_t limit,
                const std::function<Result<void, Error>(const HashTreeEvent&)>& feed) {
    for (std::size_t i = 0; i < limit && !queue.empty(); ++i) {
        // The event leaves the queue before it is fed, so a failed one is not tried again.
        HashTreeEvent e = std::move(queue.front());
        queue.pop_front();
        if (auto r = feed(e); !r.ok())
            log::error("vellora_core::syncer::worker", "Failed to handle hashtree event", {{"error", r.error().log_text()}});
    }
    if (queue.empty()) queue.shrink_to_fit();
    return queue.empty();
}

}  // namespace vellora::core::hashtree::syncer
