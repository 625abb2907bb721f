/*
 * Connects the engine to the router: it finds the page behind the current route, or behind the
 * route a task result names, and runs it with a context built for that route. Incoming events are
 * sorted by type. Router, client, window and view events first change the router or the shared
 * app_state, and window, view and page events are then delivered to the page. Changed sidebar,
 * layout, commander, tag and colour state goes out through state_sync, taken from app_state or the
 * commander at the moment of the call, so a change has to be made before its write function runs.
 */
#include "vellora_uix/nav/navigation.h"

#include <cmath>

#include "base/log.h"
#include "vellora_core/library/library.h"
#include "vellora_protocol/command.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/initial_state.h"
#include "vellora_uix/state/sync.h"
#include "vellora_uix/state/window.h"

namespace vellora::uix::nav {

namespace {

constexpr std::string_view kAppTarget = "vellora_uix::app::application";
// About 2^-23, the step from 1.0f to the next float. A zoom difference no larger than this counts
// as no change.
constexpr float kZoomEpsilon = 1.1920929e-07f;
namespace rm = protocol::route_match;

void nav_send_command(PageContext& ctx, protocol::Command command) {
    // auto makes a local copy of the sender. The result of the send is discarded, so callers get
    // no word on whether the command went out.
    auto tx = ctx.outbound;
    (void)tx.send(Message(std::move(command)));
}

}  // namespace

RouterNavigation::RouterNavigation(std::unique_ptr<PageFactory> factory) : router_(std::move(factory)) {}

// ---- the engine's calls

bool RouterNavigation::page_request(PageContext& ctx, std::uint64_t seq, protocol::Request& request) {
    auto cur = router_.current_route();
    auto cell = cur ? router_.find_page(cur->target) : nullptr;
    // The request is moved from only after this test, so when false comes back for a missing route
    // or page the caller still holds it intact.
    if (!cell) return false;
    PageBorrow page(cell);
    auto rc = router_.context_for(ctx, *cur, page->id());
    return page->handle_request(rc, seq, std::move(request));
}

// The old preferences come in as an argument while the new ones are read from app_state, so the
// caller must have stored the new ones before calling. Just the current route's page is told.
void RouterNavigation::preferences_changed(PageContext& ctx, const settings::Preferences& old) {
    auto cur = router_.current_route();
    auto cell = cur ? router_.find_page(cur->target) : nullptr;
    if (!cell) return;
    PageBorrow page(cell);
    auto rc = router_.context_for(ctx, *cur, page->id());
    page->preferences_changed(rc, old, ctx.app_state.settings.preferences);
}

void RouterNavigation::broadcast_refresh(PageContext& ctx, const refresh::PageResults& results) {
    router_.broadcast_notification(ctx, results);
}

void RouterNavigation::reset_routes(PageContext& ctx) { router_.clear(ctx, true); }

// With no current route this is false, so a window Close event then takes the same path as on a
// page that is not the browser.
bool RouterNavigation::current_is_browser() const {
    auto cur = router_.current_route();
    return cur && std::holds_alternative<rm::Browser>(cur->target);
}

// A file opened from a folder counts as being in that folder: a FilesFile route whose context is
// Folder with folder_id 7 gives 7, the same as a FilesFolder route for 7. A file with another kind
// of context gives nullopt.
std::optional<std::int64_t> RouterNavigation::current_folder() const {
    auto cur = router_.current_route();
    if (!cur) return std::nullopt;
    if (const auto* folder = std::get_if<rm::FilesFolder>(&cur->target)) return folder->folder_id;
    if (const auto* file = std::get_if<rm::FilesFile>(&cur->target)) {
        if (const auto* from = std::get_if<protocol::file_context::Folder>(&file->context)) return from->folder_id;
    }
    return std::nullopt;
}

std::optional<PageSelection> RouterNavigation::current_selection() const {
    auto cur = router_.current_route();
    auto cell = cur ? router_.find_page(cur->target) : nullptr;
    if (!cell) return std::nullopt;
    auto selection = cell->page->selection();
    // The loader is asked for only when the page reports a selection, and it replaces whatever
    // loader the selection came with.
    if (selection) selection->loader = cell->page->loader();
    return selection;
}

// Sidebar and commander values come from the same calls that write_sidebar and write_commander
// use, so a full state and a later single update have the same shape.
void RouterNavigation::page_parts(PageContext& ctx, state::PageParts& parts) {
    parts.folders_all = ctx.app_state.sidebar.folders_value();
    parts.sidebar = ctx.app_state.sidebar.sync_state();
    parts.commander = commander_->to_state_value();
}

// Hands a task result to the page of the route it was started for, which need not be the current
// one. Results for a vanished route, a missing page or a page already in use are dropped with a
// debug line, not queued.
void RouterNavigation::page_result(PageContext& ctx, std::uint64_t route_id, PageResult result) {
    // The route table is looked at before the page runs, which may use the router again.
    auto it = router_.history().find(route_id);
    if (it == router_.history().end()) {
        log::debug(kAppTarget, "dropped a task result for a route that is gone",
                   {{"route_id", std::to_string(route_id)}});
        return;
    }
    // Copied out of the history entry, so nothing below depends on the iterator once the page runs
    // and possibly changes the history.
    const auto route = it->second;
    auto cell = router_.find_page(route->target);
    // A borrowed cell means the page is already running further up the call chain; entering it a
    // second time is avoided by giving up the result.
    if (!cell || cell->borrowed) {
        log::debug(kAppTarget, "dropped a task result for a route without a page",
                   {{"route_id", std::to_string(route_id)}});
        return;
    }
    PageBorrow page(cell);
    // The context is built from the route the result belongs to, not from the current route, so
    // the page acts on its own route even when another one is in front.
    auto rc = router_.context_for(ctx, *route, page->id());
    page->handle_data_event(rc, std::move(result));
}

void RouterNavigation::commander_result(PageContext& ctx, CommanderResult result) {
    commander_->handle_result(std::move(result));
    write_commander(ctx);
}

// Removes the given routes but spares the current one and those still visible. The ids may have
// been chosen earlier, so both conditions are tested again here, right before removal.
void RouterNavigation::collect_routes(PageContext& ctx, const std::vector<std::uint64_t>& route_ids) {
    for (auto id : route_ids) {
        if (id == router_.current_id()) continue;
        // Fetched anew for each id, so the test sees the router as the previous removal left it.
        const auto& visible = router_.visible();
        if (std::any_of(visible.begin(), visible.end(), [&](auto& s) { return s.route->id == id; })) continue;
        router_.remove_route(ctx, id);
    }
}

// ---- dispatch

template <class E>
void RouterNavigation::deliver(PageContext& ctx, const E& event) {
    auto to_page = [&](const protocol::Route& route) {
        auto cell = router_.find_page(route.target);
        // A route without a page is skipped on its own; the other receiver under a modal still
        // gets the event.
        if (!cell) return;
        PageBorrow page(cell);
        auto rc = router_.context_for(ctx, route, page->id());
        // The event can go to two pages and the handlers may take it by move, so each page gets
        // its own copy. Moving from the original would leave the second page an emptied event.
        E copy = event;
        if constexpr (std::is_same_v<E, protocol::WindowEvent>) {
            page->window_event(rc, copy);
        } else if constexpr (std::is_same_v<E, protocol::ViewEvent>) {
            page->view_event(rc, std::move(copy));
        } else {
            page->page_event(rc, std::move(copy));
        }
    };
    // Read once, before any page runs. If the page below a modal navigates while handling the
    // event, the second delivery is still addressed to the route that was current at the start.
    auto cur = router_.current_route();
    if (!cur) return;
    // Under a modal the page below sees the event first.
    if (cur->modal) {
        // When the router finds no route below, the modal's page alone is offered the event.
        if (auto back = router_.route_below_modal(cur->id)) to_page(**back);
    }
    to_page(*cur);
}

void RouterNavigation::handle_event(PageContext& ctx, protocol::Event event) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            // Router and client events end at this level, so they can be moved from. Window, view
            // and page events are passed by reference because deliver still needs them whole.
            if constexpr (std::is_same_v<T, protocol::RouterEvent>) {
                router_event(ctx, std::move(e));
            } else if constexpr (std::is_same_v<T, protocol::ClientEvent>) {
                client_event(ctx, std::move(e));
            } else if constexpr (std::is_same_v<T, protocol::WindowEvent>) {
                // This level goes first, so a page handling a resize already finds the new sizes
                // in the stored layout.
                window_event(ctx, e);
                deliver(ctx, e);
            } else if constexpr (std::is_same_v<T, protocol::ViewEvent>) {
                view_event(ctx, e);
                deliver(ctx, e);
            } else if constexpr (std::is_same_v<T, protocol::PageEvent>) {
                deliver(ctx, e);
            } else {
                // Core events are the event handling's; "app" events only go out.
                log::debug(kAppTarget, "event not for the router dropped");
            }
        },
        event);
}

