/*
 * Keeps the folder tree in memory in three maps: nodes by id, child names by parent id, and folder
 * ids by inode. Readers share the lock and return copies, so results stay valid after a later
 * change; writers hold it alone. The maps have to change together, because a lookup by path, name
 * or inode starts in one map and ends in folders_. Parent links come from data and may form a
 * loop, so the walks that follow them to the end remember the ids they have seen.
 */
#include "vellora_core/db/fe/cache.h"

#include <mutex>
#include <unordered_set>

#include "base/log.h"
#include "base/utf8.h"

namespace vellora::core::db::fe {
namespace {

constexpr std::string_view kTarget = "vellora_core::db::fe::cache";

}  // namespace

// The caller must hold mu_ exclusively. The parent need not be cached: operator[] creates its
// child map, so nodes can arrive in any order.
void FeCache::link_locked(const CachedFolder& node) {
    const std::int64_t id = node.entry.id;
    children_[node.entry.parent_id][id] = node.entry.name;
    if (node.entry.inode) inodes_[*node.entry.inode] = id;
}

// Adds to what the cache already holds; a node with a known id replaces the stored one.
void FeCache::build(std::vector<CachedFolder> nodes) {
    std::unique_lock lock(mu_);
    for (auto& node : nodes) {
        // Linking and copying the id come first, because the node's strings are gone once it has
        // been moved into folders_.
        link_locked(node);
        const std::int64_t id = node.entry.id;
        folders_.insert_or_assign(id, std::move(node));
    }
    // After the bulk insert, asks each table to fit its bucket count to its present size.
    folders_.rehash(0);
    children_.rehash(0);
    inodes_.rehash(0);
}

std::optional<CachedFolder> FeCache::get(std::int64_t id) const {
    std::shared_lock lock(mu_);
    auto it = folders_.find(id);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
}

std::optional<CachedFolder> FeCache::get_by_inode(std::int64_t inode) const {
    std::shared_lock lock(mu_);
    auto in = inodes_.find(inode);
    if (in == inodes_.end()) return std::nullopt;
    // The index yields only an id, so the node itself needs this second lookup; an id without a
    // node counts as not found.
    auto it = folders_.find(in->second);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
}

std::optional<CachedFolder> FeCache::get_child_by_name(std::int64_t parent_id, std::string_view name) const {
    std::shared_lock lock(mu_);
    auto ch = children_.find(parent_id);
    if (ch == children_.end()) return std::nullopt;
    // Child maps are keyed by id, so finding a name means scanning the siblings. The match is
    // exact, case included.
    for (const auto& [child_id, child_name] : ch->second) {
        if (child_name == name) {
            auto it = folders_.find(child_id);
            if (it == folders_.end()) return std::nullopt;
            return it->second;
        }
    }
    return std::nullopt;
}

// Walks down from the root one component at a time: "a/b" looks for a under ROOT_ID, then for b
// under a. An empty path takes no step and returns the cached root, if there is one.
std::optional<CachedFolder> FeCache::get_by_relative_path(const std::filesystem::path& path) const {
    std::int64_t current = ROOT_ID;
    {
        // The block releases the lock before get() takes it again, since one thread must not lock
        // a shared mutex twice.
        std::shared_lock lock(mu_);
        for (const auto& part : path) {
            const std::string name = part.string();
            if (name.empty()) continue;  // a trailing separator
            // A component that is not text names no folder.
            if (!utf8::is_valid(name)) return std::nullopt;
            auto ch = children_.find(current);
            if (ch == children_.end()) return std::nullopt;
            bool found = false;
            for (const auto& [child_id, child_name] : ch->second) {
                if (child_name == name) {
                    current = child_id;
                    found = true;
                    break;
                }
            }
            if (!found) return std::nullopt;
        }
    }
    return get(current);
}

// Climbs from the folder until a parent id is at or below RESERVE_ID, then joins the names in
// reverse: for c in b in a, the segments are c, b, a and the result is a/b/c. The root and the
// trash give an empty path, which differs from nullopt, the answer for a missing folder or a
// broken parent link.
std::optional<std::filesystem::path> FeCache::relative_path(std::int64_t id) const {
    if (id == ROOT_ID || id == TRASH_ID) return std::filesystem::path();
    // Points at names inside the cached nodes instead of copying them, so the lock must be held
    // until the path is joined.
    std::vector<const std::string*> segments;
    std::unordered_set<std::int64_t> seen;
    std::shared_lock lock(mu_);
    std::int64_t current = id;
    while (true) {
        auto it = folders_.find(current);
        if (it == folders_.end()) {
            log::warn(kTarget, "Missing folder", {{"id", id}, {"current_id", current}});
            return std::nullopt;
        }
        segments.push_back(&it->second.entry.name);
        const std::int64_t next = it->second.entry.parent_id;
        if (next == current) {
            log::warn(kTarget, "Invalid data, parent_id == id", {{"current_id", current}});
            return std::nullopt;
        }
        // A longer loop in the parent links (A under B under A) ends the walk too.
        if (!seen.insert(current).second) {
            log::warn(kTarget, "Invalid data, parent cycle", {{"id", id}, {"current_id", current}});
            return std::nullopt;
        }
        if (next <= RESERVE_ID) break;
        current = next;
    }
    std::filesystem::path out;
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) out /= **it;
    return out;
}

