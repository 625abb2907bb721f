#include "vellora_core/entry_state/fetch.h"

#include <fcntl.h>

#include <algorithm>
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
#include "vellora_core/fs/make_dir.h"

namespace vellora::core {
namespace fs {

namespace stdfs = std::filesystem;

namespace {

// The bytes of `from` under a temporary name beside `to`, synced, with the
// source's permission bits; fed to `hasher` as they are written. A sparse
// source's holes stay holes, though the hasher still sees their zeros.
platform::FsResult<void> copy_bytes(platform::FileSystem& files, const stdfs::path& from, const stdfs::path& tmp,
                                    mode_t mode, util::BlockHasher* hasher) {
    VL_TRY_ASSIGN(platform::UniqueFd in, files.open(from, O_RDONLY));
    VL_TRY_ASSIGN(platform::UniqueFd out, files.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    VL_TRY_ASSIGN(platform::FsStat source, files.fstat(in.get()));
    static const char kZeros[1 << 16] = {};
    std::vector<char> buf(1 << 20);
    VL_TRY(platform::for_each_run(
        files, in.get(), source.size, [&](std::uint64_t at, std::uint64_t to, bool hole) -> platform::FsResult<void> {
            for (std::uint64_t pos = at; hole && hasher && pos < to;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, to - pos));
                hasher->update(kZeros, n);
                pos += n;
            }
            for (std::uint64_t pos = at; !hole && pos < to;) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - pos));
                VL_TRY_ASSIGN(std::size_t n, files.read_at(in.get(), buf.data(), want, pos));
                if (n == 0) break;
                if (hasher) hasher->update(buf.data(), n);
                VL_TRY(platform::write_all_at(files, out.get(), std::string_view(buf.data(), n), pos));
                pos += n;
            }
            return {};
        }));
    VL_TRY(files.truncate(out.get(), source.size));
    VL_TRY(files.fchmod(out.get(), mode & 07777));
    VL_TRY(files.fsync(out.get()));
    VL_TRY(files.close(std::move(out)));
    return files.close(std::move(in));
}

// With `want`, the copy takes the name only when the bytes it wrote have that
// content hash; false, and `to` as it was, otherwise.
Result<bool, Error> copy_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const stdfs::path& from,
                                const stdfs::path& to, const std::string* want) {
    auto source = files.stat(from);
    if (!source.ok()) return err(Error::from_io(source.error()));
    auto same_file = [&]() -> Result<bool, Error> {
        if (!want) return true;
        auto hash = util::content_hash(files, to);
        if (!hash.ok()) return err(Error::from_io(hash.error()));
        return *hash == *want;
    };
    if (auto there = files.stat(to); there.ok() && there->device == source->device && there->inode == source->inode)
        return same_file();
    if (from.lexically_normal() == to.lexically_normal()) return same_file();
    if (to.has_parent_path()) VL_TRY(util::ensure_dir_locked(files, rules, to.parent_path()));
    auto guard = rules.lockdown(to.native());
    // Written whole under another name first: a failed or cut copy never
    // leaves a torn file at the entry's path.
    const stdfs::path tmp = to.parent_path() / ("." + to.filename().string() + ".vellora-tmp");
    auto tmp_guard = rules.lockdown(tmp.native());
    std::optional<util::BlockHasher> hasher;
    if (want) hasher.emplace();
    auto copied = copy_bytes(files, from, tmp, source->mode, hasher ? &*hasher : nullptr);
    if (copied.ok() && hasher && hasher->finish_hex() != *want) {
        (void)files.unlink(tmp);
        return false;
    }
    if (copied.ok()) copied = files.rename(tmp, to);
    if (!copied.ok()) {
        (void)files.unlink(tmp);
        return err(Error::from_io(copied.error()));
    }
    if (auto r = files.sync_dir(to.parent_path()); !r.ok()) return err(Error::from_io(r.error()));
    return true;
}

}  // namespace

Result<void, Error> copy_file_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const stdfs::path& from,
                                     const stdfs::path& to) {
    VL_TRY(copy_locked(files, rules, from, to, nullptr));
    return {};
}

Result<bool, Error> copy_content_locked(platform::FileSystem& files, const fs_watch::IgnoreRules& rules,
                                        const stdfs::path& from, const stdfs::path& to, const std::string& content_hash) {
    return copy_locked(files, rules, from, to, &content_hash);
}

Result<stdfs::path, Error> move_aside(platform::FileSystem& files, const fs_watch::IgnoreRules& rules, const stdfs::path& path) {
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    for (int n = 1; n < 10000; ++n) {
        const stdfs::path next = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        // Only the path being freed is held from the watcher: the file under
        // its new name is the user's and comes in as a new file.
        auto guard = rules.lockdown(path.native());
        auto moved = files.rename_noreplace(path, next);
        if (moved.ok()) return next;
        if (moved.error() != std::errc::file_exists) return err(Error::from_io(moved.error()));
    }
    return err(Error::from_io(std::make_error_code(std::errc::file_exists)));
}

}  // namespace fs