// ---- router events

void RouterNavigation::complete_folder_route(PageContext& ctx, protocol::Route& route) {
    // Fills in the ancestors of a folder route and opens them in the sidebar, both in the live set
    // and in the stored list. Routes to other targets are left as they are.
    auto* folder = std::get_if<rm::FilesFolder>(&route.target);
    if (!folder) return;
    auto& sidebar = ctx.app_state.sidebar;
    auto ancestors = sidebar.ancestor_ids(folder->folder_id);
    bool expanded = false;
    for (auto id : ancestors) {
        // Ids that are not regular are not expanded or stored, but they do stay in the
        // ancestor_ids handed to the route.
        if (!state::is_regular_id(id)) continue;
        sidebar.expanded.insert(id);
        expanded = true;
        const auto& stored = ctx.app_state.kv_state.expanded_folders().ids;
        // Keeps the stored list free of repeats. With ancestors 5 and 9 and a stored list holding
        // 9, both go into the live set but just 5 is appended.
        if (std::find(stored.begin(), stored.end(), id) == stored.end()) {
            ctx.app_state.kv_state.expanded_folders_mut().ids.push_back(id);
        }
    }
    // One rebuild after the loop covers all the inserts, and none is done when nothing was
    // expanded.
    if (expanded) sidebar.rebuild_nodes();
    folder->ancestor_ids = std::move(ancestors);
}