std::vector<CachedFolder> FeCache::all_folders() const {
    std::shared_lock lock(mu_);
    std::vector<CachedFolder> out;
    out.reserve(folders_.size());
    for (const auto& [id, node] : folders_) out.push_back(node);
    return out;
}

std::vector<std::int64_t> FeCache::all_folder_ids() const {
    std::shared_lock lock(mu_);
    std::vector<std::int64_t> out;
    out.reserve(folders_.size());
    for (const auto& [id, node] : folders_) out.push_back(id);
    return out;
}

// Lists the ids found in the links, even one without a cached node; child_folders skips those.
std::vector<std::int64_t> FeCache::child_folder_ids(std::int64_t id) const {
    std::shared_lock lock(mu_);
    std::vector<std::int64_t> out;
    auto ch = children_.find(id);
    if (ch == children_.end()) return out;
    out.reserve(ch->second.size());
    for (const auto& [child_id, name] : ch->second) out.push_back(child_id);
    return out;
}

std::vector<CachedFolder> FeCache::child_folders(std::int64_t id) const {
    std::shared_lock lock(mu_);
    std::vector<CachedFolder> out;
    auto ch = children_.find(id);
    if (ch == children_.end()) return out;
    for (const auto& [child_id, name] : ch->second) {
        auto it = folders_.find(child_id);
        if (it != folders_.end()) out.push_back(it->second);
    }
    return out;
}

// The starting id is in the visited set from the outset and so never appears in the result. Each
// id is listed before whatever is found beneath it, but siblings come in no set order.
std::vector<std::int64_t> FeCache::descendant_folder_ids(std::int64_t id) const {
    std::shared_lock lock(mu_);
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> seen{id};
    std::vector<std::int64_t> stack{id};
    // Iterative, with a visited set, so a deep tree or a cycle cannot overflow the stack.
    while (!stack.empty()) {
        const std::int64_t cur = stack.back();
        stack.pop_back();
        auto ch = children_.find(cur);
        if (ch == children_.end()) continue;
        for (const auto& [child_id, name] : ch->second) {
            if (!seen.insert(child_id).second) continue;
            out.push_back(child_id);
            stack.push_back(child_id);
        }
    }
    return out;
}

