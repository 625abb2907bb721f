/*
 * Turns router events into changes of history_, current_ and pages_, then has sync_state() work
 * out which pages show and post the result. Navigation edits the history through add_route() and
 * remove_route(), which create or end pages on the way, and syncs afterwards; the low-level
 * removals leave current_ and the sync to their caller. Pages are cached by target, so two routes
 * with equal targets share one page, and remove_route() keeps it while another route still needs
 * it. Page calls that take a context run under a PageBorrow, which must end before the same page
 * is borrowed again.
 */
#include "vellora_uix/nav/router.h"

#include <cassert>
#include <unordered_set>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "vellora_uix/engine/message.h"

namespace vellora::uix::nav {

namespace {

constexpr std::string_view kRoutingTarget = "vellora_uix::router::routing";
namespace rm = protocol::route_match;

// Writes the route as text and parses it back, which gives a value tree that RouteState::value()
// can add its own keys to. A failed parse gives an empty object, so those keys are still
// published, just without the route's fields.
codec::Value router_route_value(const protocol::Route& r) {
    auto v = codec::parse(codec::write<protocol::Route, protocol::kinds::Route>(r));
    return v.ok() ? std::move(v).value() : codec::Value::object();
}

// An absent id still yields a value, so "next" and "prev" stay present in "/router" at either end
// of the history.
codec::Value router_opt_id(const std::optional<std::uint64_t>& id) { return id ? codec::Value(*id) : codec::Value(); }

}  // namespace

// The shared pointer keeps the page alive until the borrow ends, even if the router drops the cell
// from pages_ in the meantime.
PageBorrow::PageBorrow(std::shared_ptr<PageCell> cell) : cell_(std::move(cell)) {
    // A second hold while one runs would mean a page re-entered itself.
    assert(!cell_->borrowed);
    cell_->borrowed = true;
}
// Runs during exception unwinding too, so a page operation that throws does not leave the cell
// marked as held.
PageBorrow::~PageBorrow() { cell_->borrowed = false; }

codec::Value RouteState::value() const {
    codec::Value v = router_route_value(*route);
    v.push("active", active);
    v.push("blurred", blurred);
    v.push("closing", closing);
    v.push("page_id", page_id);
    v.push("scroll_x", scroll_x);
    v.push("scroll_y", scroll_y);
    v.normalize();
    return v;
}

// The blank route gets id 0 to match the initial current_, so current_route() has a result before
// connect() runs. It gets no page here, as init() needs a PageContext; connect() sees the Blank
// target and puts the factory's default route in its place.
Router::Router(std::unique_ptr<PageFactory> factory) : factory_(std::move(factory)) {
    auto blank = std::make_shared<protocol::Route>();
    blank->id = 0;
    blank->target = rm::Blank{};
    history_.emplace(0, std::move(blank));
}

RouteContext Router::context_for(PageContext& app, const protocol::Route& route, std::optional<std::uint64_t> page_id) {
    return RouteContext{app, *this, route, page_id};
}

// Null while current_ names a route missing from history_, as happens inside replace() and
// remove_current() between the removal and the next route.
std::shared_ptr<const protocol::Route> Router::current_route() const {
    auto it = history_.find(current_);
    return it == history_.end() ? nullptr : it->second;
}

// lower_bound() finds the first id not below the given one, so the entry before it is strictly
// older, and the id itself need not exist. With history {0, 3, 7}, 3 gives 0, 5 gives 3 and 0
// gives nothing. remove_current() depends on this when it asks about an id it has just erased.
std::optional<std::uint64_t> Router::older_than(std::uint64_t id) const {
    auto it = history_.lower_bound(id);
    if (it == history_.begin()) return std::nullopt;
    return std::prev(it)->first;
}

// The strict counterpart of older_than(): with history {0, 3, 7}, 3 gives 7 and 7 gives nothing.
std::optional<std::uint64_t> Router::newer_than(std::uint64_t id) const {
    auto it = history_.upper_bound(id);
    if (it == history_.end()) return std::nullopt;
    return it->first;
}

// The event is taken by value so that Push and Replace can move their route out of it. Disconnect
// only logs: history and pages stay, and a later connect() can publish them again.
void Router::handle_event(PageContext& app, protocol::RouterEvent event) {
    namespace r = protocol::router;
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, r::Push>) {
                push(app, std::move(e.route));
            } else if constexpr (std::is_same_v<T, r::Replace>) {
                replace(app, std::move(e.route));
            } else if constexpr (std::is_same_v<T, r::RemoveCurrent>) {
                remove_current(app);
            } else if constexpr (std::is_same_v<T, r::Backward>) {
                backward(app);
            } else if constexpr (std::is_same_v<T, r::Forward>) {
                forward(app);
            } else if constexpr (std::is_same_v<T, r::CloseModal>) {
                close_modal(app);
            } else if constexpr (std::is_same_v<T, r::DoCloseModal>) {
                do_close_modal(app);
            } else if constexpr (std::is_same_v<T, r::Refresh>) {
                refresh(app);
            } else if constexpr (std::is_same_v<T, r::Clear>) {
                clear(app, false);
            } else if constexpr (std::is_same_v<T, r::Connect>) {
                connect(app);
            } else if constexpr (std::is_same_v<T, r::Disconnect>) {
                log::info(kRoutingTarget, "router disconnected");
            }
        },
        event);
}

