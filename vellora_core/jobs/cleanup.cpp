// The cleanup job: what a file content left behind once no entry uses it.
#include <optional>
#include <system_error>

#include "base/log.h"
#include "platform/file_system.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/fs/remove.h"
#include "vellora_core/jobs/jobs.h"

namespace vellora::core::task::jobs::cleanup {

namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kCleanupTarget = "vellora_core::task::jobs::cleanup";

// `p` with the links of its leading parts that exist resolved, the rest
// joined on and made lexical.
std::optional<stdfs::path> cleanup_resolved(platform::FileSystem& files, const stdfs::path& p) {
    stdfs::path head = p;
    stdfs::path tail;
    for (;;) {
        if (auto r = files.real_path(head); r.ok()) {
            return tail.empty() ? r.value() : (r.value() / tail).lexically_normal();
        } else if (r.error() != std::errc::no_such_file_or_directory && r.error() != std::errc::not_a_directory) {
            return std::nullopt;
        }
        if (!head.has_relative_path()) return std::nullopt;
        tail = tail.empty() ? head.filename() : head.filename() / tail;
        head = head.parent_path();
    }
}

// Whether `p` lies inside `root`, both resolved with their links, component by component.
bool cleanup_inside(platform::FileSystem& files, const stdfs::path& p, const stdfs::path& root) {
    const auto rp = cleanup_resolved(files, p);
    if (!rp) return false;
    const auto rr = cleanup_resolved(files, root);
    if (!rr || rr->empty()) return false;
    auto a = rp->begin();
    for (auto b = rr->begin(); b != rr->end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator of the root
        if (a == rp->end() || *a != *b) return false;
    }
    return a != rp->end();
}

}  // namespace

JobResult cleanup(LocalSide& ctx, const CloudSide& cloud_side, const std::optional<std::string>& file_hash,
                  const std::optional<std::filesystem::path>& cache_path) {
    log::info(kCleanupTarget, "Cleanup staled data for file",
              {{"file_hash", file_hash ? *file_hash : "None"}, {"cache_path", cache_path ? cache_path->string() : "None"}});
    if (file_hash) {
        VL_TRY_ASSIGN(std::vector<db::Entry> users, db::fe::load_entries_by_content_hash(ctx.database(), *file_hash));
        if (users.empty()) {
            if (ctx.thumbs) (void)ctx.thumbs->delete_thumb(*file_hash);
            if (cloud_side.blocks) (void)cloud_side.blocks->remove(*file_hash);
        }
    }
    if (cache_path) {
        // The path comes from tasks.db, which anyone can copy into a library.
        if (!cleanup_inside(ctx.files(), *cache_path, ctx.config.cache_path())) {
            log::warn(kCleanupTarget, "Cache file is outside the cache folder, left alone: " + cache_path->string());
            return JobOutcome{outcome::Done{}};
        }
        if (platform::exists_no_follow(ctx.files(), *cache_path)) {
            log::info(kCleanupTarget, "Remove cache file: " + cache_path->string());
            (void)fs::util::remove_file(ctx.files(), *cache_path);
        }
    }
    return JobOutcome{outcome::Done{}};
}

}  // namespace vellora::core::task::jobs::cleanup