// The list begins with id itself and goes upward: folder 12 in folder 11 under the root gives 12,
// 11, ROOT_ID. If a link is missing or loops, the list stops there, so only a complete chain ends
// in ROOT_ID or TRASH_ID.
std::vector<std::int64_t> FeCache::ancestor_ids(std::int64_t id) const {
    std::shared_lock lock(mu_);
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> seen;
    std::int64_t current = id;
    while (true) {
        if (current == ROOT_ID || current == TRASH_ID) {
            out.push_back(current);
            break;
        }
        auto it = folders_.find(current);
        if (it == folders_.end() || !seen.insert(current).second) break;
        out.push_back(current);
        current = it->second.entry.parent_id;
    }
    return out;
}

// Climbs with get(), which locks for each step, so this method must not hold the lock itself.
// TRASH_ID counts as in the trash; a missing folder or a loop gives false.
bool FeCache::is_in_trash(std::int64_t id) const {
    std::unordered_set<std::int64_t> seen;
    std::int64_t current = id;
    while (current != ROOT_ID && current != TRASH_ID) {
        if (!seen.insert(current).second) return false;
        auto node = get(current);
        if (!node) return false;
        current = node->entry.parent_id;
    }
    return current == TRASH_ID;
}

void FeCache::insert_folder(CachedFolder node) {
    std::unique_lock lock(mu_);
    link_locked(node);
    const std::int64_t id = node.entry.id;
    folders_.insert_or_assign(id, std::move(node));
}

// The top folder's parent and inode come from the given entry, those of its descendants from the
// cache. The entry must therefore still name the parent under which the folder is linked.
void FeCache::remove_folder_tree(const Entry& entry) {
    std::unique_lock lock(mu_);
    // Collect the subtree first (visited set against cycles), then unlink each node.
    struct Item {
        std::int64_t id;
        std::int64_t parent_id;
        std::optional<std::int64_t> inode;
    };
    std::vector<Item> order;
    std::unordered_set<std::int64_t> seen{entry.id};
    std::vector<Item> stack{{entry.id, entry.parent_id, entry.inode}};
    while (!stack.empty()) {
        Item cur = stack.back();
        stack.pop_back();
        order.push_back(cur);
        auto ch = children_.find(cur.id);
        if (ch == children_.end()) continue;
        // The child map is moved out first because erasing its slot destroys it and invalidates
        // ch.
        ChildMap kids = std::move(ch->second);
        children_.erase(ch);
        for (const auto& [child_id, name] : kids) {
            auto it = folders_.find(child_id);
            if (it == folders_.end() || !seen.insert(child_id).second) continue;
            stack.push_back({child_id, it->second.entry.parent_id, it->second.entry.inode});
        }
    }
    for (const Item& item : order) {
        // Matters mainly for the top folder, whose parent lies outside the subtree; the child maps
        // of the removed folders are already gone.
        auto pc = children_.find(item.parent_id);
        if (pc != children_.end()) pc->second.erase(item.id);
        if (item.inode) {
            auto in = inodes_.find(*item.inode);
            // Drops the inode only while it still leads to this folder, since another folder may
            // have been linked under the same number.
            if (in != inodes_.end() && in->second == item.id) inodes_.erase(in);
        }
        folders_.erase(item.id);
    }
}

// Replaces only the folder half of the node. The indexes are built from the entry half, so none
// needs changing; an unknown id is ignored.
void FeCache::update_folder(const Folder& folder) {
    std::unique_lock lock(mu_);
    auto it = folders_.find(folder.entry_id);
    if (it != folders_.end()) it->second.folder = folder;
}

