/*
 * Creates a directory of the library while a lockdown covers the new path, and reports each
 * failure as an Io error.
 */
#include "vellora_core/api/locked_fs.h"

#include <system_error>

#include "vellora_core/fs/make_dir.h"

namespace vellora::core::api {

ApiResult<void> create_dir_locked(FileSide& ctx, const std::filesystem::path& path) {
    if (platform::exists_no_follow(ctx.files(), path)) return {};
    // The topmost missing folder and everything below it, for this call only.
    auto guard = ctx.ignores.lockdown_new_path(path.native());
    auto abs = paths::AbsPath::try_from_path(path);
    if (!abs.ok()) return err(Error::from_io(abs.error().message(), abs.error().message()));
    auto r = fs::util::ensure_dir_abs(ctx.files(), abs.value());
    if (!r.ok()) {
        Error e = std::move(r).error();
        // An Io error passes on unchanged; another kind is wrapped with its message and debug
        // text, so callers have one kind to handle.
        if (e.kind() == ErrorKind::Io) return err(std::move(e));
        return err(Error::from_io(e.message(), e.debug()));
    }
    return {};
}

}  // namespace vellora::core::api
