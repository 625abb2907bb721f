/*
 * Clears the path of a scratch library so that a new one can be made there. reset_scratch_library
 * deletes the folder when scratch_is_empty finds nothing but metadata and cache in it, and
 * otherwise renames it to a free numbered name from free_aside_path. No state is kept between
 * calls: each decision comes from the file system as it is then.
 */
#include "vellora_uix/engine/scratch_library.h"

#include <string>
#include <system_error>

#include "base/log.h"
#include "platform/file_system.h"
#include "vellora_core/library/library.h"
#include "vellora_uix/engine/library_folder.h"

namespace vellora::uix {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kScratchLibraryTarget = "vellora_uix::app::application";

bool empty_dir_or_missing(platform::FileSystem& files, const fs::path& p) {
    auto st = files.lstat(p);
    if (!st.ok()) return true;
    if (!st.value().is_dir()) return false;
    auto items = files.list_dir(p);
    return items.ok() && items.value().empty();
}
}  // namespace

bool scratch_is_empty(platform::FileSystem& files, const fs::path& root) {
    auto items = files.list_dir(root);
    if (!items.ok()) return false;
    for (const auto& item : items.value()) {
        // An item without metadata counts as content, so a folder that cannot be fully read is
        // kept.
        if (!item.meta || !item.meta->is_dir()) return false;
        if (item.name == ".vellora") {
            if (!empty_dir_or_missing(files, root / item.name / "trash")) return false;
        } else if (item.name != ".vellora.cache") {
            return false;
        }
    }
    return true;
}

fs::path free_aside_path(platform::FileSystem& files, const fs::path& root) {
    fs::path base = root;
    // A root ending in a slash has no filename; without this step "x/roaming/" would give
    // "x/roaming/-(1)", a name inside the folder being moved.
    if (!base.has_filename()) base = base.parent_path();
    for (unsigned n = 1;; ++n) {
        fs::path candidate = base;
        candidate += "-(" + std::to_string(n) + ")";
        if (!platform::exists_no_follow(files, candidate)) return candidate;
    }
}

Result<ScratchReset, core::Error> reset_scratch_library(platform::FileSystem& files, const fs::path& root,
                                                        bool keep_contents) {
    ScratchReset out{root, std::nullopt};
    auto st = files.lstat(root);
    if (!st.ok()) return out;
    if (!keep_contents && st.value().is_dir() && scratch_is_empty(files, root)) {
        VL_TRY(core::library::remove_library_folder(files, root.string()));
        return out;
    }
    // Never onto a name that was taken between the look and the move.
    fs::path aside;
    for (;;) {
        aside = free_aside_path(files, root);
        auto moved = files.rename_noreplace(root, aside);
        if (moved.ok()) break;
        // Only a taken name, in either of its two error forms, is worth another round; other
        // errors end the loop, which could otherwise spin for good.
        if (moved.error() != std::errc::file_exists && moved.error() != std::errc::directory_not_empty) {
            return err(core::Error::from_io(moved.error()));
        }
    }
    log::warn(kScratchLibraryTarget, "Scratch library is not empty, moved aside",
              {{"path", path_debug(root)}, {"moved_to", path_debug(aside)}});
    out.moved_to = aside;
    return out;
}

}  // namespace vellora::uix
