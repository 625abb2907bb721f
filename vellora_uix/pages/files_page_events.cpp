// The files page's inputs: task results, the two listing requests, view,
// page and window events, action notices, preference changes and the
// database's committed changes.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "vellora_core/library/library.h"
#include "vellora_uix/engine/application.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/nav/router.h"
#include "vellora_uix/pages/files_page.h"
#include "vellora_uix/pages/page_tasks.h"
#include "vellora_uix/pages/page_values.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/window.h"

namespace vellora::uix::pages {

namespace {
// Turns the page's inputs into changes of its cells, counts, filters and selection. Results are
// told apart by type, and id lists go through pending_ before they reach the cells. Filter changes
// end in requery, which drops the selection and loads the listing again. Database changes adjust
// the cells and the header's counts in place, and ask for a reload when only a query can tell the
// new order. Inside a batch the layout, the header, reloads and further pages are put off until
// end_db_batch.
constexpr std::string_view kFilesEventsTarget = "vellora_uix::app::pages::files_page";
namespace rm = protocol::route_match;
namespace pe = protocol::page;
namespace de = core::records::db_event;

// Names a whole kind to retain_facets when no single filter value is at hand: an entry for the
// kind with an empty list.
core::query::Filters only_type(core::query::FilterType t) {
    core::query::Filters f;
    f.insert(t, {});
    return f;
}
}  // namespace

// ---- task results

void FilesPage::handle_data_event(nav::RouteContext& ctx, PageResult result) {
    // The branch is picked by the result's type when compiling; a type without a branch is
    // ignored.
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, outcome::FilesInfo>) {
                // The header and the first cells come from two tasks in either
                // order: a header arriving after the cells must not mark the
                // listing unloaded again (a reload clears the mark itself).
                header_.header = std::move(r.header);
                sync_header(ctx);
                // The filter bar is given only the sender and the page id, so whether the page is
                // bound has to be asked here, as sync_state does.
                if (bound(ctx)) filter_bar_.sync_state(ctx.app.senders.first, id_);
                // With nothing selected this rebuilds the summary from the header just taken.
                update_inspector(ctx);
            } else if constexpr (std::is_same_v<T, outcome::Inspector>) {
                inspector_ = std::move(r.value);
                inspector_dirty_ = false;
                sync_inspector(ctx);
            } else if constexpr (std::is_same_v<T, outcome::AppendCells>) {
                if (r.epoch && *r.epoch != loader_->epoch()) return;  // of a listing started over since
                header_.loaded = true;
                sync_header(ctx);
                pending_ = pending::Append{std::move(r.ids)};
                apply_pending(ctx);
            } else if constexpr (std::is_same_v<T, outcome::ReplaceCells>) {
                if (r.epoch && *r.epoch != loader_->epoch()) return;
                // The same ids in the same order leave nothing to place, so a reload that found no
                // difference costs neither a layout nor a write.
                if (r.ids == cells_) return;
                pending_ = pending::Replace{std::move(r.ids)};
                apply_pending(ctx);
            } else if constexpr (std::is_same_v<T, outcome::Entries>) {
                // With nothing pending, the ids would stay in without_row_ and make a later page
                // pass over entries that have a row by then.
                if (!std::holds_alternative<std::monostate>(pending_)) {
                    for (auto id : r.without_row) without_row_.insert(static_cast<std::uint64_t>(id));
                }
                apply_pending(ctx);
            } else if constexpr (std::is_same_v<T, outcome::File>) {
                auto* w = std::get_if<slide::Waiting>(&loading_slide_);
                // A newer load_slide replaces the request, so the answer to an older one no longer
                // matches and is dropped. An answer without an entry leaves the slide waiting.
                if (!w || !r.entry || static_cast<std::uint64_t>(r.entry->id) != w->request.entry_id) return;
                // `w` points into loading_slide_: the new state must be complete before it is
                // assigned, as the assignment destroys what `w` points to.
                slide::Loaded loaded{w->request.direction, w->request.route_id,
                                     std::make_unique<core::records::UiEntry>(std::move(*r.entry))};
                loading_slide_ = std::move(loaded);
                slide_step(ctx);
            } else if constexpr (std::is_same_v<T, outcome::PrevNext>) {
                auto* l = std::get_if<slide::Loaded>(&loading_slide_);
                if (!l || static_cast<std::uint64_t>(l->entry->id) != r.entry_id) return;
                SlideItem item;
                // Capped before the cast: a direction of 5 becomes 2, so the position is never
                // above 2.
                item.position = static_cast<SlidePosition>(std::min<std::uint8_t>(l->direction, 2));
                item.prev_id = r.prev_id;
                item.next_id = r.next_id;
                item.entry = *l->entry;
                // Goes to the route that asked for the slide, which need not be the one in ctx.
                // `l` points into loading_slide_, so the state is cleared only after this.
                post(ctx.app.senders.first,
                     Outcome{ctx.app.generation, outcome::Slide{std::move(item)}, target::Page{l->route_id}});
                loading_slide_ = std::monostate{};
            } else if constexpr (std::is_same_v<T, outcome::Facets>) {
                apply_facets(ctx, std::move(r));
            } else if constexpr (std::is_same_v<T, outcome::Error>) {
                post_change(ctx, notify_error_change(r.message));
            }
        },
        result);
}

