// The thumbnail remake: drops the folder icon and clears, on every file, the
// status bits of the steps the entry pipeline then does again.
#include "base/log.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/jobs/jobs.h"

namespace vellora::core::task::jobs::thumbs {

namespace {
constexpr std::string_view kThumbsTarget = "vellora_core::task::jobs::thumbs";
constexpr std::int64_t kThumbsPage = 1000;
}  // namespace

// Walks all entries page by page until a page comes back empty. `done` is the caller's, so it
// holds the progress made even when a scan error ends the walk early.
Result<void, Error> reset_all_entries(Stores& ctx, std::uint32_t& done) {
    // Unset for the first scan, which has no earlier entry to continue from.
    std::optional<std::int64_t> cursor;
    while (true) {
        VL_TRY_ASSIGN(std::vector<db::Entry> page, db::fe::scan_entries(ctx.database(), kThumbsPage, cursor, false));
        if (page.empty()) return {};
        for (const db::Entry& e : page) {
            // A mail file keeps the thumbnail it has: it cannot be made again.
            const bool kept_mail = e.status.contains(db::EntryFlags::LOCAL_THUMB) && e.content_type == "message/rfc822";
            // Folders, ids that are not regular and kept mail files pass through with their status
            // untouched.
            if (db::model::is_regular_id(e.id) && e.kind == db::EntryKind::File && !kept_mail) {
                // One entry's failure is logged and the walk goes on, whereas a failed scan above
                // ends it.
                auto r = db::fe::fe_inner::subtract_entry_status(ctx.database(), e.id, db::EntryFlags{kResetMask});
                if (!r.ok()) log::warn(kThumbsTarget, "Failed to refresh thumbnail", {{"error", r.error().log_debug()}});
            }
            // Counts each entry scanned, skipped and failed ones too, so it is not the number of
            // entries reset.
            ++done;
        }
        // The next scan continues from this id; without it the same page would be asked for again
        // and the loop would not end.
        cursor = page.back().id;
    }
}

JobResult remake_thumbs(LocalSide& ctx) {
    VL_TRY_ASSIGN(std::int64_t total, db::fe::count_all_files(ctx.database()));
    log::info(kThumbsTarget, "Start making all thumbnails ...", {{"total", std::to_string(total)}});
    // `thumbs` may be null, and a failed icon deletion does not stop the remake.
    if (ctx.thumbs) {
        if (auto r = ctx.thumbs->delete_icon("application/folder"); !r.ok()) {
            log::warn(kThumbsTarget, "Failed to delete folder icon", {{"error", r.error().log_debug()}});
        }
    }
    const auto started = std::chrono::steady_clock::now();
    std::uint32_t done = 0;
    // An error returns here, before the finish line is logged and `Done` is reported.
    VL_TRY(reset_all_entries(ctx, done));
    log::info(kThumbsTarget, "Finish making all thumbnails in " + elapsed_text(started) + ", " + std::to_string(done) +
                                 " / " + std::to_string(total));
    return JobOutcome{outcome::Done{}};
}

}  // namespace vellora::core::task::jobs::thumbs