void RouterNavigation::router_event(PageContext& ctx, protocol::RouterEvent event) {
    // Done before anything else, so a pushed folder target already carries its ancestor_ids when
    // it is compared with the current one, handed to reenter or stored by the router.
    if (auto* p = std::get_if<protocol::router::Push>(&event)) complete_folder_route(ctx, p->route);
    if (auto* r = std::get_if<protocol::router::Replace>(&event)) complete_folder_route(ctx, r->route);

    if (auto* p = std::get_if<protocol::router::Push>(&event)) {
        auto cur = router_.current_route();
        // Applies to Push alone; a Replace with an equal target still goes through the router. The
        // return is taken even if the route has no page, and it skips the sweep for excess routes,
        // since the history has not grown.
        if (cur && cur->target == p->route.target) {
            // The same screen again: the page takes it, the history stays.
            if (auto cell = router_.find_page(cur->target)) {
                PageBorrow page(cell);
                auto rc = router_.context_for(ctx, *cur, page->id());
                page->reenter(rc, p->route.target);
            }
            return;
        }
    }
    router_.handle_event(ctx, std::move(event));
    // The current route is read again after the router has run, so the sidebar follows the route
    // the router really ended on, whatever the event asked for.
    if (auto cur = router_.current_route()) ctx.app_state.sidebar.select_by_route(cur->target);
    write_sidebar(ctx);
    // Excess routes are merely collected and posted as a batch; none is removed while the router
    // event is still being handled.
    auto excess = router_.excess_routes(kRouteLimit);
    if (!excess.empty()) {
        internal::GcBatch batch;
        batch.route_ids = std::move(excess);
        post(ctx.senders.first, std::move(batch));
    }
}

