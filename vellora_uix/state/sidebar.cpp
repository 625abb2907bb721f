/*
 * Turns a flat list of folder records, plus sets of marks kept by id, into the rows and values the
 * sidebar shows. Changes to the list first restore its order, then the id index, and then the data
 * derived from both: the visible rows and the ancestor paths. Expansion changes rebuild the rows,
 * while focus, editing and selection patch the rows in place and also record the id, so the next
 * rebuild gives the same marks. The value functions read this state without changing it, and an
 * active search builds its own temporary rows from the matching folders.
 */
#include "vellora_uix/state/sidebar.h"

#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "libs/score/fuzzy.h"
#include "vellora_core/records/wire_kinds.h"
#include "vellora_protocol/payload/kinds.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::state {

namespace {

constexpr std::string_view kSidebarTarget = "vellora_uix::app::sidebar";
constexpr std::int64_t kTrashId = 2;

// One flag serves all callers for the life of the process, so just the first loop found is
// reported. The walks run on each rebuild and would otherwise repeat the warning.
void sidebar_log_cycle(std::int64_t id) {
    static bool logged = false;
    if (logged) return;
    logged = true;
    log::warn(kSidebarTarget, "folder parents form a cycle; the walk stops", {{"folder_id", id}});
}

// Gives a null value when the text does not parse, so callers can embed the result without
// checking it.
codec::Value sidebar_parsed(const std::string& text) {
    auto v = codec::parse(text);
    return v.ok() ? std::move(v).value() : codec::Value();
}

}  // namespace

codec::Value shortcut_value(const Shortcut& s) {
    static constexpr const char* names[] = {"None", "All", "Uncategorized", "Tags", "Trash", "Browser"};
    codec::Value v = codec::Value::object();
    v.push("count", s.count);
    // The id doubles as an index into the names. It is unsigned, so the upper bound is the one
    // check needed; a value such as 9 falls back to "None".
    v.push("id", s.id <= 5 ? names[s.id] : names[0]);
    v.push("name", s.name);
    // The route is written to text and parsed back, which embeds it as a structured value and not
    // as a string.
    v.push("route", sidebar_parsed(codec::write<protocol::RouteMatch>(s.route)));
    v.push("selected", s.selected);
    v.normalize();
    return v;
}

// Keys are pushed in alphabetical order, here and in ui_folder_value, and neither calls normalize
// afterwards. Keep that order when adding a key.
codec::Value FolderNode::value() const {
    codec::Value v = codec::Value::object();
    v.push("depth", depth);
    v.push("descendant_count", descendant_count);
    v.push("editing", editing);
    v.push("expanded", expanded);
    v.push("focused", focused);
    v.push("id", id_text(id));
    v.push("is_leaf", is_leaf);
    v.push("name", name);
    v.push("only_local", only_local);
    v.push("only_online", only_online);
    v.push("selected", selected);
    return v;
}

