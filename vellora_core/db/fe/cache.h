// FeCache: every folder of an open library in memory (entry row, folder row,
// child names, inode index), so paths, name and inode look-ups and trash
// membership never touch the database. It never reads the database itself:
// writers call the matching operation with the row the database returned.
// Its lock is always the innermost lock; nothing is called out while held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vellora_core/db/model.h"

namespace vellora::core::db::fe {

struct CachedFolder {
    Entry entry;
    Folder folder;
};

class FeCache {
public:
    FeCache() = default;
    FeCache(const FeCache&) = delete;
    FeCache& operator=(const FeCache&) = delete;

    void build(std::vector<CachedFolder> nodes);

    std::optional<CachedFolder> get(std::int64_t id) const;
    std::optional<CachedFolder> get_by_inode(std::int64_t inode) const;
    std::optional<CachedFolder> get_child_by_name(std::int64_t parent_id, std::string_view name) const;
    std::optional<CachedFolder> get_by_relative_path(const std::filesystem::path& path) const;
    // Relative to the root or the trash folder, whichever the walk reaches.
    std::optional<std::filesystem::path> relative_path(std::int64_t id) const;

    std::vector<CachedFolder> all_folders() const;
    std::vector<std::int64_t> all_folder_ids() const;
    std::vector<std::int64_t> child_folder_ids(std::int64_t id) const;
    std::vector<CachedFolder> child_folders(std::int64_t id) const;
    std::vector<std::int64_t> descendant_folder_ids(std::int64_t id) const;
    std::vector<std::int64_t> ancestor_ids(std::int64_t id) const;
    bool is_in_trash(std::int64_t id) const;

    void insert_folder(CachedFolder node);
    void remove_folder_tree(const Entry& entry);
    void update_folder(const Folder& folder);
    void update_entry(Entry entry);
    void set_subtree_sync_normal(std::int64_t id);
    void set_subtree_only_online(std::int64_t id);
    void set_subtree_only_local(std::int64_t id);

private:
    using ChildMap = std::unordered_map<std::int64_t, std::string>;

    void link_locked(const CachedFolder& node);
    void mark_subtree_locked(std::int64_t id, SyncMode mode);

    mutable std::shared_mutex mu_;
    std::unordered_map<std::int64_t, CachedFolder> folders_;
    std::unordered_map<std::int64_t, ChildMap> children_;
    std::unordered_map<std::int64_t, std::int64_t> inodes_;
};

}  // namespace vellora::core::db::fe
