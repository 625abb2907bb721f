/*
 * Runs the pages' library work on the thread pool. A spawn function copies the library handle and
 * the sender it needs into a task and returns at once; the task does its lookup and sends what it
 * found. Results for a page travel as an Outcome marked with the generation and the route id,
 * replies to requests and the drag event go to the outbound channel, and the two folder updates
 * send nothing back. The loader is shared with the page instead of copied, and the epoch it
 * reports travels with the ids it returned. Selections are walked by collect_targets, which
 * advances the EntrySelection it is given.
 */
#include "vellora_uix/pages/page_tasks.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "base/utf8.h"
#include "libs/codec/json_text.h"
#include "vellora_core/library/library.h"
#include "vellora_protocol/event.h"
#include "vellora_uix/engine/application.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/pages/inspector.h"
#include "vellora_uix/pages/page_values.h"
#include "vellora_uix/pages/waterfall.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::pages {

namespace {
constexpr std::string_view kTasksTarget = "vellora_uix::app::pages::files_page";
namespace rm = protocol::route_match;
using core::library::Library;

// Cells use unsigned ids while the library uses signed ones. The cast keeps positive ids as they
// are; a negative one would become a huge number.
std::vector<std::uint64_t> as_cells(const std::vector<std::int64_t>& ids) {
    std::vector<std::uint64_t> out;
    out.reserve(ids.size());
    for (auto id : ids) out.push_back(static_cast<std::uint64_t>(id));
    return out;
}

// The generation and route id are those captured when the task was queued, not the ones current
// when it finishes, so a late result still names the page that asked for it.
void post_page(const Sender<Message>& tx, std::uint64_t generation, std::uint64_t route_id, PageResult r) {
    post(tx, Outcome{generation, std::move(r), target::Page{route_id}});
}
}  // namespace

// A trash route without a folder gives none here, not the trash root 2; route_accepts_entry is
// where the missing id is read as 2.
std::optional<std::int64_t> route_folder(const protocol::RouteMatch& target) {
    if (std::holds_alternative<rm::FilesUncategorized>(target)) return 1;
    if (auto* t = std::get_if<rm::FilesTrash>(&target)) return t->folder_id;
    if (auto* f = std::get_if<rm::FilesFolder>(&target)) return f->folder_id;
    return std::nullopt;
}

std::uint64_t non_negative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// Folder 1 is the root and folder 2 the trash, and both are counted by those fixed ids. Only a
// folder route fills folder_id, and a folder the library does not find leaves the header at its
// defaults. The last branch takes any target that is not one of the three named ones, not just the
// listing of all files.
FilesHeader build_header(const Library& lib, const protocol::Route& route) {
    FilesHeader h;
    if (std::holds_alternative<rm::FilesUncategorized>(route.target)) {
        h.type = "uncategoried_files";
        h.title = "~:title|uncategorized-files";
        h.file_count = non_negative(lib.folder_file_count(1));
    } else if (std::holds_alternative<rm::FilesTrash>(route.target)) {
        h.type = "trash";
        h.title = "~:title|trash";
        h.file_count = non_negative(lib.folder_file_count(2));
        h.folder_count = non_negative(lib.child_folder_count(2));
    } else if (auto* f = std::get_if<rm::FilesFolder>(&route.target)) {
        if (auto folder = lib.ui_folder(f->folder_id)) {
            h.type = "folder";
            h.title = folder->name;
            h.folder_id = folder->id;
            h.file_count = non_negative(folder->file_count);
            h.folder_count = non_negative(folder->folder_count);
        }
    } else {
        h.type = "all_files";
        h.title = "~:title|all-files";
        h.file_count = non_negative(lib.fe_folder_counts(1));
    }
    return h;
}

// A missing folder id or title is written as null, so the five keys are present for each kind of
// listing.
codec::Value header_inspector(const FilesHeader& h) {
    codec::Value v = codec::Value::object();
    v.push("file_count", h.file_count);
    v.push("folder_count", h.folder_count);
    v.push("folder_id", h.folder_id ? codec::Value(id_key(static_cast<std::uint64_t>(*h.folder_id))) : codec::Value());
    v.push("title", h.title ? codec::Value(*h.title) : codec::Value());
    v.push("type", h.type);
    return v;
}