// Works in three passes over positions in `folders`: link children to parents, sum the file counts
// upwards, then walk down from the starting rows. The result depends on the input order alone, so
// sync_state can pass folders sorted by score and get siblings in that order.
std::vector<FolderNode> build_folder_nodes(const std::vector<const core::records::UiFolder*>& folders,
                                           std::uint64_t base_depth, const std::set<std::int64_t>& expanded,
                                           const std::set<std::int64_t>& selected, std::optional<std::int64_t> focused,
                                           std::optional<std::int64_t> editing) {
    const std::size_t n = folders.size();
    std::unordered_map<std::int64_t, std::size_t> at;  // id -> position in `folders`
    at.reserve(n);
    // With a repeated id, emplace keeps the first position.
    for (std::size_t i = 0; i < n; ++i) at.emplace(folders[i]->id, i);
    // Children in list order, which keeps them ordered by ranking, then id.
    std::vector<std::vector<std::size_t>> children(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto p = at.find(folders[i]->parent_id);
        // A folder that names itself as parent is not linked as its own child. A parent outside
        // the list gives no link either, which later makes the folder a starting row.
        if (p != at.end() && p->second != i) children[p->second].push_back(i);
    }
    std::vector<std::uint64_t> total(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // A negative count is raised to 0 before the cast, since -1 would turn into a huge
        // unsigned number.
        const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(folders[i]->file_count, 0));
        std::size_t x = i;
        // Adds this folder's own count to itself and to every listed ancestor, so a total covers
        // the whole subtree, hidden rows included. With root 1, its children 2 and 3, and 4 below
        // one child, the root ends at 10.
        for (std::size_t steps = 0;; ++steps) {
            // A chain without a loop visits at most n folders, so passing n steps proves that the
            // parents loop.
            if (steps > n) {
                sidebar_log_cycle(folders[i]->id);
                break;
            }
            total[x] += count;
            auto p = at.find(folders[x]->parent_id);
            if (p == at.end() || p->second == x) break;
            x = p->second;
        }
    }
    auto make = [&](std::size_t i, std::uint64_t depth) {
        const auto& f = *folders[i];
        FolderNode node;
        node.id = f.id;
        node.name = f.name;
        node.descendant_count = total[i];
        node.only_online = f.only_online;
        node.only_local = f.only_local;
        node.is_leaf = children[i].empty();
        node.expanded = expanded.count(f.id) > 0;
        node.selected = selected.count(f.id) > 0;
        node.focused = focused && *focused == f.id;
        node.editing = editing && *editing == f.id;
        node.depth = depth;
        return node;
    };
    std::vector<FolderNode> out;
    std::vector<bool> emitted(n, false);
    for (std::size_t r = 0; r < n; ++r) {
        const auto& f = *folders[r];
        // Skips the trash and its direct children as starting rows. Folders deeper in the trash
        // have a listed parent, so they are reached only through that parent, which is never
        // started.
        if (f.id == kTrashId || f.parent_id == kTrashId) continue;
        // A folder whose parent is listed waits for the walk from that parent. Members of a loop
        // all have a listed parent, so none of them starts a walk and the loop stays out of the
        // rows.
        if (at.count(f.parent_id) && at.at(f.parent_id) != r) continue;
        if (f.parent_id == f.id) continue;  // its own parent: part of a cycle
        // Depth first without recursion: a deep tree must not exhaust the stack.
        std::vector<std::pair<std::size_t, std::uint64_t>> stack;
        // Folder 1 sits at the base depth. Other starting rows have a parent outside the list and
        // go one level deeper, beside the children of folder 1: with base 1 they get depth 2.
        stack.emplace_back(r, f.id == 1 ? base_depth : base_depth + 1);
        while (!stack.empty()) {
            // The pair is copied, not referenced, because pop_back destroys the element on the
            // next line.
            auto [i, depth] = stack.back();
            stack.pop_back();
            if (emitted[i]) continue;
            emitted[i] = true;
            out.push_back(make(i, depth));
            const auto& node = out.back();
            // A row at the base depth is open even when its id is not in `expanded`; other rows
            // need the mark. Children of a closed row are not pushed, so nothing below it is
            // emitted.
            if (node.is_leaf || !(node.expanded || depth == base_depth)) continue;
            // The stack returns the last push first, so pushing in reverse makes the first child
            // come out first.
            for (auto c = children[i].rbegin(); c != children[i].rend(); ++c) stack.emplace_back(*c, depth + 1);
        }
    }
    return out;
}