// ---- window events

void RouterNavigation::window_event(PageContext& ctx, const protocol::WindowEvent& event) {
    namespace w = protocol::window;
    auto& kv = ctx.app_state.kv_state;
    // Reads the stored layout at the time of the call, so the branches below change the layout
    // first and call this last.
    auto write_layout = [&] {
        const auto& layout = kv.layout();
        // The layout value needs a window taller than its navigation bar;
        // until the values agree again nothing is written.
        if (layout.window_height <= layout.navbar_height) {
            // Equal heights are held back too: with a bar of 50, a window height of 50 is not
            // written and 51 is.
            log::debug(kAppTarget, "window no taller than its navigation bar; layout not written");
            return;
        }
        ctx.state_sync.update(state::StateChange::merge("/settings/layout", state::window::to_layout_value(layout)));
    };
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, w::Init>) {
                // Init records the sizes without sending the layout out; a later Move, Resize or
                // Layout event does that.
                state::Layout next = kv.layout();
                next.window_width = e.width;
                next.window_height = e.height;
                next.navbar_height = e.navbar_height;
                next.filter_bar_height = e.filter_bar_height;
                next.scrollbar_width = e.scrollbar_width;
                // The new values are built on a copy and compared as a whole, so layout_mut is
                // called only when something differs.
                if (!(next == kv.layout())) kv.layout_mut() = next;
            } else if constexpr (std::is_same_v<T, w::Move>) {
                if (kv.layout().window_x != e.x || kv.layout().window_y != e.y) {
                    auto& l = kv.layout_mut();
                    l.window_x = e.x;
                    l.window_y = e.y;
                }
                // Runs even if the position is unchanged, which gives a layout held back earlier
                // by the height test another chance to go out.
                write_layout();
            } else if constexpr (std::is_same_v<T, w::Resize>) {
                state::Layout next = kv.layout();
                next.window_width = e.width;
                next.window_height = e.height;
                // These fields are optional in the event; an absent one leaves the stored value
                // alone.
                if (e.navbar_height) next.navbar_height = *e.navbar_height;
                if (e.filter_bar_height) next.filter_bar_height = *e.filter_bar_height;
                if (e.scrollbar_width) next.scrollbar_width = *e.scrollbar_width;
                // Widths below the bound are ignored, not clamped: a reported sidebar width of 220
                // keeps the old value, while 221 is stored. The inspector follows the same rule
                // from 231.
                if (e.sidebar_width && *e.sidebar_width >= 221) next.sidebar_width = *e.sidebar_width;
                if (e.inspector_width && *e.inspector_width >= 231) next.inspector_width = *e.inspector_width;
                if (!(next == kv.layout())) kv.layout_mut() = next;
                write_layout();
            } else if constexpr (std::is_same_v<T, w::Layout>) {
                state::Layout next = kv.layout();
                next.layout_mode = e.mode == protocol::LayoutMode::Timeline ? "timeline" : "waterfall";
                // The width is corrected just when the panel goes from hidden to shown. A stored
                // width of 0 becomes 220 so the panel does not open too narrow, while a stored 300
                // is kept.
                if (e.show_sidebar != next.show_sidebar) {
                    next.show_sidebar = e.show_sidebar;
                    if (e.show_sidebar && next.sidebar_width <= 219) next.sidebar_width = 220;
                }
                if (e.show_inspector != next.show_inspector) {
                    next.show_inspector = e.show_inspector;
                    if (e.show_inspector && next.inspector_width <= 229) next.inspector_width = 230;
                }
                next.show_filter_bar = e.show_filter_bar;
                if (!(next == kv.layout())) kv.layout_mut() = next;
                write_layout();
            } else if constexpr (std::is_same_v<T, w::Quit>) {
                // When the preference to keep the mini window is set, no command is sent here,
                // though the event still goes on to the page.
                if (!ctx.app_state.settings.preferences.quit_app_keep_mini()) {
                    nav_send_command(ctx, protocol::Command(protocol::command::Shutdown{}));
                }
            } else if constexpr (std::is_same_v<T, w::Close>) {
                // On the browser route no close command is sent at this level; the event is left
                // to the page, which deliver offers it to next.
                if (!current_is_browser()) {
                    nav_send_command(ctx, protocol::Command(protocol::command::CloseCurrentWindow{}));
                }
            } else if constexpr (std::is_same_v<T, w::Focus>) {
                log::trace(kAppTarget, "window focused");
            } else {
                log::trace(kAppTarget, "window blurred");
            }
        },
        event);
}