namespace entry_state {
namespace {

constexpr std::string_view kFetchTarget = "vellora_core::entry_state::fetch";
namespace stdfs = std::filesystem;

// The entry is the processor's copy from before the fetch: the file counts as
// its content only if the stored entry still has that hash. Otherwise the
// step fails and the retry sees the entry as it is now.
StepResult fetch_synced(LocalSide& ctx, const db::Entry& entry, const stdfs::path& path) {
    auto synced = fs::path::sync_fetched_inode(ctx.files(), ctx.store, entry, path);
    if (!synced.ok()) return StepResult::failed(synced.error());
    return StepResult::updated(std::move(synced).value());
}

// Whether something is at `path`; an error other than its absence is not an answer.
Result<bool, Error> fetch_path_taken(platform::FileSystem& files, const stdfs::path& path) {
    auto st = files.stat(path);
    if (st.ok()) return true;
    if (st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory) return false;
    return err(Error::from_io(st.error()));
}

}  // namespace

StepResult fetch_file(LocalSide& ctx, const CloudSide& cloud_side, const db::Entry& entry) {
    log::Span span("fetch_file");
    if (!fetch_file_applies(ctx, cloud_side, entry)) return StepResult::unchanged();
    auto built = db::fe::fe_impl::entry_path(ctx.store, entry);
    if (!built.ok()) return StepResult::unchanged();
    const stdfs::path path = built->to_path_buf();
    if (!paths::validate::validate_path(path.string()).ok()) {
        log::info(kFetchTarget, "Update entry online with invalid path", {{"id", entry.id}, {"path", path.string()}});
        return StepResult::of(db::fe::fe_impl::set_entry_only_online(ctx.store, entry.id));
    }
    log::info(kFetchTarget, "Start fetching file", {{"id", entry.id}, {"path", path.string()}});
    if (auto r = fs::util::ensure_parent_dir(ctx.files(), path); !r.ok()) return StepResult::failed(r.error());
    platform::FileSystem& files = ctx.files();
    auto taken = fetch_path_taken(files, path);
    if (!taken.ok()) return StepResult::failed(taken.error());
    std::optional<bool> same_content;
    if (*taken) {
        auto same = fs::util::is_same_content(files, entry, path);
        if (!same.ok()) return StepResult::failed(same.error());
        if (*same) return fetch_synced(ctx, entry, path);
        same_content = *same;
    }
    if (!entry.content_hash)
        return StepResult::failed(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    // The path is made free before any content comes to it, by a copy or by the fetcher.
    if (same_content && !*same_content) {
        if (ctx.store.cache->is_in_trash(entry.parent_id)) {
            (void)files.unlink(path);
        } else {
            // A file the user placed there is kept under a free name, never overwritten.
            log::warn(kFetchTarget, "Same file exists", {{"id", entry.id}, {"path", path.string()}});
            auto moved = fs::move_aside(files, ctx.ignores, path);
            if (!moved.ok()) return StepResult::failed(moved.error());
        }
    }
    auto candidates = db::fe::find_entries_by_content_hash(ctx.database(), *entry.content_hash);
    if (!candidates.ok()) return StepResult::failed(candidates.error());
    for (const auto& other : *candidates) {
        if (other.id == entry.id || !other.status.contains(db::EntryFlags::LOCAL_BLOB)) continue;
        auto other_path = db::fe::fe_impl::entry_path(ctx.store, other);
        if (!other_path.ok()) return StepResult::failed(other_path.error());
        if (!files.stat(other_path->to_path_buf()).ok()) break;
        // The other row's bit tells what its file held when last seen; a file
        // changed since is not this entry's content, which then comes from the cloud.
        auto copied = fs::copy_content_locked(files, ctx.ignores, other_path->to_path_buf(), path, *entry.content_hash);
        if (!copied.ok()) return StepResult::failed(copied.error());
        if (!*copied) break;
        return fetch_synced(ctx, entry, path);
    }
    if (!cloud_side.fetcher) return StepResult::failed(Error::user("The block fetcher is not built"));
    auto handle = cloud_side.fetcher->fetch(entry);
    if (!handle.ok()) return StepResult::failed(handle.error());
    auto done = (*handle)->wait();
    if (done.ok()) {
        log::info(kFetchTarget, "Finish fetching file", {{"id", entry.id}, {"path", path.string()}});
        return fetch_synced(ctx, entry, path);
    }
    if (done.error().kind() == ErrorKind::Chunker) {
        log::error(kFetchTarget, "Failed to fetch file", {{"error", done.error().log_text()}, {"id", entry.id}});
        return StepResult::of(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id,
                                                                 db::EntryFlags{db::EntryFlags::LOCAL_BLOB_FAIL}));
    }
    return StepResult::failed(done.error());
}

}  // namespace entry_state
}  // namespace vellora::core