codec::Value ui_folder_value(const core::records::UiFolder& f) {
    namespace wire = core::records::wire;
    // An absent optional becomes null and keeps its key, so the object has the same keys for every
    // folder.
    auto opt_text = [](const std::optional<std::string>& s) { return s ? codec::Value(*s) : codec::Value(); };
    codec::Value v = codec::Value::object();
    v.push("created_at", wire::format_datetime(f.created_at));
    v.push("description", opt_text(f.description));
    v.push("file_count", static_cast<std::uint64_t>(std::max<std::int64_t>(f.file_count, 0)));
    v.push("folder_count", static_cast<std::uint64_t>(std::max<std::int64_t>(f.folder_count, 0)));
    v.push("has_thumb", f.has_thumb);
    v.push("id", id_text(f.id));
    v.push("is_deleted", f.is_deleted);
    v.push("layout", opt_text(f.layout));
    v.push("mtime", f.mtime ? codec::Value(id_text(*f.mtime)) : codec::Value());
    v.push("name", f.name);
    v.push("name_pinyin", opt_text(f.name_pinyin));
    v.push("only_local", f.only_local);
    v.push("only_online", f.only_online);
    v.push("parent_id", id_text(f.parent_id));
    v.push("ranking", id_text(f.ranking));
    v.push("sort_by", f.sort_by ? codec::Value(std::string(core::db::to_text(*f.sort_by))) : codec::Value());
    v.push("sort_order", f.sort_order ? codec::Value(std::string(core::db::to_text(*f.sort_order))) : codec::Value());
    v.push("updated_at", wire::format_datetime(f.updated_at));
    return v;
}

std::optional<std::int64_t> name_match_filters(std::string_view name, const std::optional<std::string_view>& pinyin,
                                               const std::vector<core::query::Filter>* filters) {
    // No filters means everything matches with score 0, which differs from nullopt, the answer for
    // no match.
    if (!filters || filters->empty()) return 0;
    std::int64_t total = 0;
    for (const auto& filter : *filters) {
        auto by_name = ::vellora::score::fuzzy_match(name, filter.text);
        std::optional<::vellora::score::FuzzyMatch> by_pinyin;
        if (pinyin) by_pinyin = ::vellora::score::fuzzy_match(*pinyin, filter.text);
        // Every filter value must hit at least one of the two texts; a single miss rejects the
        // name whatever the other values scored.
        if (!by_name && !by_pinyin) return std::nullopt;
        // Hits in both texts count together: 5 from the name and 3 from the pinyin add 8 for that
        // value.
        if (by_name) total += by_name->score;
        if (by_pinyin) total += by_pinyin->score;
    }
    return total;
}

std::optional<std::int64_t> folder_match_filters(const core::records::UiFolder& f,
                                                 const std::vector<core::query::Filter>* filters) {
    std::optional<std::string_view> pinyin;
    // The view points into the record's own string, which outlives the call, so no text is copied.
    if (f.name_pinyin) pinyin = *f.name_pinyin;
    return name_match_filters(f.name, pinyin, filters);
}

// ---- the folder list

void Sidebar::sort_folders() {
    // The id breaks ties between equal rankings, so distinct folders have one fixed order.
    // upsert_folder searches with the same comparison, and the two must change together. Sorting
    // moves records, so positions in `folder_index` are stale until rebuild_index runs.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return a.ranking != b.ranking ? a.ranking < b.ranking : a.id < b.id;
    });
}

void Sidebar::rebuild_index() {
    folder_index.clear();
    folder_index.reserve(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) folder_index[folders[i].id] = i;
}

// The index comes first because rebuild_ancestor_paths looks parents up through it; with old
// positions it would follow the wrong records.
void Sidebar::rebuild_all() {
    rebuild_index();
    rebuild_nodes();
    rebuild_ancestor_paths();
}

// The marks are kept by id and not cleared here, so folders present in both the old and the new
// list keep their expanded and selected state.
void Sidebar::set_folders(std::vector<core::records::UiFolder> list) {
    folders = std::move(list);
    sort_folders();
    rebuild_all();
}

