/*
 * Keeps the tabs of one browser page and publishes them as page state for the interface. Events
 * change tabs_, active_tab_ and is_focus_ first, and the write functions then merge the result
 * into the page's path. Tab and viewport writes are skipped while the router does not count the
 * page as visible, so the members hold the truth and sync_state() publishes them in full when the
 * page shows. Urls that search_text() accepts give a tab several offscreen views, and must wait in
 * pending_ until the sites are loaded.
 */
#include "vellora_uix/pages/browser_page.h"

#include "base/log.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/nav/router.h"
#include "vellora_uix/pages/page_values.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/window.h"

namespace vellora::uix::pages {

namespace {

namespace pe = protocol::page;

codec::Value tab_opt_text(const std::optional<std::string>& s) { return s ? codec::Value(*s) : codec::Value(nullptr); }

// Only "_blank" marks the tab as a start page; other fields keep their defaults.
BrowserTab browser_blank_tab(std::uint64_t id, const std::string& url) {
    BrowserTab t;
    t.id = id;
    t.url = url;
    t.start_page = url == "_blank";
    return t;
}

// The result of the send is dropped, so a command that cannot be delivered is ignored.
void browser_send_command(nav::RouteContext& ctx, protocol::Command command) {
    auto tx = ctx.app.senders.first;
    (void)tx.send(Message(std::move(command)));
}

// The content area: right of the sidebar when it shows, below the navbar;
// a window smaller than either gives 0, never a wrapped length.
state::Frame browser_content_area(const state::Layout& l) {
    // A 1200 by 800 window with a 200 wide sidebar and a 50 high navbar gives x 200, y 50, w 1000
    // and h 750; with the sidebar hidden, w is 1200. The cap at INT32_MAX keeps the casts of x and
    // y within their 32-bit range.
    state::Frame f;
    if (l.show_sidebar) {
        f.x = static_cast<std::int32_t>(std::min<std::uint64_t>(l.sidebar_width, INT32_MAX));
        f.w = sat_sub(l.window_width, l.sidebar_width);
    } else {
        f.w = l.window_width;
    }
    f.y = static_cast<std::int32_t>(std::min<std::uint64_t>(l.navbar_height, INT32_MAX));
    f.h = sat_sub(l.window_height, l.navbar_height);
    return f;
}

}  // namespace

// Keys are pushed in alphabetical order, as in the other objects built here, and no normalize()
// call follows as it does in RouteState::value().
codec::Value BrowserView::to_json() const {
    codec::Value v = codec::Value::object();
    v.push("favicon", tab_opt_text(favicon));
    v.push("id", id);
    v.push("loaded", loaded);
    v.push("loading", loading);
    v.push("title", tab_opt_text(title));
    v.push("url", url);
    return v;
}

codec::Value BrowserTab::to_json() const {
    codec::Value views;
    // Tells two kinds of tab apart: one without offscreen views publishes an unfilled value, while
    // one that has the list publishes an array, even when that is empty.
    if (offscreen_views) {
        views = codec::Value::array();
        for (const auto& view : *offscreen_views) views.as_array().push_back(view.to_json());
    }
    codec::Value v = codec::Value::object();
    v.push("can_go_back", can_go_back);
    v.push("can_go_forward", can_go_forward);
    v.push("favicon", tab_opt_text(favicon));
    v.push("loaded", loaded);
    v.push("loading", loading);
    v.push("offscreen_views", std::move(views));
    v.push("scroll_x", scroll_x);
    v.push("scroll_y", scroll_y);
    v.push("start_page", start_page);
    v.push("tab_id", id);
    v.push("title", tab_opt_text(title));
    v.push("url", tab_opt_text(url));
    return v;
}

BrowserPage::BrowserPage(std::uint64_t id, std::shared_ptr<platform::FileSystem> files,
                         std::optional<std::filesystem::path> sites_dir)
    : id_(id), files_(std::move(files)), sites_dir_(std::move(sites_dir)), site_groups_(default_site_groups()) {
    // Starting with a blank tab means the list is not empty even before the first event;
    // close_tab() keeps it that way.
    tabs_.push_back(browser_blank_tab(1, "_blank"));
    default_sites_ = default_browser_sites("");
}

// The pointer leads into tabs_, so it must not be used after a tab is added or erased. An unknown
// id gives null.
BrowserTab* BrowserPage::find_tab(std::uint64_t tab_id) {
    for (auto& t : tabs_) {
        if (t.id == tab_id) return &t;
    }
    return nullptr;
}

bool BrowserPage::visible(const nav::RouteContext& ctx) const { return ctx.router.is_page_visible(id_); }

// Each writer sends only the keys it owns, so tabs, viewport and the rest can be updated
// separately under one path.
void BrowserPage::merge(nav::RouteContext& ctx, codec::Value value) {
    post(ctx.app.senders.first, state::StateChange::merge(page_path(id_), std::move(value)));
}

void BrowserPage::remove_state(nav::RouteContext& ctx) {
    post(ctx.app.senders.first, state::StateChange::remove(page_path(id_)));
}

// A url that is already open activates its tab instead of opening a second one; "_blank" is
// exempt, so several blank tabs can exist. There is no check here that the sites are loaded, so
// callers must hold back search urls, as tab_new() does.
void BrowserPage::open_tab(const std::string& url) {
    if (url != "_blank") {
        for (const auto& t : tabs_) {
            if (t.url && *t.url == url) {
                active_tab_ = t.id;
                is_focus_ = !t.loaded;
                return;
            }
        }
    }
    // The counter goes up for each new tab and closing does not lower it, so a closed tab's id is
    // not handed out again here.
    ++last_tab_id_;
    BrowserTab t = browser_blank_tab(last_tab_id_, url);
    if (search_text(url)) t.offscreen_views = search_views(url);
    tabs_.push_back(std::move(t));
    active_tab_ = last_tab_id_;
    is_focus_ = true;
}

// Returns the removed tab, or nothing for an unknown id. Publishing is left to the caller, which
// should call refresh_tabs() after a success.
std::optional<BrowserTab> BrowserPage::close_tab(nav::RouteContext& ctx, std::uint64_t tab_id) {
    std::size_t at = tabs_.size();
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i].id == tab_id) {
            at = i;
            break;
        }
    }
    if (at == tabs_.size()) return std::nullopt;
    // The right neighbour takes over, or the left one when there is none. With tabs 3, 5, 8,
    // closing active 5 activates 8, and closing active 8 activates 5. Closing a tab in the
    // background leaves active_tab_ as it is.
    if (active_tab_ == tab_id) {
        if (at + 1 < tabs_.size()) {
            active_tab_ = tabs_[at + 1].id;
        } else if (at > 0) {
            active_tab_ = tabs_[at - 1].id;
        } else {
            active_tab_ = 0;
        }
    }
    // Must run before the erase, which would leave this pointer stale. With the only tab closing,
    // active_tab_ is 0, the lookup gives null and the focus flag goes off until open_tab() sets it
    // again.
    const BrowserTab* now = find_tab(active_tab_);
    is_focus_ = now && now != &tabs_[at] ? !now->loaded : false;
    BrowserTab removed = std::move(tabs_[at]);
    tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(at));
    // The list is never left empty: a new blank tab, with a new id, becomes active.
    if (tabs_.empty()) open_tab("_blank");
    browser_send_command(ctx, protocol::Command(protocol::command::CloseBrowserView{removed.id}));
    return removed;
}