// Sorts one flat list of counts into groups by kind and gives each to the filter bar. Folders are
// also kept by id, for the folder tree.
void FilesPage::apply_facets(nav::RouteContext& ctx, outcome::Facets facets) {
    const auto root_type = facet_type(facets.root);
    if (!root_type) return;  // the task always names a kind; nothing to file it under otherwise
    std::map<core::query::FilterType, std::map<std::string, std::uint64_t>> groups;
    for (const auto& [path, count] : facets.counts) {
        const auto pieces = split_slash(path);
        // The second piece names the kind and the third the value; a path that stops at the kind
        // has no value to count.
        if (pieces.size() < 3) continue;
        const auto type = core::query::filter_type_from_str(pieces[1]);
        groups[type].insert_or_assign(facet_key(type, pieces[2]), count);
    }
    bool folders = false;
    for (auto& [type, group] : groups) {
        if (type == core::query::FilterType::Folder) {
            folders = true;
            auto& counts = filter_bar_.folder_counts();
            if (!counts) counts.emplace();
            for (const auto& [key, count] : group) {
                // The first two characters of a folder's key are cut off and the rest is read as
                // the id, so each such key needs at least two characters. Text that is no number
                // is counted under id 0.
                const auto id = parse_i64(std::string_view(key).substr(2));
                counts->insert_or_assign(id.value_or(0), count);
            }
            // The keyed counts are kept as well, as for every other kind.
            filter_bar_.set_facet_counts(type, std::move(group));
        } else {
            filter_bar_.set_facet_counts(type, std::move(group));
        }
    }
    // Leaves counts stored above untouched, and adds an empty group if the result held none for
    // the kind that was asked for.
    filter_bar_.facets().try_emplace(*root_type);
    // Waits until the loop is over, so that the tree is rebuilt once with all folder counts in
    // place.
    if (folders) filter_bar_.rebuild_folder_tree(ctx.app.app_state.sidebar);
    filter_bar_.sync_state(ctx.app.senders.first, id_);
}

// ---- requests

// The whole selection: after select-all that is every entry of the listing
// but the excluded ones, loaded or not, as a drag of the same selection has.
EntrySelection FilesPage::selection_targets() const {
    auto s = selection();
    return EntrySelection::from_page_selection(*loader_, s->all_except, std::move(s->ids));
}

// True means the request was taken and its task was given `seq` for the answer; false tells the
// caller that this page does not handle it.
bool FilesPage::handle_request(nav::RouteContext& ctx, std::uint64_t seq, protocol::Request request) {
    if (std::holds_alternative<protocol::request::GetSelectedEntries>(request)) {
        spawn_selected_entries(ctx.app, selection_targets(), seq);
        return true;
    }
    if (std::holds_alternative<protocol::request::GetSelectedTags>(request)) {
        spawn_selected_tags(ctx.app, selection_targets(), seq);
        return true;
    }
    return false;
}