void Router::push(PageContext& app, protocol::Route route) {
    log::trace(kRoutingTarget, "push route", {{"route", protocol::debug_text(route)}});
    if (factory_->clears_pages_on_push(route)) {
        log::trace(kRoutingTarget, "clear all pages");
        // Cells leave pages_ before any page is ended, so nothing a page does in destroy() can
        // disturb the walk over the map, and find_page() no longer returns them.
        std::vector<std::pair<protocol::RouteMatch, std::shared_ptr<PageCell>>> taken;
        for (auto it = pages_.begin(); it != pages_.end();) {
            if (!it->second->page->keep_alive() && it->second->page->collectable()) {
                taken.emplace_back(it->first, it->second);
                it = pages_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [key, cell] : taken) {
            for (const auto& [id, r] : history_) {
                if (r->target == key) end_page(app, cell, *r);
            }
        }
    }
    // Pushing the target already on screen adds no history entry: the route takes over the current
    // id, and newer routes stay reachable through forward().
    if (auto cur = current_route(); cur && cur->target == route.target) {
        replace(app, std::move(route));
        return;
    }
    const auto id = route_ids_++;
    // Drops the forward branch. With history {0, 1, 2, 3} and 1 current, routes 3 and 2 go and the
    // new route gets id 4, leaving {0, 1, 4}. This must come before add_route(), or the new route,
    // being above current_, would be removed as well.
    remove_routes_after(app, current_);
    route.id = id;
    add_route(app, std::move(route));
    current_ = id;
    sync_state(app);
}

// The new route inherits the current id, so its place in the history and its neighbours do not
// change. The old route goes first, which ends its page unless another route shares it or the page
// is kept, and only then is the new page set up.
void Router::replace(PageContext& app, protocol::Route route) {
    log::trace(kRoutingTarget, "replace route", {{"route", protocol::debug_text(route)}});
    const auto id = current_;
    remove_route(app, id);
    route.id = id;
    add_route(app, std::move(route));
    sync_state(app);
}

// The page removes its published state before it is destroyed, under a single borrow. pages_ is
// not touched here: callers erase the entry beforehand or overwrite it afterwards.
void Router::end_page(PageContext& app, const std::shared_ptr<PageCell>& cell, const protocol::Route& route) {
    PageBorrow page(cell);
    auto ctx = context_for(app, route, page->id());
    page->remove_state(ctx);
    page->destroy(ctx);
}

// Neither moves current_ nor syncs, so a caller that removes the current route must choose another
// and call sync_state(). An unknown id is ignored.
void Router::remove_route(PageContext& app, std::uint64_t id) {
    log::trace(kRoutingTarget, "remove route: " + std::to_string(id));
    auto it = history_.find(id);
    if (it == history_.end()) return;
    // This copy keeps the route alive after the erase, since its target and the page's context are
    // still needed below.
    auto route = it->second;
    history_.erase(it);
    // The page belongs to the target, not to the route, so it stays as long as one remaining route
    // has the same target.
    for (const auto& [other, r] : history_) {
        if (r->target == route->target) {
            log::trace(kRoutingTarget, "abort removing in use page", {{"route", protocol::debug_text(*route)}});
            return;
        }
    }
    log::trace(kRoutingTarget, "do remove page", {{"route", protocol::debug_text(*route)}});
    auto cell = pages_.find(route->target);
    if (cell == pages_.end()) return;
    // Such a page stays cached with no route pointing at it, and a later route to the same target
    // can find it again.
    if (cell->second->page->keep_alive() || !cell->second->page->collectable()) return;
    auto taken = cell->second;
    pages_.erase(cell);
    end_page(app, taken, *route);
}

void Router::remove_routes_after(PageContext& app, std::uint64_t id) {
    log::trace(kRoutingTarget, "Remove routes after: " + std::to_string(id));
    // Ids are collected first because remove_route() erases from history_, which would invalidate
    // the iterator. They are removed newest first: with {1, 2, 3, 4} and id 2, route 4 goes and
    // then 3.
    std::vector<std::uint64_t> newer;
    for (auto it = history_.upper_bound(id); it != history_.end(); ++it) newer.push_back(it->first);
    for (auto r = newer.rbegin(); r != newer.rend(); ++r) remove_route(app, *r);
}

// The route enters the history before its page is set up, so init() can already find it there.
// push() moves current_ only after this returns, so during that init() the previous route still
// counts as current.
void Router::add_route(PageContext& app, protocol::Route route) {
    log::trace(kRoutingTarget, "add route", {{"route", protocol::debug_text(route)}});
    auto shared = std::make_shared<const protocol::Route>(std::move(route));
    history_.insert_or_assign(shared->id, shared);
    ensure_page(app, *shared, false);
}

// With navigating false, as for a pushed or replaced route, a cached page is reused only if it is
// keep_alive(); otherwise it is ended and built anew. When moving to a route already in the
// history, navigating is true and can_reuse() may also keep the page.
void Router::ensure_page(PageContext& app, const protocol::Route& route, bool navigating) {
    auto found = pages_.find(route.target);
    if (found != pages_.end()) {
        auto cell = found->second;
        const bool reuse =
            (navigating && cell->page->can_reuse(route)) || cell->page->keep_alive();
        if (reuse) {
            log::trace(kRoutingTarget, "reuse page: " + std::to_string(cell->page->id()),
                       {{"route", protocol::debug_text(route)}});
            return;
        }
        end_page(app, cell, route);
    }
    log::trace(kRoutingTarget, "creating page", {{"route", protocol::debug_text(route)}});
    auto cell = std::make_shared<PageCell>();
    cell->page = factory_->create_page(route);
    {
        PageBorrow page(cell);
        auto ctx = context_for(app, route, page->id());
        page->init(ctx);
    }
    // Stored only after init() has returned, so a lookup by target does not find the new page
    // while it initialises. The assignment also overwrites the entry of a page ended above.
    pages_.insert_or_assign(route.target, std::move(cell));
}

// The page must exist before the sync, because sync_state() leaves out a route that has none. It
// may have been dropped while its route stayed in the history, as push() can do when it clears
// pages.
void Router::set_current_and_sync(PageContext& app, std::uint64_t id) {
    current_ = id;
    if (auto r = current_route()) ensure_page(app, *r, true);
    sync_state(app);
}

void Router::backward(PageContext& app) {
    if (auto older = older_than(current_)) set_current_and_sync(app, *older);
}

void Router::forward(PageContext& app) {
    if (auto newer = newer_than(current_)) set_current_and_sync(app, *newer);
}

// current_ names a missing route after the removal, which older_than() tolerates. With {2, 5, 9}
// and 5 current, 2 becomes current; with 2 current, 9 does.
void Router::remove_current(PageContext& app) {
    remove_route(app, current_);
    if (auto older = older_than(current_)) return set_current_and_sync(app, *older);
    // The oldest route went: the newest remaining one takes its place, or a
    // new blank route when none remains, so the history keeps a current route.
    if (!history_.empty()) return set_current_and_sync(app, history_.rbegin()->first);
    protocol::Route blank;
    blank.id = route_ids_++;
    blank.target = rm::Blank{};
    current_ = blank.id;
    add_route(app, std::move(blank));
    sync_state(app);
}

// First of two steps: the modal stays in the history and is published with "closing" set, until
// do_close_modal() removes it. A route that is not modal is left alone.
void Router::close_modal(PageContext& app) {
    auto cur = current_route();
    if (!cur) return;
    log::trace(kRoutingTarget, "close modal: " + protocol::debug_text(*cur));
    if (!cur->modal) return;
    closing_ = cur->id;
    sync_state(app);
}

void Router::do_close_modal(PageContext& app) {
    auto cur = current_route();
    if (cur) {
        log::trace(kRoutingTarget, "do close modal: " + protocol::debug_text(*cur));
        auto below = older_than(cur->id);
        if (cur->modal && below) {
            // Removes the modal and whatever is newer than it. With {4, 6, 8} and modal 6 current,
            // 8 and 6 go and 4 becomes current. A modal with nothing below it stays, and only its
            // closing mark is cleared.
            remove_routes_after(app, *below);
            current_ = *below;
            auto route = current_route();
            if (auto cell = route ? find_page(route->target) : nullptr) {
                // This borrow has to end with the block, since sync_state() below borrows the same
                // page again.
                PageBorrow page(cell);
                auto ctx = context_for(app, *route, page->id());
                page->close_modal(ctx);
            }
        }
    }
    closing_.reset();
    sync_state(app);
}

void Router::refresh(PageContext& app) {
    auto cur = current_route();
    if (!cur) return;
    auto cell = find_page(cur->target);
    if (!cell) return;
    log::trace(kRoutingTarget, "refresh route: " + protocol::debug_text(*cur));
    PageBorrow page(cell);
    auto ctx = context_for(app, *cur, page->id());
    page->refresh(ctx);
}

// A reconnect with a live page only publishes the state again. On a first connect the blank route
// 0 is current, so the default route takes its place under the same id.
void Router::connect(PageContext& app) {
    log::info(kRoutingTarget, "router connected");
    auto cur = current_route();
    if (cur && find_page(cur->target) && !std::holds_alternative<rm::Blank>(cur->target)) {
        sync_state(app);
        return;
    }
    replace(app, factory_->default_route());
    sync_state(app);
}

// Pushing the blank route first makes it the current one, so the loop below removes all earlier
// routes. Without it, the route on screen is the one that survives.
void Router::clear(PageContext& app, bool with_blank) {
    if (with_blank) {
        protocol::Route blank;
        blank.target = rm::Blank{};
        push(app, std::move(blank));
    }
    std::vector<std::uint64_t> others;
    for (const auto& [id, r] : history_) {
        if (id != current_) others.push_back(id);
    }
    for (auto id : others) remove_route(app, id);
    sync_state(app);
}

// ---- state

void Router::sync_state(PageContext& app) {
    log::trace(kRoutingTarget, "sync_state", {{"routes", history_.size()}, {"pages", pages_.size()}});
    std::vector<RouteState> next;
    // At most two routes show: the current one and, when it is modal, the next older one, blurred
    // beneath it. Comparing with an empty closing_ gives false, so "closing" is set only for a
    // marked modal.
    if (auto cur = current_route()) {
        next.push_back(RouteState{cur, 0, true, false, closing_ == cur->id});
        if (cur->modal) {
            if (auto below = older_than(cur->id)) {
                auto r = history_.at(*below);
                next.push_back(RouteState{r, 0, true, true, closing_ == r->id});
            }
        }
    }
    std::vector<RouteState> kept;
    for (auto& s : next) {
        auto cell = find_page(s.route->target);
        if (!cell) continue;
        s.page_id = cell->page->id();
        std::tie(s.scroll_x, s.scroll_y) = cell->page->scroll_position();
        kept.push_back(std::move(s));
    }
    for (const auto& old : visible_) {
        // Compared by page id rather than by route, so a page shared by the old and the new route
        // keeps its state.
        const bool stays = std::any_of(kept.begin(), kept.end(), [&](auto& s) { return s.page_id == old.page_id; });
        if (stays) continue;
        auto cell = find_page(old.route->target);
        // The target may have a new page by now. If page 7 was visible and page 9 has replaced it,
        // 7 removed its state when it was ended, and 9 must not have its own removed here.
        if (!cell || cell->page->id() != old.page_id) continue;
        PageBorrow page(cell);
        auto ctx = context_for(app, *old.route, page->id());
        page->remove_state(ctx);
    }
    // Has to be set before the pages sync, because is_page_visible() reads it and a page such as
    // BrowserPage writes nothing while it is not visible. A page must not navigate from
    // sync_state(), as that would reassign visible_ under the loop.
    visible_ = std::move(kept);
    for (const auto& s : visible_) {
        auto cell = find_page(s.route->target);
        if (!cell) continue;
        PageBorrow page(cell);
        auto ctx = context_for(app, *s.route, page->id());
        page->sync_state(ctx, true);
    }
    // Goes out last, so whatever the pages posted while syncing is sent ahead of the route list
    // that names them.
    post(app.senders.first, state::StateChange::set("/router", state_value()));
}

codec::Value Router::state_value() const {
    codec::Value routes = codec::Value::array();
    for (const auto& s : visible_) routes.as_array().push_back(s.value());
    codec::Value v = codec::Value::object();
    v.push("current", current_);
    v.push("next", router_opt_id(newer_than(current_)));
    v.push("prev", router_opt_id(older_than(current_)));
    v.push("routes", std::move(routes));
    return v;
}

// ---- queries

std::optional<std::shared_ptr<const protocol::Route>> Router::route_below_modal(std::uint64_t id) const {
    auto it = history_.find(id);
    if (it == history_.end() || !it->second->modal) return std::nullopt;
    auto below = older_than(id);
    if (!below) return std::nullopt;
    return history_.at(*below);
}

// Looks up by target and ignores the route's id, so routes with equal targets give the same page
// id.
std::optional<std::uint64_t> Router::page_id_for(const protocol::Route& route) const {
    auto cell = find_page(route.target);
    if (!cell) return std::nullopt;
    return cell->page->id();
}

std::shared_ptr<PageCell> Router::find_page(const protocol::RouteMatch& target) const {
    auto it = pages_.find(target);
    return it == pages_.end() ? nullptr : it->second;
}

// Answers from the last sync_state(), not from current_, so a page that has just been created is
// not visible until the next sync.
bool Router::is_page_visible(std::uint64_t page_id) const {
    return std::any_of(visible_.begin(), visible_.end(), [&](auto& s) { return s.page_id == page_id; });
}

bool Router::any_visible_page_holds(std::int64_t entry_id) const {
    for (const auto& s : visible_) {
        auto cell = find_page(s.route->target);
        if (cell && cell->page->contains_entry(entry_id)) return true;
    }
    return false;
}

// Covers the whole cache, hidden pages included, unlike any_visible_page_holds().
bool Router::any_page_holds(std::int64_t entry_id) const {
    return std::any_of(pages_.begin(), pages_.end(), [&](auto& p) { return p.second->page->contains_entry(entry_id); });
}

// Only lists ids and removes nothing. The current route uses up its turn even though it is
// skipped: with {1, 2, 3, 4, 5}, limit 3 and 2 current, two are over, 1 and 2 are looked at, and
// only 1 is returned.
std::vector<std::uint64_t> Router::excess_routes(std::size_t limit) const {
    std::vector<std::uint64_t> out;
    if (history_.size() <= limit) return out;
    std::size_t over = history_.size() - limit;
    for (auto it = history_.begin(); it != history_.end() && over > 0; ++it, --over) {
        if (it->first != current_) out.push_back(it->first);
    }
    return out;
}

// Does not sync, and does not move current_, so the current route should be the one given as keep
// unless the caller picks another afterwards.
void Router::remove_folder_routes(PageContext& app, std::uint64_t keep, std::int64_t folder_id) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, r] : history_) {
        auto* f = std::get_if<rm::FilesFolder>(&r->target);
        if (id != keep && f && f->folder_id == folder_id) ids.push_back(id);
    }
    for (auto id : ids) remove_route(app, id);
}

