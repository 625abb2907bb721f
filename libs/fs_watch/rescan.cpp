/*
 * Replaces the Any events of a batch with concrete ones by comparing what the library records for
 * each path with what is on disk. Each path yields a change in place, a removal, a creation, or a
 * removal and a creation together. Removals and creations are gathered first and paired only after
 * all paths have been seen, since the two halves of a rename lie at different paths.
 */
#include "libs/fs_watch/rescan.h"

#include <map>
#include <set>
#include <string>

#include "base/log.h"

namespace vellora::fs_watch {

namespace {
constexpr std::string_view kRescanTarget = "fs_watch::rescan";

struct RescanCreated {
    FsEvent event;
    PathInfo info;
};
struct RescanRemoved {
    std::filesystem::path path;
    PathInfo info;
};
}  // namespace

// A batch without Any comes back unchanged. Otherwise the other events keep their order and the
// derived ones follow them.
std::vector<FsEvent> rescan(PathInfoProvider& provider, std::vector<FsEvent> batch) {
    bool any = false;
    for (const auto& e : batch) any = any || e.kind == FsEvent::Kind::Any;
    if (!any) return batch;

    std::vector<FsEvent> kept;
    // A set, so a path reported several times is looked up once.
    std::set<std::filesystem::path> paths;
    for (auto& e : batch) {
        if (e.kind == FsEvent::Kind::Any) {
            paths.insert(std::move(e.at));
        } else {
            kept.push_back(std::move(e));
        }
    }
    log::debug(kRescanTarget, "Rescan " + std::to_string(paths.size()) + " paths");

    using K = FsEvent::Kind;
    using PK = PathInfo::Kind;
    std::vector<FsEvent> derived;
    std::map<std::uint64_t, RescanCreated> created;
    std::vector<RescanRemoved> removed_files, removed_folders;
    auto create = [&](const std::filesystem::path& p, const PathInfo& d) {
        created[d.index] = RescanCreated{FsEvent::make(d.kind == PK::Folder ? K::CreateFolder : K::CreateFile, p), d};
    };
    for (const auto& p : paths) {
        auto l = provider.info_in_library(p);
        auto d = provider.info_on_disk(p);
        // Known to neither side, so there is nothing to report.
        if (!l && !d) continue;
        if (!l) {
            create(p, *d);
            continue;
        }
        if (!d) {
            (l->kind == PK::Folder ? removed_folders : removed_files).push_back({p, *l});
            continue;
        }
        if (l->kind == PK::Folder) {
            if (d->kind == PK::Folder && d->index == l->index) {
                derived.push_back(FsEvent::make(K::ChangeMetadata, p));
            } else {
                removed_folders.push_back({p, *l});
                create(p, *d);
            }
            continue;
        }
        // With index 7 and time 100 in the library, a disk file with index 9 and time 90 is still
        // a write, but at time 110 it is a removal plus a creation.
        if (d->kind == PK::File && (d->index == l->index || d->time < l->time)) {
            derived.push_back(FsEvent::make(K::WriteFile, p));
        } else {
            removed_files.push_back({p, *l});
            create(p, *d);
        }
    }
    // A removal pairs with a creation only for the same file: an index alone
    // is not enough, since a freed index is handed to the next new file.
    auto pair_up = [&](std::vector<RescanRemoved>& removed, K create_kind, K rename_kind, K remove_kind) {
        for (auto& r : removed) {
            auto it = created.find(r.info.index);
            if (it != created.end() && it->second.event.kind == create_kind && same_file(r.info, it->second.info)) {
                derived.push_back(FsEvent::rename(rename_kind, r.path, it->second.event.at));
                // Erased so that one creation serves one rename; whatever is left in the map is
                // reported as created below.
                created.erase(it);
            } else {
                derived.push_back(FsEvent::make(remove_kind, r.path));
            }
        }
    };
    pair_up(removed_files, K::CreateFile, K::RenameFile, K::RemoveFile);
    pair_up(removed_folders, K::CreateFolder, K::RenameFolder, K::RemoveFolder);
    for (auto& [index, c] : created) derived.push_back(std::move(c.event));

    for (auto& e : derived) kept.push_back(std::move(e));
    return kept;
}

}  // namespace vellora::fs_watch