// ---- client events (connect and disconnect are the engine's)

void RouterNavigation::client_event(PageContext& ctx, protocol::ClientEvent event) {
    namespace c = protocol::client;
    auto& kv = ctx.app_state.kv_state;
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            auto& filters = ctx.app_state.sidebar.filters;
            if constexpr (std::is_same_v<T, c::AddFilters>) {
                log::trace(kAppTarget, "add filters");
                filters.add(e.filters);
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, c::SetFilters>) {
                log::trace(kAppTarget, "set filters");
                filters.set(e.filters);
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, c::DelFilters>) {
                log::trace(kAppTarget, "del filters");
                filters.remove(e.filters);
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, c::ClearFilters>) {
                log::trace(kAppTarget, "clear filters");
                filters.clear();
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, c::CopyTags>) {
                log::trace(kAppTarget, "copy tags");
                // Ids without an entry in app_state.tags are dropped, with order and repeats kept:
                // 3, 8, 3 with 8 unknown becomes 3, 3. If none is known, an empty list is passed
                // on.
                std::vector<std::int64_t> known;
                for (auto id : e.tag_ids) {
                    if (ctx.app_state.tags.count(id)) known.push_back(id);
                }
                kv.set_copied_tags(known);
                ctx.state_sync.update(state::StateChange::set("/~:tags|pasteboard", kv.copied_tags_value()));
            } else if constexpr (std::is_same_v<T, c::AddColor>) {
                log::trace(kAppTarget, "add color", {{"color", e.color}});
                kv.add_recent_color(e.color);
                // Sends the whole list of recent colours as it stands after the addition, not just
                // the new one.
                ctx.state_sync.update(state::StateChange::set("/~:colors|recent", kv.recent_colors_value()));
            } else {
                log::debug(kAppTarget, "connect and disconnect are handled by the engine");
            }
        },
        event);
}

// ---- view events

void RouterNavigation::write_sidebar(PageContext& ctx) {
    ctx.state_sync.update(state::StateChange::set("/sidebar", ctx.app_state.sidebar.sync_state()));
}

void RouterNavigation::write_commander(PageContext& ctx) {
    ctx.state_sync.update(state::StateChange::set("/commander", commander_->to_state_value()));
}

// Opens the commander for the page under a modal, not for the modal itself, and falls back to the
// modal's route if nothing lies below. Without a current route it does nothing.
void RouterNavigation::open_commander(PageContext& ctx) {
    auto cur = router_.current_route();
    if (!cur) return;
    auto route = cur;
    if (cur->modal) {
        if (auto back = router_.route_below_modal(cur->id)) route = *back;
    }
    auto cell = router_.find_page(route->target);
    // A route may have no page yet; the commander then opens without active filters.
    commander_->open(ctx, *route, cell ? cell->page->active_filters() : std::nullopt);
}

