/*
 * Shows one entry with up to two loaded neighbours and publishes the result as state changes.
 * Entries are requested from the page of the route below and come back through handle_data_event,
 * which fills the current, previous or next slot. Changes to the slots, the plugins or the window
 * end in sync_state, which posts the whole page value again. Database events either refresh the
 * current entry or ask the router to close the page.
 */
#include "vellora_uix/pages/file_page.h"

#include <cmath>

#include "base/log.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/nav/router.h"
#include "vellora_uix/pages/files_page.h"
#include "vellora_uix/pages/inspector.h"
#include "vellora_uix/pages/page_values.h"
#include "vellora_uix/pages/waterfall.h"
#include "vellora_uix/state/records.h"
#include "vellora_uix/state/window.h"

namespace vellora::uix::pages {

namespace {
constexpr std::string_view kFileTarget = "vellora_uix::app::pages::file_page";
namespace pe = protocol::page;
namespace de = core::records::db_event;

// The subtractions saturate: a window 500 wide with a 300 sidebar and a 250 inspector leaves 0
// instead of wrapping to a huge width.
std::uint64_t available_width(const state::Layout& w) {
    std::uint64_t width = w.window_width;
    if (w.show_sidebar) width = sat_sub(width, w.sidebar_width);
    if (w.show_inspector) width = sat_sub(width, w.inspector_width);
    return width;
}

codec::Value key_or_null(const std::optional<std::uint64_t>& id) {
    return id ? codec::Value(id_key(*id)) : codec::Value();
}
}  // namespace

void FilePage::init(nav::RouteContext& ctx) {
    if (auto* f = std::get_if<protocol::route_match::FilesFile>(&ctx.route.target)) {
        request_slide(ctx, static_cast<std::uint64_t>(f->entry_id), SlidePosition::Current);
    }
}

void FilePage::remove_state(nav::RouteContext& ctx) {
    post(ctx.app.senders.first, state::StateChange::remove(page_path(id_)));
}

bool FilePage::has_back(const nav::RouteContext& ctx) const {
    return ctx.router.route_below_modal(ctx.route.id).has_value();
}

// Asks the listing below to load an entry for the given slot. Nothing is returned: the answer
// arrives later as a slide result, and without a usable page below the request is dropped.
void FilePage::request_slide(nav::RouteContext& ctx, std::uint64_t entry_id, SlidePosition position) {
    auto back = ctx.router.route_below_modal(ctx.route.id);
    if (!back) return;
    auto cell = ctx.router.find_page((*back)->target);
    // A page already borrowed is in use further up the call chain, so it must not be borrowed a
    // second time.
    if (!cell || cell->borrowed) return;
    nav::PageBorrow page(cell);
    // The context belongs to the route below, because its page does the loading; this page's route
    // id travels in the request.
    auto back_ctx = ctx.router.context_for(ctx.app, **back, page->id());
    page->load_slide(back_ctx, nav::SlideRequest{entry_id, ctx.route.id, static_cast<std::uint8_t>(position)});
}

// An 800 x 800 image in an area of 1000 x 500 is limited by height: 800 * 500 / 800 = 500 wide, a
// ratio of 0.625 and a factor of 7.8125.
std::optional<float> FilePage::fitted_factor(const state::Layout& window, std::uint64_t w, std::uint64_t h) {
    const std::uint64_t ah = state::window::visible_height(window);
    const std::uint64_t aw = available_width(window);
    // No room below the bar: nothing to fit into, and nothing to divide by.
    if (w == 0 || h == 0 || ah == 0) return std::nullopt;
    std::uint64_t candidate = aw;
    // An area wider in proportion than the image makes height the limit, so the width is derived
    // from it; otherwise the full available width is the candidate.
    if (static_cast<float>(aw) / static_cast<float>(ah) > static_cast<float>(w) / static_cast<float>(h)) {
        candidate = sat_mul(w, ah) / h;
    }
    // Capping at the image's own width means a small image is not enlarged: 200 wide in a 1000
    // wide area stays at ratio 1, factor 12.5.
    const std::uint64_t fitted = std::min(candidate, w);
    const float r = static_cast<float>(fitted) / static_cast<float>(w);
    return r > 0.0f ? r * 0.125f * 100.0f : 0.0f;
}

void FilePage::set_current(nav::RouteContext& ctx, std::optional<SlideItem> item) {
    current_ = std::move(item);
    // Cleared first, so that an entry without a size, or no entry at all, does not keep the zoom
    // of the one before.
    zoom_ = codec::Value();
    if (current_) {
        const auto& e = current_->entry;
        if (auto factor = fitted_factor(ctx.app.app_state.kv_state.layout(), e.image_width, e.image_height)) {
            zoom_ = zoom_value(*factor);
        }
    }
    sync_state(ctx, false);
}

// Undoes the scaling of fitted_factor: 12.5 is ratio 1 and "100%", 100 is ratio 8 and "800%". The
// label is truncated, so 7.8125 reads "62%". The limits are published but not applied to the
// factor here.
codec::Value FilePage::zoom_value(float factor) {
    const float ratio = factor / 100.0f * 8.0f;
    codec::Value v = codec::Value::object();
    v.push("factor", static_cast<double>(factor));
    v.push("label", std::to_string(float_to_u64(ratio * 100.0f)) + "%");
    v.push("max", 800);
    v.push("min", 0);
    v.push("ratio", static_cast<double>(ratio));
    return v;
}

// Looks up the plugin id by content type, then its details. An installed plugin wins over the
// repository's listing, and a result without a path means it is known but not installed.
std::optional<ViewerPlugin> FilePage::viewer_plugin(const state::PluginState& plugins,
                                                    const core::records::UiEntry* entry) {
    if (!entry || !plugins.repository) return std::nullopt;
    auto assoc = plugins.repository->association.find(entry->content_type);
    if (assoc == plugins.repository->association.end()) return std::nullopt;
    if (auto it = plugins.installed.find(assoc->second); it != plugins.installed.end()) {
        return ViewerPlugin{assoc->second, it->second.name, it->second.path};
    }
    if (auto it = plugins.repository->plugins.find(assoc->second); it != plugins.repository->plugins.end()) {
        return ViewerPlugin{assoc->second, it->second.name, std::nullopt};
    }
    return std::nullopt;
}

void FilePage::sync_state(nav::RouteContext& ctx, bool) {
    // Nothing is posted when the route is not bound to this page.
    if (!route_bound_to(ctx, id_)) return;
    const auto& window = ctx.app.app_state.kv_state.layout();
    const std::uint64_t ah = state::window::visible_height(window);
    // Stays null when there is no room below the bar.
    codec::Value viewport;
    if (ah != 0) {
        viewport = codec::Value::object();
        viewport.push("h", ah);
        viewport.push("w", available_width(window));
        viewport.push("x", window.show_sidebar ? window.sidebar_width : std::uint64_t{0});
        viewport.push("y", window.navbar_height);
    }
    const auto& plugins = ctx.app.app_state.plugins;
    const auto plugin = viewer_plugin(plugins, current_ ? &current_->entry : nullptr);
    // Tells whether a neighbour can use the current entry's viewer. Without a plugin for the
    // current entry the answer is true even for an empty slot; with one, the neighbour must be
    // loaded and resolve to the same id.
    auto same_plugin = [&](const std::optional<SlideItem>& slot) {
        if (!plugin) return true;
        if (!slot) return false;
        auto other = viewer_plugin(plugins, &slot->entry);
        return other && other->id == plugin->id;
    };
    codec::Value entries = codec::Value::object();
    for (const auto* slot : {&current_, &prev_, &next_}) {
        if (*slot) entries.push(id_key(static_cast<std::uint64_t>((*slot)->entry.id)), ui_entry_value((*slot)->entry));
    }
    // Sent ahead of the page value, which refers to the current entry by id alone.
    if (!entries.as_object().empty()) post(ctx.app.senders.first, state::StateChange::merge("/~:entries|all", entries.normalized()));
    codec::Value plugin_v;
    if (plugin) {
        plugin_v = codec::Value::object();
        plugin_v.push("id", plugin->id);
        plugin_v.push("name", plugin->name);
        plugin_v.push("path", plugin->path ? codec::Value(*plugin->path) : codec::Value());
    }
    codec::Value v = codec::Value::object();
    v.push("current_id", current_ ? codec::Value(id_key(static_cast<std::uint64_t>(current_->entry.id))) : codec::Value());
    // Both neighbour ids come from the current item, so they are known before the neighbours are
    // loaded; show_next and show_prev tell whether they are.
    v.push("next_id", current_ ? key_or_null(current_->next_id) : codec::Value());
    v.push("plugin", std::move(plugin_v));
    v.push("prev_id", current_ ? key_or_null(current_->prev_id) : codec::Value());
    v.push("show_next", next_.has_value());
    v.push("show_next_plugin", same_plugin(next_));
    v.push("show_prev", prev_.has_value());
    v.push("show_prev_plugin", same_plugin(prev_));
    v.push("viewport", std::move(viewport));
    v.push("zoom", zoom_);
    post(ctx.app.senders.first, state::StateChange::set(page_path(id_), std::move(v)));
    // With no current entry the inspector keeps what it showed.
    if (route_bound_to(ctx, id_) && current_) {
        post(ctx.app.senders.first, state::StateChange::set("/inspector", inspector::for_selection({&current_->entry})));
    }
}

// Without a current entry this is an empty selection, not a missing one.
std::optional<PageSelection> FilePage::selection() const {
    PageSelection s;
    if (current_) s.ids.push_back(current_->entry.id);
    return s;
}

bool FilePage::contains_entry(std::int64_t id) const {
    for (const auto* slot : {&current_, &prev_, &next_}) {
        if (*slot && (*slot)->entry.id == id) return true;
    }
    return false;
}

bool FilePage::handle_request(nav::RouteContext& ctx, std::uint64_t seq, protocol::Request request) {
    // False means the request was not answered here.
    if (!current_ || !std::holds_alternative<protocol::request::GetSelectedTags>(request)) return false;
    // Key texts, as the other pages answer: tag ids do not fit a script's numbers.
    codec::Value tags = codec::Value::array();
    for (auto id : current_->entry.tag_ids) tags.as_array().push_back(state::tagged_id_text(id));
    reply_on(ctx.app.outbound, seq, ok(std::move(tags)));
    return true;
}

// A neighbour fills its slot and leaves the zoom alone, while a new current entry goes through
// set_current and is fitted again.
void FilePage::handle_data_event(nav::RouteContext& ctx, PageResult result) {
    if (auto* s = std::get_if<outcome::Slide>(&result)) {
        switch (s->item.position) {
            case SlidePosition::Prev:
                prev_ = std::move(s->item);
                sync_state(ctx, false);
                break;
            case SlidePosition::Next:
                next_ = std::move(s->item);
                sync_state(ctx, false);
                break;
            default:
                set_current(ctx, std::move(s->item));
        }
    } else if (std::holds_alternative<outcome::PluginsUpdate>(result)) {
        // The plugin is looked up afresh on every sync, so posting again is enough to pick up the
        // change.
        sync_state(ctx, false);
    }
}

void FilePage::view_event(nav::RouteContext& ctx, protocol::ViewEvent event) {
    if (auto* s = std::get_if<protocol::view::Scroll>(&event)) {
        if (s->page_id != id_ || s->view_id != view_id_) return;
        // The position is kept for scroll_position and not posted.
        scroll_x_ = s->x;
        scroll_y_ = s->y;
    } else if (auto* r = std::get_if<protocol::view::Resize>(&event)) {
        // Refreshes the viewport but keeps the zoom as it was; the image is not fitted again.
        if (r->view_id == view_id_) sync_state(ctx, false);
    } else if (auto* z = std::get_if<protocol::view::Zoom>(&event)) {
        if (z->page_id != id_ || z->view_id != view_id_) return;
        if (!std::isfinite(z->factor)) return;  // no size to show
        zoom_ = zoom_value(z->factor);
        codec::Value v = codec::Value::object();
        v.push("zoom", zoom_);
        // Merging sends the zoom alone and leaves the other keys of the page value as they are.
        post(ctx.app.senders.first, state::StateChange::merge(page_path(id_), std::move(v)));
    }
}

// The load events fetch a neighbour without showing it; Next and Prev then move to the one already
// loaded.
void FilePage::page_event(nav::RouteContext& ctx, protocol::PageEvent event) {
    if (std::holds_alternative<pe::AddFilters>(event)) return close(ctx);
    if (std::holds_alternative<pe::LoadNext>(event)) {
        if (current_ && current_->next_id) request_slide(ctx, *current_->next_id, SlidePosition::Next);
    } else if (std::holds_alternative<pe::LoadPrev>(event)) {
        if (current_ && current_->prev_id) request_slide(ctx, *current_->prev_id, SlidePosition::Prev);
    } else if (std::holds_alternative<pe::Next>(event)) {
        if (!next_) log::warn(kFileTarget, "next file not loaded");
        // The exchange empties the slot. A plain move would leave it holding a moved-from item,
        // and show_next would stay true.
        auto taken = std::exchange(next_, std::nullopt);
        // The old previous entry is no longer adjacent. Moving from B to C, with A and C loaded,
        // leaves C current and both slots empty until they are loaded again.
        prev_.reset();
        set_current(ctx, std::move(taken));
    } else if (std::holds_alternative<pe::Prev>(event)) {
        auto taken = std::exchange(prev_, std::nullopt);
        next_.reset();
        set_current(ctx, std::move(taken));
    }
}

void FilePage::handle_db_event(nav::RouteContext& ctx, const core::records::DbEvent& event) {
    if (!current_) return;
    if (auto* d = std::get_if<de::EntryDeleted>(&event)) {
        // Without a route below there is nothing to return to, so the page stays open.
        if (d->entry && d->entry->id == current_->entry.id && has_back(ctx)) close(ctx);
    } else if (auto* u = std::get_if<de::EntryUpdated>(&event)) {
        if (!u->entry || !u->old || u->entry->id != current_->entry.id) return;
        // Just the step into the deleted state closes the page; an entry that was already deleted
        // when opened can still be updated in view.
        if (u->entry->is_deleted && !u->old->is_deleted) {
            if (has_back(ctx)) close(ctx);
        } else if (u->entry->parent_id == u->old->parent_id) {
            // Same folder, so the record is replaced in place, with the neighbour ids and the zoom
            // kept.
            current_->entry = *u->entry;
            sync_state(ctx, false);
        } else if (has_back(ctx)) {
            // The entry has moved to another folder, away from where it was opened.
            close(ctx);
        }
    }
}

// Merely sends the request to the router; this page's own state is not touched here.
void FilePage::close(nav::RouteContext& ctx) {
    auto tx = ctx.app.senders.first;
    (void)tx.send(Message(protocol::Event(protocol::RouterEvent(protocol::router::DoCloseModal{}))));
}

}  // namespace vellora::uix::pages