void BrowserPage::activate(std::uint64_t tab_id) {
    active_tab_ = tab_id;
    const BrowserTab* t = find_tab(tab_id);
    // A tab with nothing loaded takes the focus and a loaded one does not, the same rule that
    // open_tab() and close_tab() follow.
    is_focus_ = t && !t->loaded;
}

// While the page is hidden the change stays in tabs_ and goes out with the next sync_state(). The
// active tab is sent twice, within "tabs" and as "current_tab", so the interface need not search
// for it.
void BrowserPage::write_tabs(nav::RouteContext& ctx) {
    if (!visible(ctx)) return;
    codec::Value tabs = codec::Value::array();
    codec::Value current;
    for (const auto& t : tabs_) {
        tabs.as_array().push_back(t.to_json());
        if (t.id == active_tab_) current = t.to_json();
    }
    codec::Value v = codec::Value::object();
    v.push("current_tab", std::move(current));
    v.push("is_focus", is_focus_);
    v.push("tabs", std::move(tabs));
    merge(ctx, std::move(v));
}

// Also resets "info" and "show_inspector", so calling this on a resize clears both.
void BrowserPage::write_viewport(nav::RouteContext& ctx) {
    if (!visible(ctx)) return;
    codec::Value v = codec::Value::object();
    v.push("info", codec::Value::object());
    v.push("show_inspector", false);
    v.push("viewport", browser_content_area(ctx.app.app_state.kv_state.layout()).serialize());
    merge(ctx, std::move(v));
}