// ---- view events

void FilesPage::view_event(nav::RouteContext& ctx, protocol::ViewEvent event) {
    // Set before the ids are compared, so even an event for another view keeps the page from being
    // collected.
    last_active_ = PageClock::now();
    // An event meant for another page or view must not scroll or resize this one.
    auto mine = [&](const auto& e) { return e.page_id == id_ && e.view_id == view_id_; };
    if (auto* s = std::get_if<protocol::view::Scroll>(&event)) {
        if (!mine(*s)) return;
        // Kept by the page as well as given to the layout: scroll_position and collectable read
        // these fields.
        scroll_x_ = s->x;
        scroll_y_ = s->y;
        apply_layout_status(ctx, layout_->scroll(s->x, s->y));
    } else if (auto* r = std::get_if<protocol::view::Resize>(&event)) {
        if (!mine(*r)) return;
        apply_layout_status(ctx, layout_->resize(r->width, r->height));
    } else if (auto* z = std::get_if<protocol::view::Zoom>(&event)) {
        if (!mine(*z)) return;
        apply_layout_status(ctx, layout_->zoom(z->factor));
    }
}

// ---- page events

void FilesPage::requery(nav::RouteContext& ctx) {
    // The filter bar must hold the new filters by now, as the query is built from it. The
    // selection is dropped because its ids, or its exclusions, refer to the old listing. refresh
    // then adds the sort and loads.
    loader_->reset(filter_bar_.query(ctx.route, 20));
    selection_ = state::Selection{};
    refresh(ctx);
}

