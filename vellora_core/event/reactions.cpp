/*
 * Turns messages from the database, the cloud connection and the block fetcher into follow-up
 * work. A database change is compared field by field to decide which jobs, pipeline runs and hash
 * tree changes it needs, and is then published to the interface. Cloud notifications become syncer
 * commands, and fetch reports become progress events or a status flag. Work goes out through small
 * helpers that do nothing when their service is absent and ignore a refused send, so a reaction
 * runs through with part of the services missing.
 */
#include "vellora_core/event/reactions.h"

#include <chrono>
#include <string>
#include <variant>

#include "base/log.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/records/db_event.h"
#include "vellora_core/records/library_event.h"

namespace vellora::core::event {

namespace {

using namespace std::chrono_literals;
using db::Entry;
using db::SyncMode;

constexpr std::string_view kRemoteTarget = "vellora_core::event::remote_event_handler";
constexpr std::string_view kFetcherTarget = "vellora_core::event::fetcher_event_handler";

// Every failure below is dropped: the next change is handled normally.
void schedule(Workers& ctx, std::uint8_t kind, Job job, std::int32_t priority = 1,
              std::optional<std::chrono::milliseconds> delay = std::nullopt) {
    if (!ctx.scheduler) return;
    (void)ctx.scheduler->send_command(kind, JobRun{std::move(job), priority, delay, false, {}});
}

void hash_tree(CloudSide& ctx, HashTreeEvent change) {
    if (ctx.syncer) (void)ctx.syncer->send_hash_tree(std::move(change));
}

// `content_changed` asks for a run of its own, for an entry that may still be in the pipeline with
// its previous content.
void enqueue(Workers& ctx, std::int64_t id, bool content_changed = false) {
    if (ctx.entry_state) ctx.entry_state->enqueue(id, content_changed);
}

void publish(EventSink& ctx, db::Event event) {
    // An event without a wire form gives nothing here and is not emitted.
    auto wire = records::to_wire(std::move(event));
    if (wire) ctx.emit_event(records::LibraryEvent{std::move(*wire)});
}

bool same_metadata(const db::Metadata& a, const db::Metadata& b) {
    // Two empty values are equal and an empty one differs from a filled one, whatever their text;
    // the text is compared only when both are filled.
    if (a.is_empty() || b.is_empty()) return a.is_empty() == b.is_empty();
    return a.json == b.json;
}

bool is_file(const Entry& e) { return e.kind == db::EntryKind::File; }

// The entry's copy in the cache folder (named by its id and its name's extension).
std::optional<std::filesystem::path> cached_copy(Stores& ctx, const Entry& e) {
    auto p = db::fe::fe_impl::entry_cache_path(ctx.store, e.id, e.name);
    if (!p.ok()) return std::nullopt;
    return p->to_path_buf();
}

// Fields that show in the search document. Ranking, source path and size are not among them, so a
// change of ranking alone writes no document.
bool index_fields_differ(const Entry& n, const Entry& o) {
    return n.parent_id != o.parent_id || n.name != o.name || n.link != o.link || n.rating != o.rating ||
           n.description != o.description || n.tags != o.tags || !same_metadata(n.metadata, o.metadata);
}

// Holds all the index fields and adds kind, size, content type, content hash, ranking and source
// path. Status, inode and modification time are in neither set, so pipeline progress does not
// touch the hash tree.
bool hash_tree_fields_differ(const Entry& n, const Entry& o) {
    return n.parent_id != o.parent_id || n.name != o.name || n.kind != o.kind || n.description != o.description ||
           n.link != o.link || n.rating != o.rating || n.tags != o.tags || n.size != o.size ||
           n.content_type != o.content_type || n.content_hash != o.content_hash || n.ranking != o.ranking ||
           n.source_path != o.source_path || !same_metadata(n.metadata, o.metadata);
}

void entry_created(CloudSide& cloud_side, Workers& workers, const Entry& e) {
    // An entry that arrives with its processing done has no step left to run.
    if (!e.is_processed()) enqueue(workers, e.id);
    schedule(workers, kSchedule, job::IndexAdd{e.id});
    // A local-only entry gets no leaf, as the hash tree is what is compared with the cloud.
    if (e.is_hidden != SyncMode::OnlyLocal) hash_tree(cloud_side, HashTreeEvent::Insert{LeafKind::Entry, e.id});
    schedule(workers, kScheduleUnique, job::UpdateFolderCounters{e.parent_id}, 1, 1s);
}

void entry_deleted(Stores& ctx, CloudSide& cloud_side, Workers& workers, const Entry& e) {
    schedule(workers, kSchedule, job::IndexDelete{e.id});
    hash_tree(cloud_side, HashTreeEvent::MarkDelete{LeafKind::Entry, e.id, e.revision});
    schedule(workers, kScheduleUnique, job::UpdateFolderCounters{e.parent_id}, 1, 1s);
    if (is_file(e)) {
        std::optional<std::filesystem::path> cache;
        // Only a cloud-only file has its copy in the cache folder; for other files the clean-up
        // gets the content hash alone, which may itself be absent.
        if (e.is_hidden == SyncMode::OnlyOnline) cache = cached_copy(ctx, e);
        schedule(workers, kScheduleUnique, job::Cleanup{e.content_hash, cache});
    }
}

// The new row comes first and the old one second. Index, pipeline, hash tree, cache and counters
// are decided independently, so one update can cause several of them.
void entry_updated(Stores& ctx, CloudSide& cloud_side, Workers& workers, const Entry& n, const Entry& o) {
    if (index_fields_differ(n, o)) {
        // A moved folder has its whole subtree indexed again, while a folder renamed in place
        // needs just its own document.
        if (n.kind == db::EntryKind::Folder && n.parent_id != o.parent_id) {
            schedule(workers, kScheduleUnique, job::IndexUpdateAll{n.id});
        } else {
            schedule(workers, kScheduleUnique, job::IndexAdd{n.id});
        }
    }
    // A step that found no file, or another one, where the row pointed left
    // the entry as it was: it runs again once the row follows its file.
    const bool file_moved = n.name != o.name || n.parent_id != o.parent_id || n.inode != o.inode ||
                            n.mtime != o.mtime || n.size != o.size;
    if (n.is_hidden != o.is_hidden) {
        // A change of sync mode queues the entry even when it is fully processed, because other
        // steps may now apply to it.
        enqueue(workers, n.id);
    } else if ((n.status != o.status || n.content_hash != o.content_hash || file_moved) && !n.is_processed()) {
        // New content with the same bits (its predecessor was still being
        // processed) needs a run of its own too.
        enqueue(workers, n.id, n.content_hash != o.content_hash || file_moved);
    }
    if (o.is_hidden != SyncMode::OnlyLocal && n.is_hidden == SyncMode::OnlyLocal) {
        // Going from Normal to OnlyLocal at revision 3 sends a MarkDelete with revision 3. An
        // entry that was local-only before and still is sends nothing, whatever else changed.
        hash_tree(cloud_side, HashTreeEvent::MarkDelete{LeafKind::Entry, n.id, n.revision});
    } else if (n.is_hidden != SyncMode::OnlyLocal && hash_tree_fields_differ(n, o)) {
        hash_tree(cloud_side, HashTreeEvent::Insert{LeafKind::Entry, n.id});
    }
    if (is_file(o) && o.is_hidden == SyncMode::OnlyOnline &&
        (n.content_hash != o.content_hash || n.is_hidden != SyncMode::OnlyOnline)) {
        // The path is built from the old row, since the copy was named with the old extension. No
        // content hash is given, so the job concerns the cached copy alone.
        schedule(workers, kScheduleUnique, job::Cleanup{std::nullopt, cached_copy(ctx, o)}, 0);
    }
    if (n.parent_id != o.parent_id) {
        // Both folders are counted again: the old parent lost the entry and the new one gained it.
        schedule(workers, kScheduleUnique, job::UpdateFolderCounters{o.parent_id}, 1, 1s);
        schedule(workers, kScheduleUnique, job::UpdateFolderCounters{n.parent_id}, 1, 1s);
    }
}

// An entry's document holds the names of its tags in its text, so a tag that
// is renamed or goes away leaves the documents of its entries to be written
// anew; the rows themselves do not change.
void tag_names_changed(Stores& ctx, Workers& workers, std::int64_t tag_id) {
    auto ids = db::tags::entry_ids_with_tag(ctx.database(), tag_id);
    // When the lookup fails the documents keep the old tag name until something else has them
    // written.
    if (!ids.ok()) return;
    for (std::int64_t id : *ids) schedule(workers, kScheduleUnique, job::IndexAdd{id});
}

}  // namespace

// The reactions read the event first and publishing moves it away afterwards, so no use of `event`
// may follow the last statement.
void handle_database_event(Stores& ctx, EventSink& events, CloudSide& cloud_side, Workers& workers, db::Event event,
                           bool enabled) {
    namespace ev = db::event;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // Kinds without a branch, such as LogFlag, cause no work here and go straight on to
            // publishing.
            if constexpr (std::is_same_v<T, ev::EntryCreated>) {
                entry_created(cloud_side, workers, e.entry);
            } else if constexpr (std::is_same_v<T, ev::EntryDeleted>) {
                entry_deleted(ctx, cloud_side, workers, e.entry);
            } else if constexpr (std::is_same_v<T, ev::EntryUpdated>) {
                entry_updated(ctx, cloud_side, workers, e.entry, e.old);
            } else if constexpr (std::is_same_v<T, ev::TagGroupCreated>) {
                hash_tree(cloud_side, HashTreeEvent::Insert{LeafKind::TagGroup, e.new_.id});
            } else if constexpr (std::is_same_v<T, ev::TagGroupUpdated>) {
                hash_tree(cloud_side, HashTreeEvent::Insert{LeafKind::TagGroup, e.new_.id});
            } else if constexpr (std::is_same_v<T, ev::TagGroupDeleted>) {
                hash_tree(cloud_side, HashTreeEvent::MarkDelete{LeafKind::TagGroup, e.old.id, 0});
            } else if constexpr (std::is_same_v<T, ev::TagCreated>) {
                hash_tree(cloud_side, HashTreeEvent::Insert{LeafKind::Tag, e.new_.id});
            } else if constexpr (std::is_same_v<T, ev::TagUpdated>) {
                hash_tree(cloud_side, HashTreeEvent::Insert{LeafKind::Tag, e.new_.id});
                // Other changes to a tag leave the documents alone, because they hold only its
                // name.
                if (e.new_.name != e.old.name) tag_names_changed(ctx, workers, e.new_.id);
            } else if constexpr (std::is_same_v<T, ev::TagDeleted>) {
                // Tags and tag groups pass 0 where an entry passes its revision.
                hash_tree(cloud_side, HashTreeEvent::MarkDelete{LeafKind::Tag, e.old.id, 0});
                tag_names_changed(ctx, workers, e.old.id);
            } else if constexpr (std::is_same_v<T, ev::RemoteEventAdded>) {
                if (cloud_side.syncer) (void)cloud_side.syncer->send(SyncerCommand::Push);
            }
        },
        event);
    // This event only wakes the syncer to push; the interface is not told, paused or not.
    if (std::holds_alternative<ev::RemoteEventAdded>(event)) return;
    // A log flag marks a point in the stream for the interface, so it goes out
    // also while publishing is paused.
    if (enabled || std::holds_alternative<ev::LogFlag>(event)) publish(events, std::move(event));
}