// For changes to which tab is active or what a tab opens; load progress and favicon updates call
// write_tabs() alone.
void BrowserPage::refresh_tabs(nav::RouteContext& ctx) {
    write_tabs(ctx);
    write_entries(ctx);
    write_feed(ctx);
}

// Writes everything, since the router may have had remove_state() delete the page's whole object
// when it was last hidden. It relies on the router having updated its visible list first.
void BrowserPage::sync_state(nav::RouteContext& ctx, bool) {
    if (!visible(ctx)) return;
    write_all_site(ctx);
    write_groups(ctx);
    write_tabs(ctx);
    write_viewport(ctx);
    write_entries(ctx);
    write_feed(ctx);
}

// Uses the same content area that write_viewport() publishes, so the feed is laid out for the
// space the interface gives it.
WaterfallConfig BrowserPage::feed_config(const nav::RouteContext& ctx) const {
    const auto area = browser_content_area(ctx.app.app_state.kv_state.layout());
    WaterfallConfig c;
    c.viewport_width = area.w;
    c.viewport_height = area.h;
    c.margin = 32;
    c.cell_size = 240;
    c.cell_space = 16;
    return c;
}

void BrowserPage::tab_new(nav::RouteContext& ctx, std::string url, bool reuse) {
    // An active tab that is still blank and unloaded takes the url in place, keeping its id. This
    // comes before the pending check because tab_load() makes its own, and then remembers which
    // tab to fill.
    if (reuse) {
        const BrowserTab* cur = find_tab(active_tab_);
        if (cur && !cur->loaded && cur->url && *cur->url == "_blank") return tab_load(ctx, cur->id, std::move(url));
    }
    if (search_text(url) && !sites_loaded_) {
        // Nothing opens yet. pending_ holds one request, so a later one takes the place of an
        // earlier one.
        pending_ = PendingNewTab{std::move(url)};
        return;
    }
    open_tab(url);
    refresh_tabs(ctx);
}

void BrowserPage::tab_load(nav::RouteContext& ctx, std::uint64_t tab_id, std::string url) {
    if (search_text(url) && !sites_loaded_) {
        pending_ = PendingLoad{tab_id, std::move(url)};
        return;
    }
    if (BrowserTab* t = find_tab(tab_id)) {
        // The views are worked out while url is still intact, as it is moved into the tab further
        // down.
        std::optional<std::vector<BrowserView>> views;
        if (search_text(url)) views = search_views(url);
        // Only the id survives the reset: title, favicon, scroll position, waterfall and history
        // flags all belong to the old url. The id must stay, since active_tab_ and incoming events
        // refer to the tab by it.
        const auto id = t->id;
        *t = BrowserTab{};
        t->id = id;
        t->url = std::move(url);
        t->offscreen_views = std::move(views);
    }
    refresh_tabs(ctx);
}

