#include "vellora_core/entry_state/fetch.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "libs/paths/validate.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/util.h"

namespace vellora::core {
namespace fs {

namespace stdfs = std::filesystem;

Result<void, Error> copy_file_locked(const fs_watch::IgnoreRules& rules, const stdfs::path& from, const stdfs::path& to) {
    std::error_code ec;
    (void)stdfs::status(from, ec);
    if (ec) return err(Error::from_io(ec));
    if (stdfs::exists(to, ec) && stdfs::equivalent(from, to, ec)) return {};
    if (from.lexically_normal() == to.lexically_normal()) return {};
    if (to.has_parent_path()) VL_TRY(util::ensure_dir_locked(*platform::linux_file_system(), rules, to.parent_path()));
    auto guard = rules.lockdown(to.native());
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return err(Error::from_io(ec));
    return {};
}

Result<stdfs::path, Error> move_aside(const fs_watch::IgnoreRules& rules, const stdfs::path& path) {
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    for (int n = 1; n < 10000; ++n) {
        const stdfs::path next = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        auto g1 = rules.lockdown(path.native());
        auto g2 = rules.lockdown(next.native());
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, next.c_str(), RENAME_NOREPLACE) == 0) return next;
        if (errno != EEXIST) return err(Error::from_io(std::error_code(errno, std::generic_category())));
    }
    return err(Error::from_io(std::make_error_code(std::errc::file_exists)));
}

}  // namespace fs

namespace entry_state {
namespace {

constexpr std::string_view kFetchTarget = "vellora_core::entry_state::fetch";
namespace stdfs = std::filesystem;

StepResult fetch_synced(Context& ctx, const db::Entry& entry, const stdfs::path& path) {
    return StepResult::of(fs::path::sync_entry_inode(ctx.store, entry, path));
}

}  // namespace

StepResult fetch_file(Context& ctx, const db::Entry& entry) {
    log::Span span("fetch_file");
    if (!fetch_file_applies(ctx, entry)) return StepResult::unchanged();
    auto built = db::fe::fe_impl::entry_path(ctx.store, entry);
    if (!built.ok()) return StepResult::unchanged();
    const stdfs::path path = built->to_path_buf();
    if (!paths::validate::validate_path(path.string()).ok()) {
        log::info(kFetchTarget, "Update entry online with invalid path", {{"id", entry.id}, {"path", path.string()}});
        return StepResult::of(db::fe::fe_impl::set_entry_only_online(ctx.store, entry.id));
    }
    log::info(kFetchTarget, "Start fetching file", {{"id", entry.id}, {"path", path.string()}});
    if (auto r = fs::util::ensure_parent_dir(ctx.files(), path); !r.ok()) return StepResult::failed(r.error());
    std::error_code ec;
    if (stdfs::exists(path, ec)) {
        auto same = fs::util::is_same_content(ctx.files(), entry, path);
        if (!same.ok()) return StepResult::failed(same.error());
        if (*same) return fetch_synced(ctx, entry, path);
    }
    if (!entry.content_hash)
        return StepResult::failed(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    auto candidates = db::fe::find_entries_by_content_hash(ctx.database(), *entry.content_hash);
    if (!candidates.ok()) return StepResult::failed(candidates.error());
    for (const auto& other : *candidates) {
        if (other.id == entry.id || !other.status.contains(db::EntryFlags::LOCAL_BLOB)) continue;
        auto other_path = db::fe::fe_impl::entry_path(ctx.store, other);
        if (!other_path.ok()) return StepResult::failed(other_path.error());
        if (!stdfs::exists(other_path->to_path_buf(), ec)) break;
        if (auto r = fs::copy_file_locked(ctx.ignores, other_path->to_path_buf(), path); !r.ok())
            return StepResult::failed(r.error());
        return fetch_synced(ctx, entry, path);
    }
    if (stdfs::exists(path, ec)) {
        auto same = fs::util::is_same_content(ctx.files(), entry, path);
        if (!same.ok()) return StepResult::failed(same.error());
        if (!*same) {
            if (ctx.store.cache->is_in_trash(entry.parent_id)) {
                stdfs::remove(path, ec);
            } else {
                // A file the user placed there is kept under a free name, never overwritten.
                log::warn(kFetchTarget, "Same file exists", {{"id", entry.id}, {"path", path.string()}});
                auto moved = fs::move_aside(ctx.ignores, path);
                if (!moved.ok()) return StepResult::failed(moved.error());
            }
        }
    }
    if (!ctx.fetcher) return StepResult::failed(Error::user("The block fetcher is not built"));
    auto handle = ctx.fetcher->fetch(entry);
    if (!handle.ok()) return StepResult::failed(handle.error());
    auto done = (*handle)->wait();
    if (done.ok()) {
        log::info(kFetchTarget, "Finish fetching file", {{"id", entry.id}, {"path", path.string()}});
        return fetch_synced(ctx, entry, path);
    }
    if (done.error().kind() == ErrorKind::Chunker) {
        log::error(kFetchTarget, "Failed to fetch file", {{"error", done.error().message()}, {"id", entry.id}});
        return StepResult::of(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id,
                                                                 db::EntryFlags{db::EntryFlags::LOCAL_BLOB_FAIL}));
    }
    return StepResult::failed(done.error());
}

}  // namespace entry_state
}  // namespace vellora::core