// The list stays sorted without a full sort: a kept record keeps its
// ranking and so its place, a new one goes where (ranking, id) puts it. The
// ancestor paths change only with a parent.
void Sidebar::upsert_folder(core::records::UiFolder folder) {
    auto it = folder_index.find(folder.id);
    // The position is trusted only if it lies within the list and still holds this id; otherwise
    // the record takes the insert path.
    if (it != folder_index.end() && it->second < folders.size() && folders[it->second].id == folder.id) {
        auto& old = folders[it->second];
        // The record comes from the folder's entry; what its folder row holds
        // (counts, ranking, layout and sort) changes only with that row.
        folder.file_count = old.file_count;
        folder.folder_count = old.folder_count;
        folder.ranking = old.ranking;
        // Moving the layout out is fine because `old` is overwritten as a whole below.
        folder.layout = std::move(old.layout);
        folder.sort_by = old.sort_by;
        folder.sort_order = old.sort_order;
        // Compared before the assignment, which replaces the old parent.
        const bool moved = old.parent_id != folder.parent_id;
        old = std::move(folder);
        rebuild_nodes();
        // The record stays at its position, so the index remains valid. A new parent changes the
        // path of every folder below as well, hence the rebuild of all paths.
        if (moved) rebuild_ancestor_paths();
        return;
    }
    // Binary search needs the list sorted by this same comparison. With rankings 0 and 7 present,
    // a new folder of ranking 1 lands between them.
    auto at = std::lower_bound(folders.begin(), folders.end(), folder, [](const auto& a, const auto& b) {
        return a.ranking != b.ranking ? a.ranking < b.ranking : a.id < b.id;
    });
    folders.insert(at, std::move(folder));
    // The insertion shifts every later position, so the index must be rebuilt along with the rows.
    rebuild_all();
}

// Children of the removed folder stay in the list. Their parent is then unknown, so
// build_folder_nodes shows them as starting rows at depth 2. An id that is not in the list changes
// nothing but still costs a rebuild.
void Sidebar::remove_folder(std::int64_t id) {
    folders.erase(std::remove_if(folders.begin(), folders.end(), [&](const auto& f) { return f.id == id; }),
                  folders.end());
    rebuild_all();
}

void Sidebar::update_folder_attrs(const core::db::Folder& folder) {
    auto it = folder_index.find(folder.entry_id);
    if (it == folder_index.end() || it->second >= folders.size()) return;
    auto& cached = folders[it->second];
    cached.folder_count = folder.folder_count;
    cached.file_count = folder.file_count;
    cached.layout = folder.layout;
    cached.sort_by = folder.sort_by;
    cached.sort_order = folder.sort_order;
    // Done after the other fields because the sort moves records: afterwards `cached` refers to
    // whichever record landed in that slot and must not be used.
    if (cached.ranking != folder.ranking) {
        cached.ranking = folder.ranking;
        sort_folders();
        rebuild_index();
    }
    // Parents are not among the attributes: the ancestor paths stay.
    rebuild_nodes();
}

// The pointer refers into `folders` and is good only until the list is next changed or sorted.
// Null means the id is unknown.
const core::records::UiFolder* Sidebar::find_folder(std::int64_t id) const {
    auto it = folder_index.find(id);
    if (it == folder_index.end() || it->second >= folders.size()) return nullptr;
    return &folders[it->second];
}

// This is a flag and not a counter, so nested calls do not add up: the first end_deferred_rebuilds
// ends the delay. Only the visible rows wait; the index and ancestor paths still follow each
// change at once.
void Sidebar::defer_node_rebuilds() { defer_nodes_ = true; }

void Sidebar::end_deferred_rebuilds() {
    // Cleared before the rebuild, since rebuild_nodes would otherwise just mark itself pending
    // again.
    defer_nodes_ = false;
    if (!nodes_pending_) return;
    nodes_pending_ = false;
    rebuild_nodes();
}

// Builds the rows afresh from the records and the marks. While deferred it only notes the request,
// so until the end of the batch `folder_tree` and `folder_nodes` show the earlier state.
void Sidebar::rebuild_nodes() {
    if (defer_nodes_) {
        nodes_pending_ = true;
        return;
    }
    std::vector<const core::records::UiFolder*> list;
    list.reserve(folders.size());
    for (const auto& f : folders) {
        // With the trash left out, its direct children are still recognised by their parent id in
        // build_folder_nodes.
        if (f.id != kTrashId) list.push_back(&f);
    }
    auto nodes = build_folder_nodes(list, 1, expanded, selected, focused, editing);
    folder_tree.clear();
    folder_nodes.clear();
    folder_tree.reserve(nodes.size());
    for (auto& node : nodes) {
        auto key = id_text(node.id);
        // The key is copied here and moved on the next line, so this order matters. The map sorts
        // its keys as text, which is why the display order needs its own vector.
        folder_tree.push_back(key);
        folder_nodes.insert_or_assign(std::move(key), std::move(node));
    }
}

