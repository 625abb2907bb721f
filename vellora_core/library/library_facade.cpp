// The facade of an open library: status, maintenance requests, entries,
// folders and the operations on them. Thin forwards to the store, the
// database and the operations; the methods add no context to errors.
#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/api/collect.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/api/entry_tags.h"
#include "vellora_core/api/folder_attrs.h"
#include "vellora_core/api/move.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/sort_entries.h"
#include "vellora_core/api/sync_mode.h"
#include "vellora_core/api/trash.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/fs/mime_lookup.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/tree_size.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/library/services.h"
#include "vellora_core/media/media_type.h"
#include "vellora_core/util/name_order.h"

namespace vellora::core::library {

namespace {

namespace stdfs = std::filesystem;
namespace fe = db::fe;
constexpr std::string_view kTarget = "vellora_core::library";

// Builds the request for one run of a job: the priority is the caller's, the remaining fields keep
// their empty values. The index and thumbnail rebuilds below pass 1, the deletion of an entry
// passes 0.
JobRun now_run(Job job, std::int32_t priority) { return JobRun{std::move(job), priority, std::nullopt, false, {}}; }

// Queues the run and returns; success means it was accepted, not that the job has run. A library
// without a scheduler answers with ChannelSend, so the callers need no check of their own.
Result<void, Error> schedule(const Workers& ctx, JobRun run) {
    if (!ctx.scheduler) return err(Error::make(ErrorKind::ChannelSend));
    return ctx.scheduler->schedule(std::move(run));
}

// Files written into or removed from a folder just before the program moved
// it on disk (or into the trash, from which it comes back) have their notices
// under the old path, which the watcher drops once it is gone: the syncer
// worker walks the folder at its new place and takes new files in, and scans
// it once the notices have settled, which lets go of the files that went.
void walk_moved_folder(Context& ctx, const Result<std::optional<db::Entry>, Error>& moved) {
    // The result of the operation comes in unread, so this filters it: a failure, an entry that
    // was not found and a file all end here. It is taken by const reference, because the callers
    // return the same result afterwards.
    if (!moved.ok() || !*moved || (*moved)->kind != db::EntryKind::Folder) return;
    const db::Entry& folder = **moved;
    // The cache is asked where the folder is now, so this must run after the operation has updated
    // it. A folder that ended up in the trash is not walked, and neither is one that is online
    // only and so has no local tree to take files from.
    if (folder.is_hidden == db::SyncMode::OnlyOnline || !ctx.syncer || ctx.cache().is_in_trash(folder.id)) return;
    // The path is built from the entry as the operation returned it, which gives the new place. If
    // it cannot be built the walk is dropped silently: the move itself has succeeded and must not
    // be reported as failed.
    auto path = fe::fe_impl::entry_path(ctx.store, folder);
    if (!path.ok()) return;
    (void)ctx.syncer->send_fs_event(std::make_shared<const FsEvent>(
        FsEvent{fs_watch::FsEvent::make(fs_watch::FsEvent::Kind::CreateFolder, path->to_path_buf()), true}));
}

}  // namespace

// Reads on a pooled connection see only committed rows: what the writer holds
// for this library is committed first, so a caller reads its own writes.
Result<void, Error> commit_for_read(Stores& ctx) { return ctx.database().commit(); }

namespace {

// Single-entry read shared by the facade methods. It goes through the database as an operation
// with a typed reply, without the commit_for_read that precedes the batch reads. An id without a
// row gives an empty optional, which callers keep apart from an error.
Result<std::optional<db::Entry>, Error> fetch_by_id(Stores& ctx, std::int64_t id) {
    return fe::run_expect<fe::reply::MaybeEntry>(ctx.database(), fe::op::FetchEntry{fe::op::ById{id}});
}

}  // namespace

// ---- status and settings

config::LibraryStatus Library::status() const {
    // A status that cannot be read and one that was never stored both count as Init, so a caller
    // cannot tell a read failure from a library that has not been set up yet.
    auto s = state_->context->metadata->read_status();
    if (!s.ok() || !*s) return config::LibraryStatus::Init;
    return **s;
}

bool Library::is_imported() const {
    // True for two statuses, FinishImport and Ready. A library that has just logged in stands at
    // FinishLogin and gives false, as does a status that is absent or unreadable.
    auto s = state_->context->metadata->read_status();
    if (!s.ok() || !*s) return false;
    return **s == config::LibraryStatus::FinishImport || **s == config::LibraryStatus::Ready;
}

Result<void, Error> Library::mark_import_finished() const {
    return set_status(*state_->context, *state_->context, config::LibraryStatus::FinishImport);
}

config::ImportStatus Library::import_status() const { return state_->context->config.import_status(); }
config::Hosts Library::hosts() const { return state_->context->config.hosts(); }
std::string Library::path() const { return state_->context->metadata->root().string(); }
std::string Library::cache_path() const { return state_->context->config.cache_path().string(); }
std::string Library::cache_dir() const { return state_->context->metadata->cache_dir().string(); }
const metadata::LibraryMetadata& Library::metadata() const { return *state_->context->metadata; }
Result<std::uint64_t, Error> Library::cache_size() const {
    // Measured again on each call over the configured cache path; no figure is kept here, so the
    // cost follows the work of disk_usage.
    return fs::util::disk_usage(state_->context->files(), state_->context->config.cache_path());
}
// The qualification is needed: inside the class the bare name finds this method first, and the
// call would recurse without end.
std::string Library::client_version() const { return library::client_version(); }

records::ConnectionState Library::connection_state() const {
    // Local mode is asked first, so such a library reports Closed even if a connection object
    // exists.
    if (state_->context->config.local_mode()) return records::ConnectionState::Closed;
    if (!state_->context->connection) return records::ConnectionState::Closed;
    return state_->context->connection->state();
}

records::SyncState Library::sync_state() const { return state_->context->compute_sync_state(); }

std::optional<records::Auth> Library::get_auth() const {
    if (!state_->context->authenticator) return std::nullopt;
    return state_->context->authenticator->get_auth();
}

namespace {
Error account_not_built() {
    return Error::wrap(ErrorKind::HttpApi, "Cloud login is not available", "CloudLoginNotAvailable");
}
}  // namespace

// Runs the steps in a fixed order under the account lock and ends at the first one that fails,
// with that step's error. The status and the connection come last, so neither changes for a login
// that failed earlier.
Result<records::Auth, Error> Library::login(const records::GrantType& grant) const {
    Context& ctx = *state_->context;
    // Both parts are needed: the cloud makes the requests and owns the account lock, the
    // authenticator keeps what they return. The test must stand before the lock, which is reached
    // through the cloud pointer.
    if (!ctx.cloud || !ctx.authenticator) return err(account_not_built());
    // One login or logout of this library at a time, and none while a token refresh runs.
    std::unique_lock lock(ctx.cloud->account_lock());
    VL_TRY_ASSIGN(LoginReply reply, ctx.cloud->login(grant));
    VL_TRY(ctx.authenticator->set_token(std::move(reply.token)));
    VL_TRY(ctx.authenticator->set_device(reply.device));
    // Asked for once the token and the device are stored, and stored in turn, so that the login
    // read back below has all three parts.
    VL_TRY_ASSIGN(records::Account account, ctx.cloud->get_current_account());
    VL_TRY(ctx.authenticator->set_account(std::move(account)));
    // Read back from the authenticator instead of being put together from the replies: the caller
    // gets what is really stored, and a login that has disappeared shows as an empty optional.
    auto auth = ctx.authenticator->get_auth();
    // Another change removed the login in between: nothing complete to report.
    if (!auth) return err(Error::with_text(ErrorKind::UserError, "The login was removed while it was made"));
    // The device's sequence number becomes the node of the id generator. A number the generator
    // refuses ends the login here, before the status says it is finished. A library without a
    // generator skips the step.
    if (ctx.flake) {
        if (auto r = ctx.flake->set_node_id(auth->device.seq); !r.ok()) {
            return err(Error::with_text(ErrorKind::UserError, "Invalid device seq " + std::to_string(auth->device.seq)));
        }
    }
    // The login's AuthChanged goes out before its status.
    ctx.authenticator->wait_changes_published(std::chrono::seconds(5));
    // Set when token, device, account and node are all in place, and still under the account lock,
    // so a logout that takes the same lock cannot slip in between the stored login and its status.
    VL_TRY(set_status(ctx, ctx, config::LibraryStatus::FinishLogin));
    // Released first: a heartbeat that refreshes the token takes this lock
    // while the connection's own lock is held.
    lock.unlock();
    // A link still up runs with the login before this one (one the cloud
    // dropped, say): it is logged in again with the new tokens.
    if (ctx.connection) {
        // Stopping first covers both cases: a link still running with the earlier tokens ends, and
        // the start that follows reads the login stored above.
        ctx.connection->stop();
        ctx.connection->start();
    }
    // This is the copy taken under the lock. A logout that runs after the unlock does not change
    // what this call returns.
    return *auth;
}

// Works with whatever parts the library has: without a connection, a cloud or an authenticator the
// matching step is skipped, and the key store and the status are still brought up to date.
Result<void, Error> Library::logout() const {
    Context& ctx = *state_->context;
    // The notification link was logged in with the tokens about to go: it
    // ends with the login (the next login starts it again). Stopped before
    // the account lock is taken, which a heartbeat's token refresh takes
    // while the connection's own lock is held.
    if (ctx.connection) ctx.connection->stop();
    // Declared empty outside the condition so that it lives to the end of the method. With a cloud
    // it holds the account lock over all the steps below; without one it stays empty and unlocks
    // nothing. The type is spelled out because the lock is assigned later.
    std::unique_lock<std::recursive_mutex> lock;
    if (ctx.cloud) lock = std::unique_lock(ctx.cloud->account_lock());
    if (ctx.authenticator) {
        // A login that cannot be removed ends the logout here, with the status as it was, so the
        // library does not report Init while it still has its login.
        VL_TRY(ctx.authenticator->delete_auth());
        ctx.authenticator->wait_changes_published(std::chrono::seconds(5));
    }
    if (!ctx.metadata) return err(Error::make(ErrorKind::Keystore));
    // Saved before the status changes and the event goes out, so that whoever reacts to Init finds
    // the removal already written.
    VL_TRY(ctx.metadata->save_keystore());
    // The status reaches the file with the next save of the metadata.
    VL_TRY(ctx.metadata->store_status(config::LibraryStatus::Init));
    // The status was stored directly on the metadata here, not through set_status as in login, so
    // the event that announces it is sent by hand.
    emit_event(ctx, records::LibraryEvent{config::LibraryStatus::Init});
    return {};
}

std::optional<std::string> Library::folder_gone() const { return state_->context->database().folder_gone(); }

// The outcome of the commit is dropped because the method returns nothing. Code that must know
// whether the rows were committed uses commit_for_read, which hands the error on.
void Library::commit_writes() const { (void)state_->context->database().commit(); }

// ---- interface state

Result<std::optional<std::string>, Error> Library::get_state_text(const std::string& key) const {
    return db::kv::get_text(state_->context->database(), key);
}

Result<void, Error> Library::set_state_text(const std::string& key, const std::string& json_text) const {
    return db::kv::set_json_state(state_->context->database(), key, json_text);
}

// ---- sync and maintenance

Result<void, Error> Library::pause_sync() const { return state_->context->pause_sync(); }
Result<void, Error> Library::resume_sync() const { return state_->context->resume_sync(); }

void Library::schedule_anti_entropy() const {
    // Sends a command and returns at once; the comparison runs later on the syncer. Without a
    // syncer, or when the command cannot be sent, the request is dropped without a message.
    if (state_->context->syncer) (void)state_->context->syncer->send(SyncerCommand::HashTreeSync);
}

void Library::rebuild_hashtree() const {
    // Like the request above it is fire and forget, but it travels as a hash tree event, not as a
    // syncer command.
    if (state_->context->syncer) (void)state_->context->syncer->send_hash_tree(HashTreeEvent::Rebuild{});
}

void Library::rebuild_index() const {
    // Returning means that the rebuild is queued, not that the index is ready. The method has no
    // result, so a run that could not be queued shows up in the log and nowhere else.
    if (auto r = schedule(*state_->context, now_run(job::IndexRebuild{}, 1)); !r.ok()) {
        log::warn(kTarget, "Failed to rebuild index", {{"error", r.error().log_text()}});
    }
}

void Library::remake_thumbs() const {
    if (auto r = schedule(*state_->context, now_run(job::ThumbsRemake{}, 1)); !r.ok()) {
        log::warn(kTarget, "Failed to remake thumbs", {{"error", r.error().log_text()}});
    }
}

Result<records::Updates, Error> Library::check_for_updates(bool manual, std::optional<std::string> ignore_version) const {
    // The checker is copied while the services lock is held and called after the lock is released.
    // A check that takes long therefore does not block other users of that lock, such as
    // mark_deleted below.
    auto check = [this] {
        std::lock_guard lock(state_->services->mu);
        return state_->services->check_updates;
    }();
    // A missing checker is turned into an ordinary error result, so it passes through the same
    // logging and return below as a check that failed.
    auto r = check ? check(*state_->context, manual, ignore_version)
                   : Result<records::Updates, Error>(err(Error::wrap(
                         ErrorKind::HttpApi, "Update check is not available", "UpdateCheckNotAvailable")));
    if (!r.ok()) {
        log::error(kTarget, "Failed to check for updates", {{"error", r.error().log_text()}});
        return err(std::move(r).error());
    }
    // A successful check is published as an event as well as returned, whether it was manual or
    // not. The event gets its own copy, since the result is still needed for the return.
    emit_event(*state_->context, records::LibraryEvent{*r});
    return r;
}

Result<void, Error> Library::push_log_flag(std::string name, std::uint64_t value) const {
    // The operation carries a signed number, hence the cast: values up to 9223372036854775807 pass
    // unchanged. The reply is a count that callers have no use for, so success is returned without
    // it.
    auto r = fe::run_expect<fe::reply::Count>(state_->context->database(),
                                              fe::op::LogFlag{std::move(name), static_cast<std::int64_t>(value)});
    if (!r.ok()) return err(std::move(r).error());
    return {};
}

// ---- entries

Result<std::optional<db::Entry>, Error> Library::fetch_entry(std::int64_t id) const { return fetch_by_id(*state_->context, id); }

Result<std::optional<records::UiEntry>, Error> Library::fetch_ui_entry(std::int64_t id) const {
    VL_TRY_ASSIGN(std::optional<db::Entry> e, fetch_by_id(*state_->context, id));
    // No such entry is a successful empty answer; errors have already left through the line above.
    if (!e) return std::optional<records::UiEntry>();
    return std::optional<records::UiEntry>(records::UiEntry::from_entry(std::move(*e)));
}

Result<std::vector<db::Entry>, Error> Library::fetch_entries(const std::vector<std::int64_t>& ids) const {
    // A commit that fails ends the read with its error. Going on would return rows that may lack
    // what the caller has just written.
    VL_TRY(commit_for_read(*state_->context));
    return fe::fetch_entries_in_batches(state_->context->database(), ids);
}

Result<std::vector<records::UiEntry>, Error> Library::load_entries_by_ids(const std::vector<std::int64_t>& ids) const {
    VL_TRY(commit_for_read(*state_->context));
    VL_TRY_ASSIGN(std::vector<db::Entry> rows, fe::fetch_entries_in_batches(state_->context->database(), ids));
    std::vector<records::UiEntry> out;
    out.reserve(rows.size());
    // One record is made for each row that came back, in the order of the rows. Nothing here
    // restores the order of the ids or fills in for an id without a row, so callers should match
    // by id and not by position.
    for (auto& e : rows) out.push_back(records::UiEntry::from_entry(std::move(e)));
    return out;
}

Result<std::vector<std::int64_t>, Error> Library::find_children_ids(std::int64_t folder_id) const {
    VL_TRY(commit_for_read(*state_->context));
    // The commit above lets a child created a moment ago be found. ChildKind::Any asks for files
    // and folders alike.
    return fe::find_children_ids(state_->context->database(), folder_id, fe::ChildKind::Any);
}

std::optional<std::string> Library::entry_path(std::int64_t id) const {
    // The root is answered from the metadata, without a database read: its path is the library
    // folder itself.
    if (id == db::ROOT_ID) return state_->context->metadata->root().string();
    auto e = fetch_by_id(*state_->context, id);
    // An unknown entry and a failed read give the same empty answer, and so does a path that
    // cannot be built further down.
    if (!e.ok() || !*e) return std::nullopt;
    const db::Entry& entry = **e;
    // An online-only entry has no file in the library's folders, so its path points into the cache
    // and is built from its id and name. Nothing here checks that a file is there: the path says
    // where the content belongs, not that it has been downloaded.
    if (entry.is_hidden == db::SyncMode::OnlyOnline) {
        auto p = fe::fe_impl::entry_cache_path(state_->context->store, entry.id, entry.name);
        if (!p.ok()) return std::nullopt;
        return p->to_path_buf().string();
    }
    auto p = fe::fe_impl::entry_path(state_->context->store, entry);
    if (!p.ok()) return std::nullopt;
    return p->to_path_buf().string();
}

Result<std::optional<EntryFetch>, Error> Library::resolve_entry_file(std::int64_t id) const {
    // There are three outcomes to tell apart: empty for an entry that does not exist or for which
    // the fetcher gives no handle, an error when the download cannot be started, and otherwise a
    // handle to wait on.
    VL_TRY_ASSIGN(std::optional<db::Entry> e, fetch_by_id(*state_->context, id));
    if (!e) return std::optional<EntryFetch>();
    // Without the block fetcher no content can come from the cloud.
    if (!state_->context->fetcher) return err(Error::make(ErrorKind::RemoteNotFound));
    VL_TRY_ASSIGN(std::shared_ptr<FetchHandle> h, state_->context->fetcher->fetch(*e));
    if (!h) return std::optional<EntryFetch>();
    // EntryFetch has a private constructor, so the shared handle is wrapped through LibraryAccess,
    // its friend.
    return std::optional<EntryFetch>(LibraryAccess::make_fetch(std::move(h)));
}

Result<void, Error> Library::customize_thumbnail(const db::Entry& entry, const std::string& image) const {
    // The type found here decides whether the file is accepted and is also handed to the thumbnail
    // maker, so both work from the same answer.
    const std::string mime = fs::mime::lookup_for_path(state_->context->files(), image);
    if (!media::is_image_like(media::mime_kind(mime))) {
        return err(Error::user("请提供图片类型的文件", "Provide a file that is a picture"));
    }
    // Thumbnails are stored by content hash, and the turn, the maker and the shared rows below all
    // use it as their key. An entry without a hash has nothing to file the picture under.
    if (!entry.content_hash) {
        return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + entry.name));
    }
    const auto& thumbs = state_->context->thumbs;
    if (!thumbs) return err(Error::with_text(ErrorKind::MakeThumbnail, "No thumbnail store"));
    if (!state_->context->image_thumbnailer) return err(Error::with_text(ErrorKind::MakeThumbnail, "No thumbnail maker"));
    // Held until every entry of the content records the chosen picture.
    auto turn = api::content_thumbnail_turn(*entry.content_hash);
    // The rows that cannot record the chosen picture give the content back the one it had.
    Context& ctx = *state_->context;
    // The work is split into two callbacks: the first makes the new picture, the second writes it
    // into the rows. The second must return its failures and not swallow them, because a failure
    // is what makes the content get its former picture back.
    auto chosen = api::replace_content_thumbnail(
        ctx, *entry.content_hash,
        [&] { return ctx.image_thumbnailer->thumbnail_from_file(ctx, *entry.content_hash, image, mime); },
        [&](const db::ThumbRecord& stored) -> Result<std::optional<db::Entry>, Error> {
            // The entry's own row comes first and is then marked as having its own thumbnail; the
            // rows that share the content follow. The first failure ends the sequence and is
            // returned, which leads to the old picture being put back.
            VL_TRY(api::record_thumbnail(ctx, entry, stored));
            VL_TRY(mark_custom_thumbnail(entry.id));
            // Entries of the same content show the same stored picture, so
            // their rows take its size and hash too.
            VL_TRY(api::record_shared_thumbnail(ctx, *entry.content_hash, stored));
            return std::optional<db::Entry>{};
        });
    // The entry the callback may carry is not needed here; what counts is whether the picture was
    // recorded.
    if (!chosen.ok()) return err(std::move(chosen).error());
    return {};
}