// The filter events share one order: change the filters, stop if nothing changed, tell
// retain_facets what did, then requery. Stopping early matters, since a requery empties both the
// cells and the selection.
void FilesPage::page_event(nav::RouteContext& ctx, protocol::PageEvent event) {
    last_active_ = PageClock::now();
    auto& filters = filter_bar_.filters();
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, pe::UpdateLayoutMode>) {
                layout_mode_ = e.layout_mode;
                // layout_options reads layout_mode_, so the mode has to be set before this call.
                // relayout then places the cells by the new options.
                loader_->set_page_size(layout_->configure(layout_options(ctx)));
                relayout(ctx);
                if (auto folder = route_folder(ctx.route.target)) spawn_folder_layout(ctx.app, *folder, e.layout_mode);
            } else if constexpr (std::is_same_v<T, pe::UpdateSortBy> || std::is_same_v<T, pe::UpdateSortOrder>) {
                // Starts from the loader's query so that the filters and the other half of the
                // sort stay as they were.
                auto q = loader_->query();
                if constexpr (std::is_same_v<T, pe::UpdateSortBy>) {
                    q.sort_by = e.sort_by;
                } else {
                    q.sort_order = e.sort_order;
                }
                // The same rule as in apply_sort, worked out again after either half changes: Id
                // descending gives true, Id ascending and DeletedAt descending both give false.
                q.reverse = q.sort_by == core::db::SortBy::Id && q.sort_order == core::db::SortOrder::Desc;
                loader_->reset(std::move(q));
                reload_cells(ctx, false);
                const auto folder = route_folder(ctx.route.target);
                // Only a folder has a place to store its sort. On the other listings the choice
                // lives in the loader's query alone.
                if (!folder || !ctx.app.library) return;
                if constexpr (std::is_same_v<T, pe::UpdateSortBy>) {
                    submit_folder_sort_by(ctx.app.pool, *ctx.app.library, *folder, e.sort_by);
                } else {
                    spawn_folder_sort_order(ctx.app, *folder, e.sort_order);
                }
            } else if constexpr (std::is_same_v<T, pe::AddFilters>) {
                if (!filters.add(e.filters)) return;
                filter_bar_.retain_facets(&e.filters);
                requery(ctx);
            } else if constexpr (std::is_same_v<T, pe::SetFilters>) {
                if (!filters.set(e.filters)) return;
                filter_bar_.retain_facets(&e.filters);
                requery(ctx);
            } else if constexpr (std::is_same_v<T, pe::DelFilters>) {
                if (!filters.remove(e.filters)) return;
                filter_bar_.retain_facets(&e.filters);
                requery(ctx);
            } else if constexpr (std::is_same_v<T, pe::DelFilterType>) {
                if (!filters.map_remove(e.filter_type)) return;
                const auto only = only_type(e.filter_type);
                filter_bar_.retain_facets(&only);
                requery(ctx);
            } else if constexpr (std::is_same_v<T, pe::ClearFilters>) {
                if (filters.is_empty()) return;
                filters.clear();
                filter_bar_.retain_facets(nullptr);
                requery(ctx);
            } else if constexpr (std::is_same_v<T, pe::SetFilterOccur>) {
                // Stored for the kind even if it has no filters at the moment.
                filter_bar_.occurs()[e.filter_type] = e.occur;
                if (const auto* list = filters.get(e.filter_type)) {
                    // `list` points into `filters`, so the new list is finished before insert
                    // replaces the old one. Each filter keeps its text and takes the new occur.
                    core::query::Filters::List changed;
                    for (const auto& f : *list) changed.push_back(core::query::Filter{e.occur, f.text});
                    filters.insert(e.filter_type, std::move(changed));
                    const auto only = only_type(e.filter_type);
                    filter_bar_.retain_facets(&only);
                }
                requery(ctx);
            } else if constexpr (std::is_same_v<T, pe::ToggleFacet>) {
                filter_bar_.toggle_facet(ctx, e.facet);
            } else if constexpr (std::is_same_v<T, pe::ExpandFacet>) {
                filter_bar_.expand_facet(ctx, e.facet, e.expand);
            } else if constexpr (std::is_same_v<T, pe::UpdateSelection>) {
                std::vector<std::uint64_t> ids(e.ids.begin(), e.ids.end());
                // A range depends on the order of the cells, not on the ids: with cells 4, 9, 2, 7
                // a range from 4 to 2 takes in 9. The other operations need no order.
                if (e.op == protocol::SelectionOp::SelectRange) {
                    selection_.update(e.op, std::move(ids), cells_);
                } else {
                    selection_.update(e.op, std::move(ids));
                }
                // Without this mark update_inspector would write the value of the previous
                // selection again.
                inspector_dirty_ = true;
                update_inspector(ctx);
            } else if constexpr (std::is_same_v<T, pe::DragEntries>) {
                log::trace(kFilesEventsTarget, "DragEntries: " + std::to_string(e.ids.size()) + " ids");
                // A drag that names no ids takes the whole selection, including entries not loaded
                // yet after select-all.
                auto targets = e.ids.empty() ? selection_targets() : EntrySelection::listed(e.ids);
                spawn_drag(ctx.app, std::move(targets), std::move(e.image));
            }
        },
        event);
}

void FilesPage::window_event(nav::RouteContext& ctx, const protocol::WindowEvent& event) {
    if (std::holds_alternative<protocol::window::Resize>(event)) {
        // The event's own fields are not read: the size comes from the stored window layout, which
        // must be up to date by now. The width has to be worked out as in layout_options, or a
        // resize and a reload would place the cells differently.
        const auto& w = ctx.app.app_state.kv_state.layout();
        std::uint64_t width = w.window_width;
        if (w.show_sidebar) width = sat_sub(width, w.sidebar_width);
        if (w.show_inspector) width = sat_sub(width, w.inspector_width);
        width = sat_sub(width, w.scrollbar_width);
        apply_layout_status(ctx, layout_->resize(width, state::window::visible_height(w)));
    } else if (auto* l = std::get_if<protocol::window::Layout>(&event)) {
        // Hiding the filter bar also ends its filtering. Showing it, or hiding it with no filters
        // set, leaves the listing alone.
        if (l->show_filter_bar || filter_bar_.filters().is_empty()) return;
        filter_bar_.filters().clear();
        filter_bar_.retain_facets(nullptr);
        requery(ctx);
    }
}