// Writes the parents of each folder, nearest first, with a slash on both sides of every id: a
// folder in 10002, itself in 1, gets "/10002/1/". Needs an up-to-date index.
void Sidebar::rebuild_ancestor_paths() {
    std::unordered_map<std::int64_t, std::string> paths;
    paths.reserve(folders.size());
    for (const auto& f : folders) {
        std::string text = "/";
        std::int64_t id = f.parent_id;
        for (std::size_t steps = 0;; ++steps) {
            if (steps > folders.size()) {
                sidebar_log_cycle(f.id);
                break;
            }
            text += std::to_string(id);
            text += '/';
            // An id that is not regular, such as the root, is written and ends the path. An
            // unknown parent does the same: an orphan of 999 gets "/999/".
            if (!is_regular_id(id)) break;
            const auto* up = find_folder(id);
            if (!up) break;
            id = up->parent_id;
        }
        paths.emplace(f.id, std::move(text));
    }
    ancestor_paths = std::move(paths);
}

// A folder counts as inside itself. Beyond that the answer comes from the stored path, so an
// unknown parent gives false.
bool Sidebar::is_in_folder(std::int64_t entry_parent_id, std::int64_t folder_id) const {
    if (entry_parent_id == folder_id) return true;
    auto it = ancestor_paths.find(entry_parent_id);
    if (it == ancestor_paths.end()) return false;
    // The slashes make the search match whole ids: looking for 1 searches "/1/", which "/10002/"
    // does not contain.
    return it->second.find("/" + std::to_string(folder_id) + "/") != std::string::npos;
}

std::vector<std::int64_t> Sidebar::ancestor_ids(std::int64_t folder_id) const {
    std::vector<std::int64_t> out;
    const auto* f = find_folder(folder_id);
    while (f) {
        // Checked before each push, so a loop yields at most one entry more than there are
        // folders.
        if (out.size() > folders.size()) {
            sidebar_log_cycle(folder_id);
            break;
        }
        if (f->parent_id <= 0) break;
        // The parent's id is added before it is looked up, so an unknown parent still appears as
        // the last entry.
        out.push_back(f->parent_id);
        f = find_folder(f->parent_id);
    }
    return out;
}

// ---- marks

void Sidebar::focus_folder(std::int64_t id) {
    if (focused && *focused == id) return;
    auto node = folder_nodes.find(id_text(id));
    // Returns before the old mark is touched, so asking for a hidden folder leaves the current
    // focus alone.
    if (node == folder_nodes.end()) return;
    if (focused) {
        auto old = folder_nodes.find(id_text(*focused));
        if (old != folder_nodes.end()) old->second.focused = false;
    }
    node->second.focused = true;
    focused = id;
}

std::optional<std::int64_t> Sidebar::defocus_folder() {
    if (!focused) return std::nullopt;
    auto old = folder_nodes.find(id_text(*focused));
    if (old != folder_nodes.end()) old->second.focused = false;
    auto was = focused;
    focused.reset();
    return was;
}

void Sidebar::start_editing(std::int64_t id) {
    if (editing) {
        auto old = folder_nodes.find(id_text(*editing));
        if (old != folder_nodes.end()) old->second.editing = false;
    }
    auto node = folder_nodes.find(id_text(id));
    if (node != folder_nodes.end()) node->second.editing = true;
    // Recorded even when the folder has no row, unlike focus_folder; the next rebuild that shows
    // the folder applies the mark.
    editing = id;
}

void Sidebar::finish_editing(std::int64_t id, const std::optional<std::string>& name) {
    editing.reset();
    auto node = folder_nodes.find(id_text(id));
    if (node == folder_nodes.end()) return;
    node->second.editing = false;
    // Changes only the visible row. The record in `folders` keeps its name until upsert_folder or
    // set_folders brings a new one, and a rebuild before then shows the old name again.
    if (name) node->second.name = *name;
}