// The set drops repeats while the vector keeps the order: entries tagged {3, 5} and {5, 7} give
// the texts for 3, 5, 7. A failed load is logged and returns an empty list, which the caller
// cannot tell from entries without tags.
std::vector<std::string> selected_tags(const Library& lib, const std::vector<std::int64_t>& ids) {
    auto entries = lib.load_entries_by_ids(ids);
    if (!entries.ok()) {
        log::error(kTasksTarget, "error get entries", {{"error", entries.error().log_debug()}});
        return {};
    }
    std::vector<std::string> out;
    std::unordered_set<std::int64_t> seen;
    for (const auto& e : *entries) {
        for (auto tag : e.tag_ids) {
            if (seen.insert(tag).second) out.push_back(state::tagged_id_text(tag));
        }
    }
    return out;
}

// Decides whether an entry belongs in the listing of a route. `recursive` matters only for folder
// and trash routes: the listing of all files searches the whole tree under 1 in any case, and the
// uncategorized one takes direct children of 1 only. With folder 4 open and an entry in its
// subfolder 9, the entry is accepted only when `recursive` is set.
bool route_accepts_entry(const protocol::RouteMatch& target, const state::Sidebar& sidebar,
                         const core::records::UiEntry& entry, bool recursive) {
    auto within = [&](std::int64_t folder) {
        return recursive ? sidebar.is_in_folder(entry.parent_id, folder) : entry.parent_id == folder;
    };
    if (std::holds_alternative<rm::FilesAll>(target)) return sidebar.is_in_folder(entry.parent_id, 1);
    if (std::holds_alternative<rm::FilesUncategorized>(target)) return entry.parent_id == 1;
    if (auto* t = std::get_if<rm::FilesTrash>(&target)) return within(t->folder_id.value_or(2));
    if (auto* f = std::get_if<rm::FilesFolder>(&target)) return within(f->folder_id);
    return false;
}

// A failed read is logged and then looks like a missing entry to the caller, as both return none.
std::optional<core::records::UiEntry> fetch_slide_entry(const Library& lib, std::int64_t id) {
    auto e = lib.fetch_ui_entry(id);
    if (!e.ok()) {
        log::error(kTasksTarget, "Error loading entry", {{"error", e.error().log_debug()}});
        return std::nullopt;
    }
    return std::move(e).value();
}

void spawn_header(PageContext& app, const protocol::Route& route) {
    if (!app.library) return;
    // The task may run after this call has returned, so it captures the route by value and its own
    // library handle, not the references or the pointer in `app`.
    app.pool.execute([lib = *app.library, route, tx = app.senders.first, gen = app.generation] {
        post_page(tx, gen, route.id, outcome::FilesInfo{build_header(lib, route)});
    });
}

void spawn_next_page(PageContext& app, std::shared_ptr<Loader> loader, std::uint64_t route_id) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, loader = std::move(loader), route_id, tx = app.senders.first,
                      gen = app.generation] {
        // Filled in by the loader together with the ids, so the page gets both from the same load.
        std::uint64_t epoch = 0;
        auto ids = loader->load_next(run_query_of(lib), &epoch);
        if (!ids.ok()) {
            log::error(kTasksTarget, "Failed to load cells", {{"error", ids.error().log_debug()}});
            // The page gets the short message while the log keeps the detailed text. Returning
            // here keeps it to one outcome per task.
            return post_page(tx, gen, route_id, outcome::Error{ids.error().message()});
        }
        post_page(tx, gen, route_id, outcome::AppendCells{as_cells(*ids), epoch});
    });
}

void spawn_reload(PageContext& app, std::shared_ptr<Loader> loader, std::uint64_t cell_count, std::uint64_t route_id,
                  bool keep_count) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, loader = std::move(loader), cell_count, route_id, keep_count,
                      tx = app.senders.first, gen = app.generation] {
        auto run = run_query_of(lib);
        std::uint64_t epoch = 0;
        // Keeping the count loads at least as many cells as are shown, but never less than one
        // page: with a page size of 100, 250 shown cells ask for 250 and 30 shown cells ask for
        // 100. Without it the loader's own reload decides the amount.
        auto ids = keep_count ? loader->load_first(run, std::max(loader->page_size(), cell_count), &epoch)
                              : loader->reload(run, &epoch);
        if (!ids.ok()) {
            log::error(kTasksTarget, "Failed to reload cells", {{"error", ids.error().log_debug()}});
            return post_page(tx, gen, route_id, outcome::Error{ids.error().message()});
        }
        post_page(tx, gen, route_id, outcome::ReplaceCells{as_cells(*ids), epoch});
    });
}

