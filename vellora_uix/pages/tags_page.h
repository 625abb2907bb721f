// The tags page: the library's tags of one group (all, without a group,
// unused, or a tag group) with the number of files that carry each, the tag
// groups with their sizes, a filename filter over the names, and a
// selection of tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "vellora_uix/nav/page.h"
#include "vellora_uix/state/selection.h"

namespace vellora::core::library {
class Library;
}

namespace vellora::uix::pages {

class TagsPage final : public nav::Page {
public:
    explicit TagsPage(std::uint64_t id) : id_(id) {}

    std::uint64_t id() const override { return id_; }
    void init(nav::RouteContext& ctx) override;
    void remove_state(nav::RouteContext& ctx) override;
    bool can_reuse(const protocol::Route&) const override { return true; }
    bool collectable() const override;
    void refresh(nav::RouteContext& ctx) override { load_counts(ctx); }
    void sync_state(nav::RouteContext& ctx, bool full) override;
    void reenter(nav::RouteContext& ctx, const protocol::RouteMatch&) override;
    std::pair<std::uint64_t, std::uint64_t> scroll_position() const override { return {scroll_x_, scroll_y_}; }
    bool handle_request(nav::RouteContext& ctx, std::uint64_t seq, protocol::Request request) override;
    void handle_data_event(nav::RouteContext& ctx, PageResult result) override;
    void view_event(nav::RouteContext& ctx, protocol::ViewEvent event) override;
    void page_event(nav::RouteContext& ctx, protocol::PageEvent event) override;
    void handle_db_event(nav::RouteContext& ctx, const core::records::DbEvent& event) override;
    void action_event(nav::RouteContext& ctx, const refresh::PageResults& notice) override;

    void load_counts(nav::RouteContext& ctx);
    // Runs on the pool: files per tag from the search index's facets; empty on failure.
    static std::map<std::int64_t, std::uint64_t> query_tag_counts(const core::library::Library& library);
    void recount_groups(nav::RouteContext& ctx);
    // In group 3 only the listed (unused) tags; the order is the displayed one.
    std::vector<const core::db::Tag*> candidate_tags(const nav::RouteContext& ctx) const;
    codec::Value page_value(const nav::RouteContext& ctx) const;
    std::vector<std::string> selected_keys(const nav::RouteContext& ctx) const;
    void sync_inspector(nav::RouteContext& ctx);

    const std::map<std::int64_t, std::uint64_t>& tag_counts() const { return tag_counts_; }
    std::uint64_t current_group() const { return current_group_; }
    void set_last_active(std::chrono::steady_clock::time_point t) { last_active_ = t; }

private:
    std::vector<std::pair<std::uint64_t, const core::db::Tag*>> listed(const nav::RouteContext& ctx) const;

    std::uint64_t id_;
    std::uint64_t view_id_ = 1;
    state::Selection selection_;
    std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
    std::map<std::int64_t, std::uint64_t> tag_counts_;
    std::unordered_map<std::int64_t, std::uint64_t> group_counts_;
    std::uint64_t current_group_ = 1;
    // Entries came, went or changed since the last count: the counts are
    // taken again when the page is shown next.
    bool counts_stale_ = false;
    core::query::Filters filters_;
    std::uint64_t scroll_x_ = 0;
    std::uint64_t scroll_y_ = 0;
};

}  // namespace vellora::uix::pages
