// The file page: one entry of the listing under it, shown over that listing
// with its neighbours, the fitted zoom and the viewer plugin. It keeps no
// list: the page of the route below loads the entries it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellora_uix/nav/page.h"
#include "vellora_uix/state/app_state.h"

namespace vellora::uix::pages {

struct ViewerPlugin {
    std::string id;
    std::string name;
    std::optional<std::string> path;
};

class FilePage final : public nav::Page {
public:
    explicit FilePage(std::uint64_t id) : id_(id) {}

    std::uint64_t id() const override { return id_; }
    void init(nav::RouteContext& ctx) override;
    void remove_state(nav::RouteContext& ctx) override;
    void sync_state(nav::RouteContext& ctx, bool full) override;
    std::pair<std::uint64_t, std::uint64_t> scroll_position() const override { return {scroll_x_, scroll_y_}; }
    std::optional<PageSelection> selection() const override;
    bool contains_entry(std::int64_t id) const override;
    bool handle_request(nav::RouteContext& ctx, std::uint64_t seq, protocol::Request request) override;
    void handle_data_event(nav::RouteContext& ctx, PageResult result) override;
    void view_event(nav::RouteContext& ctx, protocol::ViewEvent event) override;
    void page_event(nav::RouteContext& ctx, protocol::PageEvent event) override;
    void handle_db_event(nav::RouteContext& ctx, const core::records::DbEvent& event) override;

    void request_slide(nav::RouteContext& ctx, std::uint64_t entry_id, SlidePosition position);
    void set_current(nav::RouteContext& ctx, std::optional<SlideItem> item);
    static codec::Value zoom_value(float factor);
    static std::optional<ViewerPlugin> viewer_plugin(const state::PluginState& plugins,
                                                     const core::records::UiEntry* entry);
    // The fitting zoom factor of a W x H image in the window; none without a
    // size or a window with no room below its bar.
    static std::optional<float> fitted_factor(const state::Layout& window, std::uint64_t w, std::uint64_t h);

    const std::optional<SlideItem>& current() const { return current_; }
    const codec::Value& zoom() const { return zoom_; }

private:
    void close(nav::RouteContext& ctx);
    bool has_back(const nav::RouteContext& ctx) const;

    std::optional<SlideItem> current_;
    std::optional<SlideItem> prev_;
    std::optional<SlideItem> next_;
    codec::Value zoom_;
    std::uint64_t id_;
    std::uint64_t view_id_ = 1;
    std::uint64_t scroll_x_ = 0;
    std::uint64_t scroll_y_ = 0;
};

}  // namespace vellora::uix::pages