Result<void, Error> Library::mark_custom_thumbnail(std::int64_t id) const {
    using Flags = db::EntryFlags;
    // Two writes, first adding and then clearing. An entry that had LOCAL_THUMB_FAIL and
    // REMOTE_THUMB set ends with LOCAL_THUMB alone of these three flags. Losing REMOTE_THUMB is
    // what makes the picture count as not uploaded.
    auto added = fe::fe_inner::add_entry_status(state_->context->database(), id, Flags{Flags::LOCAL_THUMB});
    if (!added.ok()) return err(std::move(added).error());
    auto cleared = fe::fe_inner::subtract_entry_status(state_->context->database(), id,
                                                       Flags{Flags::LOCAL_THUMB_FAIL | Flags::REMOTE_THUMB});
    if (!cleared.ok()) return err(std::move(cleared).error());
    return {};
}

std::string Library::import_temp_folder() const {
    const auto& sources = state_->context->sources;
    return sources ? sources->temp_root.string() : std::string{};
}

Result<void, Error> Library::reupload_entries(const std::vector<std::int64_t>& ids) const {
    for (std::int64_t id : ids) {
        auto e = fetch_by_id(*state_->context, id);
        // One id that is unknown or unreadable does not stop the others: with ids 1, 2 and 3,
        // where 2 no longer exists, 1 and 3 are still handled.
        if (!e.ok() || !*e) continue;
        // The uploader is told before the flags are cleared, so its mark is in place by the time
        // the entry counts as not uploaded. Without an uploader the flags are cleared all the
        // same.
        if (state_->context->uploader) state_->context->uploader->mark_for_reupload(id);
        auto r = fe::fe_inner::subtract_entry_status(
            state_->context->database(), id, db::EntryFlags{db::EntryFlags::REMOTE_BLOB | db::EntryFlags::REMOTE_BLOB_FAIL});
        // A failed write, unlike a missing entry, ends the loop; ids handled before it keep their
        // changes.
        if (!r.ok()) return err(std::move(r).error());
    }
    return {};
}