// Searches the full list and not the rows, so folders hidden under closed parents are found too.
// The starting id is not part of the result.
std::vector<std::int64_t> Sidebar::descendants(std::int64_t id) const {
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> seen{id};
    // Depth first, children in list order; a folder met twice is a cycle.
    std::vector<std::pair<std::int64_t, std::size_t>> stack{{id, 0}};
    while (!stack.empty()) {
        // Both names refer into the stack. `from` must be advanced before the emplace_back below,
        // which may reallocate and leave them dangling.
        auto& [parent, from] = stack.back();
        std::size_t i = from;
        for (; i < folders.size(); ++i) {
            if (folders[i].parent_id == parent && folders[i].id != parent) break;
        }
        if (i >= folders.size()) {
            stack.pop_back();
            continue;
        }
        from = i + 1;
        const auto child = folders[i].id;
        // The start is in `seen` from the beginning, so a loop leading back to it ends here
        // without listing it.
        if (!seen.insert(child).second) {
            sidebar_log_cycle(child);
            continue;
        }
        out.push_back(child);
        stack.emplace_back(child, 0);
    }
    return out;
}

// Returns every id below, then `id` itself last, including leaves and folders that were already
// expanded.
std::vector<std::int64_t> Sidebar::expand_recursively(std::int64_t id) {
    auto ids = descendants(id);
    ids.push_back(id);
    expanded.insert(ids.begin(), ids.end());
    rebuild_nodes();
    return ids;
}

// Returns only the ids that really were expanded, the given one first, unlike expand_recursively.
std::vector<std::int64_t> Sidebar::collapse_recursively(std::int64_t id) {
    std::vector<std::int64_t> ids{id};
    auto below = descendants(id);
    ids.insert(ids.end(), below.begin(), below.end());
    std::vector<std::int64_t> removed;
    for (auto x : ids) {
        if (expanded.erase(x)) removed.push_back(x);
    }
    rebuild_nodes();
    return removed;
}

// The rows are unmarked while `selected` still holds the ids; clearing the set first would leave
// the marks standing.
void Sidebar::clear_folder_selection() {
    for (auto id : selected) {
        auto node = folder_nodes.find(id_text(id));
        if (node != folder_nodes.end()) node->second.selected = false;
    }
    selected.clear();
}

// Leaves exactly one folder selected. A hidden folder is recorded too and shows its mark once it
// has a row.
void Sidebar::select_folder(std::int64_t id) {
    clear_folder_selection();
    selected.insert(id);
    auto node = folder_nodes.find(id_text(id));
    if (node != folder_nodes.end()) node->second.selected = true;
}

void Sidebar::select_shortcut(std::uint8_t kind) {
    for (auto& s : shortcuts) s.selected = s.id == kind;
}

