// The filter bar of a files page: its filter map and the listing query made
// from it, the open facet panel, facet counts per filter kind, the tree of
// folders holding matches, and the state written under the page's path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vellora_core/library/library.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_uix/nav/page.h"
#include "vellora_uix/state/sidebar.h"

namespace vellora::uix::pages {

using core::query::FilterType;

// The filter kind named by the second piece of a facet text ("/tag",
// "filters/tag"); none when there is no second piece.
std::optional<FilterType> facet_type(std::string_view facet);

class FilterBar {
public:
    explicit FilterBar(core::query::Filters filters = {});

    core::query::Query query(const protocol::Route& route, std::uint32_t limit) const;
    void retain_facets(const core::query::Filters* filters);
    // Counts kept for panels that are closed no longer hold once the
    // library's entries change: opening such a panel counts anew.
    void forget_closed_facets();
    void toggle_facet(nav::RouteContext& ctx, std::string_view facet);
    void expand_facet(nav::RouteContext& ctx, std::string_view facet, bool expand);
    void set_facet_counts(FilterType type, std::map<std::string, std::uint64_t> counts);
    void rebuild_folder_tree(const state::Sidebar& sidebar);
    void mark_selected_folders();
    void sync_state(const Sender<Message>& engine, std::uint64_t page_id) const;

    bool filtering() const { return !filters_.is_empty(); }
    core::query::Filters& filters() { return filters_; }
    const core::query::Filters& filters() const { return filters_; }
    std::map<FilterType, std::map<std::string, std::uint64_t>>& facets() { return facets_; }
    const std::map<FilterType, std::map<std::string, std::uint64_t>>& facets() const { return facets_; }
    std::map<FilterType, core::query::Occur>& occurs() { return occurs_; }
    std::optional<std::map<std::int64_t, std::uint64_t>>& folder_counts() { return folder_counts_; }
    const std::map<std::string, state::FolderNode>& folder_nodes() const { return folder_nodes_; }
    const std::vector<std::string>& folder_tree() const { return folder_tree_; }
    const std::set<std::int64_t>& expanded() const { return expanded_; }
    std::optional<FilterType> active() const { return active_; }

    // The values written under "filter_bar", by key.
    codec::Value value_of(std::string_view key) const;

private:
    // Keeps the folder tree in step with whether folder counts are kept.
    void facets_changed();
    std::map<FilterType, std::map<std::string, std::uint64_t>> facets_;
    std::map<FilterType, core::query::Occur> occurs_;
    std::vector<std::string> folder_tree_;
    std::map<std::string, state::FolderNode> folder_nodes_;
    std::set<std::int64_t> expanded_;
    core::query::Filters filters_;
    std::optional<std::map<std::int64_t, std::uint64_t>> folder_counts_;
    std::optional<FilterType> active_;
};

}  // namespace vellora::uix::pages