void FeCache::update_entry(Entry entry) {
    // get() locks by itself, so it has to run before the exclusive lock. Its copy keeps the old
    // values at hand for the comparisons below while the maps change.
    auto cached = get(entry.id);
    if (!cached) return;  // not a cached folder
    std::unique_lock lock(mu_);
    const Entry& old = cached->entry;
    const std::int64_t id = entry.id;
    // A move: the link leaves the old parent and is made under the new one, already with the new
    // name.
    if (entry.parent_id != old.parent_id) {
        auto pc = children_.find(old.parent_id);
        if (pc != children_.end()) pc->second.erase(id);
        children_[entry.parent_id][id] = entry.name;
    }
    // For a rename in place the parent is unchanged and this is the only link update; after a move
    // it writes the same name again.
    if (entry.name != old.name) {
        auto pc = children_.find(entry.parent_id);
        if (pc != children_.end()) pc->second[id] = entry.name;
    }
    if (old.inode && (!entry.inode || *entry.inode != *old.inode)) {
        auto in = inodes_.find(*old.inode);
        if (in != inodes_.end() && in->second == id) inodes_.erase(in);
    }
    if (entry.inode && (!old.inode || *entry.inode != *old.inode)) inodes_[*entry.inode] = id;
    // Has to run before the entry is stored. The marking also alters this folder's own flags, and
    // the store below then replaces them with the caller's, while the descendants keep what the
    // marking set.
    if (entry.is_hidden != old.is_hidden) mark_subtree_locked(id, entry.is_hidden);
    auto it = folders_.find(id);
    if (it != folders_.end()) it->second.entry = std::move(entry);
}

// The caller must hold mu_ exclusively. Sets the mode on id and everything linked below it; Normal
// changes the mode alone, while the other two also clear flags. An id without a cached node is not
// marked, but its children are still visited.
void FeCache::mark_subtree_locked(std::int64_t id, SyncMode mode) {
    std::unordered_set<std::int64_t> seen{id};
    std::vector<std::int64_t> stack{id};
    while (!stack.empty()) {
        const std::int64_t cur = stack.back();
        stack.pop_back();
        auto it = folders_.find(cur);
        if (it != folders_.end()) {
            Entry& e = it->second.entry;
            e.is_hidden = mode;
            if (mode == SyncMode::OnlyOnline) {
                // Clears the two local-blob bits, and with them any bit outside ALL.
                e.status.bits &= EntryFlags::ALL & ~(EntryFlags::LOCAL_BLOB | EntryFlags::LOCAL_BLOB_FAIL);
                // A cloud-only folder has no local inode; forget it so a reused
                // inode number never leads back here.
                if (e.inode) {
                    auto in = inodes_.find(*e.inode);
                    if (in != inodes_.end() && in->second == cur) inodes_.erase(in);
                }
                e.inode.reset();
                e.mtime.reset();
            } else if (mode == SyncMode::OnlyLocal) {
                // No remote copy of the file any more, and a regular entry
                // is no longer on the cloud at all.
                std::int64_t kept = EntryFlags::ALL & ~(EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_BLOB_FAIL);
                // Ids up to RESERVE_ID keep their REMOTE bit and lose only the blob bits.
                if (cur > RESERVE_ID) kept &= ~EntryFlags::REMOTE;
                e.status.bits &= kept;
            }
        }
        auto ch = children_.find(cur);
        if (ch == children_.end()) continue;
        for (const auto& [child_id, name] : ch->second) {
            if (seen.insert(child_id).second) stack.push_back(child_id);
        }
    }
}

// Takes the lock that mark_subtree_locked relies on; update_entry already holds it and calls that
// method directly. Returning to Normal does not restore flags, inodes or times that an earlier
// mode cleared.
void FeCache::set_subtree_sync_normal(std::int64_t id) {
    std::unique_lock lock(mu_);
    mark_subtree_locked(id, SyncMode::Normal);
}

// Beyond the flags, each cached folder in the subtree loses its inode and mtime, so get_by_inode
// stops finding it by the old number.
void FeCache::set_subtree_only_online(std::int64_t id) {
    std::unique_lock lock(mu_);
    mark_subtree_locked(id, SyncMode::OnlyOnline);
}

// Only the mode and the status bits change here; inodes and mtimes stay, so lookups by inode go on
// working.
void FeCache::set_subtree_only_local(std::int64_t id) {
    std::unique_lock lock(mu_);
    mark_subtree_locked(id, SyncMode::OnlyLocal);
}

}  // namespace vellora::core::db::fe