void handle_remote_event(Stores& ctx, EventSink& events, CloudSide& cloud_side, Workers& workers,
                         RemoteNotification notification) {
    namespace rn = remote_notification;
    if (std::holds_alternative<rn::NewEvent>(notification)) {
        log::trace(kRemoteTarget, "Remote have new event, notifying syncer.");
        if (cloud_side.syncer) (void)cloud_side.syncer->send(SyncerCommand::Pull);
        return;
    }
    if (std::holds_alternative<rn::AccountChanged>(notification)) {
        // Nothing of the library follows the account between logins.
        log::trace(kRemoteTarget, "Remote account changed.");
        return;
    }
    if (std::holds_alternative<rn::HashtreeChanged>(notification)) {
        log::trace(kRemoteTarget, "Remote hashtree changed, scheduling active anti-entropy.");
        if (cloud_side.syncer) (void)cloud_side.syncer->send(SyncerCommand::RemoteHashTreeChanged);
        return;
    }
    // The other three kinds have returned above. A new kind of notification needs its own branch
    // before this line, or std::get throws.
    auto state = std::get<rn::ConnectionStateChanged>(notification).state;
    if (state == records::ConnectionState::Connected && ctx.metadata) {
        auto status = ctx.metadata->read_status();
        // Syncing waits for a library that is Ready; with another status, or when it cannot be
        // read, the connection state is still reported below.
        if (status.ok() && *status == config::LibraryStatus::Ready) {
            if (cloud_side.syncer) (void)cloud_side.syncer->send(SyncerCommand::SyncNow);
            // The entry check starts ten seconds after the connection is up, behind the sync
            // requested just before.
            schedule(workers, kScheduleUnique, job::CheckEntryState{}, 1, 10s);
        }
    }
    events.emit_event(records::LibraryEvent{state});
}