Result<std::optional<db::Entry>, Error> Library::mark_delete_entry(std::int64_t id) const {
    return mark_deleted(id, std::nullopt);
}

Result<std::optional<db::Entry>, Error> Library::mark_delete_trashed_entry(std::int64_t id) const {
    return mark_deleted(id, db::TRASH_ID);
}

// Shared by both public forms, which differ in only_in: empty accepts the entry wherever it is,
// the trash id limits the mark to entries directly in the trash.
Result<std::optional<db::Entry>, Error> Library::mark_deleted(std::int64_t id, std::optional<std::int64_t> only_in) const {
    log::info(kTarget, "Mark delete entry", {{"id", id}});
    // Reserved ids are refused before anything is read or written, so the root and the trash
    // cannot be marked.
    VL_TRY(api::check_not_reserved(id));
    // The mark is finished by the task runner's delete job; without a runner
    // the entry would stay marked and hidden for good.
    const bool runner = [this] {
        std::lock_guard lock(state_->services->mu);
        return state_->services->task_runner != nullptr;
    }();
    if (!runner) return err(Error::make(ErrorKind::ChannelSend));
    // The limit travels with the write, so testing the parent and setting the mark are one
    // operation. If entry 42 is restored to folder 7 while the trash is being emptied, its parent
    // is no longer the trash: the answer is empty, and no delete job is queued for it.
    VL_TRY_ASSIGN(std::optional<db::Entry> changed,
                  fe::run_expect<fe::reply::MaybeEntry>(state_->context->database(), fe::op::SetEntryDeleted{id, only_in}));
    if (!changed) return std::optional<db::Entry>();
    // The cache holds folders, so a file needs no update here.
    if (changed->kind == db::EntryKind::Folder) state_->context->cache().update_entry(*changed);
    // Queued after the mark is written, so the job finds the entry already marked when it runs.
    VL_TRY(schedule(*state_->context, now_run(job::DeleteEntry{id}, 0)));
    return changed;
}

