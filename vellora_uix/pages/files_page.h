// The files page: the listing of all files, the uncategorized files, the
// trash or one folder as laid-out cells, with its filter bar, sort order,
// selection and inspector. It lives on the engine thread; queries run as
// pool tasks whose results come back through handle_data_event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vellora_uix/engine/loader.h"
#include "vellora_uix/engine/page_result.h"
#include "vellora_uix/nav/page.h"
#include "vellora_uix/pages/cell_layout.h"
#include "vellora_uix/pages/filter_bar.h"
#include "vellora_uix/state/selection.h"

namespace vellora::uix::pages {

struct PageHeader {
    FilesHeader header;
    bool loaded = false;
};

namespace pending {
struct Append {
    std::vector<std::uint64_t> ids;
};
struct Replace {
    std::vector<std::uint64_t> ids;
};
}  // namespace pending
using PendingCells = std::variant<std::monostate, pending::Append, pending::Replace>;

namespace slide {
struct Waiting {
    nav::SlideRequest request;
};
struct Loaded {
    std::uint8_t direction = 2;
    std::uint64_t route_id = 0;
    std::unique_ptr<core::records::UiEntry> entry;
};
}  // namespace slide
using SlideState = std::variant<std::monostate, slide::Waiting, slide::Loaded>;

using PageClock = std::chrono::steady_clock;

class FilesPage final : public nav::Page {
public:
    FilesPage(std::uint64_t id, const protocol::Route& route, std::optional<core::query::Filters> filters,
              std::unique_ptr<CellLayout> layout = std::make_unique<WaterfallLayout>());

    // ---- Page
    std::uint64_t id() const override { return id_; }
    void init(nav::RouteContext& ctx) override;
    void destroy(nav::RouteContext& ctx) override;
    void remove_state(nav::RouteContext& ctx) override;
    bool can_reuse(const protocol::Route&) const override { return true; }
    bool collectable() const override;
    void refresh(nav::RouteContext& ctx) override;
    void close_modal(nav::RouteContext& ctx) override;
    void sync_state(nav::RouteContext& ctx, bool full) override;
    std::pair<std::uint64_t, std::uint64_t> scroll_position() const override { return {scroll_x_, scroll_y_}; }
    std::optional<PageSelection> selection() const override;
    bool contains_entry(std::int64_t id) const override;
    std::shared_ptr<Loader> loader() const override { return loader_; }
    std::optional<core::query::Filters> active_filters() const override;
    void load_slide(nav::RouteContext& ctx, nav::SlideRequest request) override;
    void reenter(nav::RouteContext& ctx, const protocol::RouteMatch& target) override;
    bool handle_request(nav::RouteContext& ctx, std::uint64_t seq, protocol::Request request) override;
    void handle_data_event(nav::RouteContext& ctx, PageResult result) override;
    void view_event(nav::RouteContext& ctx, protocol::ViewEvent event) override;
    void page_event(nav::RouteContext& ctx, protocol::PageEvent event) override;
    void window_event(nav::RouteContext& ctx, const protocol::WindowEvent& event) override;
    void handle_db_event(nav::RouteContext& ctx, const core::records::DbEvent& event) override;
    void end_db_batch(nav::RouteContext& ctx) override;
    void action_event(nav::RouteContext& ctx, const refresh::PageResults& notice) override;
    void preferences_changed(nav::RouteContext& ctx, const settings::Preferences& previous,
                             const settings::Preferences& next) override;

    // ---- the page's own steps
    void load_more(nav::RouteContext& ctx);
    void reload_cells(nav::RouteContext& ctx, bool keep_count);
    void apply_layout_status(nav::RouteContext& ctx, LayoutStatus status);
    void insert_entry(nav::RouteContext& ctx, const core::records::UiEntry& entry);
    bool remove_entry(nav::RouteContext& ctx, std::uint64_t id);
    void update_entry(nav::RouteContext& ctx, const core::records::UiEntry& entry, std::uint64_t previous_width,
                      std::uint64_t previous_height);
    // `before_mark` is the row before it was marked deleted, none for its removal.
    void entry_deleted(nav::RouteContext& ctx, const core::records::UiEntry& entry,
                       const core::records::UiEntry* before_mark);
    void update_inspector(nav::RouteContext& ctx);
    void sync_header(nav::RouteContext& ctx);
    void sync_inspector(nav::RouteContext& ctx);
    void apply_pending(nav::RouteContext& ctx);
    // The options the layout is configured with, from the window and the preferences.
    codec::Value layout_options(const nav::RouteContext& ctx) const;

