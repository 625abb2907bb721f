#include "vellora_core/syncer/worker/import.h"

#include <sys/stat.h>

#include <deque>

#include "base/log.h"
#include "vellora_core/config/config.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/fs/util.h"
#include "vellora_core/syncer/worker/handler.h"

namespace vellora::core::syncer::import {

namespace {

constexpr std::string_view kImportTarget = "vellora_core::syncer::fs::import";
constexpr std::uint64_t kImportProgressStep = 100;
namespace stdfs = std::filesystem;

// Every item the import visits: the root, then what the listings show
// (links are counted and get no entry).
std::uint64_t import_count(Context& ctx) {
    std::uint64_t n = 1;
    std::deque<stdfs::path> queue{ctx.store.root_path.to_path_buf()};
    while (!queue.empty()) {
        stdfs::path dir = std::move(queue.front());
        queue.pop_front();
        auto items = fs::read_dir_sorted(dir, ctx.ignores);
        if (!items.ok()) continue;
        for (const auto& it : *items) {
            ++n;
            if (it.meta && it.meta->is_dir && !it.meta->is_symlink) queue.push_back(it.path);
        }
    }
    return n;
}

class ImportProgressWriter {
public:
    ImportProgressWriter(Context& ctx, std::uint64_t total) : ctx_(ctx), total_(total) { store(); }
    void step() {
        ++done_;
        if (done_ % kImportProgressStep == 0) store();
    }
    void finish() { store(); }

private:
    void store() {
        db::ImportStatus s;
        s.fs.total = total_;
        s.fs.done = done_;
        (void)db::kv::set_json_import_status(ctx_.database(), std::string(config::kImportKey), s);
    }
    Context& ctx_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
};


}  // namespace

Result<void, Error> import_library(Context& ctx, fs::FsContext& fsx) {
    const std::string root(ctx.store.root_path.as_str());
    log::info(kImportTarget, "Start importing FS", {{"path", root}});
    ImportProgressWriter progress(ctx, import_count(ctx));
    progress.step();  // the root
    std::deque<stdfs::path> queue{ctx.store.root_path.to_path_buf()};
    while (!queue.empty()) {
        stdfs::path dir = std::move(queue.front());
        queue.pop_front();
        auto items = fs::read_dir_sorted(dir, ctx.ignores);
        if (!items.ok()) return err(Error::from_io(items.error()));
        for (const auto& it : *items) {
            progress.step();
            if (!it.meta || it.meta->is_symlink) continue;
            auto resolved = fs::path::resolve_conflict(it.path);
            if (!resolved.ok()) {
                log::warn(kImportTarget, "FS import skip invalid path", {{"path", it.path.string()}, {"error", resolved.error().message()}});
                continue;
            }
            if (it.meta->is_dir) {
                auto folder = fs::path::get_or_create_folder(fsx, resolved->as_abs_path());
                if (!folder.ok()) {
                    log::error(kImportTarget, "FS import failed to create folder",
                               {{"error", folder.error().message()}, {"path", resolved->to_path_buf().string()}});
                    continue;
                }
                (void)fs::path::sync_entry_inode(ctx.store, *folder, resolved->as_abs_path());
                queue.push_back(resolved->to_path_buf());
                continue;
            }
            struct stat st;
            if (::lstat(resolved->to_path_buf().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (auto r = handler::handle_create_file(ctx, fsx, resolved->as_abs_path()); !r.ok()) {
                log::error(kImportTarget, "FS import failed to create file",
                           {{"error", r.error().message()}, {"path", resolved->to_path_buf().string()}});
            }
        }
    }
    progress.finish();
    VL_TRY(ctx.database().commit());
    log::info(kImportTarget, "Finish importing FS", {{"path", root}});
    return {};
}

}  // namespace vellora::core::syncer::import