void handle_fetcher_event(Stores& ctx, EventSink& events, Workers& workers, FetcherEvent event) {
    if (auto* p = std::get_if<fetcher_event::Progress>(&event)) {
        events.emit_event(records::LibraryEvent{records::library_event::FileFetchProgress{p->id, p->total, p->done}});
        return;
    }
    auto& f = std::get<fetcher_event::Fetched>(event);
    log::info(kFetcherTarget, "entry file fetched to: " + f.path.string());
    // The row is read anew, since the entry may have been deleted or changed its mode while its
    // blocks were on the way.
    auto entry = db::fe::run_expect<db::fe::reply::MaybeEntry>(ctx.database(), db::fe::op::FetchEntry{db::fe::op::ById{f.id}});
    // A cloud-only entry's file went to the cache folder: its flags stay.
    if (entry.ok() && *entry && (*entry)->is_hidden != SyncMode::OnlyOnline) {
        // Not for an entry whose content changed since: the new one is still to come.
        (void)db::fe::fe_inner::add_entry_status(ctx.database(), f.id, db::EntryFlags{db::EntryFlags::LOCAL_BLOB},
                                                 f.content_hash);
    }
    // Independent of the entry: a fetch for a row that is gone still has the content named by
    // `file_hash` cleaned up.
    if (f.file_hash) schedule(workers, kScheduleUnique, job::Cleanup{f.file_hash, std::nullopt});
}

}  // namespace vellora::core::event
