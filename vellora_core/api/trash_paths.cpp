/*
 * Turns a trashed entry's recorded folder and name into a checked path below the library root, and
 * builds the names of deletion backups; it works on text and paths alone and never looks at the
 * disk.
 */
#include "vellora_core/api/trash_paths.h"

#include "vellora_core/fs/path.h"

namespace vellora::core::api {

// Splits at each slash and tests every part. A leading slash gives an empty first part, so /tmp is
// refused just like d//x.
bool source_path_usable(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('/', start);
        const std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (part.find('\\') != part.npos || part.find('\0') != part.npos) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

ApiResult<paths::AbsPathBuf> restore_path(const db::fe::FeStore& store, const Entry& entry) {
    const std::filesystem::path root = store.root_path.to_path_buf();
    std::filesystem::path folder = root;
    // A source path comes from the cloud too: one that could leave the root,
    // or that names no plain folder, counts as none.
    if (entry.source_path && source_path_usable(*entry.source_path)) {
        // A second check that does not rely on the text test: the joined path is normalised, and
        // it is used only if it still lies below the root.
        const std::filesystem::path joined = (root / *entry.source_path).lexically_normal();
        const auto rel = joined.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute()) folder = joined;
    }
    auto joined = fs::path::join_name(folder, entry.name);
    if (!joined.ok()) return err(Error::with_text(ErrorKind::InvalidPath, entry.name));
    auto abs = paths::AbsPathBuf::try_from_path_buf(std::move(joined).value());
    if (!abs.ok()) return err(Error::with_text(ErrorKind::InvalidPath, abs.error().message()));
    return std::move(abs).value();
}

std::string name_with_suffix(std::string_view name, std::string_view suffix) {
    // The last dot decides, so a.tar.gz becomes a.tar-S.gz.
    auto dot = name.rfind('.');
    std::string out;
    if (dot == std::string_view::npos) {
        out.append(name).append("-").append(suffix);
    } else if (dot == 0) {
        out.append(suffix).append(name);
    } else {
        out.append(name.substr(0, dot)).append("-").append(suffix).append(name.substr(dot));
    }
    return out;
}

}  // namespace vellora::core::api
