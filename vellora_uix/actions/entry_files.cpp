/*
 * Gathers the files behind a list of entry ids across repeated calls to step. Each call either
 * takes one id or polls the running downloads, and Settled tells the caller that paths() is
 * complete. Ids go from pending_ straight to paths_ when the file is on the disk, or through
 * fetches_ when it must be downloaded.
 */
#include "vellora_uix/actions/entry_files.h"

#include <filesystem>
#include <system_error>

#include "base/log.h"

namespace vellora::uix::actions {

namespace {

bool entry_file_on_disk(platform::FileSystem& files, const std::filesystem::path& p) { return files.stat(p).ok(); }

bool fetch_still_running(const core::Error& e) {
    // Both parts must match; the same error kind with another detail counts as an ended download.
    return e.kind() == core::ErrorKind::ChannelRecvTimeout && e.debug_detail() == "Timeout";
}

}  // namespace

EntryFiles::Step EntryFiles::step(ActionContext& ctx) {
    // With seven cloud-only ids, five calls start downloads and the sixth polls. The next id is
    // taken once a slot is free.
    if (fetches_.size() < kMaxFetches) {
        if (pending_.empty() && fetches_.empty()) return Step::Settled;
        if (!pending_.empty()) {
            const std::int64_t id = pending_.front();
            pending_.pop_front();
            // Counts ids taken, so it can run ahead of the files that are ready.
            ++done_;
            take(ctx, id);
            return Step::Took;
        }
    }
    poll(ctx);
    return Step::Polled;
}

void EntryFiles::take(ActionContext& ctx, std::int64_t id) {
    auto path = ctx.library.entry_path(id);
    if (!path) return;
    if (entry_file_on_disk(*ctx.files, *path)) {
        paths_.push_back(*path);
        return;
    }
    auto fetched = ctx.library.resolve_entry_file(id);
    if (!fetched.ok()) {
        log::error(target_, "failed to fetch entry " + std::to_string(id), {{"error", fetched.error().log_debug()}});
        ctx.report_error(fetched.error().debug());
        ++failures_;
        return;
    }
    if (!fetched.value()) {
        log::warn(target_, "entry " + std::to_string(id) + " not found");
        return;
    }
    fetches_.push_back(std::move(*fetched.value()));
}

void EntryFiles::poll(ActionContext& ctx) {
    for (auto it = fetches_.begin(); it != fetches_.end();) {
        const auto& h = *it;
        // The wait applies to each download in turn: five that are still running hold one call for
        // about 100 ms.
        auto r = h.recv_timeout(kPoll.count());
        if (!r.ok() && fetch_still_running(r.error())) {
            ++it;
            continue;
        }
        // Ended without an outcome counts as failed: nothing says the file
        // at the path is the one asked for.
        if (r.ok()) {
            // Downloads are appended as they end, so the paths need not follow the order of the
            // ids.
            paths_.push_back(r.value());
        } else {
            log::warn(target_, "Failed to fetch entry " + std::to_string(h.entry_id()), {{"error", r.error().log_debug()}});
            ctx.report_error(r.error().debug());
            ++failures_;
        }
        it = fetches_.erase(it);
    }
}

}  // namespace vellora::uix::actions
