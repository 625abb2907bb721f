// The job dispatch and the jobs whose body lives in it: initialize, the
// entry-state check, the folder-counter update and the delete-entry job.
#include <algorithm>

#include "base/log.h"
#include "vellora_core/api/delete.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/media/media_type.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/util/time.h"

namespace vellora::core::task::jobs {

namespace {

constexpr std::string_view kDispatchTarget = "vellora_core::task::runner";
constexpr std::string_view kInitializeTarget = "vellora_core::task::jobs::initialize";
constexpr std::string_view kEntryStateTarget = "vellora_core::entry_state";
constexpr std::int64_t kDispatchPage = 1000;

bool dispatch_wants_processing(const db::Entry& e, bool can_upload) {
    using F = db::EntryFlags;
    if (e.kind == db::EntryKind::Folder) return false;
    if (can_upload) return !e.is_processed();
    if (e.is_hidden == db::SyncMode::OnlyOnline) return true;
    if (e.status.contains(F::LOCAL_BLOB_FAIL)) return false;
    if (!e.status.contains(F::LOCAL_BLOB)) return true;
    if (e.status.contains(F::LOCAL_THUMB_FAIL)) return false;
    if (!e.status.contains(F::LOCAL_THUMB)) return true;
    if (e.has_image_content() || media::mime_kind(e.content_type) == media::MediaType::Video) {
        return !(e.status.contains(F::COLOR_PALETTE) && !e.status.contains(F::COLOR_PALETTE_FAIL));
    }
    return false;
}

}  // namespace

std::string elapsed_text(std::chrono::steady_clock::time_point started) {
    return util::time::duration_text(std::chrono::steady_clock::now() - started);
}

void send_run(const Workers& ctx, std::uint8_t kind, Job job, std::int32_t priority,
              std::optional<std::chrono::milliseconds> delay, bool transient) {
    if (!ctx.scheduler) return;
    (void)ctx.scheduler->send_command(kind, JobRun{std::move(job), priority, delay, transient, {}});
}

JobResult dispatch_job(Context& ctx, const db::Task& task) {
    auto decoded = read_job(task.data);
    if (!decoded.ok()) {
        log::error(kDispatchTarget, "Failed to parse task",
                   {{"id", std::to_string(task.id)}, {"error", decoded.error().message()}});
        return JobOutcome{outcome::Done{}};
    }
    const Job& job = *decoded;
    log::debug(kDispatchTarget, "Running task", {{"id", std::to_string(task.id)}, {"job", job_debug(job)}});
    return std::visit(
        [&](const auto& j) -> JobResult {
            using J = std::decay_t<decltype(j)>;
            if constexpr (std::is_same_v<J, job::CheckEntryState>) return check_entry_state(ctx, ctx, ctx);
            else if constexpr (std::is_same_v<J, job::IndexAdd>) return indexing::index_add(ctx, ctx, j.id);
            else if constexpr (std::is_same_v<J, job::IndexCommit>) return indexing::index_commit(ctx, ctx);
            else if constexpr (std::is_same_v<J, job::IndexDelete>) return indexing::index_delete(ctx, ctx, j.id);
            else if constexpr (std::is_same_v<J, job::IndexUpdateAll>) return indexing::index_update_all(ctx, ctx, j.id);
            else if constexpr (std::is_same_v<J, job::IndexRebuild>) return indexing::index_rebuild(ctx, ctx);
            else if constexpr (std::is_same_v<J, job::Initialize>) return initialize(ctx);
            else if constexpr (std::is_same_v<J, job::Periodic>) return periodic::run(ctx);
            else if constexpr (std::is_same_v<J, job::ThumbsRemake>) return thumbs::remake_thumbs(ctx);
            else if constexpr (std::is_same_v<J, job::UpdateFolderCounters>) return update_folder_counters(ctx, j.id);
            else if constexpr (std::is_same_v<J, job::DeleteEntry>) return delete_entry(ctx, j.id);
            else if constexpr (std::is_same_v<J, job::Cleanup>) return cleanup::cleanup(ctx, ctx, j.file_hash, j.cache_path);
            else return recycling::recycle(ctx, ctx);
        },
        job);
}

JobResult check_entry_state(Stores& ctx, const CloudSide& cloud_side, const Workers& workers) {
    log::info(kEntryStateTarget, "Start checking entry states ...");
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t queued = 0;
    const bool can_upload = core::can_upload(ctx, cloud_side);
    std::optional<std::int64_t> cursor;
    while (true) {
        auto page = db::fe::scan_entries(ctx.database(), kDispatchPage, cursor, false);
        if (!page.ok()) {
            log::warn(kEntryStateTarget, "Failed to check entry state", {{"error", page.error().log_debug()}});
            break;
        }
        if (page->empty()) break;
        for (const db::Entry& e : *page) {
            if (!dispatch_wants_processing(e, can_upload)) continue;
            if (workers.entry_state) workers.entry_state->enqueue(e.id);
            ++queued;
        }
        cursor = page->back().id;
    }
    log::info(kEntryStateTarget, "Finish checking all entry states in " + elapsed_text(started) + ", enqueued " +
                                     std::to_string(queued) + " entries");
    return JobOutcome{outcome::Done{}};
}

JobResult initialize(Context& ctx) {
    // Only a library whose import has finished.
    if (!ctx.metadata) return JobOutcome{outcome::Done{}};
    auto status = ctx.metadata->read_status();
    if (!status.ok() || !*status || **status != config::LibraryStatus::FinishImport) return JobOutcome{outcome::Done{}};
    // Nor one that talks to the cloud without a login (it ended after the
    // import, or the cloud dropped it): the next login imports again.
    if (!ctx.config.local_mode() && !(ctx.authenticator && ctx.authenticator->is_logged_in()))
        return JobOutcome{outcome::Done{}};
    log::info(kInitializeTarget, "Initialize ...");

    // The cloud connection, unless the library stays off the cloud.
    if (!ctx.config.local_mode() && ctx.connection) ctx.connection->start();

    // Folder counters.
    log::info(kInitializeTarget, "Updating all folder counters ...");
    std::vector<std::int64_t> folders = ctx.cache().all_folder_ids();
    std::sort(folders.begin(), folders.end());
    for (std::int64_t id : folders) {
        auto f = db::fe::fe_inner::update_folder_counters(ctx.database(), id);
        if (f.ok() && *f) ctx.cache().update_folder(**f);
    }

    // The rebuilds.
    log::info(kInitializeTarget, "Start tasks: IndexRebuild, HashTreeRebuild");
    send_run(ctx, kScheduleUnique, job::IndexRebuild{}, 1);
    // The hash tree comes with the syncer; without one there is none to rebuild.
    if (ctx.syncer) (void)ctx.syncer->send_hash_tree(HashTreeEvent::Rebuild{});

    // The cloud thumbnails of every file. The same pass queues every
    // entry not yet processed: the import ran with the change events off, so
    // an entry another caller (an action, the watcher) wrote meanwhile reached
    // neither the pipeline nor anything else; the rebuilds and the counters
    // above mend the rest. A commit first makes those rows visible here.
    (void)ctx.database().commit();
    const bool can_upload = ctx.can_upload();
    VL_TRY_ASSIGN(std::int64_t total, db::fe::count_all_files(ctx.database()));
    log::info(kInitializeTarget, "Start fetching thumbnails for files", {{"total", std::to_string(total)}});
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t visited = 0;
    std::optional<std::int64_t> cursor;
    while (true) {
        VL_TRY_ASSIGN(std::vector<db::Entry> page, db::fe::scan_entries(ctx.database(), kDispatchPage, cursor, false));
        if (page.empty()) break;
        for (const db::Entry& e : page) {
            if (db::model::is_regular_id(e.id) && e.kind == db::EntryKind::File && ctx.entry_state) {
                if (auto r = ctx.entry_state->fetch_file_thumbnail(ctx, e); !r.ok()) {
                    log::warn(kInitializeTarget, "Failed to fetch thumbnail", {{"error", r.error().log_debug()}});
                }
            }
            // As the entry-state check chooses; the ids wait for the start below.
            if (ctx.entry_state && dispatch_wants_processing(e, can_upload)) ctx.entry_state->enqueue(e.id);
            ++visited;
        }
        cursor = page.back().id;
    }
    log::info(kInitializeTarget, "Finish fetching all file thumbnails in " + elapsed_text(started) + ", " +
                                     std::to_string(visited) + " / " + std::to_string(total));

    // The pipeline starts, and the library is in service.
    if (ctx.entry_state) ctx.entry_state->set_started();
    VL_TRY(library::set_status(ctx, ctx, config::LibraryStatus::Ready));
    // The connection started above may have come up before the status was
    // ready, when its own reaction checks nothing: the check it would have
    // scheduled is scheduled here, so that what the pipeline passed over
    // while the connection was down is uploaded.
    if (ctx.connection && ctx.connection->state() == records::ConnectionState::Connected)
        send_run(ctx, kScheduleUnique, job::CheckEntryState{}, 1, std::chrono::seconds(10));
    return JobOutcome{outcome::Done{}};
}

JobResult update_folder_counters(Stores& ctx, std::int64_t id) {
    VL_TRY_ASSIGN(std::optional<db::Folder> f, db::fe::fe_inner::update_folder_counters(ctx.database(), id));
    if (f) ctx.cache().update_folder(*f);
    return JobOutcome{outcome::Done{}};
}

JobResult delete_entry(LocalSide& ctx, std::int64_t id) {
    log::info(kDispatchTarget, "Running delete entry job", {{"id", std::to_string(id)}});
    if (!db::model::is_regular_id(id)) return err(Error::make(ErrorKind::UnsupportedEntryOperation));
    VL_TRY_ASSIGN(std::optional<db::Entry> entry,
                  db::fe::run_expect<db::fe::reply::MaybeEntry>(ctx.database(),
                                                                db::fe::SqlOp{db::fe::op::FetchEntry{db::fe::op::ById{id}}}));
    if (!entry) return JobOutcome{outcome::Done{}};
    // The file is still on disk: it goes with its rows.
    VL_TRY(api::delete_entry(ctx, false, *entry));
    return JobOutcome{outcome::Done{}};
}

}  // namespace vellora::core::task::jobs