void RouterNavigation::view_event(PageContext& ctx, const protocol::ViewEvent& event) {
    namespace v = protocol::view;
    auto& sidebar = ctx.app_state.sidebar;
    auto& kv = ctx.app_state.kv_state;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, v::Scroll> || std::is_same_v<T, v::Resize>) {
                // A page's own view: nothing at this level.
            } else if constexpr (std::is_same_v<T, v::Zoom>) {
                auto cur = router_.current_route();
                // This return leaves the visitor alone, so on a file route the stored grid zoom
                // stays untouched while the page still receives the event through deliver.
                if (cur && std::holds_alternative<rm::FilesFile>(cur->target)) return;
                // An infinite factor would pass the difference test below and be stored, so it is
                // stopped here along with NaN.
                if (!std::isfinite(e.factor)) {
                    log::debug(kAppTarget, "zoom factor not finite; ignored");
                    return;
                }
                if (std::fabs(e.factor - kv.layout().cell_zoom_factor) > kZoomEpsilon) {
                    kv.layout_mut().cell_zoom_factor = e.factor;
                }
            } else if constexpr (std::is_same_v<T, v::FocusFolder>) {
                sidebar.focus_folder(e.id);
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, v::DefocusFolder>) {
                // defocus_folder reports whether there is something to publish; otherwise no
                // update is sent.
                if (sidebar.defocus_folder()) write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, v::TryEditingFocusedFolderName>) {
                // This event carries no id, so the focused folder is used, and without a focus or
                // with an id that is not regular nothing happens.
                if (sidebar.focused && state::is_regular_id(*sidebar.focused)) {
                    sidebar.start_editing(*sidebar.focused);
                    write_sidebar(ctx);
                }
            } else if constexpr (std::is_same_v<T, v::StartEditingFolderName>) {
                sidebar.start_editing(e.id);
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, v::FinishEditingFolderName>) {
                sidebar.finish_editing(e.id, e.name);
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, v::ExpandFolder>) {
                // The live set in the sidebar and the stored list are kept in step: both gain the
                // id or both lose it. The nodes are rebuilt after the set changes and before the
                // sidebar is written.
                const auto& stored = kv.expanded_folders().ids;
                if (e.expand) {
                    sidebar.expanded.insert(e.id);
                    sidebar.rebuild_nodes();
                    if (std::find(stored.begin(), stored.end(), e.id) == stored.end()) {
                        kv.expanded_folders_mut().ids.push_back(e.id);
                    }
                } else {
                    sidebar.expanded.erase(e.id);
                    sidebar.rebuild_nodes();
                    auto& ids = kv.expanded_folders_mut().ids;
                    ids.erase(std::remove(ids.begin(), ids.end(), e.id), ids.end());
                }
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, v::ExpandFoldersRecursively>) {
                if (e.expand) {
                    auto ids = sidebar.expand_recursively(e.id);
                    const auto& stored = kv.expanded_folders().ids;
                    for (auto id : ids) {
                        // Folders that were already stored are skipped, so expanding a subtree
                        // twice does not add its ids twice.
                        if (std::find(stored.begin(), stored.end(), id) == stored.end()) {
                            kv.expanded_folders_mut().ids.push_back(id);
                        }
                    }
                } else {
                    auto removed = sidebar.collapse_recursively(e.id);
                    // Avoids asking for mutable access to the stored list when the collapse
                    // removed nothing.
                    if (!removed.empty()) {
                        auto& ids = kv.expanded_folders_mut().ids;
                        for (auto id : removed) ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
                    }
                }
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, v::SetShowStatus>) {
                sidebar.show_status = e.show;
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, v::CommanderOpen>) {
                open_commander(ctx);
                // Written even when no current route kept the commander from opening, so the
                // published state matches the commander either way.
                write_commander(ctx);
            } else if constexpr (std::is_same_v<T, v::CommanderClose>) {
                commander_->close();
                write_commander(ctx);
            } else if constexpr (std::is_same_v<T, v::CommanderToggle>) {
                // The direction depends on the commander's own active flag, not on anything the
                // event carries.
                if (commander_->active) {
                    commander_->close();
                } else {
                    open_commander(ctx);
                }
                write_commander(ctx);
            } else if constexpr (std::is_same_v<T, v::CommanderInput>) {
                // Without a current route the text is not passed on, but the commander state is
                // still sent out.
                if (auto cur = router_.current_route()) commander_->input(ctx, *cur, e.text);
                write_commander(ctx);
            } else if constexpr (std::is_same_v<T, v::CommanderExecute>) {
                if (auto cur = router_.current_route()) commander_->execute(ctx, *cur, e.command);
                write_commander(ctx);
            }
        },
        event);
}

}  // namespace vellora::uix::nav