// Besides the rows, reports which requested ids had none, so the page can tell a missing entry
// from one still loading. Asking for 4, 5, 6 when only 4 and 6 exist gives two entries and {5}.
void spawn_entries(PageContext& app, std::vector<std::int64_t> ids, std::uint64_t route_id) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, ids = std::move(ids), route_id, tx = app.senders.first, gen = app.generation] {
        auto entries = lib.load_entries_by_ids(ids);
        if (!entries.ok()) {
            log::error(kTasksTarget, "Error loading entries", {{"error", entries.error().log_debug()}});
            return post_page(tx, gen, route_id, outcome::Error{entries.error().message()});
        }
        // Has to be collected before the entries are moved into the outcome below.
        std::unordered_set<std::int64_t> found;
        for (const auto& e : *entries) found.insert(e.id);
        std::vector<std::int64_t> without_row;
        for (auto id : ids) {
            if (!found.count(id)) without_row.push_back(id);
        }
        post_page(tx, gen, route_id, outcome::Entries{std::move(entries).value(), std::move(without_row)});
    });
}

// Builds the inspector for a listing with everything selected but the excluded ids. The first
// entry serves as the base of the aggregate and its size is replaced by the selection's total; if
// that entry cannot be read, the header's counts are sent instead. The lambda is mutable because
// measuring the selection advances `targets`.
void spawn_select_all_inspector(PageContext& app, FilesHeader header, const protocol::Route& route,
                                std::unordered_set<std::uint64_t> excluded, std::int64_t first_id,
                                EntrySelection targets, std::optional<std::uint64_t> matched) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, header = std::move(header), route, excluded = std::move(excluded), first_id,
                      targets = std::move(targets), matched, tx = app.senders.first, gen = app.generation]() mutable {
        codec::Value value;
        auto first = lib.fetch_ui_entry(first_id);
        if (first.ok() && *first) {
            std::optional<std::int64_t> parent;
            if (auto* f = std::get_if<rm::FilesFolder>(&route.target)) parent = f->folder_id;
            // Stays empty for the trash root, whose route names no folder.
            if (auto* t = std::get_if<rm::FilesTrash>(&route.target)) parent = t->folder_id;
            // A filter narrows the listing below the header's counts.
            const std::uint64_t listed = matched ? *matched : sat_add(header.file_count, header.folder_count);
            // 120 files and 5 folders with 3 excluded give 122. The comparison keeps the unsigned
            // subtraction from wrapping when more ids are excluded than listed.
            const std::uint64_t count = listed > excluded.size() ? listed - excluded.size() : 0;
            core::records::UiEntry aggregate = std::move(**first);
            // The total is unsigned and may exceed what the signed size field holds, so it is cut
            // to the signed maximum before the cast; otherwise a huge total would turn negative.
            aggregate.size = static_cast<std::int64_t>(
                std::min<std::uint64_t>(selection_size(targets, lib), std::numeric_limits<std::int64_t>::max()));
            value = inspector::for_all_but_excluded(std::move(aggregate), parent, excluded, count);
        } else {
            value = header_inspector(header);
        }
        post_page(tx, gen, route.id, outcome::Inspector{std::move(value)});
    });
}

void spawn_slide_entry(PageContext& app, std::int64_t entry_id, std::uint64_t route_id) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, entry_id, route_id, tx = app.senders.first, gen = app.generation] {
        // The requested id is sent next to the entry, so the receiver knows which slide the answer
        // is for even when the entry is none.
        post_page(tx, gen, route_id, outcome::File{static_cast<std::uint64_t>(entry_id), fetch_slide_entry(lib, entry_id)});
    });
}

// Advances the caller's selection as it reads, so a task calls it once and works on the returned
// list. After a failed page the ids read up to then are returned, with no sign that the list is
// short.
std::vector<std::int64_t> collect_targets(EntrySelection& targets, const Library& lib) {
    std::vector<std::int64_t> ids;
    while (true) {
        auto next = targets.next(lib);
        if (!next.ok() || !*next) return ids;  // a failed walk ends the list
        ids.push_back(**next);
    }
}

