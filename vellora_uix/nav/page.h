// A page: the engine-side state of one screen of the interface. The router
// keeps pages in cells keyed by what a route shows and drives them through
// the operations below, each with its default. A page operation never
// navigates or dispatches an event itself: it posts to the engine instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vellora_core/library/library.h"
#include "vellora_core/records/db_event.h"
#include "vellora_protocol/event.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_protocol/request.h"
#include "vellora_uix/engine/services.h"

namespace vellora::uix::nav {

class Router;

// What a page operation is given: the engine's services, the router, the
// route the call concerns and the page's id.
struct RouteContext {
    PageContext& app;
    Router& router;
    protocol::Route route;
    std::optional<std::uint64_t> page_id;
};

struct SlideRequest {
    std::uint64_t entry_id = 0;
    std::uint64_t route_id = 0;
    std::uint8_t direction = 2;  // 0 previous, 1 next, 2 the entry itself
};

class Page {
public:
    virtual ~Page() = default;
    virtual std::uint64_t id() const = 0;
    virtual void init(RouteContext&) {}
    virtual void destroy(RouteContext&) {}
    virtual void remove_state(RouteContext&) {}
    virtual bool keep_alive() const { return false; }
    virtual bool can_reuse(const protocol::Route&) const { return false; }
    virtual bool collectable() const { return true; }
    virtual void refresh(RouteContext&) {}
    virtual void close_modal(RouteContext&) {}
    virtual void sync_state(RouteContext&, bool /*full*/) {}
    virtual std::pair<std::uint64_t, std::uint64_t> scroll_position() const { return {0, 0}; }
    virtual std::optional<PageSelection> selection() const { return std::nullopt; }
    virtual bool contains_entry(std::int64_t) const { return false; }
    virtual std::shared_ptr<Loader> loader() const { return nullptr; }
    virtual std::optional<core::query::Filters> active_filters() const { return std::nullopt; }
    virtual void load_slide(RouteContext&, SlideRequest) {}
    virtual void reenter(RouteContext&, const protocol::RouteMatch&) {}
    virtual bool handle_request(RouteContext&, std::uint64_t, protocol::Request) { return false; }
    virtual void handle_data_event(RouteContext&, PageResult) {}
    virtual void view_event(RouteContext&, protocol::ViewEvent) {}
    virtual void page_event(RouteContext&, protocol::PageEvent) {}
    virtual void window_event(RouteContext&, const protocol::WindowEvent&) {}
    virtual void handle_db_event(RouteContext&, const core::records::DbEvent&) {}
    // After the last event of one tick's batch: work the events deferred.
    virtual void end_db_batch(RouteContext&) {}
    virtual void action_event(RouteContext&, const refresh::PageResults&) {}
    virtual void preferences_changed(RouteContext&, const settings::Preferences&, const settings::Preferences&) {}
};

// The page of "index" and of every target no page kind serves: its id and a
// scroll position of (0, 0); everything else is the default.
class BlankPage : public Page {
public:
    explicit BlankPage(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const override { return id_; }

private:
    std::uint64_t id_;
};

// Maps a route to a new page; page ids come from its own counter from 0.
class PageFactory {
public:
    virtual ~PageFactory() = default;
    virtual protocol::Route default_route() const;
    virtual std::unique_ptr<Page> create_page(const protocol::Route& route);
    virtual bool clears_pages_on_push(const protocol::Route&) const { return false; }

protected:
    std::uint64_t next_page_id() { return page_ids_.fetch_add(1); }

private:
    std::atomic<std::uint64_t> page_ids_{0};
};

}  // namespace vellora::uix::nav