Result<std::optional<db::Entry>, Error> Library::move_entry(bool source, std::int64_t id, std::int64_t to_parent_id,
                                                            std::optional<std::int64_t> ranking,
                                                            api::NameConflictAction conflict) const {
    auto moved = api::move_entry(*state_->context, source, id, to_parent_id, ranking, conflict);
    // Called without looking at the result, since the helper itself ignores failures, files and
    // folders in the trash. The result is then returned as it came.
    walk_moved_folder(*state_->context, moved);
    return moved;
}

Result<Rankings, Error> Library::sort_entries(std::vector<std::int64_t> ids, std::int64_t parent_id,
                                              std::optional<std::int64_t> anchor, bool before) const {
    return api::sort_entries_ops::sort_with_pinned_folders(*state_->context, std::move(ids), parent_id, anchor, before);
}

// ---- entry operations

Result<std::optional<db::Entry>, Error> Library::update_entry_name(std::int64_t id, std::string name) const {
    auto renamed = api::update_entry_name(*state_->context, false, id, name);
    // Renaming a folder moves it on disk as well, so files that arrived under the old name need
    // the same walk as after a move.
    walk_moved_folder(*state_->context, renamed);
    return renamed;
}
Result<std::optional<db::Entry>, Error> Library::update_entry_description(std::int64_t id, std::string description) const {
    return api::update_entry_description(*state_->context, id, description);
}
Result<std::optional<db::Entry>, Error> Library::update_entry_link(std::int64_t id, std::string link) const {
    return api::update_entry_link(*state_->context, id, link);
}
Result<std::optional<db::Entry>, Error> Library::update_entry_rating(std::int64_t id,
                                                                     std::optional<std::int32_t> rating) const {
    return api::update_entry_rating(*state_->context, id, rating);
}
Result<std::optional<db::Entry>, Error> Library::add_entry_tags(std::int64_t id, std::vector<std::int64_t> tag_ids) const {
    // The same operation as update_entry_tags with is_add set to true; keep the two in step.
    return api::update_entry_tags(*state_->context, id, std::move(tag_ids), true);
}
Result<std::optional<db::Entry>, Error> Library::update_entry_tags(std::int64_t id, std::vector<std::int64_t> tag_ids,
                                                                   bool is_add) const {
    return api::update_entry_tags(*state_->context, id, std::move(tag_ids), is_add);
}
Result<std::optional<db::Entry>, Error> Library::remove_entry_tags(std::int64_t id,
                                                                   std::vector<std::int64_t> tag_ids) const {
    return api::remove_entry_tags(*state_->context, id, std::move(tag_ids));
}
Result<std::optional<db::Entry>, Error> Library::edit_entry_tags(std::int64_t id, const EntryTagsEdit& edit) const {
    // The lambda turns the interface into the callable the operation expects. It holds the
    // caller's object by reference, which is valid for the length of this call, so the operation
    // must not keep the callable for later.
    return api::edit_entry_tags(*state_->context, id, [&edit](const db::Entry& stored) { return edit.tags_of(stored); });
}
Result<std::optional<db::Entry>, Error> Library::update_entry_sync_normal(std::int64_t id) const {
    return api::update_entry_sync_normal(*state_->context, id);
}
Result<std::optional<db::Entry>, Error> Library::update_entry_only_local(std::int64_t id) const {
    return api::update_entry_only_local(*state_->context, id);
}
Result<std::optional<db::Entry>, Error> Library::update_entry_only_online(std::int64_t id) const {
    return api::update_entry_only_online(*state_->context, false, id);
}

