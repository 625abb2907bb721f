/*
 * Holds small steps for entry operations: writes that keep the folder cache in line with the
 * database, the path an entry is restored to, and helpers for names and id lists. Both writes go
 * to the database first and touch the cache only with the row it returns, so a failed or empty
 * write leaves the cache as it was.
 */
#include "vellora_core/api/shared_steps.h"

#include <unordered_set>

#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/fs/path.h"

namespace vellora::core::api {

ApiResult<MaybeEntry> apply_name(db::fe::FeStore& store, std::int64_t id, std::string name, db::DateTime updated_at) {
    VL_TRY_ASSIGN(MaybeEntry e, db::fe::fe_inner::update_entry_name(store.database, id, std::move(name), updated_at));
    // sort_subfolders orders by the cached names, so a renamed folder must be refreshed here.
    if (e && is_folder(*e)) store.cache->update_entry(*e);
    return e;
}

ApiResult<MaybeEntry> apply_only_local(db::fe::FeStore& store, std::int64_t id) {
    VL_TRY_ASSIGN(MaybeEntry e, db::fe::fe_inner::update_entry_only_local(store.database, id));
    if (e && is_folder(*e)) store.cache->set_subtree_only_local(e->id);
    return e;
}

ApiResult<paths::AbsPathBuf> restore_path(const db::fe::FeStore& store, const Entry& entry) {
    std::filesystem::path p = store.root_path.to_path_buf();
    // Without a source path the entry goes directly under the root.
    if (entry.source_path && !entry.source_path->empty()) {
        std::filesystem::path rel(*entry.source_path);
        // A source path comes from the cloud too: it must not leave the root.
        if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
            return err(Error::with_text(ErrorKind::InvalidPath, *entry.source_path));
        for (const auto& part : rel) {
            if (part == "..") return err(Error::with_text(ErrorKind::InvalidPath, *entry.source_path));
            // A trailing slash yields an empty part, which would append a bare separator: "a/./b/"
            // adds just a and b.
            if (part.empty() || part == ".") continue;
            p /= part;
        }
    }
    auto joined = fs::path::join_name(p, entry.name);
    if (!joined.ok()) return err(Error::with_text(ErrorKind::InvalidPath, entry.name));
    auto abs = paths::AbsPathBuf::try_from_path_buf(std::move(joined).value());
    if (!abs.ok()) return err(Error::with_text(ErrorKind::InvalidPath, abs.error().message()));
    return std::move(abs).value();
}

// With suffix "2", "photo.jpg" gives "photo-2.jpg", "a.tar.gz" gives "a.tar-2.gz", "README" gives
// "README-2" and ".env" gives "2.env".
std::string name_with_suffix(std::string_view name, std::string_view suffix) {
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

// Keeps the first occurrence of an id and the order: {3, 1, 3} gives {3, 1}.
std::optional<std::vector<std::int64_t>> ids_to_u64(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::nullopt;
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> out;
    for (auto id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

}  // namespace vellora::core::api
