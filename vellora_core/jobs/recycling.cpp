// The recycling job: keeps the cache folder within its maximum size, oldest
// files first, and removes what no trashed entry accounts for from the trash
// folder.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "base/log.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/util.h"
#include "vellora_core/jobs/jobs.h"

namespace vellora::core::task::jobs::recycling {

namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kRecyclingTarget = "vellora_core::task::jobs::recycling";
// What a move to the trash put there just now may not be committed yet.
constexpr auto kTrashGrace = std::chrono::hours(1);

Error recycling_io(const std::error_code& ec) { return Error::from_io(ec); }

// The size of a file, or of every file below a folder; links are not followed.
Result<std::uint64_t, Error> recycling_size(const stdfs::path& p) {
    std::error_code ec;
    const auto st = stdfs::symlink_status(p, ec);
    if (ec) return err(recycling_io(ec));
    if (stdfs::is_regular_file(st)) {
        const auto n = stdfs::file_size(p, ec);
        if (ec) return err(recycling_io(ec));
        return static_cast<std::uint64_t>(n);
    }
    if (!stdfs::is_directory(st)) return std::uint64_t{0};
    std::uint64_t total = 0;
    stdfs::directory_iterator it(p, ec);
    if (ec) return err(recycling_io(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return err(recycling_io(ec));
        VL_TRY_ASSIGN(std::uint64_t n, recycling_size(it->path()));
        total += n;
    }
    if (ec) return err(recycling_io(ec));
    return total;
}

std::optional<std::int64_t> recycling_id(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

enum class TimeSource { Access, Modification, Change };

std::int64_t recycling_time(const struct stat& st, TimeSource src) {
    const timespec t = src == TimeSource::Access ? st.st_atim : src == TimeSource::Modification ? st.st_mtim : st.st_ctim;
    return static_cast<std::int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100;
}

struct Evictable {
    std::uint64_t size = 0;
    std::int64_t time = 0;
    stdfs::path path;
};

}  // namespace

Result<void, Error> recycle_trash(Context& ctx) {
    // Moves to the trash are made on disk before their rows commit: commit first.
    (void)ctx.database().commit();
    VL_TRY_ASSIGN(std::vector<db::Entry> trashed, db::fe::find_children(ctx.database(), db::TRASH_ID));
    std::set<std::string> names;
    for (const auto& e : trashed) names.insert(e.name);
    const stdfs::path trash = ctx.metadata->trash_dir();
    std::error_code ec;
    stdfs::directory_iterator it(trash, ec);
    if (ec) return err(recycling_io(ec));
    const auto now = ctx.clock->now();
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const stdfs::path p = it->path();
        if (names.count(fs::path::file_name_lossy(p))) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec));
        if (now - changed < kTrashGrace) continue;  // for a later run
        log::info(kRecyclingTarget, "Recycling trash file: " + p.string());
        std::error_code dec;
        auto r = stdfs::is_directory(stdfs::symlink_status(p, dec)) ? fs::util::remove_dir_all(ctx.files(), p) : fs::util::remove_file(ctx.files(), p);
        if (!r.ok()) {
            log::warn(kRecyclingTarget, "Failed to recycle trash file", {{"error", r.error().debug()}, {"path", p.string()}});
        }
    }
    return {};
}

JobResult recycle(Context& ctx) {
    const stdfs::path cache = ctx.config.cache_path();
    const stdfs::path default_cache = ctx.metadata->cache_dir();
    std::error_code ec;
    if (cache.lexically_normal() != default_cache.lexically_normal() && stdfs::exists(default_cache, ec)) {
        log::info(kRecyclingTarget, "Removing default cache folder", {{"default_path", default_cache.string()}});
        if (auto r = fs::util::remove_dir_all(ctx.files(), default_cache); !r.ok()) {
            log::warn(kRecyclingTarget, "Failed to remove cache folder",
                      {{"error", r.error().debug()}, {"default_path", default_cache.string()}});
        }
    }
    VL_TRY_ASSIGN(std::uint64_t usage, recycling_size(cache));
    const std::uint64_t max = ctx.config.max_cache_size();
    log::debug(kRecyclingTarget, "Current cache usage: " + std::to_string(usage) + "/" + std::to_string(max));
    if (usage >= max) {
        const std::uint64_t excess = usage - max;
        std::vector<Evictable> records;
        std::optional<TimeSource> source;
        stdfs::directory_iterator it(cache, ec);
        if (ec) return err(recycling_io(ec));
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            if (ec) return err(recycling_io(ec));
            const stdfs::path p = it->path();
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return err(recycling_io(std::error_code(errno, std::generic_category())));
            // Linux reports every time; the access time as on the desktop.
            if (!source) source = TimeSource::Access;
            if (p.extension() == ".partial") {
                if (auto id = recycling_id(p.stem().string()); id && ctx.fetcher && ctx.fetcher->is_fetching(*id)) continue;
            }
            VL_TRY_ASSIGN(std::uint64_t size, recycling_size(p));
            records.push_back(Evictable{size, recycling_time(st, *source), p});
        }
        std::sort(records.begin(), records.end(), [](const Evictable& a, const Evictable& b) { return a.time < b.time; });
        if (!records.empty()) {
            std::uint64_t recycled = 0;
            for (const Evictable& r : records) {
                std::error_code dec;
                if (stdfs::is_directory(stdfs::symlink_status(r.path, dec))) continue;
                if (auto id = recycling_id(r.path.stem().string())) {
                    auto got = db::fe::run_expect<db::fe::reply::MaybeEntry>(
                        ctx.database(), db::fe::SqlOp{db::fe::op::FetchEntry{db::fe::op::ById{*id}}});
                    // A failed lookup proves nothing: the file stays.
                    if (!got.ok()) continue;
                    if (*got && !((*got)->status.contains(db::EntryFlags::LOCAL_THUMB) &&
                                  (*got)->status.contains(db::EntryFlags::REMOTE_BLOB))) {
                        continue;
                    }
                }
                log::trace(kRecyclingTarget, "Recycling cache file: " + r.path.string());
                if (auto rm = fs::util::remove_file(ctx.files(), r.path); !rm.ok()) {
                    log::warn(kRecyclingTarget, "Failed to recycle cache file",
                              {{"error", rm.error().debug()}, {"path", r.path.string()}});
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