Result<std::vector<api::CreateEntryArgs>, Error> Library::create_entry_from_path(
    std::vector<api::EntrySource> sources) const {
    // The collector gets no context. It receives the library's ignore rules, its file system and
    // three callbacks instead, all borrowed from the context and used within this call.
    api::create_entry::CollectEnv env;
    env.ignores = &state_->context->ignores;
    env.files = state_->context->file_system;
    // Turns a three-way comparison into the less-than form that sorting needs: a negative result
    // puts a first, and equal names give false in both directions.
    env.name_less = [](std::string_view a, std::string_view b) { return util::sort::cmp_names_natural(a, b) < 0; };
    Context& ctx = *state_->context;
    env.own_folder = [&ctx](const std::filesystem::path& p) { return api::create_entry::in_own_folders(ctx, p); };
    env.cached_copy_name = [&ctx](const std::filesystem::path& p) { return api::create_entry::cached_copy_name(ctx, p); };
    return api::create_entry::collect_requests(env, std::move(sources));
}

Result<db::Entry, Error> Library::create_entry_from_source(api::CreateEntryArgs args) const {
    // One of the library's own files moved onto one of its folders is its
    // entry moving there, with what the user gave it, as a move of the entry.
    VL_TRY_ASSIGN(std::optional<db::Entry> own, api::create_entry::entry_moved_in(*state_->context, args));
    if (own) {
        // The move goes through the public method, so a folder is also walked at its new place.
        // The parent is read as a ParentId, which relies on entry_moved_in giving an entry for
        // that form of parent alone; std::get throws on another. No ranking is passed on.
        VL_TRY_ASSIGN(std::optional<db::Entry> moved,
                      move_entry(false, own->id, std::get<api::ParentId>(args.parent).id, std::nullopt,
                                 args.conflict_action));
        // The entry was found just before, so an empty answer means it went away in between. This
        // method has to return an entry, hence an error here instead of an empty result.
        if (!moved) return err(Error::with_text(ErrorKind::FileError, "Entry not found: " + std::to_string(own->id)));
        return std::move(*moved);
    }
    return api::create_entry::create_from_source(*state_->context, std::move(args));
}