    // ---- read access for tests and benchmarks
    const std::vector<std::uint64_t>& cells() const { return cells_; }
    const PageHeader& header() const { return header_; }
    const state::Selection& page_selection() const { return selection_; }
    const FilterBar& filter_bar() const { return filter_bar_; }
    const CellLayout& layout() const { return *layout_; }
    const PendingCells& pending_cells() const { return pending_; }
    const codec::Value& inspector() const { return inspector_; }
    bool inspector_dirty() const { return inspector_dirty_; }
    void set_last_active(PageClock::time_point t) { last_active_ = t; }

private:
    bool bound(const nav::RouteContext& ctx) const;
    bool erase_cell(std::uint64_t id);
    void init_loading(nav::RouteContext& ctx);
    void relayout(nav::RouteContext& ctx);
    void finish_status(nav::RouteContext& ctx, LayoutStatus status);
    void slide_step(nav::RouteContext& ctx);
    void requery(nav::RouteContext& ctx);
    void apply_facets(nav::RouteContext& ctx, outcome::Facets facets);
    EntrySelection selection_targets() const;
    void post_change(nav::RouteContext& ctx, state::StateChange change) const;
    void file_event(nav::RouteContext& ctx, const core::records::UiEntry& entry, const core::records::UiEntry* old);
    void folder_event(nav::RouteContext& ctx, const core::records::UiEntry& entry, const core::records::UiEntry* old);
    bool folder_matches(const nav::RouteContext& ctx, const core::records::UiEntry& entry) const;
    // A folder's stored counters changed: the header takes them (it was
    // built from the counters as they stood, which may lag behind the rows).
    void folder_counted(nav::RouteContext& ctx, const core::db::Folder& folder);
    // A folder moved from `old`'s parent: the files below it leave or join
    // the all-files listing when it went into or out of the trash.
    void subtree_moved(nav::RouteContext& ctx, const core::records::UiEntry& entry, const core::records::UiEntry& old);
    // Whether the entry is of the route's listing (a folder: shown on it), loaded or not.
    bool belongs(const nav::RouteContext& ctx, const core::records::UiEntry& entry) const;
    // Whether the header's counts include the entry: it belongs and is not marked deleted.
    bool counted(const nav::RouteContext& ctx, const core::records::UiEntry& entry) const;
    // Moves a header count by one, never below 0.
    void shift_count(nav::RouteContext& ctx, bool folder, int by);
    // An entry the page has not loaded, updated from `old`: moved in or out
    // of what the header counts, past the loaded pages.
    void recount_unloaded(nav::RouteContext& ctx, const core::records::UiEntry& entry,
                          const core::records::UiEntry& old);
    // With nothing selected the inspector shows the header's counts.
    bool shows_summary() const;
    // Writes the header, and the inspector when it shows the counts.
    void counts_changed(nav::RouteContext& ctx);
    void unselect_after_removal(nav::RouteContext& ctx, std::uint64_t id);

    // Entries marked deleted that already left the counts, until their removal comes.
    std::unordered_set<std::uint64_t> uncounted_;
    std::uint64_t id_;
    std::uint64_t view_id_ = 1;
    state::Selection selection_;
    PageHeader header_;
    PendingCells pending_;
    // Pending ids the entries task found no row for: skipped, not asked for again.
    std::unordered_set<std::uint64_t> without_row_;
    PageClock::time_point last_active_ = PageClock::now();
    SlideState loading_slide_;
    codec::Value inspector_;
    bool inspector_dirty_ = true;
    // Asked for during a batch of database events, done once at its end: each
    // header write counts the listing, each reload or next page queries it,
    // each layout places every cell.
    bool header_pending_ = false;
    std::optional<bool> reload_pending_;  // keep_count of the reload asked for
    bool more_pending_ = false;
    bool relayout_pending_ = false;
    std::uint64_t header_writes_ = 0;
    FilterBar filter_bar_;
    std::shared_ptr<Loader> loader_;
    std::unique_ptr<CellLayout> layout_;
    std::optional<std::string> layout_mode_;
    std::vector<std::uint64_t> cells_;
    std::unordered_set<std::uint64_t> cell_set_;  // the ids of cells_, for membership
    std::uint64_t scroll_x_ = 0;
    std::uint64_t scroll_y_ = 0;
};

// Whether the router's history holds a route whose page is this page id.
bool route_bound_to(const nav::RouteContext& ctx, std::uint64_t page_id);

}  // namespace vellora::uix::pages