// Reduces the route to either one shortcut or one folder, so the two are not highlighted together.
// A route that fits no branch keeps kind 0 and no folder, which clears both.
void Sidebar::select_by_route(const protocol::RouteMatch& route) {
    namespace rm = protocol::route_match;
    namespace fc = protocol::file_context;
    // Reads the last ancestor as the topmost one, the order ancestor_ids uses. Folders in the
    // trash have no row to select, so the Trash shortcut stands in for them.
    auto in_trash = [](const std::vector<std::int64_t>& ancestors) {
        return !ancestors.empty() && ancestors.back() == kTrashId;
    };
    std::uint8_t kind = 0;
    std::optional<std::int64_t> folder;
    if (std::holds_alternative<rm::FilesAll>(route)) {
        kind = kAllShortcut;
    } else if (std::holds_alternative<rm::FilesUncategorized>(route)) {
        kind = kUncategorizedShortcut;
    } else if (std::holds_alternative<rm::FilesTrash>(route)) {
        kind = kTrashShortcut;
    } else if (auto* f = std::get_if<rm::FilesFolder>(&route)) {
        if (in_trash(f->ancestor_ids)) {
            kind = kTrashShortcut;
        } else {
            folder = f->folder_id;
        }
    } else if (auto* file = std::get_if<rm::FilesFile>(&route)) {
        // A file highlights the place it was opened from, as given by its context.
        const auto& c = file->context;
        if (std::holds_alternative<fc::All>(c)) {
            kind = kAllShortcut;
        } else if (std::holds_alternative<fc::Uncategorized>(c)) {
            kind = kUncategorizedShortcut;
        } else if (std::holds_alternative<fc::Trash>(c)) {
            kind = kTrashShortcut;
        } else if (auto* in = std::get_if<fc::Folder>(&c)) {
            if (in_trash(in->ancestor_ids)) {
                kind = kTrashShortcut;
            } else {
                folder = in->folder_id;
            }
        }
    } else if (std::holds_alternative<rm::TagsAll>(route)) {
        kind = kTagsShortcut;
    } else if (std::holds_alternative<rm::Browser>(route)) {
        kind = kBrowserShortcut;
    }
    select_shortcut(kind);
    if (folder) {
        select_folder(*folder);
    } else {
        clear_folder_selection();
    }
}

// ---- values

codec::Value Sidebar::shortcuts_value() const {
    codec::Value a = codec::Value::array();
    for (const auto& s : shortcuts) a.as_array().push_back(shortcut_value(s));
    return a;
}

codec::Value Sidebar::folders_value() const {
    codec::Value o = codec::Value::object();
    // Covers the whole list, including the trash and folders without a visible row.
    for (const auto& f : folders) o.push(tagged_id_text(f.id), ui_folder_value(f));
    o.normalize();
    return o;
}

codec::Value Sidebar::sync_state() const {
    log::debug(kSidebarTarget, "app.state.filters",
               {{"filters", codec::write<core::query::Filters, protocol::kinds::Filters>(filters)}});
    codec::Value v = codec::Value::object();
    codec::Value tree = codec::Value::array();
    codec::Value nodes = codec::Value::object();
    // Without filters the stored rows are sent as they are and "filters" is null.
    if (filters.is_empty()) {
        v.push("filters", codec::Value());
        for (const auto& id : folder_tree) tree.as_array().push_back(id);
        for (const auto& [id, node] : folder_nodes) nodes.push(id, node.value());
    } else {
        // Only filename values narrow the list. When there are none, every folder matches with
        // score 0.
        const auto* names = filters.get(core::query::FilterType::Filename);
        std::vector<std::pair<std::int64_t, const core::records::UiFolder*>> matches;
        for (const auto& f : folders) {
            if (auto score = folder_match_filters(f, names)) matches.emplace_back(*score, &f);
        }
        // The stable sort keeps folders of equal score in ranking order, because `folders` is
        // already sorted that way.
        std::stable_sort(matches.begin(), matches.end(), [](auto& a, auto& b) { return a.first > b.first; });
        std::vector<const core::records::UiFolder*> list;
        for (const auto& [score, f] : matches) {
            // Drops the root and the trash even when their names match. Without the root, a match
            // whose parent did not match starts at depth 2.
            if (is_regular_id(f->id)) list.push_back(f);
        }
        // Built for this value alone; the stored rows stay untouched for when the search ends.
        // Links, leaf marks and totals cover the matches only, and a match under another match
        // still needs that parent expanded.
        for (auto& node : build_folder_nodes(list, 1, expanded, selected, focused, editing)) {
            auto key = id_text(node.id);
            tree.as_array().push_back(key);
            nodes.push(key, node.value());
        }
        v.push("filters", sidebar_parsed(codec::write<core::query::Filters, protocol::kinds::Filters>(filters)));
    }
    v.push("folder_nodes", nodes.normalized());
    v.push("folder_tree", std::move(tree));
    v.push("shortcuts", shortcuts_value());
    v.push("show_status", show_status);
    v.normalize();
    return v;
}

}  // namespace vellora::uix::state
