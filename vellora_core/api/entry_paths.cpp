/*
 * Names and future paths are checked here before an entry takes them, with every path fault turned
 * into the core's error by path_error. The tree checks test the target first, then walk the stored
 * children depth first, building each future path from the target and the stored names, so nothing
 * has to exist on disk yet. Only foreign_target_exists looks at the disk itself.
 */
#include "vellora_core/api/entry_paths.h"

#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/paths/validate.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/metadata/metadata.h"

namespace vellora::core::api {

namespace {

ApiResult<void> check_children(Stores& ctx, std::int64_t parent_id, const std::filesystem::path& under, int depth) {
    // A parent cycle in damaged data must not recurse for ever.
    if (depth > 4096) return err(Error::with_text(ErrorKind::InvalidPath, under.string()));
    VL_TRY_ASSIGN(auto children, db::fe::find_children(ctx.database(), parent_id));
    for (const auto& c : children) {
        auto p = under / c.name;
        auto r = paths::validate::validate_path(p.native());
        if (!r.ok()) return err(path_error(r.error()));
        if (is_folder(c)) VL_TRY(check_children(ctx, c.id, p, depth + 1));
    }
    return {};
}

}  // namespace

std::string trim_white(std::string_view text) { return std::string(utf8::trim(text)); }

Error path_error(const paths::PathError& e) { return Error::wrap(ErrorKind::Path, e.message(), e.debug()); }

ApiResult<void> check_root_name(std::int64_t parent_id, std::string_view name) {
    if (parent_id != db::ROOT_ID) return {};
    // Compared without case: on a case-folding disk ".Vellora" is the same folder.
    auto same = [&](std::string_view reserved) {
        // Equal lengths are needed before the loop, which indexes the reserved name by the
        // positions of the given one.
        if (name.size() != reserved.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            // Only the given name is folded, and only in ASCII: 'V' (86) becomes 'v' (118). The
            // reserved names must therefore be lower case to match.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != reserved[i]) return false;
        }
        return true;
    };
    if (same(metadata::kMetaDirName) || same(metadata::kCacheDirName))
        return err(path_error(paths::PathError{paths::PathErrorKind::NotCrossPlatform, std::string(name), U'.'}));
    return {};
}

ApiResult<void> check_entry_tree_at(Stores& ctx, const Entry& entry, const std::filesystem::path& target) {
    auto r = paths::validate::validate_path(target.native());
    if (!r.ok()) return err(path_error(r.error()));
    if (is_folder(entry)) VL_TRY(check_children(ctx, entry.id, target, 0));
    return {};
}

ApiResult<void> check_entry_tree_for(Stores& ctx, const Entry& entry, const std::filesystem::path& target, bool from_fs) {
    auto t = check_entry_tree_at(ctx, entry, target);
    if (t.ok() || !from_fs || !is_folder(entry)) return t;
    // The error does not say which path failed, so the target is validated again: if it passes
    // alone, the long path belongs to something below it.
    const bool below = t.error().kind() == ErrorKind::Path && t.error().debug().rfind("Path(TooLong(", 0) == 0 &&
                       paths::validate::validate_path(target.native()).ok();
    if (!below) return t;
    log::emit("vellora_core::api::entry_paths", log::Level::info, "API paths below a folder the disk renamed are too long",
              {{"id", entry.id}, {"path", target.string()}});
    return {};
}

bool foreign_target_exists(platform::FileSystem& files, const std::filesystem::path& source,
                           const std::filesystem::path& target) {
    if (!platform::exists_no_follow(files, target)) return false;
    // The same file under two spellings (letter case on some disks) is no other one.
    auto a = files.stat(source);
    auto b = files.stat(target);
    // If either stat fails, identity can't be shown and the target counts as foreign. Inode
    // numbers are unique only within one device, so both must match.
    return !(a.ok() && b.ok() && a.value().device == b.value().device && a.value().inode == b.value().inode);
}

}  // namespace vellora::core::api
