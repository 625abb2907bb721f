// The engine's navigation service: the router with its pages, the sidebar's
// and the palette's handling of interface events, and the page delivery of
// window, view and page events (to the back route's page first when the
// current route is a modal). Engine thread only.
#pragma once

#include <memory>

#include "vellora_uix/engine/services.h"
#include "vellora_uix/nav/commander.h"
#include "vellora_uix/nav/router.h"

namespace vellora::uix::nav {

class RouterNavigation final : public Navigation {
public:
    explicit RouterNavigation(std::unique_ptr<PageFactory> factory = std::make_unique<PageFactory>());

    bool page_request(PageContext& ctx, std::uint64_t seq, protocol::Request& request) override;
    void preferences_changed(PageContext& ctx, const settings::Preferences& old) override;
    void broadcast_refresh(PageContext& ctx, const refresh::PageResults& results) override;
    void reset_routes(PageContext& ctx) override;
    bool current_is_browser() const override;
    std::optional<PageSelection> current_selection() const override;
    std::optional<std::int64_t> current_folder() const override;
    void handle_event(PageContext& ctx, protocol::Event event) override;
    void page_parts(PageContext& ctx, state::PageParts& parts) override;
    void page_result(PageContext& ctx, std::uint64_t route_id, PageResult result) override;
    void commander_result(PageContext& ctx, CommanderResult result) override;

    // The idle collection of trimmed routes: the current and the visible
    // routes are kept.
    void collect_routes(PageContext& ctx, const std::vector<std::uint64_t>& route_ids);

    Router& router() { return router_; }
    const Commander& commander() const { return *commander_; }

private:
    void router_event(PageContext& ctx, protocol::RouterEvent event);
    void window_event(PageContext& ctx, const protocol::WindowEvent& event);
    void client_event(PageContext& ctx, protocol::ClientEvent event);
    void view_event(PageContext& ctx, const protocol::ViewEvent& event);
    template <class E>
    void deliver(PageContext& ctx, const E& event);
    void complete_folder_route(PageContext& ctx, protocol::Route& route);
    void write_sidebar(PageContext& ctx);
    void write_commander(PageContext& ctx);
    void open_commander(PageContext& ctx);

    Router router_;
    std::shared_ptr<Commander> commander_ = std::make_shared<Commander>();
};

}  // namespace vellora::uix::nav
