/*
 * Turns a route and the bar's filters into a listing query, and keeps the facet panel's state
 * beside it. Opening a panel without kept counts sends a count query to the thread pool; the
 * answer comes back as a posted outcome, and set_facet_counts stores it. Folder counts are set
 * through folder_counts(), after which rebuild_folder_tree turns them into nodes. An edit made
 * through filters() refreshes nothing by itself: the nodes' selected marks follow once
 * mark_selected_folders runs, and clients see changes once sync_state posts them.
 */
#include "vellora_uix/pages/filter_bar.h"

#include <algorithm>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "vellora_core/library/library.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/pages/page_values.h"
#include "vellora_uix/state/app_state.h"

namespace vellora::uix::pages {

namespace {
constexpr std::string_view kFilterBarTarget = "vellora_uix::app::pages::files_page";
namespace rm = protocol::route_match;
using core::query::Query;
}  // namespace

// A leading slash yields an empty first piece, so "/tag" splits into "" and "tag" and piece 1 is
// the kind. Plain "tag" has one piece and gives nullopt.
std::optional<FilterType> facet_type(std::string_view facet) {
    const auto pieces = split_slash(facet);
    if (pieces.size() < 2) return std::nullopt;
    return core::query::filter_type_from_str(pieces[1]);
}

FilterBar::FilterBar(core::query::Filters filters) : filters_(std::move(filters)) {}

Query FilterBar::query(const protocol::Route& route, std::uint32_t limit) const {
    Query q;
    q.filtering = filtering();
    // The limit is signed in the query, so larger values are capped: 3000000000 becomes 2147483647
    // instead of turning negative.
    q.limit = static_cast<std::int32_t>(std::min<std::uint32_t>(limit, INT32_MAX));
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, rm::FilesAll>) {
                q = Query::with_entry_type(Query::all(q), core::query::EntryType::File);
            } else if constexpr (std::is_same_v<T, rm::FilesUncategorized>) {
                q = Query::with_entry_type(Query::uncategorized(q), core::query::EntryType::File);
            } else if constexpr (std::is_same_v<T, rm::FilesTrash>) {
                // A trash route that names no folder lists folder 2.
                q = Query::in_folder(q, t.folder_id.value_or(2));
            } else if constexpr (std::is_same_v<T, rm::FilesFolder>) {
                q = Query::in_folder(q, t.folder_id);
            } else {
                q = Query::all(q);
            }
        },
        route.target);
    // This comes after the visit because the branches reassign q as a whole. With filters set, the
    // listing holds files only, even on folder and trash routes, which set no entry type above.
    if (filtering()) {
        q.filters = filters_;
        q.entry_type = core::query::EntryType::File;
    }
    return q;
}

// Keeps counts only for kinds that have a key in the given filters; null drops them all. If the
// folder counts go, facets_changed drops the tree with them.
void FilterBar::retain_facets(const core::query::Filters* filters) {
    if (!filters) {
        facets_.clear();
    } else {
        for (auto it = facets_.begin(); it != facets_.end();) {
            it = filters->contains_key(it->first) ? std::next(it) : facets_.erase(it);
        }
    }
    facets_changed();
}

// The open panel's counts stay, since they are on show. When nothing is dropped, the folder tree
// is left untouched.
void FilterBar::forget_closed_facets() {
    bool forgot = false;
    for (auto it = facets_.begin(); it != facets_.end();) {
        const bool open = active_ && *active_ == it->first;
        forgot = forgot || !open;
        it = open ? std::next(it) : facets_.erase(it);
    }
    if (forgot) facets_changed();
}

// Folder counts in facets_ decide whether the tree lives. While they are there, only the selected
// marks are renewed; once gone, counts, nodes and expanded folders are reset together, so a later
// opening starts collapsed.
void FilterBar::facets_changed() {
    if (facets_.count(FilterType::Folder)) {
        mark_selected_folders();
        return;
    }
    folder_counts_.reset();
    folder_nodes_.clear();
    expanded_.clear();
    // The tree's ids go with its nodes: a tree without nodes shows nothing.
    folder_tree_.clear();
}

void FilterBar::toggle_facet(nav::RouteContext& ctx, std::string_view facet) {
    const auto type = facet_type(facet);
    if (!type) return;  // no kind named: nothing to open
    // Three cases: the open panel closes, a panel with kept counts opens without a query, and one
    // without counts opens at once while its counts are still being loaded.
    if (active_ == type) {
        active_.reset();
    } else if (facets_.count(*type)) {
        active_ = type;
    } else {
        active_ = type;
        if (ctx.app.library) {
            // The task owns copies of what it needs and never touches this object, which may
            // change or go away while it runs. The generation and route id travel with the outcome
            // to tell which state and page it was made for. Limit 0 is passed because facet counts
            // are wanted here, not rows.
            ctx.app.pool.execute([lib = *ctx.app.library, q = query(ctx.route, 0), root = std::string(facet),
                                  route_id = ctx.route.id, tx = ctx.app.senders.first, gen = ctx.app.generation] {
                auto counts = lib.query_facets(q, root);
                if (!counts.ok()) {
                    log::error(kFilterBarTarget, "Error loading facets", {{"error", counts.error().log_debug()}});
                    post(tx, Outcome{gen, outcome::Error{counts.error().message()}, target::Page{route_id}});
                    return;
                }
                post(tx, Outcome{gen, outcome::Facets{root, std::move(counts).value()}, target::Page{route_id}});
            });
        }
    }
    if (ctx.page_id) sync_state(ctx.app.senders.first, *ctx.page_id);
}