void BrowserPage::page_event(nav::RouteContext& ctx, protocol::PageEvent event) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            // Derives the tab's flags from its views: loading if any view is loading, loaded only
            // if all are loaded. With one view loaded and idle and another loading for the first
            // time, both hold as loading true and loaded false. An empty list gives loading false
            // and loaded true. The tab must have offscreen_views, which callers check.
            auto recompute = [](BrowserTab& t) {
                bool any_loading = false, all_loaded = true;
                for (const auto& v : *t.offscreen_views) {
                    any_loading = any_loading || v.loading;
                    all_loaded = all_loaded && v.loaded;
                }
                t.loading = any_loading;
                t.loaded = all_loaded;
            };
            auto find_view = [](BrowserTab& t, const std::string& id) -> BrowserView* {
                for (auto& v : *t.offscreen_views) {
                    if (v.id == id) return &v;
                }
                return nullptr;
            };
            if constexpr (std::is_same_v<T, pe::BrowserTabNew>) {
                tab_new(ctx, std::move(e.url), e.reuse.value_or(false));
            } else if constexpr (std::is_same_v<T, pe::BrowserTabClose>) {
                // An unknown tab id changes nothing, so nothing is written.
                if (close_tab(ctx, e.tab_id)) refresh_tabs(ctx);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabActivate>) {
                activate(e.tab_id);
                refresh_tabs(ctx);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabActivateNext> ||
                                 std::is_same_v<T, pe::BrowserTabActivatePrev>) {
                // Steps by position and wraps at both ends: with tabs 3, 5, 8, next from 8 gives 3
                // and previous from 3 gives 8. A lone tab stays active.
                if (tabs_.size() >= 2) {
                    for (std::size_t i = 0; i < tabs_.size(); ++i) {
                        if (tabs_[i].id != active_tab_) continue;
                        std::size_t next = 0;
                        if constexpr (std::is_same_v<T, pe::BrowserTabActivateNext>) {
                            next = i + 1 == tabs_.size() ? 0 : i + 1;
                        } else {
                            next = i == 0 ? tabs_.size() - 1 : i - 1;
                        }
                        activate(tabs_[next].id);
                        // Needed because activate() has just changed active_tab_: going on, the
                        // loop would match the next tab and step again.
                        break;
                    }
                }
                refresh_tabs(ctx);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabLoad>) {
                tab_load(ctx, e.tab_id, std::move(e.url));
            } else if constexpr (std::is_same_v<T, pe::BrowserTabUpdate>) {
                if (BrowserTab* t = find_tab(e.tab_id)) {
                    // Without a view id the event concerns the tab itself; with one, it concerns a
                    // single offscreen view, and the tab's flags are derived again. loaded becomes
                    // true even while is_loading is set, so it means that a page is there, not
                    // that it has finished.
                    if (!e.view_id) {
                        t->url = std::move(e.url);
                        t->title = std::move(e.title);
                        t->loaded = true;
                        t->loading = e.is_loading;
                        t->can_go_back = e.can_go_back;
                        t->can_go_forward = e.can_go_forward;
                    } else if (t->offscreen_views) {
                        if (BrowserView* v = find_view(*t, *e.view_id)) {
                            v->loaded = true;
                            v->loading = e.is_loading;
                        }
                        recompute(*t);
                    }
                }
                write_tabs(ctx);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabUpdateFavicon>) {
                if (BrowserTab* t = find_tab(e.tab_id)) {
                    if (!e.view_id) {
                        t->favicon = std::move(e.favicon);
                    } else if (t->offscreen_views) {
                        // No recompute() here, because a favicon does not affect the loading
                        // flags.
                        if (BrowserView* v = find_view(*t, *e.view_id)) v->favicon = std::move(e.favicon);
                    }
                }
                write_tabs(ctx);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabFocus>) {
                // Written only on a real change, so repeated focus events post nothing.
                if (e.focused != is_focus_) {
                    is_focus_ = e.focused;
                    write_tabs(ctx);
                }
            } else if constexpr (std::is_same_v<T, pe::BrowserTabStartLoading>) {
                if (BrowserTab* t = find_tab(e.tab_id)) {
                    if (!e.view_id) {
                        t->loaded = true;
                    } else if (t->offscreen_views) {
                        if (BrowserView* v = find_view(*t, *e.view_id)) {
                            v->loaded = true;
                            v->loading = true;
                        }
                        recompute(*t);
                    }
                }
                // Loading has begun, so the focus flag goes off, in line with activate(), which
                // sets it only for tabs that are not loaded.
                is_focus_ = false;
                write_tabs(ctx);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabCreateGroup>) {
                create_group(ctx, std::move(e.name), std::move(e.sites));
            } else if constexpr (std::is_same_v<T, pe::BrowserTabDeleteGroup>) {
                delete_group(ctx, e.group_id);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabUpdateGroup>) {
                update_group(ctx, e.group_id, std::move(e.name), std::move(e.sites));
            } else if constexpr (std::is_same_v<T, pe::BrowserTabSetCurrentGroup>) {
                set_current_group(ctx, e.group_id);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabSortGroups>) {
                sort_groups(ctx, e.group_ids);
            } else if constexpr (std::is_same_v<T, pe::BrowserTabLoadSearchResult>) {
                add_search_results(ctx, e.tab_id, std::move(e.result));
            }
        },
        event);
}

