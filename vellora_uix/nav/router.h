// The router: the history of visited routes (ordered by id, oldest first),
// which one is current, the modal being closed, and the cache of pages keyed
// by what a route shows. It carries out the interface's router events,
// creates, reuses and drops pages as routes come and go, and after every
// navigation posts "/router" to the engine. Engine thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_protocol/interface_events.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_uix/nav/page.h"

namespace vellora::uix::nav {

// One page with its borrow flag: a page operation runs with the page held
// exclusively, and a page is never borrowed twice at once.
struct PageCell {
    std::unique_ptr<Page> page;
    bool borrowed = false;
};

class PageBorrow {
public:
    explicit PageBorrow(std::shared_ptr<PageCell> cell);
    ~PageBorrow();
    PageBorrow(const PageBorrow&) = delete;
    PageBorrow& operator=(const PageBorrow&) = delete;
    Page& operator*() const { return *cell_->page; }
    Page* operator->() const { return cell_->page.get(); }

private:
    std::shared_ptr<PageCell> cell_;
};

struct RouteState {
    std::shared_ptr<const protocol::Route> route;
    std::uint64_t page_id = 0;
    bool active = true;
    bool blurred = false;
    bool closing = false;
    std::uint64_t scroll_x = 0;
    std::uint64_t scroll_y = 0;

    codec::Value value() const;
};

inline constexpr std::size_t kRouteLimit = 100;

class Router {
public:
    explicit Router(std::unique_ptr<PageFactory> factory);

    void handle_event(PageContext& app, protocol::RouterEvent event);

    void push(PageContext& app, protocol::Route route);
    void replace(PageContext& app, protocol::Route route);
    void remove_route(PageContext& app, std::uint64_t id);
    void remove_routes_after(PageContext& app, std::uint64_t id);
    void backward(PageContext& app);
    void forward(PageContext& app);
    void remove_current(PageContext& app);
    void close_modal(PageContext& app);
    void do_close_modal(PageContext& app);
    void refresh(PageContext& app);
    void connect(PageContext& app);
    // After a library switch with `with_blank`; the Clear event without.
    void clear(PageContext& app, bool with_blank);
    void sync_state(PageContext& app);

    // ---- queries
    std::shared_ptr<const protocol::Route> current_route() const;
    std::uint64_t current_id() const { return current_; }
    std::optional<std::shared_ptr<const protocol::Route>> route_below_modal(std::uint64_t id) const;
    std::optional<std::uint64_t> page_id_for(const protocol::Route& route) const;
    std::shared_ptr<PageCell> find_page(const protocol::RouteMatch& target) const;
    bool is_page_visible(std::uint64_t page_id) const;
    bool any_visible_page_holds(std::int64_t entry_id) const;
    bool any_page_holds(std::int64_t entry_id) const;
    // The oldest routes beyond the newest `limit`, never the current one.
    std::vector<std::uint64_t> excess_routes(std::size_t limit) const;
    void remove_folder_routes(PageContext& app, std::uint64_t keep, std::int64_t folder_id);
    void remove_file_routes(PageContext& app, std::uint64_t keep, std::int64_t entry_id);
    void broadcast_db_event(PageContext& app, const core::records::DbEvent& event);
    // Between the two, pages may leave what each event would redo (a count
    // query of the listing, a reload) to the batch's end.
    void begin_db_batch() { in_db_batch_ = true; }
    void end_db_batch(PageContext& app);
    bool in_db_batch() const { return in_db_batch_; }
    void broadcast_notification(PageContext& app, const refresh::PageResults& notice);

    const std::map<std::uint64_t, std::shared_ptr<const protocol::Route>>& history() const { return history_; }
    const std::vector<RouteState>& visible() const { return visible_; }
    std::size_t page_count() const { return pages_.size(); }
    // "/router" as it was last written.
    codec::Value state_value() const;
    RouteContext context_for(PageContext& app, const protocol::Route& route, std::optional<std::uint64_t> page_id);

private:
    void add_route(PageContext& app, protocol::Route route);
    void ensure_page(PageContext& app, const protocol::Route& route, bool navigating);
    void end_page(PageContext& app, const std::shared_ptr<PageCell>& cell, const protocol::Route& route);
    std::optional<std::uint64_t> older_than(std::uint64_t id) const;
    std::optional<std::uint64_t> newer_than(std::uint64_t id) const;
    void set_current_and_sync(PageContext& app, std::uint64_t id);
    template <class F>
    void broadcast(PageContext& app, F&& call);

    std::unique_ptr<PageFactory> factory_;
    std::uint64_t route_ids_ = 1;  // the initial blank route took 0
    std::uint64_t current_ = 0;
    std::optional<std::uint64_t> closing_;
    std::map<std::uint64_t, std::shared_ptr<const protocol::Route>> history_;
    std::unordered_map<protocol::RouteMatch, std::shared_ptr<PageCell>, protocol::RouteMatchHash> pages_;
    std::vector<RouteState> visible_;
    bool in_db_batch_ = false;
};

}  // namespace vellora::uix::nav