// Reads the entries in chunks of 512, so 1300 ids take three calls of 512, 512 and 276. A chunk
// that fails to load adds nothing and the rest still count; negative sizes count as 0.
std::uint64_t selection_size(EntrySelection& targets, const Library& lib) {
    constexpr std::size_t kChunk = 512;
    const auto ids = collect_targets(targets, lib);
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < ids.size(); at += kChunk) {
        // The last chunk is usually shorter; the minimum keeps its end iterator inside the list.
        const std::vector<std::int64_t> chunk(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kChunk));
        auto entries = lib.fetch_entries(chunk);
        if (!entries.ok()) continue;
        for (const auto& e : *entries) total = sat_add(total, e.size > 0 ? static_cast<std::uint64_t>(e.size) : 0);
    }
    return total;
}

void spawn_selected_entries(PageContext& app, EntrySelection targets, std::uint64_t seq) {
    // A request waits for its reply, so without a library an empty array is answered at once
    // instead of nothing.
    if (!app.library) return reply_on(app.outbound, seq, ok(codec::Value::array()));
    app.pool.execute([lib = *app.library, targets = std::move(targets), seq, out = app.outbound]() mutable {
        auto entries = lib.fetch_entries(collect_targets(targets, lib));
        // A failed fetch also answers with an empty array, so the requester gets a reply under
        // `seq` either way.
        reply_on(out, seq, ok(entries.ok() ? state::entries_value(*entries) : codec::Value::array()));
    });
}

void spawn_selected_tags(PageContext& app, EntrySelection targets, std::uint64_t seq) {
    if (!app.library) return reply_on(app.outbound, seq, ok(codec::Value::array()));
    app.pool.execute([lib = *app.library, targets = std::move(targets), seq, out = app.outbound]() mutable {
        codec::Value v = codec::Value::array();
        // The loop keeps the returned vector alive until it ends, so its strings can be moved out
        // one by one.
        for (auto& t : selected_tags(lib, collect_targets(targets, lib))) v.as_array().push_back(std::move(t));
        reply_on(out, seq, ok(std::move(v)));
    });
}

void spawn_drag(PageContext& app, EntrySelection targets, std::string image) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, targets = std::move(targets), image = std::move(image),
                      out = app.outbound]() mutable {
        std::vector<protocol::DragItem> items;
        for (auto id : collect_targets(targets, lib)) {
            protocol::DragItem item;
            item.id = std::to_string(id);
            // An entry without a path, or with one that is not valid UTF-8, is still dragged, but
            // with its id alone.
            if (auto path = lib.entry_path(id); path && utf8::is_valid(*path)) item.path = *path;
            items.push_back(std::move(item));
        }
        if (items.empty()) return;
        auto tx = out;
        (void)tx.send(Message(protocol::Event(
            protocol::AppEvent(protocol::app_event::StartDrag{std::move(items), std::move(image)}))));
    });
}

// Sends no message and drops the result of the update, so neither success nor failure reaches the
// page.
void spawn_folder_layout(PageContext& app, std::int64_t folder_id, std::optional<std::string> layout) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, folder_id, layout = std::move(layout)] {
        (void)lib.update_folder_layout(folder_id, layout);
    });
}

void spawn_folder_sort_order(PageContext& app, std::int64_t folder_id, core::db::SortOrder order) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, folder_id, order] { (void)lib.update_folder_sort_order(folder_id, order); });
}

// Posts a value in each case: a failed read, a missing text and text that does not parse as JSON
// leave it null, without an Error outcome or a log line.
void spawn_site_groups_read(PageContext& app, std::uint64_t route_id) {
    if (!app.library) return;
    app.pool.execute([lib = *app.library, route_id, tx = app.senders.first, gen = app.generation] {
        codec::Value value;
        auto text = lib.get_state_text("state.search.site_groups");
        if (text.ok() && *text) {
            if (auto parsed = codec::parse(**text); parsed.ok()) value = std::move(parsed).value();
        }
        post_page(tx, gen, route_id, outcome::Value{std::move(value)});
    });
}

}  // namespace vellora::uix::pages
