#include "vellora_uix/engine/scratch_library.h"

#include <string>
#include <system_error>

#include "base/log.h"
#include "vellora_core/fs/util.h"
#include "vellora_uix/engine/library_folder.h"

namespace vellora::uix {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kScratchLibraryTarget = "vellora_uix::app::application";

bool empty_dir_or_missing(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return true;
    if (!fs::is_directory(st)) return false;
    fs::directory_iterator it(p, ec);
    return !ec && it == fs::directory_iterator();
}
}  // namespace

bool scratch_is_empty(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return false;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) return false;
        const auto name = it->path().filename().string();
        auto st = it->symlink_status(ec);
        if (ec || !fs::is_directory(st)) return false;
        if (name == ".vellora") {
            if (!empty_dir_or_missing(it->path() / "trash")) return false;
        } else if (name != ".vellora.cache") {
            return false;
        }
    }
    return !ec;
}

fs::path free_aside_path(const fs::path& root) {
    fs::path base = root;
    if (!base.has_filename()) base = base.parent_path();
    for (unsigned n = 1;; ++n) {
        fs::path candidate = base;
        candidate += "-(" + std::to_string(n) + ")";
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

Result<ScratchReset, core::Error> reset_scratch_library(const fs::path& root, bool keep_contents) {
    ScratchReset out{root, std::nullopt};
    std::error_code ec;
    auto st = fs::symlink_status(root, ec);
    if (!fs::exists(st)) return out;
    if (!keep_contents && fs::is_directory(st) && scratch_is_empty(root)) {
        VL_TRY(core::fs::util::remove_dir_all(*platform::linux_file_system(), root));
        return out;
    }
    fs::path aside = free_aside_path(root);
    fs::rename(root, aside, ec);
    if (ec) return err(core::Error::from_io(ec));
    log::warn(kScratchLibraryTarget, "Scratch library is not empty, moved aside",
              {{"path", path_debug(root)}, {"moved_to", path_debug(aside)}});
    out.moved_to = aside;
    return out;
}

}  // namespace vellora::uix