Result<db::Entry, Error> Library::create_entry_from_data(std::int64_t parent_id, std::string name,
                                                         std::optional<std::string> url,
                                                         std::optional<std::string> link,
                                                         std::optional<std::string> description,
                                                         std::vector<std::uint8_t> data,
                                                         std::optional<std::vector<std::uint8_t>> thumbnail) const {
    return api::create_entry::create_from_data(*state_->context, parent_id, std::move(name), std::move(url), std::move(link),
                                               std::move(description), std::move(data), std::move(thumbnail));
}

Result<db::Entry, Error> Library::create_folder(std::int64_t parent_id, std::string name) const {
    return create_folder(parent_id, std::move(name), std::nullopt);
}

Result<db::Entry, Error> Library::create_folder(std::int64_t parent_id, std::string name,
                                                std::optional<api::FolderPosition> position) const {
    return api::create_folder(*state_->context, parent_id, name, position);
}

Result<void, Error> Library::move_entry_to_trash(std::int64_t id, std::optional<std::int64_t> to_parent_id) const {
    return api::move_entry_to_trash(*state_->context, false, id, to_parent_id);
}

Result<std::optional<db::Entry>, Error> Library::restore_trash_entry(std::int64_t id) const {
    Context& ctx = *state_->context;
    auto restored = api::restore_trash_entry(ctx, ctx, id);
    // Covers a restored folder; the block below covers a restored file. An entry takes at most one
    // of the two paths.
    walk_moved_folder(ctx, restored);
    // A file whose copy left the trash folder (removed there on disk) and
    // that the cloud cannot send again would stand in the library without a
    // file: it goes as a file gone from disk goes.
    if (restored.ok() && *restored && (*restored)->kind == db::EntryKind::File &&
        (*restored)->is_hidden != db::SyncMode::OnlyOnline && ctx.local_entry_missing) {
        const db::Entry& e = **restored;
        // The cloud counts as a source when there is an authenticator, the user is logged in and
        // the entry carries the REMOTE flag. A file that was uploaded earlier but is restored
        // while logged out therefore has no cloud copy to rely on.
        const bool cloud_copy = ctx.authenticator && ctx.authenticator->is_logged_in() &&
                                e.status.contains(db::EntryFlags::REMOTE);
        auto path = fe::fe_impl::entry_path(ctx.store, e);
        // A path that cannot be built proves nothing about the file, so the entry is then left
        // alone. lstat looks at the name itself and does not follow links, so a link whose target
        // is missing still counts as present.
        if (!cloud_copy && path.ok() && !ctx.files().lstat(path->to_path_buf()).ok()) {
            if (auto r = ctx.local_entry_missing(ctx, e); !r.ok()) return err(std::move(r).error());
        }
    }
    return restored;
}

