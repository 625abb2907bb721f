// The pool tasks of the pages and the lookups they run: each task owns
// copies of what it needs (the library handle, the engine's senders, the
// page's loader) and reports back by one message, so it may outlive its
// page; the engine drops a result for a route that is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_core/records/entry.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_uix/engine/loader.h"
#include "vellora_uix/engine/page_result.h"
#include "vellora_uix/engine/services.h"
#include "vellora_uix/state/sidebar.h"

namespace vellora::core::library {
class Library;
}

namespace vellora::uix::pages {

// ---- lookups (any thread)
FilesHeader build_header(const core::library::Library& library, const protocol::Route& route);
// A stored count as a header shows it: never below 0.
std::uint64_t non_negative(std::int64_t n);
codec::Value header_inspector(const FilesHeader& header);
// "~n" texts of the tags of the entries, each once, in the order first seen.
std::vector<std::string> selected_tags(const core::library::Library& library, const std::vector<std::int64_t>& ids);
bool route_accepts_entry(const protocol::RouteMatch& target, const state::Sidebar& sidebar,
                         const core::records::UiEntry& entry, bool recursive);
std::optional<core::records::UiEntry> fetch_slide_entry(const core::library::Library& library, std::int64_t id);
// The folder a listing belongs to: the root for the uncategorized files, the
// folder of a folder or trash route; none for the rest.
std::optional<std::int64_t> route_folder(const protocol::RouteMatch& target);

// ---- tasks; each does nothing without a library
void spawn_header(PageContext& app, const protocol::Route& route);
void spawn_next_page(PageContext& app, std::shared_ptr<Loader> loader, std::uint64_t route_id);
void spawn_reload(PageContext& app, std::shared_ptr<Loader> loader, std::uint64_t cell_count, std::uint64_t route_id,
                  bool keep_count);
void spawn_entries(PageContext& app, std::vector<std::int64_t> ids, std::uint64_t route_id);
// `targets`: the selection, whose entries' sizes add up to the aggregate's;
// `matched`: the count of a filtered listing, which the header does not hold.
void spawn_select_all_inspector(PageContext& app, FilesHeader header, const protocol::Route& route,
                                std::unordered_set<std::uint64_t> excluded, std::int64_t first_id,
                                EntrySelection targets, std::optional<std::uint64_t> matched);
void spawn_slide_entry(PageContext& app, std::int64_t entry_id, std::uint64_t route_id);
// Both walk the targets on the pool: the listed ids, or every entry of the
// listing but the excluded ones through a rewound copy of the page's loader.
void spawn_selected_entries(PageContext& app, EntrySelection targets, std::uint64_t seq);
void spawn_selected_tags(PageContext& app, EntrySelection targets, std::uint64_t seq);
// Every id of the walk, stopping at its end or at a failed page.
std::vector<std::int64_t> collect_targets(EntrySelection& targets, const core::library::Library& library);
// The sizes of the walk's entries added up.
std::uint64_t selection_size(EntrySelection& targets, const core::library::Library& library);
// Sends app/start_drag on the outgoing channel, where the desktop
// application and the tray take app events; nothing when no item was made.
void spawn_drag(PageContext& app, EntrySelection targets, std::string image);
void spawn_folder_layout(PageContext& app, std::int64_t folder_id, std::optional<std::string> layout);
void spawn_folder_sort_order(PageContext& app, std::int64_t folder_id, core::db::SortOrder order);
// The stored "state.search.site_groups" as PageResult::Value, null when missing or unreadable.
void spawn_site_groups_read(PageContext& app, std::uint64_t route_id);

}  // namespace vellora::uix::pages
