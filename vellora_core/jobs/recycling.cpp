// The recycling job: keeps the cache folder within its maximum size, oldest
// files first, and removes what no trashed entry accounts for from the trash
// folder.
#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "base/log.h"
#include "platform/file_system.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/remove.h"
#include "vellora_core/fs/tree_size.h"
#include "vellora_core/jobs/jobs.h"

namespace vellora::core::task::jobs::recycling {

namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kRecyclingTarget = "vellora_core::task::jobs::recycling";
// What a move to the trash put there just now may not be committed yet (and
// a copy into the cache may still be growing).
constexpr auto kTrashGrace = std::chrono::hours(1);

Error recycling_io(const std::error_code& ec) { return Error::from_io(ec); }

std::optional<std::int64_t> recycling_id(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

enum class TimeSource { Access, Modification, Change };

std::int64_t recycling_time(const platform::FsStat& st, TimeSource src) {
    const auto t = src == TimeSource::Access ? st.accessed : src == TimeSource::Modification ? st.modified : st.changed;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns / 100;
}

struct Evictable {
    std::uint64_t size = 0;
    std::int64_t time = 0;
    stdfs::path path;
    bool is_dir = false;
};

// A cloud-only entry whose thumbnail step gave up keeps no use for its copy
// once the cloud holds the content and no download writes it now.
bool copy_without_thumbnail_may_go(const db::Entry& e, const CloudSide& cloud_side) {
    using F = db::EntryFlags;
    if (e.is_hidden != db::SyncMode::OnlyOnline || e.kind != db::EntryKind::File) return false;
    if (e.status.contains(F::LOCAL_THUMB) || !e.status.contains(F::LOCAL_THUMB_FAIL | F::REMOTE_BLOB)) return false;
    return !(cloud_side.fetcher && cloud_side.fetcher->is_fetching(e.id));
}

}  // namespace

Result<void, Error> recycle_trash(LocalSide& ctx) {
    // Moves to the trash are made on disk before their rows commit: commit first.
    (void)ctx.database().commit();
    VL_TRY_ASSIGN(std::vector<db::Entry> trashed, db::fe::find_children(ctx.database(), db::TRASH_ID));
    std::set<std::string> names;
    for (const auto& e : trashed) names.insert(e.name);
    const stdfs::path trash = ctx.metadata->trash_dir();
    auto items = ctx.files().list_dir(trash);
    if (!items.ok()) return err(recycling_io(items.error()));
    const auto now = ctx.clock->now();
    for (const auto& item : items.value()) {
        const stdfs::path p = trash / item.name;
        if (names.count(fs::path::file_name_lossy(p))) continue;
        if (!item.meta) continue;
        const auto changed = std::chrono::time_point_cast<std::chrono::seconds>(item.meta->changed);
        if (now - changed < kTrashGrace) continue;  // for a later run
        log::info(kRecyclingTarget, "Recycling trash file: " + p.string());
        auto r = item.meta->is_dir() ? fs::util::remove_dir_all(ctx.files(), p) : fs::util::remove_file(ctx.files(), p);
        if (!r.ok()) {
            log::warn(kRecyclingTarget, "Failed to recycle trash file", {{"error", r.error().log_debug()}, {"path", p.string()}});
        }
    }
    return {};
}

// A copy into the cache that a killed program left half made: nothing renames
// it into place any more. One still growing was changed within the hour.
static void recycle_stale_copies(LocalSide& ctx, const stdfs::path& cache) {
    auto items = ctx.files().list_dir(cache);
    if (!items.ok()) return;
    const auto now = ctx.clock->now();
    for (const auto& item : items.value()) {
        if (!item.meta || !item.meta->is_regular() || !api::file_ops::is_copy_temp_name(item.name)) continue;
        const auto changed = std::chrono::time_point_cast<std::chrono::seconds>(item.meta->changed);
        if (now - changed < kTrashGrace) continue;
        const stdfs::path p = cache / item.name;
        log::info(kRecyclingTarget, "Recycling unfinished copy: " + p.string());
        if (auto r = fs::util::remove_file(ctx.files(), p); !r.ok())
            log::warn(kRecyclingTarget, "Failed to recycle cache file", {{"error", r.error().log_debug()}, {"path", p.string()}});
    }
}

JobResult recycle(LocalSide& ctx, const CloudSide& cloud_side) {
    const stdfs::path cache = ctx.config.cache_path();
    const stdfs::path default_cache = ctx.metadata->cache_dir();
    if (cache.lexically_normal() != default_cache.lexically_normal() && ctx.files().stat(default_cache).ok()) {
        log::info(kRecyclingTarget, "Removing default cache folder", {{"default_path", default_cache.string()}});
        if (auto r = fs::util::remove_dir_all(ctx.files(), default_cache); !r.ok()) {
            log::warn(kRecyclingTarget, "Failed to remove cache folder",
                      {{"error", r.error().log_debug()}, {"default_path", default_cache.string()}});
        }
    }
    recycle_stale_copies(ctx, cache);
    VL_TRY_ASSIGN(std::uint64_t usage, fs::util::disk_usage(ctx.files(), cache));
    const std::uint64_t max = ctx.config.max_cache_size();
    log::debug(kRecyclingTarget, "Current cache usage: " + std::to_string(usage) + "/" + std::to_string(max));
    if (usage >= max) {
        const std::uint64_t excess = usage - max;
        std::vector<Evictable> records;
        std::optional<TimeSource> source;
        auto items = ctx.files().list_dir(cache);
        if (!items.ok()) return err(recycling_io(items.error()));
        for (const auto& item : items.value()) {
            const stdfs::path p = cache / item.name;
            if (!item.meta) return err(recycling_io(std::make_error_code(std::errc::no_such_file_or_directory)));
            const platform::FsStat& st = *item.meta;
            // Linux reports every time; the access time as on the desktop.
            if (!source) source = TimeSource::Access;
            if (p.extension() == ".partial") {
                if (auto id = recycling_id(p.stem().string()); id && cloud_side.fetcher && cloud_side.fetcher->is_fetching(*id)) continue;
            }
            VL_TRY_ASSIGN(std::uint64_t size, fs::util::tree_size(ctx.files(), p, st, fs::util::FileSize::OnDisk));
            records.push_back(Evictable{size, recycling_time(st, *source), p, st.is_dir()});
        }
        std::sort(records.begin(), records.end(), [](const Evictable& a, const Evictable& b) { return a.time < b.time; });
        if (!records.empty()) {
            std::uint64_t recycled = 0;
            for (const Evictable& r : records) {
                if (r.is_dir) continue;
                // The program names every file it caches after its entry's id:
                // a file no entry names is the user's (a cache folder chosen
                // where files already were, "20240101.jpg" among them), never
                // the program's to remove. The cleanup of a deleted entry takes
                // its cached file.
                const auto id = recycling_id(r.path.stem().string());
                if (!id) continue;
                auto got = db::fe::run_expect<db::fe::reply::MaybeEntry>(
                    ctx.database(), db::fe::SqlOp{db::fe::op::FetchEntry{db::fe::op::ById{*id}}});
                // A failed lookup proves nothing: the file stays.
                if (!got.ok() || !*got) continue;
                if (!((*got)->status.contains(db::EntryFlags::LOCAL_THUMB) &&
                      (*got)->status.contains(db::EntryFlags::REMOTE_BLOB)) &&
                    !copy_without_thumbnail_may_go(**got, cloud_side)) {
                    continue;
                }
                log::trace(kRecyclingTarget, "Recycling cache file: " + r.path.string());
                if (auto rm = fs::util::remove_file(ctx.files(), r.path); !rm.ok()) {
                    log::warn(kRecyclingTarget, "Failed to recycle cache file",
                              {{"error", rm.error().log_debug()}, {"path", r.path.string()}});
                }
                recycled += r.size;
                if (recycled >= excess) break;
            }
            log::info(kRecyclingTarget, "Recycled cache size " + std::to_string(recycled) + " bytes");
        }
    }
    VL_TRY(recycle_trash(ctx));
    return JobOutcome{outcome::Done{}};
}

}  // namespace vellora::core::task::jobs::recycling