// ---- store accessors

Result<void, Error> Library::refresh_thumbs(const db::Entry& entry) const {
    return fe::fe_impl::refresh_thumbs(state_->context->store, entry);
}

Result<std::string, Error> Library::get_available_name(std::int64_t parent_id, const std::string& name) const {
    return fe::fe_impl::get_available_name(state_->context->database(), parent_id, name);
}

std::int64_t Library::child_folder_count(std::int64_t folder_id) const {
    // Counts the direct subfolders held in the cache, without a database read; deeper levels are
    // not included.
    return static_cast<std::int64_t>(state_->context->cache().child_folder_ids(folder_id).size());
}

std::int64_t Library::folder_file_count(std::int64_t folder_id) const {
    return fe::fe_impl::folder_file_count(state_->context->store, folder_id);
}

std::int64_t Library::fe_folder_counts(std::int64_t folder_id) const {
    return fe::fe_impl::total_file_count(state_->context->store, folder_id);
}

std::optional<records::UiFolder> Library::ui_folder(std::int64_t folder_id) const {
    auto node = state_->context->cache().get(folder_id);
    if (!node) return std::nullopt;
    return records::UiFolder::from_cached(*node);
}

// ---- folders

namespace {

// Every cached folder by ascending id, the root named after the library.
template <class Make>
std::vector<records::UiFolder> cached_folders(Context& context, Make make) {
    auto nodes = context.cache().all_folders();
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.entry.id < b.entry.id; });
    std::vector<records::UiFolder> out;
    out.reserve(nodes.size());
    const std::string library_name = context.metadata->name();
    for (const auto& n : nodes) {
        // The caller's function decides how much a record carries: all_folders builds it from the
        // entry alone, folder_tree from the whole cached node with its folder row.
        records::UiFolder f = make(n);
        // Whatever name the root's row holds is replaced by the library's name, which is what the
        // interface should show at the top.
        if (f.id == db::ROOT_ID) f.name = library_name;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

std::vector<records::UiFolder> Library::all_folders() const {
    return cached_folders(*state_->context, [](const db::fe::CachedFolder& n) { return records::UiFolder::from_entry(n.entry); });
}

std::vector<records::UiFolder> Library::folder_tree() const {
    return cached_folders(*state_->context, [](const db::fe::CachedFolder& n) { return records::UiFolder::from_cached(n); });
}

std::vector<std::int64_t> Library::descendant_folder_ids(std::int64_t folder_id) const {
    return state_->context->cache().descendant_folder_ids(folder_id);
}

Result<void, Error> Library::sort_folders(const std::vector<std::int64_t>& ids, std::int64_t parent_id,
                                          std::optional<std::int64_t> at, bool before) const {
    return api::sort_entries_ops::sort_folders(*state_->context, ids, parent_id, at, before);
}

Result<void, Error> Library::sort_subfolders(std::int64_t parent_id, bool reverse) const {
    return api::sort_entries_ops::sort_subfolders(*state_->context, parent_id, reverse);
}

Result<void, Error> Library::move_folder_to_edge(std::int64_t folder_id, FolderEdge edge) const {
    // The root, the trash and the reserved range keep their places.
    VL_TRY(api::check_not_reserved(folder_id));
    auto node = state_->context->cache().get(folder_id);
    // A folder the cache does not know is not an error: nothing is moved and the call succeeds.
    if (!node) return {};
    const std::int64_t parent = node->entry.parent_id;
    auto siblings = state_->context->cache().child_folders(parent);
    // The folder itself is taken out first. Otherwise a folder already at the edge would be chosen
    // as its own anchor.
    std::erase_if(siblings, [&](const auto& s) { return s.entry.id == folder_id; });
    // The siblings come from the cache in no order this code relies on, so they are sorted by
    // ranking; the lowest stands at the front.
    std::sort(siblings.begin(), siblings.end(),
              [](const auto& a, const auto& b) { return a.folder.ranking < b.folder.ranking; });
    const bool top = edge == FolderEdge::Front;
    std::optional<std::int64_t> anchor;
    // With siblings 4, 5 and 6 ranked 10, 20 and 30, Front anchors on 4 and places the folder
    // before it, Back anchors on 6 and places it after. An only child has no sibling to anchor on
    // and passes an empty anchor.
    if (!siblings.empty()) anchor = top ? siblings.front().entry.id : siblings.back().entry.id;
    return api::sort_entries_ops::sort_folders(*state_->context, {folder_id}, parent, anchor, top);
}

Result<std::optional<db::Folder>, Error> Library::update_folder_layout(std::int64_t id,
                                                                       std::optional<std::string> layout) const {
    return api::update_folder_layout(*state_->context, id, std::move(layout));
}

namespace {

// Clears a folder's sort key or direction: the cached row's revision + 1.
Result<std::optional<db::Folder>, Error> clear_folder_sort(Stores& ctx, std::int64_t id, bool key) {
    auto node = ctx.cache().get(id);
    if (!node) return std::optional<db::Folder>();
    fe::FolderChanges changes;
    // The next revision is counted from the cached row, 7 becoming 8, so the cache has to hold the
    // latest row. The callers keep it so by storing each returned row.
    changes.revision = node->folder.revision + 1;
    if (key) {
        // The value assigned is an empty optional of the field's own type, which means "write no
        // value". A field left untouched means "no change", so the other sort setting keeps what
        // it has. A plain nullopt would read as untouched.
        changes.sort_by = std::optional<db::SortBy>();
    } else {
        changes.sort_order = std::optional<db::SortOrder>();
    }
    return fe::fe_inner::update_folder(ctx.database(), id, std::move(changes));
}

}  // namespace

Result<std::optional<db::Folder>, Error> Library::update_folder_sort_by(std::int64_t id,
                                                                        std::optional<db::SortBy> sort_by) const {
    log::info(kTarget, "Update folder sort_by",
              {{"id", id}, {"sort_by", sort_by ? std::string(db::debug_name(*sort_by)) : std::string("None")}});
    std::optional<db::Folder> row;
    // Setting a value and clearing it are separate writes, because the setter takes a plain value
    // and has no way to say none.
    if (sort_by) {
        VL_TRY_ASSIGN(row, fe::fe_inner::update_folder_sort_by(state_->context->database(), id, *sort_by));
    } else {
        VL_TRY_ASSIGN(row, clear_folder_sort(*state_->context, id, true));
    }
    // The cache takes the row as stored, after the write succeeded. Skipping this would leave
    // folder_tree with the old setting and clear_folder_sort with an old revision. For an unknown
    // folder there is no row and the cache is left alone.
    if (row) state_->context->cache().update_folder(*row);
    return row;
}

Result<std::optional<db::Folder>, Error> Library::update_folder_sort_order(std::int64_t id,
                                                                           std::optional<db::SortOrder> sort_order) const {
    log::info(kTarget, "Update folder sort_order",
              {{"id", id},
               {"sort_order", sort_order ? std::string(db::debug_name(*sort_order)) : std::string("None")}});
    std::optional<db::Folder> row;
    if (sort_order) {
        VL_TRY_ASSIGN(row, fe::fe_inner::update_folder_sort_order(state_->context->database(), id, *sort_order));
    } else {
        // The false selects the direction, so the folder's sort key is not touched.
        VL_TRY_ASSIGN(row, clear_folder_sort(*state_->context, id, false));
    }
    // As with the sort key, the stored row goes back into the cache, so that the next clearing
    // counts on from the right revision.
    if (row) state_->context->cache().update_folder(*row);
    return row;
}

}  // namespace vellora::core::library