void BrowserPage::view_event(nav::RouteContext& ctx, protocol::ViewEvent event) {
    auto* s = std::get_if<protocol::view::Scroll>(&event);
    // Scroll events for other pages are ignored. The position is stored on the active tab, so each
    // tab keeps its own when the user switches.
    if (!s || s->page_id != id_) return;
    if (BrowserTab* t = find_tab(active_tab_)) {
        t->scroll_x = s->x;
        t->scroll_y = s->y;
        if (t->waterfall) t->waterfall->scroll_to(s->y);
    }
    write_feed(ctx);
}

void BrowserPage::window_event(nav::RouteContext& ctx, const protocol::WindowEvent& event) {
    auto cur = ctx.router.current_route();
    // Compares route ids, so a page that is visible but blurred beneath a modal does not react to
    // window events.
    if (!cur || cur->id != ctx.route.id) return;
    if (std::holds_alternative<protocol::window::Resize>(event)) {
        if (BrowserTab* t = find_tab(active_tab_); t && t->waterfall) {
            // The size comes from the stored layout and not from the event, so the layout must be
            // up to date before the event gets here.
            const auto area = browser_content_area(ctx.app.app_state.kv_state.layout());
            t->waterfall->set_viewport(area.w, area.h);
            t->waterfall->relayout(false);
        }
        write_feed(ctx);
        write_viewport(ctx);
    } else if (std::holds_alternative<protocol::window::Close>(event)) {
        // Close acts on tabs before the window. With several tabs the active one closes; a single
        // loaded tab is replaced by a blank one through close_tab(); a single unloaded tab closes
        // the window. From two loaded tabs, the third Close is the one that closes the window, if
        // the blank tab is still unloaded.
        if (tabs_.size() >= 2) {
            (void)close_tab(ctx, active_tab_);
            refresh_tabs(ctx);
        } else if (tabs_.size() == 1 && tabs_[0].id == active_tab_) {
            if (tabs_[0].loaded) {
                (void)close_tab(ctx, active_tab_);
                refresh_tabs(ctx);
            } else {
                browser_send_command(ctx, protocol::Command(protocol::command::CloseCurrentWindow{}));
            }
        }
    }
}

}  // namespace vellora::uix::pages
