// The sidebar: its shortcuts, the library's whole folder list kept sorted,
// the visible folder tree built from it (expanded, selected, focused and
// editing marks), the folder search and the status switch, and the values
// written at "/sidebar", "/sidebar/shortcuts" and "/~:folders|all".
//
// Folder data comes from the database; a parent link that loops is bad data,
// not a reason to hang: every walk up the parents stops after as many steps
// as there are folders and logs it once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_core/library/library.h"
#include "vellora_core/records/ui_folder.h"
#include "vellora_protocol/payload/route.h"

namespace vellora::uix::state {

// One fixed entry at the top of the sidebar; ids 1 to 5 are All,
// Uncategorized, Tags, Trash and Browser.
struct Shortcut {
    std::uint8_t id = 0;
    std::string name;
    protocol::RouteMatch route;
    bool selected = false;
    std::uint64_t count = 0;
};
inline constexpr std::uint8_t kAllShortcut = 1;
inline constexpr std::uint8_t kUncategorizedShortcut = 2;
inline constexpr std::uint8_t kTagsShortcut = 3;
inline constexpr std::uint8_t kTrashShortcut = 4;
inline constexpr std::uint8_t kBrowserShortcut = 5;

codec::Value shortcut_value(const Shortcut& s);

// One visible row of the folder tree.
struct FolderNode {
    std::int64_t id = 0;
    std::string name;
    std::uint64_t descendant_count = 0;
    bool only_online = false;
    bool only_local = false;
    bool is_leaf = true;
    bool expanded = false;
    bool selected = false;
    bool focused = false;
    bool editing = false;
    std::uint64_t depth = 0;

    codec::Value value() const;
};

// The visible rows of `folders` (already in display order), depth first.
std::vector<FolderNode> build_folder_nodes(const std::vector<const core::records::UiFolder*>& folders,
                                           std::uint64_t base_depth, const std::set<std::int64_t>& expanded,
                                           const std::set<std::int64_t>& selected, std::optional<std::int64_t> focused,
                                           std::optional<std::int64_t> editing);

// The folder's 18 keys; ids, mtime and ranking as decimal strings.
codec::Value ui_folder_value(const core::records::UiFolder& f);

// Each filter value matched against the name and the pinyin; the scores of
// the hits add up; nothing when a value hits neither. No filters score 0.
std::optional<std::int64_t> name_match_filters(std::string_view name, const std::optional<std::string_view>& pinyin,
                                               const std::vector<core::query::Filter>* filters);

// Score of a folder against the filename filters: 0 for none, nothing when a
// value matches neither the name nor the pinyin.
std::optional<std::int64_t> folder_match_filters(const core::records::UiFolder& f,
                                                 const std::vector<core::query::Filter>* filters);

using core::db::model::is_regular_id;

struct Sidebar {
    std::optional<std::int64_t> focused;
    std::optional<std::int64_t> editing;
    std::vector<core::records::UiFolder> folders;  // by ranking, then id
    std::unordered_map<std::int64_t, std::size_t> folder_index;
    std::unordered_map<std::int64_t, std::string> ancestor_paths;
    std::vector<std::string> folder_tree;
    std::map<std::string, FolderNode> folder_nodes;
    std::set<std::int64_t> expanded;
    std::set<std::int64_t> selected;
    std::vector<Shortcut> shortcuts;
    core::query::Filters filters;
    bool show_status = false;
    bool browser_shortcut_enabled = false;

    // While a batch of database changes is applied the visible nodes are
    // rebuilt once at its end, not after every change.
    void defer_node_rebuilds();
    void end_deferred_rebuilds();

    // ---- the folder list
    void set_folders(std::vector<core::records::UiFolder> list);
    // Replaces the record of that id keeping its counts, ranking, layout and
    // sort settings, or inserts it; then sorts and rebuilds.
    void upsert_folder(core::records::UiFolder folder);
    void remove_folder(std::int64_t id);
    // Counts, layout and sort keys of a folder row; a new ranking re-sorts.
    // A folder the list does not hold is ignored.
    void update_folder_attrs(const core::db::Folder& folder);
    const core::records::UiFolder* find_folder(std::int64_t id) const;
    void rebuild_index();
    void rebuild_nodes();
    void rebuild_ancestor_paths();
    bool is_in_folder(std::int64_t entry_parent_id, std::int64_t folder_id) const;
    // Nearest parent first, up to the top (1 for a folder below the root);
    // empty for an unknown folder.
    std::vector<std::int64_t> ancestor_ids(std::int64_t folder_id) const;

    // ---- marks
    void focus_folder(std::int64_t id);
    std::optional<std::int64_t> defocus_folder();
    void start_editing(std::int64_t id);
    void finish_editing(std::int64_t id, const std::optional<std::string>& name);
    std::vector<std::int64_t> descendants(std::int64_t id) const;
    std::vector<std::int64_t> expand_recursively(std::int64_t id);
    std::vector<std::int64_t> collapse_recursively(std::int64_t id);
    void select_folder(std::int64_t id);
    void clear_folder_selection();
    void select_by_route(const protocol::RouteMatch& route);
    void select_shortcut(std::uint8_t kind);

    // ---- values
    codec::Value sync_state() const;  // "/sidebar"
    codec::Value shortcuts_value() const;
    codec::Value folders_value() const;  // "/~:folders|all", keyed "~n<id>"

private:
    bool defer_nodes_ = false;
    bool nodes_pending_ = false;
    void sort_folders();
    void rebuild_all();
};

}  // namespace vellora::uix::state
