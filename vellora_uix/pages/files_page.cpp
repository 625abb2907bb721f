// The files page: its record, the small page operations, loading and the
// state it writes.
#include "vellora_uix/pages/files_page.h"

#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "vellora_core/library/library.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/nav/router.h"
#include "vellora_uix/pages/inspector.h"
#include "vellora_uix/pages/page_tasks.h"
#include "vellora_uix/pages/page_values.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/window.h"

namespace vellora::uix::pages {

namespace {
// Runs one files listing: it queues tasks for the header, the id pages and the entries, merges
// their results into an ordered list of cells, and posts state changes for the view. Ids come
// before their rows, so they wait in pending_ until each one is cached or known to have no row;
// apply_pending then lists them and drives the layout. cells_ holds the order and cell_set_ the
// same ids, so the two must change together. During a batch of database events the costly steps
// only leave a mark, which end_db_batch turns into a single call.
constexpr std::string_view kFilesTarget = "vellora_uix::app::pages::files_page";
namespace rm = protocol::route_match;


// Sort key and order of a listing: the folder's stored ones, else by kind.
void apply_sort(core::query::Query& q, const nav::RouteContext& ctx) {
    const auto& target = ctx.route.target;
    const core::records::UiFolder* folder = nullptr;
    // A folder the sidebar does not know leaves `folder` null, and the defaults below stand.
    if (auto id = route_folder(target)) folder = ctx.app.app_state.sidebar.find_folder(*id);
    using core::db::SortBy;
    using core::db::SortOrder;
    // All files start with the highest id, the trash with the latest deletion, and the other
    // listings with the lowest ranking.
    SortBy by = std::holds_alternative<rm::FilesAll>(target)     ? SortBy::Id
                : std::holds_alternative<rm::FilesTrash>(target) ? SortBy::DeletedAt
                                                                 : SortBy::Ranking;
    SortOrder order = std::holds_alternative<rm::FilesAll>(target) || std::holds_alternative<rm::FilesTrash>(target)
                          ? SortOrder::Desc
                          : SortOrder::Asc;
    // The two stored settings are independent: a folder that stores only a descending order is
    // listed by ranking, highest first.
    if (folder && folder->sort_by) by = *folder->sort_by;
    if (folder && folder->sort_order) order = *folder->sort_order;
    q.sort_by = by;
    q.sort_order = order;
    // The store's own listing (all files) walks ids and is told the direction.
    q.reverse = by == SortBy::Id && order == SortOrder::Desc;
}

}  // namespace

// Compares page ids rather than routes, since one page may serve several routes (can_reuse accepts
// them all). The whole history is searched, so a page behind the current route is still bound.
// Routes without a page are passed over.
bool route_bound_to(const nav::RouteContext& ctx, std::uint64_t page_id) {
    for (const auto& [id, route] : ctx.router.history()) {
        auto cell = ctx.router.find_page(route->target);
        if (cell && cell->page && cell->page->id() == page_id) return true;
    }
    return false;
}

// The loader is made in the body because its query comes from the filter bar. The route serves
// this first query only and is not kept; later steps read it from ctx.
FilesPage::FilesPage(std::uint64_t id, const protocol::Route& route, std::optional<core::query::Filters> filters,
                     std::unique_ptr<CellLayout> layout)
    : id_(id), filter_bar_(filters.value_or(core::query::Filters{})), layout_(std::move(layout)) {
    // The limit set here holds until init_loading gives the loader the page size that the layout's
    // configure returns.
    auto q = filter_bar_.query(route, 20);
    loader_ = std::make_shared<Loader>(q, static_cast<std::uint64_t>(q.limit));
}

bool FilesPage::bound(const nav::RouteContext& ctx) const { return route_bound_to(ctx, id_); }

void FilesPage::post_change(nav::RouteContext& ctx, state::StateChange change) const {
    post(ctx.app.senders.first, std::move(change));
}

void FilesPage::init(nav::RouteContext& ctx) {
    log::trace(kFilesTarget, "init files page", {{"ctx.route", protocol::debug_text(ctx.route)}});
    init_loading(ctx);
}

// Starts the header task and the first page, which may finish in either order. The layout is
// configured before load_more because configure returns the page size to load with. The cells are
// not emptied here: refresh does that first.
void FilesPage::init_loading(nav::RouteContext& ctx) {
    header_.loaded = false;
    spawn_header(ctx.app, ctx.route);
    loader_->set_page_size(layout_->configure(layout_options(ctx)));
    // The loader's present query is changed and handed back, so its filters survive while the sort
    // is worked out anew. That is why requery can reset the loader with new filters and then
    // simply call refresh.
    auto q = loader_->query();
    apply_sort(q, ctx);
    loader_->reset(std::move(q));
    load_more(ctx);
}

void FilesPage::destroy(nav::RouteContext& ctx) { log::trace(kFilesTarget, "destroy page", {{"ctx.route", protocol::debug_text(ctx.route)}}); }

void FilesPage::remove_state(nav::RouteContext& ctx) {
    post_change(ctx, state::StateChange::remove(page_path(id_)));
    // The batch carries its own copy of the ids, so it does not depend on the page once it is
    // posted.
    internal::GcBatch batch;
    batch.entry_ids.reserve(cells_.size());
    for (auto id : cells_) batch.entry_ids.push_back(static_cast<std::int64_t>(id));
    post(ctx.app.senders.first, std::move(batch));
}

// After more than 1800 seconds without a view or page event the page may go whatever its state.
// Before that it may go only if there is little to lose: at scroll_y_ 99 without filters it can go
// at once, at 100 it stays for the half hour.
bool FilesPage::collectable() const {
    if (PageClock::now() - last_active_ > std::chrono::seconds(1800)) return true;
    return scroll_y_ <= 99 && !filter_bar_.filtering();
}

void FilesPage::refresh(nav::RouteContext& ctx) {
    log::trace(kFilesTarget, "refresh page", {{"ctx.route", protocol::debug_text(ctx.route)}});
    // Swapping with an empty container also gives back the memory, where clear() would keep the
    // capacity of a long listing.
    std::vector<std::uint64_t>().swap(cells_);
    std::unordered_set<std::uint64_t>().swap(cell_set_);
    // A batch still waiting for its entries belongs to the listing replaced here.
    pending_ = std::monostate{};
    init_loading(ctx);
    // Outside a batch this writes the header as not loaded. No entries go out, as cells_ is empty
    // until the first page comes.
    sync_state(ctx, false);
}

void FilesPage::close_modal(nav::RouteContext& ctx) { log::trace(kFilesTarget, "close modal", {{"ctx.route", protocol::debug_text(ctx.route)}}); }

// Always returns a value, which selection_targets relies on when it dereferences the result. With
// all_except set, the ids are the entries left out of the selection, not those in it.
std::optional<PageSelection> FilesPage::selection() const {
    PageSelection s;
    s.all_except = selection_.mode() == state::SelectionMode::AllExceptListed;
    for (auto id : selection_.ids()) s.ids.push_back(static_cast<std::int64_t>(id));
    return s;
}

bool FilesPage::contains_entry(std::int64_t id) const { return cell_set_.count(static_cast<std::uint64_t>(id)) != 0; }

// The set is asked first, so an unlisted id costs no search. After that the search must succeed,
// because erasing end() is undefined: this holds only while cells_ and cell_set_ have the same
// ids. Placing the remaining cells is left to the caller.
bool FilesPage::erase_cell(std::uint64_t id) {
    if (!cell_set_.erase(id)) return false;
    cells_.erase(std::find(cells_.begin(), cells_.end(), id));
    return true;
}

std::optional<core::query::Filters> FilesPage::active_filters() const {
    if (!filter_bar_.filtering()) return std::nullopt;
    return filter_bar_.filters();
}

codec::Value FilesPage::layout_options(const nav::RouteContext& ctx) const {
    const auto& window = ctx.app.app_state.kv_state.layout();
    const auto& prefs = ctx.app.app_state.settings.preferences;
    std::uint64_t width = window.window_width;
    // Panels take width only while shown: 1200 less a sidebar of 200, an inspector of 300 and a
    // scrollbar of 10 leaves 690. The widths are unsigned, so a plain minus would wrap to a huge
    // number in a window narrower than its panels.
    if (window.show_sidebar) width = sat_sub(width, window.sidebar_width);
    if (window.show_inspector) width = sat_sub(width, window.inspector_width);
    width = sat_sub(width, window.scrollbar_width);
    std::string mode = "waterfall";
    // The mode chosen on this page wins over the folder's stored one, so it holds even before the
    // task that stores it is done. With neither, the waterfall stays.
    if (layout_mode_) {
        mode = *layout_mode_;
    } else if (auto folder_id = route_folder(ctx.route.target)) {
        const auto* folder = ctx.app.app_state.sidebar.find_folder(*folder_id);
        if (folder && folder->layout) mode = *folder->layout;
    }
    const auto info = prefs.cell_info();
    codec::Value cell_info = codec::Value::object();
    cell_info.push("dimensions", info.dimensions);
    cell_info.push("extension", info.extension);
    cell_info.push("filename", info.filename);
    cell_info.push("link", info.link);
    cell_info.push("size", info.size);
    cell_info.push("sync_status", info.sync_status);
    codec::Value o = codec::Value::object();
    o.push("as_grid", mode == "grid");
    o.push("cell_info", std::move(cell_info));
    o.push("cell_space", prefs.cell_space());
    const auto max_h = prefs.effective_max_cell_height();
    // Without a limit the key is still written, with an empty value.
    o.push("max_cell_height", max_h ? codec::Value(*max_h) : codec::Value());
    o.push("viewport_height", state::window::visible_height(window));
    o.push("viewport_width", width);
    o.push("zoom_factor", static_cast<double>(window.cell_zoom_factor));
    return o;
}

// However often this is asked for during a batch, at most one page is loaded at its end, and none
// if a reload is waiting too.
void FilesPage::load_more(nav::RouteContext& ctx) {
    if (ctx.router.in_db_batch()) {
        more_pending_ = true;
        return;
    }
    spawn_next_page(ctx.app, loader_, ctx.route.id);
}

// The listed cells stay as they are here; their number goes along with the task. Calls within a
// batch are merged into one: true, false, true leaves false.
void FilesPage::reload_cells(nav::RouteContext& ctx, bool keep_count) {
    if (ctx.router.in_db_batch()) {
        // A reload that starts over wins over one that keeps the count.
        reload_pending_ = reload_pending_ ? (*reload_pending_ && keep_count) : keep_count;
        return;
    }
    log::trace(kFilesTarget, "Reload cells", {{"ctx.route", protocol::debug_text(ctx.route)}});
    spawn_reload(ctx.app, loader_, cells_.size(), ctx.route.id, keep_count);
}

// Unchanged needs no write. NotFinished would be dropped here as well, so callers must first loop
// until the layout gives another status.
void FilesPage::finish_status(nav::RouteContext& ctx, LayoutStatus status) {
    if (status != LayoutStatus::Changed && status != LayoutStatus::WantsMore) return;
    if (status == LayoutStatus::WantsMore) load_more(ctx);
    sync_state(ctx, false);
}

// Sees a status through that a layout call has just returned. Cells are placed again only when the
// layout says NotFinished, and unlike relayout this is not put off during a batch.
void FilesPage::apply_layout_status(nav::RouteContext& ctx, LayoutStatus status) {
    if (status == LayoutStatus::Unchanged) return;
    while (status == LayoutStatus::NotFinished) {
        layout_->set_cells(ctx.app.app_state.entries, cells_);
        status = layout_->advance();
    }
    finish_status(ctx, status);
}

void FilesPage::relayout(nav::RouteContext& ctx) {
    // Every cell is placed again: once a batch, not once a change (an import
    // adds its files one change at a time).
    if (ctx.router.in_db_batch()) {
        relayout_pending_ = true;
        return;
    }
    LayoutStatus status;
    // The first round runs in any case: the cells or their sizes have changed, and there is no
    // earlier status to go by.
    do {
        layout_->set_cells(ctx.app.app_state.entries, cells_);
        status = layout_->advance();
    } while (status == LayoutStatus::NotFinished);
    finish_status(ctx, status);
}

// Runs when ids arrive and again when their entries do, checking afresh what is missing. With ids
// 4, 5 and 6 and only 4 cached, the first call asks for 5 and 6 and leaves pending_ set. Once 5 is
// cached and 6 is reported without a row, the next call lists 4 and 5.
void FilesPage::apply_pending(nav::RouteContext& ctx) {
    const std::vector<std::uint64_t>* ids = nullptr;
    if (auto* a = std::get_if<pending::Append>(&pending_)) ids = &a->ids;
    if (auto* r = std::get_if<pending::Replace>(&pending_)) ids = &r->ids;
    if (!ids) return;
    const auto& entries = ctx.app.app_state.entries;
    std::vector<std::int64_t> missing;
    for (auto id : *ids) {
        // An id known to have no row counts as settled; otherwise the same request would go out
        // again after each answer.
        if (!entries.count(static_cast<std::int64_t>(id)) && !without_row_.count(id))
            missing.push_back(static_cast<std::int64_t>(id));
    }
    if (!missing.empty()) {
        spawn_entries(ctx.app, std::move(missing), ctx.route.id);
        return;
    }
    // Emptied before the ids are applied, so that a later Entries result finds nothing to apply
    // twice. The ids without a row belonged to this list alone and go with it.
    PendingCells taken = std::exchange(pending_, std::monostate{});
    without_row_.clear();
    // Every id left uncached has no row: it is not listed.
    const auto listable = [&](std::uint64_t id) { return entries.count(static_cast<std::int64_t>(id)) > 0; };
    if (auto* a = std::get_if<pending::Append>(&taken)) {
        // A page that overlaps what is listed adds only the new ids.
        std::vector<std::uint64_t> fresh;
        fresh.reserve(a->ids.size());
        for (auto id : a->ids) {
            // The row is tested first, so an id without one never enters cell_set_. The insert
            // also drops an id that the page names twice.
            if (listable(id) && cell_set_.insert(id).second) fresh.push_back(id);
        }
        // Nothing new: the layout that asked for more cells still wants them,
        // and with the content unchanged no scroll would ask again.
        if (fresh.empty() && !a->ids.empty() && loader_->has_more()) return load_more(ctx);
        // The layout and cells_ take the same ids in the same order: sync_state uses the layout's
        // visible range as indexes into cells_.
        layout_->append_cells(entries, fresh);
        cells_.insert(cells_.end(), fresh.begin(), fresh.end());
    } else if (auto* r = std::get_if<pending::Replace>(&taken)) {
        cells_.clear();
        cell_set_.clear();
        for (auto id : r->ids) {
            if (listable(id) && cell_set_.insert(id).second) cells_.push_back(id);
        }
        LayoutStatus status;
        do {
            layout_->set_cells(entries, cells_);
            status = layout_->advance();
        } while (status == LayoutStatus::NotFinished);
        if (status == LayoutStatus::Changed || status == LayoutStatus::WantsMore) {
            if (status == LayoutStatus::WantsMore) load_more(ctx);
            sync_state(ctx, false);
        }
    }
    const auto viewport = state::window::visible_height(ctx.app.app_state.kv_state.layout());
    // Cells that do not fill the viewport leave nothing to scroll, so no view event would ask for
    // the next page. A scroll to the top makes the layout report what it still wants.
    if (layout_->content_height() < viewport && loader_->has_more()) {
        apply_layout_status(ctx, layout_->scroll(0, 0));
    } else {
        sync_state(ctx, false);
        // A slide on the last loaded cell may have been waiting for this page to learn its next
        // neighbour.
        slide_step(ctx);
    }
}

// A new entry goes to the front whatever the sort; one already listed keeps its place. The
// header's counts are left to the caller.
void FilesPage::insert_entry(nav::RouteContext& ctx, const core::records::UiEntry& entry) {
    const auto id = static_cast<std::uint64_t>(entry.id);
    if (cell_set_.insert(id).second) cells_.insert(cells_.begin(), id);
    relayout(ctx);
}

bool FilesPage::remove_entry(nav::RouteContext& ctx, std::uint64_t id) {
    if (!erase_cell(id)) return false;
    relayout(ctx);
    return true;
}

void FilesPage::update_entry(nav::RouteContext& ctx, const core::records::UiEntry& entry, std::uint64_t previous_width,
                             std::uint64_t previous_height) {
    if (!contains_entry(entry.id)) return;
    // Only the thumbnail's size bears on where cells go, so a mere rename costs no layout.
    if (entry.thumb_width == previous_width && entry.thumb_height == previous_height) return;
    relayout(ctx);
}

// A file marked deleted and removed later passes here twice. At the mark it leaves the count and
// its id goes into uncounted_; at the removal the id is found there, so the count is not lowered
// again.
void FilesPage::entry_deleted(nav::RouteContext& ctx, const core::records::UiEntry& entry,
                              const core::records::UiEntry* before_mark) {
    const auto id = static_cast<std::uint64_t>(entry.id);
    if (entry.is_folder) {
        log::trace(kFilesTarget, "folder deleted", {{"ctx.route", protocol::debug_text(ctx.route)}});
        // When the page's own folder is deleted, the router is asked to drop the route, and the
        // cells and counts are left alone.
        if (header_.header.folder_id && *header_.header.folder_id == entry.id) {
            auto tx = ctx.app.senders.first;
            (void)tx.send(Message(protocol::Event(protocol::RouterEvent(protocol::router::RemoveCurrent{}))));
            return;
        }
    } else {
        log::trace(kFilesTarget, "file deleted", {{"ctx.route", protocol::debug_text(ctx.route)}});
    }
    // Only the first pages are loaded, yet the header counts the whole
    // listing: an entry it counted leaves the count loaded or not, once, at
    // its mark or else at its removal (a mark and its removal may come as one).
    const bool removed = remove_entry(ctx, id);
    const bool left_at_mark = !before_mark && uncounted_.erase(id) > 0;
    if (before_mark) uncounted_.insert(id);
    const bool was_counted = before_mark ? counted(ctx, *before_mark) : !left_at_mark && belongs(ctx, entry);
    if (removed || was_counted) shift_count(ctx, entry.is_folder, -1);
    if (removed) unselect_after_removal(ctx, id);
}

void FilesPage::unselect_after_removal(nav::RouteContext& ctx, std::uint64_t id) {
    if (selection_.leave(id)) {
        inspector_dirty_ = true;
        update_inspector(ctx);
    } else if (std::holds_alternative<rm::FilesTrash>(ctx.route.target)) {
        update_inspector(ctx);
    }
}

// Unless the inspector is dirty, its last value is written again, with the summary rebuilt since
// the header may have changed. Otherwise select-all goes to a task, listed ids are summed up from
// the cached rows, and an empty selection shows the header.
void FilesPage::update_inspector(nav::RouteContext& ctx) {
    const bool all = selection_.mode() == state::SelectionMode::AllExceptListed;
    if (!inspector_dirty_) {
        if (!all && selection_.ids().empty()) inspector_ = header_inspector(header_.header);
        sync_inspector(ctx);
        return;
    }
    if (all) {
        // In this mode ids() are the excluded entries, so the first cell not among them is a
        // selected one: with cells 7, 8, 9 and 7 excluded it is 8.
        auto first = std::find_if(cells_.begin(), cells_.end(), [&](auto id) { return !selection_.ids().count(id); });
        if (first == cells_.end()) {
            sync_inspector(ctx);
            return;
        }
        std::optional<std::uint64_t> matched;
        const auto q = loader_->query();
        if (q.filtering && !q.filters.is_empty() && ctx.app.library) matched = loader_->count(run_query_of(*ctx.app.library));
        spawn_select_all_inspector(ctx.app, header_.header, ctx.route, selection_.ids(), static_cast<std::int64_t>(*first),
                                   selection_targets(), matched);
        return;
    }
    if (!selection_.ids().empty()) {
        std::vector<const core::records::UiEntry*> entries;
        for (auto id : selection_.ids()) {
            auto it = ctx.app.app_state.entries.find(static_cast<std::int64_t>(id));
            if (it != ctx.app.app_state.entries.end()) entries.push_back(&it->second);
        }
        // Posted instead of set here, so that it takes the same way as a task's result:
        // handle_data_event stores it, clears the dirty mark and writes it.
        post(ctx.app.senders.first, Outcome{ctx.app.generation, outcome::Inspector{inspector::for_selection(entries)},
                                            target::Page{ctx.route.id}});
        return;
    }
    inspector_ = header_inspector(header_.header);
    sync_inspector(ctx);
}

void FilesPage::sync_header(nav::RouteContext& ctx) {
    if (!bound(ctx)) return;
    if (ctx.router.in_db_batch()) {
        header_pending_ = true;
        return;
    }
    // Lets end_db_batch see whether another step has already written the header, which saves
    // counting the listing twice.
    ++header_writes_;
    const auto& h = header_.header;
    const std::uint64_t matched = ctx.app.library ? loader_->count(run_query_of(*ctx.app.library)) : 0;
    codec::Value info = codec::Value::object();
    info.push("file_count", h.file_count);
    info.push("filter_matched", matched);
    info.push("folder_count", h.folder_count);
    info.push("folder_id", h.folder_id ? codec::Value(id_key(static_cast<std::uint64_t>(*h.folder_id))) : codec::Value());
    info.push("loaded", header_.loaded);
    info.push("title", h.title ? codec::Value(*h.title) : codec::Value());
    codec::Value v = codec::Value::object();
    v.push("info", std::move(info));
    post_change(ctx, state::StateChange::merge(page_path(id_), std::move(v)));
}

void FilesPage::sync_inspector(nav::RouteContext& ctx) {
    // "/inspector" is one path for all pages, so a page outside the history must not write over
    // what another one shows.
    if (!bound(ctx)) return;
    post_change(ctx, state::StateChange::set("/inspector", inspector_));
}

// With `full`, a page outside the history still writes its entries and layout, but the header,
// filter bar and inspector stay reserved for a bound page.
void FilesPage::sync_state(nav::RouteContext& ctx, bool full) {
    log::trace(kFilesTarget, "sync state", {{"ctx.route", protocol::debug_text(ctx.route)}});
    const bool is_bound = bound(ctx);
    if (!is_bound && !full) return;
    sync_header(ctx);
    if (is_bound) filter_bar_.sync_state(ctx.app.senders.first, id_);
    auto [start, end] = layout_->visible_range();
    // The layout's range may reach past the cells: 0 to 30 with 12 cells becomes 0 to 12.
    end = std::min<std::uint64_t>(end, cells_.size());
    codec::Value visible = codec::Value::object();
    for (std::uint64_t i = start; i < end; ++i) {
        auto it = ctx.app.app_state.entries.find(static_cast<std::int64_t>(cells_[static_cast<std::size_t>(i)]));
        if (it == ctx.app.app_state.entries.end() || it->second.is_deleted) continue;
        visible.push(id_key(cells_[static_cast<std::size_t>(i)]), ui_entry_value(it->second));
    }
    if (!visible.as_object().empty()) post_change(ctx, state::StateChange::merge("/~:entries|all", std::move(visible)));
    codec::Value page = codec::Value::object();
    layout_->write_state(page);
    page.push("have_more", loader_->has_more());
    post_change(ctx, state::StateChange::merge(page_path(id_), page.normalized()));
    sync_inspector(ctx);
}

void FilesPage::load_slide(nav::RouteContext& ctx, nav::SlideRequest request) {
    log::trace(kFilesTarget, "load", {{"load", std::to_string(request.entry_id)}});
    loading_slide_ = slide::Waiting{request};
    slide_step(ctx);
}

// Takes the slide one step on. Waiting asks for the entry, whose File result makes it Loaded;
// Loaded then looks for the neighbours. In cells 3, 5, 8 entry 5 gets 3 and 8. Entry 8 first loads
// another page if there is one, and apply_pending calls again when it has come.
void FilesPage::slide_step(nav::RouteContext& ctx) {
    if (auto* w = std::get_if<slide::Waiting>(&loading_slide_)) {
        log::trace(kFilesTarget, "load_slide", {{"self.loading_slide", "waiting"}});
        spawn_slide_entry(ctx.app, static_cast<std::int64_t>(w->request.entry_id), ctx.route.id);
        return;
    }
    auto* l = std::get_if<slide::Loaded>(&loading_slide_);
    if (!l) return;
    log::trace(kFilesTarget, "load_slide", {{"self.loading_slide", "loaded"}});
    const auto id = static_cast<std::uint64_t>(l->entry->id);
    auto it = std::find(cells_.begin(), cells_.end(), id);
    auto post_prev_next = [&](std::optional<std::uint64_t> prev, std::optional<std::uint64_t> next) {
        post(ctx.app.senders.first,
             Outcome{ctx.app.generation, outcome::PrevNext{id, prev, next}, target::Page{ctx.route.id}});
    };
    // An entry that is not listed is still shown, without neighbours.
    if (it == cells_.end()) return post_prev_next(std::nullopt, std::nullopt);
    std::optional<std::uint64_t> prev, next;
    if (it != cells_.begin()) prev = *std::prev(it);
    if (std::next(it) != cells_.end()) next = *std::next(it);
    if (!next && loader_->has_more()) return load_more(ctx);
    post_prev_next(prev, next);
}

// Adds the route's filters to those already set. If add reports no change, the page keeps its
// cells and selection.
void FilesPage::reenter(nav::RouteContext& ctx, const protocol::RouteMatch& target) {
    auto* all = std::get_if<rm::FilesAll>(&target);
    if (!all || !all->filters) return;
    if (!filter_bar_.filters().add(*all->filters)) return;
    filter_bar_.retain_facets(&*all->filters);
    loader_->reset(filter_bar_.query(ctx.route, 20));
    selection_ = state::Selection{};
    refresh(ctx);
}

}  // namespace vellora::uix::pages