void FilterBar::expand_facet(nav::RouteContext& ctx, std::string_view facet, bool expand) {
    const auto pieces = split_slash(facet);
    if (pieces.size() < 3 || core::query::filter_type_from_str(pieces[1]) != FilterType::Folder) return;
    const auto id = parse_i64(pieces[2]);
    if (!id) return;  // not a folder id
    // insert and erase report whether the set really changed, so expanding an already expanded
    // folder doesn't rebuild the tree.
    const bool changed = expand ? expanded_.insert(*id).second : expanded_.erase(*id) != 0;
    if (changed) rebuild_folder_tree(ctx.app.app_state.sidebar);
    if (ctx.page_id) sync_state(ctx.app.senders.first, *ctx.page_id);
}

void FilterBar::set_facet_counts(FilterType type, std::map<std::string, std::uint64_t> counts) {
    facets_[type] = std::move(counts);
}

// Does nothing until folder counts are set. Only regular folders with a count become nodes, so a
// folder without matches is left out even if expanded.
void FilterBar::rebuild_folder_tree(const state::Sidebar& sidebar) {
    if (!folder_counts_) return;
    std::vector<const core::records::UiFolder*> folders;
    for (const auto& f : sidebar.folders) {
        if (state::is_regular_id(f.id) && folder_counts_->count(f.id)) folders.push_back(&f);
    }
    auto nodes = state::build_folder_nodes(folders, 0, expanded_, {}, std::nullopt, std::nullopt);
    folder_tree_.clear();
    folder_nodes_.clear();
    for (auto& node : nodes) {
        auto it = folder_counts_->find(node.id);
        node.descendant_count = it == folder_counts_->end() ? 0 : it->second;
        // folder_tree_ keeps the display order, which the node map can't: its text keys sort "10"
        // before "9". The id is read before the node is moved into the map.
        folder_tree_.push_back(std::to_string(node.id));
        folder_nodes_.insert_or_assign(std::to_string(node.id), std::move(node));
    }
    // Fresh nodes carry no marks from the current filters, so they are set again here.
    mark_selected_folders();
}

void FilterBar::mark_selected_folders() {
    std::set<std::int64_t> chosen;
    if (const auto* list = filters_.get(FilterType::Folder)) {
        for (const auto& f : *list) {
            // An excluded folder isn't shown as selected: with 12 wanted and 13 as MustNot, only
            // node 12 is marked. Each node's flag is overwritten, which also clears old marks.
            if (f.occur == core::query::Occur::MustNot) continue;
            if (auto id = parse_i64(f.text)) chosen.insert(*id);  // a value that is no id selects nothing
        }
    }
    for (auto& [key, node] : folder_nodes_) node.selected = chosen.count(node.id) != 0;
}

// An unknown key gives a null value, as does "active" with no panel open.
codec::Value FilterBar::value_of(std::string_view key) const {
    if (key == "active") return active_ ? codec::Value(filter_type_name(*active_)) : codec::Value();
    if (key == "filters") {
        codec::Value v = codec::Value::object();
        for (const auto& [type, list] : filters_.map()) {
            if (list.empty()) continue;
            codec::Value items = codec::Value::array();
            for (const auto& f : list) {
                codec::Value item = codec::Value::object();
                // Tag and folder values are written in facet key form, so folder "12" becomes
                // "~n12"; other kinds keep their plain text. Each item is an object with one
                // member, the occur name.
                const bool keyed = type == FilterType::Tag || type == FilterType::Folder;
                item.push(std::string(occur_name(f.occur)), keyed ? facet_key(type, f.text) : f.text);
                items.as_array().push_back(std::move(item));
            }
            v.push(std::string(filter_type_name(type)), std::move(items));
        }
        v.normalize();
        return v;
    }
    if (key == "facets") {
        codec::Value v = codec::Value::object();
        for (const auto& [type, counts] : facets_) {
            codec::Value c = codec::Value::object();
            for (const auto& [k, n] : counts) c.push(k, n);
            v.push(std::string(filter_type_name(type)), c.normalized());
        }
        v.normalize();
        return v;
    }
    if (key == "occurs") {
        codec::Value v = codec::Value::object();
        for (const auto& [type, occur] : occurs_) v.push(std::string(filter_type_name(type)), occur_name(occur));
        v.normalize();
        return v;
    }
    if (key == "folder_tree") {
        codec::Value v = codec::Value::array();
        for (const auto& id : folder_tree_) v.as_array().push_back(id);
        return v;
    }
    if (key == "folder_nodes") {
        codec::Value v = codec::Value::object();
        for (const auto& [id, node] : folder_nodes_) v.push(id, node.value());
        v.normalize();
        return v;
    }
    if (key == "filtering") return codec::Value(filtering());
    return codec::Value();
}

void FilterBar::sync_state(const Sender<Message>& engine, std::uint64_t page_id) const {
    const std::string base = page_path(page_id) + "/filter_bar/";
    // Every key is posted whole on each call, with no comparison to what was sent before. A key
    // added here needs a branch in value_of, or null is written for it.
    for (const char* key : {"active", "filters", "facets", "occurs", "folder_tree", "folder_nodes", "filtering"}) {
        post(engine, state::StateChange::set(base + key, value_of(key)));
    }
}

}  // namespace vellora::uix::pages