// Repeats a move within this folder on the loaded cells, without a query. With cells 1 to 5 and
// ids 4, 2 moved before 3, taking them out leaves 1, 3, 5 and putting them back gives 1, 4, 2, 3,
// 5. The ids go in as the notice orders them, and cell_set_ needs no change because the same ids
// return.
void FilesPage::action_event(nav::RouteContext& ctx, const refresh::PageResults& notice) {
    const auto* moved = std::get_if<refresh::EntriesMoved>(&notice.notice);
    const auto* folder = std::get_if<rm::FilesFolder>(&ctx.route.target);
    if (!moved || !folder || folder->folder_id != moved->folder_id) return;
    const auto anchor = static_cast<std::uint64_t>(moved->at);
    std::vector<std::uint64_t> taken;
    for (auto raw : moved->ids) {
        const auto id = static_cast<std::uint64_t>(raw);
        // The anchor has to stay, as the others are placed by it, and an id named twice is moved
        // once.
        if (id == anchor || std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
        auto it = std::find(cells_.begin(), cells_.end(), id);
        if (it == cells_.end()) continue;
        cells_.erase(it);
        taken.push_back(id);
    }
    // Looked up only after the erasing, which would have made an earlier iterator invalid.
    auto at = std::find(cells_.begin(), cells_.end(), anchor);
    // An anchor that is not loaded gives no exact place, so the ids go to the front or the end of
    // the loaded cells.
    if (at == cells_.end()) {
        cells_.insert(moved->before ? cells_.begin() : cells_.end(), taken.begin(), taken.end());
    } else {
        cells_.insert(moved->before ? at : std::next(at), taken.begin(), taken.end());
    }
    relayout(ctx);
}

void FilesPage::preferences_changed(nav::RouteContext& ctx, const settings::Preferences& previous,
                                    const settings::Preferences& next) {
    (void)layout_->set_cell_space(next.cell_space());
    (void)layout_->set_max_cell_height(next.effective_max_cell_height());
    (void)layout_->set_cell_info(next.cell_info());
    // Pinning changes which order the query gives, so a new layout of the same cells would not do.
    // The layout has its new options by now, ready for the cells that come.
    if (previous.pin_folders() != next.pin_folders()) return reload_cells(ctx, false);
    // A preference that does not concern the cells ends here: with the status Unchanged the call
    // does nothing.
    if (previous.cell_space() == next.cell_space() &&
        previous.effective_max_cell_height() == next.effective_max_cell_height() &&
        previous.cell_info() == next.cell_info()) {
        return apply_layout_status(ctx, LayoutStatus::Unchanged);
    }
    relayout(ctx);
}

// ---- database changes

bool FilesPage::folder_matches(const nav::RouteContext& ctx, const core::records::UiEntry& entry) const {
    const auto& t = ctx.route.target;
    // Folders are cells only in the trash and on folder pages. The all-files and uncategorized
    // listings neither show nor count them.
    if (!std::holds_alternative<rm::FilesTrash>(t) && !std::holds_alternative<rm::FilesFolder>(t)) return false;
    return route_accepts_entry(t, ctx.app.app_state.sidebar, entry, filter_bar_.filtering());
}

bool FilesPage::belongs(const nav::RouteContext& ctx, const core::records::UiEntry& entry) const {
    if (entry.is_folder) return folder_matches(ctx, entry);
    return route_accepts_entry(ctx.route.target, ctx.app.app_state.sidebar, entry, filter_bar_.filtering());
}

bool FilesPage::counted(const nav::RouteContext& ctx, const core::records::UiEntry& entry) const {
    return !entry.is_deleted && belongs(ctx, entry);
}

void FilesPage::shift_count(nav::RouteContext& ctx, bool folder, int by) {
    std::uint64_t& count = folder ? header_.header.folder_count : header_.header.file_count;
    if (by > 0) {
        count = sat_add(count, 1);
    } else if (count > 0) {
        --count;
    } else {
        // A count already at 0 stays there, and with nothing changed there is nothing to write.
        return;
    }
    counts_changed(ctx);
}

void FilesPage::recount_unloaded(nav::RouteContext& ctx, const core::records::UiEntry& entry,
                                 const core::records::UiEntry& old) {
    // Compares the entry before and after the update: moved in adds one, moved out takes one off,
    // and no difference leaves the count alone. An entry marked deleted is not counted, so taking
    // the mark back adds it again.
    const bool now = counted(ctx, entry);
    if (now != counted(ctx, old)) shift_count(ctx, entry.is_folder, now ? 1 : -1);
    // An entry whose mark was taken back must be counted out afresh when it is deleted later; a
    // leftover id would make its removal look already counted.
    if (!entry.is_deleted) uncounted_.erase(static_cast<std::uint64_t>(entry.id));
}

bool FilesPage::shows_summary() const {
    // The mode matters as much as the ids: after select-all an empty list means that nothing is
    // excluded, which is the opposite of nothing selected.
    return selection_.mode() != state::SelectionMode::AllExceptListed && selection_.ids().empty();
}

void FilesPage::counts_changed(nav::RouteContext& ctx) {
    // In a batch this write waits for the end, while the inspector below is written at once.
    sync_header(ctx);
    if (!shows_summary()) return;
    inspector_ = header_inspector(header_.header);
    sync_inspector(ctx);
}

void FilesPage::handle_db_event(nav::RouteContext& ctx, const core::records::DbEvent& event) {
    log::Span span("handle_db_event");
    // Comes before the branches because many of them return early, and the counts kept for closed
    // facets may be off after any change of entries.
    if (core::records::changes_entries(event)) filter_bar_.forget_closed_facets();
    if (auto* c = std::get_if<de::EntryCreated>(&event)) {
        if (!c->entry) return;
        const auto& entry = *c->entry;
        if (!entry.is_folder) {
            log::trace(kFilesEventsTarget, "file created");
            if (!route_accepts_entry(ctx.route.target, ctx.app.app_state.sidebar, entry, filter_bar_.filtering())) return;
            insert_entry(ctx, entry);
            header_.header.file_count = sat_add(header_.header.file_count, 1);
            sync_header(ctx);
            // The filter bar asks the router, as the database handler always has.
            if (ctx.router.is_page_visible(id_)) filter_bar_.sync_state(ctx.app.senders.first, id_);
            if (shows_summary()) inspector_ = header_inspector(header_.header);
            sync_inspector(ctx);
        } else {
            log::trace(kFilesEventsTarget, "folder created");
            if (!folder_matches(ctx, entry)) return;
            insert_entry(ctx, entry);
            header_.header.folder_count = sat_add(header_.header.folder_count, 1);
            sync_header(ctx);
            update_inspector(ctx);
        }
    } else if (auto* d = std::get_if<de::EntryDeleted>(&event)) {
        if (d->entry) entry_deleted(ctx, *d->entry, nullptr);
    } else if (auto* f = std::get_if<de::FolderUpdated>(&event)) {
        if (f->new_) folder_counted(ctx, *f->new_);
    } else if (auto* u = std::get_if<de::EntryUpdated>(&event)) {
        if (!u->entry || !u->old) return;
        // Only the step from unmarked to marked counts as a deletion. An entry that was marked
        // before takes the ordinary update path, and so does one whose mark is taken back.
        if (!u->old->is_deleted && u->entry->is_deleted) return entry_deleted(ctx, *u->entry, &*u->old);
        if (u->entry->is_folder) {
            folder_event(ctx, *u->entry, u->old.get());
        } else {
            file_event(ctx, *u->entry, u->old.get());
        }
    }
}

void FilesPage::end_db_batch(nav::RouteContext& ctx) {
    // All marks are taken and cleared before any work starts, so that a step below cannot have its
    // own request wiped. The router must have left the batch by now, or the calls would only set
    // the marks again.
    const bool layout = std::exchange(relayout_pending_, false);
    const bool header = std::exchange(header_pending_, false);
    const bool more = std::exchange(more_pending_, false);
    const auto reload = std::exchange(reload_pending_, std::nullopt);
    const auto writes = header_writes_;
    // The layout may write the header and ask for the next page itself.
    if (layout) relayout(ctx);
    // A reload's cells lead to the next page themselves when the layout wants it.
    if (reload) {
        // A reload makes a separate request for the next page needless, so at most one of the two
        // runs here.
        reload_cells(ctx, *reload);
    } else if (more) {
        load_more(ctx);
    }
    // If the counter stood at 7 and the relayout wrote the header, it is now 8 and the write is
    // skipped; at 7 the header is still due.
    if (header && header_writes_ == writes) sync_header(ctx);
}

// Three cases: a file not loaded only moves the count, with a reload if it belongs here; a loaded
// file that no longer belongs leaves the cells, the count and the selection; one that stays is
// placed again if its thumbnail changed size.
void FilesPage::file_event(nav::RouteContext& ctx, const core::records::UiEntry& entry, const core::records::UiEntry* old) {
    log::trace(kFilesEventsTarget, "file updated");
    const auto id = static_cast<std::uint64_t>(entry.id);
    const bool present = contains_entry(entry.id);
    const bool match = route_accepts_entry(ctx.route.target, ctx.app.app_state.sidebar, entry, filter_bar_.filtering());
    if (!present) {
        // Moved in or out of the listing past its loaded pages: the header
        // counts it all the same.
        recount_unloaded(ctx, entry, *old);
        // Where the file falls in the sort order only a query can tell, so the listing is read
        // again at its present length.
        if (match) reload_cells(ctx, true);
        return;
    }
    // The header counted this file as long as it was listed, so one comes off without asking
    // `counted` about the old row.
    if (!match) {
        erase_cell(id);
        relayout(ctx);
        shift_count(ctx, false, -1);
        unselect_after_removal(ctx, id);
        return;
    }
    update_entry(ctx, entry, old->thumb_width, old->thumb_height);
    if (selection_.contains(id)) {
        // The inspector may show details of the changed file, so its last value cannot be used
        // again.
        inspector_dirty_ = true;
        update_inspector(ctx);
    }
}

// The header's counts come from the folders' stored counters when the page
// opens, and the counter jobs run after the rows they count: a page opened in
// between counted too few, or counted the same files again as their changes
// came. Each stored count that the header shows is taken as it comes.
void FilesPage::folder_counted(nav::RouteContext& ctx, const core::db::Folder& folder) {
    const auto& t = ctx.route.target;
    auto& h = header_.header;
    // Both start from the present counts, so a listing that sets only one of them keeps the other.
    std::uint64_t files = h.file_count, folders = h.folder_count;
    if (std::holds_alternative<rm::FilesAll>(t)) {
        if (!ctx.app.library) return;
        const auto& lib = *ctx.app.library;
        const auto& sidebar = ctx.app.app_state.sidebar;
        // The sum over the folder cache, with this folder's new count (the
        // cache may take it only after its change is out). Taken for a folder
        // in the trash too: it may have gone there with files its counter had
        // not counted yet, which the count lost none of then.
        std::int64_t total = lib.fe_folder_counts(1);
        if (folder.entry_id == 1 || sidebar.is_in_folder(folder.entry_id, 1)) {
            // Swaps this folder's cached count for the new one: a sum of 100 with 10 cached and 12
            // stored gives 102. If the cache already has 12, the difference is 0 and nothing is
            // counted twice.
            if (auto cached = lib.ui_folder(folder.entry_id)) total += folder.file_count - cached->file_count;
        }
        files = non_negative(total);
    } else if (std::holds_alternative<rm::FilesUncategorized>(t)) {
        // The uncategorized count is that of folder 1 alone, so changes of other folders are
        // passed over.
        if (folder.entry_id != 1) return;
        files = non_negative(folder.file_count);
    } else if (std::holds_alternative<rm::FilesTrash>(t)) {
        if (folder.entry_id != 2) return;
        files = non_negative(folder.file_count);
        // As the header counts them: the trash's folders from the cache.
        if (ctx.app.library) folders = non_negative(ctx.app.library->child_folder_count(2));
    } else if (const auto* f = std::get_if<rm::FilesFolder>(&t)) {
        if (folder.entry_id != f->folder_id) return;
        files = non_negative(folder.file_count);
        folders = non_negative(folder.folder_count);
    } else {
        return;
    }
    // Counters often confirm what the header shows already; stopping here saves a write that would
    // count the listing again.
    if (files == h.file_count && folders == h.folder_count) return;
    h.file_count = files;
    h.folder_count = folders;
    counts_changed(ctx);
}

// The files below a folder moved into or out of the trash get no changes of
// their own: the all-files listing takes them in or out here, and its count
// with them.
void FilesPage::subtree_moved(nav::RouteContext& ctx, const core::records::UiEntry& entry,
                              const core::records::UiEntry& old) {
    if (!std::holds_alternative<rm::FilesAll>(ctx.route.target) || !ctx.app.library) return;
    const auto& sidebar = ctx.app.app_state.sidebar;
    // Judged by the two parents, because the sidebar can hold the moved folder itself in only one
    // place.
    const bool was = sidebar.is_in_folder(old.parent_id, 1);
    const bool now = sidebar.is_in_folder(entry.parent_id, 1);
    if (was == now) return;
    const std::uint64_t n = non_negative(ctx.app.library->fe_folder_counts(entry.id));
    std::uint64_t& count = header_.header.file_count;
    // With 50 files counted and 8 below the folder, moving it out leaves 42. If only 5 were
    // counted the result is 0, as the unsigned difference would wrap.
    count = now ? sat_add(count, n) : (count > n ? count - n : 0);
    counts_changed(ctx);
    // The event names the folder only, not the files below it, so the cells have to come from a
    // query.
    reload_cells(ctx, true);
}

// Handles the page's own folder first, then the files below a moved folder, then the folder as a
// cell. A folder that is not loaded changes the count or the title; a loaded one leaves the cells
// or is placed again.
void FilesPage::folder_event(nav::RouteContext& ctx, const core::records::UiEntry& entry,
                             const core::records::UiEntry* old) {
    log::trace(kFilesEventsTarget, "folder updated");
    const auto id = static_cast<std::uint64_t>(entry.id);
    const auto& t = ctx.route.target;
    // The folder this page shows has just gone into the trash, so the route is dropped instead of
    // updated. A folder that was already there does not count as such a move.
    if (header_.header.folder_id && *header_.header.folder_id == entry.id && old->parent_id != 2 && entry.parent_id == 2) {
        auto tx = ctx.app.senders.first;
        (void)tx.send(Message(protocol::Event(protocol::RouterEvent(protocol::router::RemoveCurrent{}))));
        return;
    }
    if (old->parent_id != entry.parent_id) subtree_moved(ctx, entry, *old);
    const bool present = contains_entry(entry.id);
    const bool match = folder_matches(ctx, entry);
    const auto* trash = std::get_if<rm::FilesTrash>(&t);
    const auto* folder = std::get_if<rm::FilesFolder>(&t);
    const bool own = (trash && trash->folder_id == entry.id) || (folder && folder->folder_id == entry.id);
    if (!present) recount_unloaded(ctx, entry, *old);
    if (!present && !match) {
        // A folder is no cell on its own page, so its rename arrives here: the title changes, and
        // with it the summary in the inspector.
        if (!own) return;
        header_.header.title = entry.name;
        sync_header(ctx);
        update_inspector(ctx);
    } else if (!present) {
        sync_header(ctx);
        // The folder belongs here but has no cell yet, and only a query can tell its place.
        reload_cells(ctx, true);
    } else if (!match) {
        erase_cell(id);
        relayout(ctx);
        shift_count(ctx, true, -1);
        // A folder that was not selected leaves the selection as it was, so the inspector needs no
        // rebuilding for it.
        if (selection_.leave(id)) {
            inspector_dirty_ = true;
            update_inspector(ctx);
        }
    } else {
        update_entry(ctx, entry, old->thumb_width, old->thumb_height);
        if (selection_.contains(id)) {
            inspector_dirty_ = true;
            update_inspector(ctx);
        }
    }
}

}  // namespace vellora::uix::pages