void Router::remove_file_routes(PageContext& app, std::uint64_t keep, std::int64_t entry_id) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, r] : history_) {
        auto* f = std::get_if<rm::FilesFile>(&r->target);
        if (id != keep && f && f->entry_id == entry_id) ids.push_back(id);
    }
    for (auto id : ids) remove_route(app, id);
}

// Each cached page once, with the oldest route that shows it.
template <class F>
void Router::broadcast(PageContext& app, F&& call) {
    // A target is marked served only after its page has been called, so later routes to it are
    // skipped. The walk follows the history, not pages_, so a page kept without a route gets no
    // call.
    std::unordered_set<protocol::RouteMatch, protocol::RouteMatchHash> served;
    const auto routes = history_;  // pages must not navigate during the walk
    for (const auto& [id, r] : routes) {
        if (served.count(r->target)) continue;
        auto cell = find_page(r->target);
        if (!cell) continue;
        PageBorrow page(cell);
        auto ctx = context_for(app, *r, page->id());
        call(*page, ctx);
        served.insert(r->target);
    }
}

void Router::broadcast_db_event(PageContext& app, const core::records::DbEvent& event) {
    broadcast(app, [&](Page& page, RouteContext& ctx) { page.handle_db_event(ctx, event); });
}

void Router::end_db_batch(PageContext& app) {
    // Cleared before the broadcast, so a page that checks in_db_batch() while finishing its
    // postponed work no longer sees a batch running.
    in_db_batch_ = false;
    broadcast(app, [&](Page& page, RouteContext& ctx) { page.end_db_batch(ctx); });
}

void Router::broadcast_notification(PageContext& app, const refresh::PageResults& notice) {
    broadcast(app, [&](Page& page, RouteContext& ctx) { page.action_event(ctx, notice); });
}

}  // namespace vellora::uix::nav
