/*
 * Applies library events to the engine's state, mirrors the results to the client and passes
 * record changes on to the open pages. Database changes are queued by library_event() and applied
 * later by tick(), while the rest, log flags included, take effect at once. Some state is written
 * directly through state_sync, and the per-record keys are posted to the engine's own channel, so
 * those appear once that message is handled. The sidebar, the entry and tag tables and the router
 * are shared by all these paths. A handler changes the table first and then derives the client's
 * value from it.
 */
#include "vellora_uix/nav/event_handling.h"

#include "base/log.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "libs/settings/app_dirs.h"
#include "libs/settings/settings.h"
#include "vellora_core/library/library.h"
#include "vellora_protocol/command.h"
#include "vellora_uix/engine/application.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/initial_state.h"
#include "vellora_uix/state/preferences_state.h"
#include "vellora_uix/state/records.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix::nav {

namespace {

constexpr std::string_view kEventsTarget = "vellora_uix::app::application";
namespace le = core::records::library_event;
namespace de = core::records::db_event;
using core::records::DbEvent;
using core::records::LibraryEvent;

// Database events go through copy_of because they own their records through unique pointers and
// have no copy constructor. The other alternatives are copied directly.
LibraryEvent events_copy(const LibraryEvent& e) {
    if (auto* db = std::get_if<DbEvent>(&e)) return LibraryEvent(core::records::copy_of(*db));
    return std::visit(
        [](const auto& v) -> LibraryEvent {
            using T = std::decay_t<decltype(v)>;
            // std::visit instantiates the lambda for every alternative, so this branch has to
            // compile although a DbEvent has already been returned above.
            if constexpr (std::is_same_v<T, DbEvent>) {
                return LibraryEvent(core::records::copy_of(v));
            } else {
                return LibraryEvent(T(v));
            }
        },
        e);
}

// The change travels as a message on the engine's channel, so code that runs right after this call
// does not yet see it in the synced state.
void events_queue_change(PageContext& ctx, state::StateChange change) { post(ctx.senders.first, std::move(change)); }

// Component by component, so "/a/b/" and "/a/b" are one folder.
bool events_same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    // The comparison is purely lexical: "." and ".." are folded, but the disk is not read and
    // symbolic links are not followed.
    auto x = a.lexically_normal();
    auto y = b.lexically_normal();
    // A trailing slash leaves a path without a file name, so the parent is taken until there is
    // one. The root has no file name either and would loop on itself without the last test.
    auto strip = [](std::filesystem::path p) {
        while (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
        return p;
    };
    x = strip(x);
    y = strip(y);
    // The four-iterator form also compares lengths, so "/a" does not equal "/a/b".
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

codec::Value events_releases_value(const std::vector<core::records::Release>& releases) {
    codec::Value a = codec::Value::array();
    for (const auto& r : releases) {
        // Each release is written to text and parsed back to get a Value. One that fails to parse
        // becomes a default Value, which keeps the array as long as the input.
        auto v = codec::parse(codec::write(r));
        a.as_array().push_back(v.ok() ? std::move(v).value() : codec::Value());
    }
    return a;
}

}  // namespace

codec::Value fetching_value(std::int64_t id, std::uint64_t total, std::uint64_t done) {
    codec::Value v = codec::Value::object();
    v.push("done", done);
    // The id goes out as text, unlike the two numbers: id 7 with 0 of 0 gives
    // {"done":0,"file_id":"7","total":0}.
    v.push("file_id", state::id_text(id));
    v.push("total", total);
    return v;
}

// The job holds its own copies of the sender and the id, as it runs after this call has returned.
// It posts the removal instead of touching the state from the timer.
void remove_fetching_later(const EngineSenders& senders, std::int64_t id) {
    core::task::timer::run_after(kFetchRecordKept, [tx = senders.first, id] {
        post(tx, state::StateChange::remove("/fetching/" + state::tagged_id_text(id)));
    });
}

void remove_action_record_later(const EngineSenders& senders, std::uint64_t action_id, core::task::Timer* timer) {
    auto job = [tx = senders.first, action_id] {
        post(tx, state::StateChange::remove("/actions/~i" + std::to_string(action_id)));
    };
    // A timer passed in is used only during this call to schedule the job; the job itself does not
    // refer to it.
    if (timer) {
        timer->run_after(kActionRecordKept, core::task::Job(std::move(job)));
    } else {
        core::task::timer::run_after(kActionRecordKept, std::move(job));
    }
}

LibraryEventHandling::LibraryEventHandling(std::shared_ptr<RouterNavigation> navigation, std::shared_ptr<Account> account)
    : navigation_(std::move(navigation)), account_(std::move(account)) {}

// ---- library events

void LibraryEventHandling::library_event(PageContext& ctx, LibraryEvent event) {
    // Every event reaches the client first, also those dropped below.
    {
        auto tx = ctx.outbound;
        (void)tx.send(Message(protocol::Event(events_copy(event))));
    }
    auto& app = ctx.app_state;
    // The event is visited by mutable reference because some branches move out of it. The client's
    // copy therefore has to be made before this point.
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, le::AuthChanged>) {
                app.auth = e.auth;
                state::sync_auth_state(ctx.state_sync, app);
                if (ctx.engine) ctx.engine->send_state_changed();
            } else if constexpr (std::is_same_v<T, le::AuthDeleted>) {
                app.auth.reset();
                state::sync_auth_state(ctx.state_sync, app);
                if (ctx.engine) ctx.engine->send_state_changed();
            } else if constexpr (std::is_same_v<T, core::records::ConnectionState>) {
                app.connection_state = e;
                ctx.state_sync.update(state::StateChange::set("/status/connection-state", app.connection_state_value()));
            } else if constexpr (std::is_same_v<T, core::records::SyncState>) {
                app.sync_state = std::move(e);
                ctx.state_sync.update(state::StateChange::set("/status/sync-state", app.sync_state_value()));
            } else if constexpr (std::is_same_v<T, le::FileFetchProgress>) {
                ctx.state_sync.update(state::StateChange::set("/fetching/" + state::tagged_id_text(e.id),
                                                              fetching_value(e.id, e.total, e.done)));
                // The record goes once nothing is left to fetch. An empty file reports 0 of 0 and
                // counts as finished too.
                if (e.done >= e.total) remove_fetching_later(ctx.senders, e.id);
            } else if constexpr (std::is_same_v<T, DbEvent>) {
                // A log flag skips the queue because it decides whether the changes that follow
                // are queued at all. Waiting for a tick, it would act too late.
                if (std::holds_alternative<de::LogFlag>(e)) {
                    handle_db_event(ctx, std::move(e));
                } else if (!app.skip_events) {
                    // The queue is checked against the current generation before the push, so a
                    // new library's first change does not land among leftovers.
                    keep_queue_for(ctx);
                    queue_.push(std::move(e));
                }
            } else if constexpr (std::is_same_v<T, core::config::LibraryStatus>) {
                app.status = e;
                using S = core::config::LibraryStatus;
                // Only these two statuses start the library. The others just update app.status.
                if (e != S::FinishImport && e != S::Ready) return;
                post(ctx.senders.first, internal::InitializeLibrary{});
                if (!ctx.library) return;
                const auto root = ctx.library->path();
                // The roaming folder is not entered in the settings' list of libraries.
                if (events_same_folder(root, settings::roaming_dir())) return;
                const auto text = root;
                // A path that is not valid UTF-8 is left out of the list, while the library itself
                // is still initialized.
                if (utf8::is_valid(text)) settings::add_library(app.settings, text);
            } else if constexpr (std::is_same_v<T, core::records::Updates>) {
                if (!e.new_version) return;
                // With automatic updates on, the client is told to start the updater and no prompt
                // is written. Otherwise the "/modal" value below asks the user.
                if (app.settings.preferences.auto_update()) {
                    auto tx = ctx.outbound;
                    (void)tx.send(Message(protocol::Command(protocol::command::SpawnAutoUpdater{})));
                    return;
                }
                codec::Value modal = codec::Value::object();
                modal.push("download_url", app.hosts.release + "/desktop/latest?channel=" +
                                               core::library::update_channel() + "&platform=windows&arch=x64");
                modal.push("force", e.force);
                modal.push("name", "check-for-updates");
                modal.push("releases", events_releases_value(e.new_releases));
                modal.push("version", *e.new_version);
                ctx.state_sync.update(state::StateChange::set("/modal", std::move(modal)));
            } else if constexpr (std::is_same_v<T, le::Exit>) {
                log::info(kEventsTarget, "application exit");
                // Signing out uses the library that is still open, so it comes before the switch.
                if (account_ && ctx.library) account_->logout(*ctx.library);
                if (!ctx.engine) return;
                auto reset = ctx.engine->reset_roaming_library(false);
                // If the reset fails there is no folder to switch to, so the engine stays on its
                // present library.
                if (!reset.ok()) {
                    log::error(kEventsTarget, "failed to exit", {{"error", reset.error().log_debug()}});
                    return;
                }
                auto switched = ctx.engine->switch_library(*reset, false);
                if (!switched.ok()) log::error(kEventsTarget, "failed to exit", {{"error", switched.error().log_debug()}});
            }
            // Hosts, uploads, folder sorting and task progress: the forward is all.
        },
        event);
}

// ---- the tick and idle work

void LibraryEventHandling::keep_queue_for(const PageContext& ctx) {
    // Changes still queued for a library switched away from would be taken
    // for the next one's.
    if (queued_for_ == ctx.generation) return;
    queue_ = DbEventQueue{};
    queued_for_ = ctx.generation;
}

// A tick does one of two things: it applies up to kEventsPerTick queued changes, or, with an empty
// queue, starts a requested counts reload. With 249 entry creates and one folder update queued,
// three ticks apply 100, 100 and 50 events and the fourth starts the reload.
void LibraryEventHandling::tick(PageContext& ctx) {
    // The library may have been switched since the last push, so the generation is checked here as
    // well.
    keep_queue_for(ctx);
    if (queue_.has_pending()) {
        auto& sidebar = ctx.app_state.sidebar;
        // Everything opened here has to be closed after the loop: the deferred rebuilds, in_batch_
        // and the router's batch. The loop leaves only by break, so the closing calls are reached.
        sidebar.defer_node_rebuilds();
        in_batch_ = true;
        auto& router = navigation_->router();
        router.begin_db_batch();
        for (std::size_t n = 0; n < kEventsPerTick; ++n) {
            auto e = queue_.pop();
            if (!e) break;
            handle_db_event(ctx, std::move(*e));
        }
        router.end_db_batch(ctx);
        in_batch_ = false;
        sidebar.end_deferred_rebuilds();
        // The write waits until the node rebuilds have ended, so it carries the finished tree.
        // in_batch_ must be false by now, or write_sidebar() would just set the flag again.
        if (sidebar_pending_) {
            sidebar_pending_ = false;
            write_sidebar(ctx);
        }
        return;
    }
    // Reached only when no change was queued, so a burst of changes is applied in full before its
    // counts are read.
    if (ctx.app_state.counts_refresh == state::CountsRefresh::Requested) {
        ctx.app_state.counts_refresh = state::CountsRefresh::Running;
        submit_file_counts(ctx);
    }
}

// Takes at most one batch per call, from the back of the queue, and only when more than
// kGcInterval has passed since the last one. An empty queue leaves last_gc_ alone, so a batch
// arriving after a long pause need not wait again.
void LibraryEventHandling::collect_garbage(PageContext& ctx, std::vector<internal::GcBatch>& queue) {
    Clock& clock = ctx.engine ? ctx.engine->clock() : system_clock();
    const auto now = clock.steady_now();
    if (!last_gc_) last_gc_ = now;  // counted from the engine's first idle call
    if (now - *last_gc_ <= kGcInterval) return;
    if (queue.empty()) return;
    auto batch = std::move(queue.back());
    queue.pop_back();
    last_gc_ = now;
    // Routes go before entries, so the checks below run on the history that is left afterwards.
    if (!batch.route_ids.empty()) {
        log::debug(kEventsTarget, "Garbage collecting routes: " + std::to_string(batch.route_ids.size()));
        navigation_->collect_routes(ctx, batch.route_ids);
    }
    if (batch.entry_ids.empty()) return;
    log::debug(kEventsTarget, "Garbage collecting entries: " + std::to_string(batch.entry_ids.size()));
    auto& router = navigation_->router();
    for (auto id : batch.entry_ids) {
        auto it = ctx.app_state.entries.find(id);
        // Entries already gone are skipped, and folder records are kept.
        if (it == ctx.app_state.entries.end() || it->second.is_folder) continue;
        bool held = false;
        // An entry shown by the page of a route in the history keeps both its client record and
        // its engine record.
        for (const auto& [rid, route] : router.history()) {
            auto cell = router.find_page(route->target);
            if (cell && cell->page->contains_entry(id)) {
                held = true;
                break;
            }
        }
        if (held) continue;
        events_queue_change(ctx, state::StateChange::remove("/~:entries|all/" + state::tagged_id_text(id)));
        // The client's record goes in any case here, but the engine keeps its own while some page
        // still holds the id.
        if (!router.any_page_holds(id)) ctx.app_state.entries.erase(id);
    }
}

// ---- database changes

void LibraryEventHandling::write_sidebar(PageContext& ctx) {
    // During a batch only the wish to write is noted, and tick() does the write once at the end.
    // Outside a batch the write happens at once.
    if (in_batch_) {
        sidebar_pending_ = true;
        return;
    }
    ctx.state_sync.update(state::StateChange::set("/sidebar", ctx.app_state.sidebar.sync_state()));
}

void LibraryEventHandling::update_entry(PageContext& ctx, std::int64_t id) {
    const auto path = "/~:entries|all/" + state::tagged_id_text(id);
    if (auto v = ctx.app_state.entry_value(id)) {
        events_queue_change(ctx, state::StateChange::set_if_present(path, std::move(*v)));
    } else {
        events_queue_change(ctx, state::StateChange::remove(path));
    }
}

// Works like update_entry(), but reads the sidebar's folder list, so the sidebar has to be changed
// before this call.
void LibraryEventHandling::update_folder_state(PageContext& ctx, std::int64_t id) {
    const auto path = "/~:folders|all/" + state::tagged_id_text(id);
    if (const auto* f = ctx.app_state.sidebar.find_folder(id)) {
        events_queue_change(ctx, state::StateChange::set(path, state::ui_folder_value(*f)));
    } else {
        events_queue_change(ctx, state::StateChange::remove(path));
    }
}

// Only Idle moves on to Requested, so many folder changes in one batch lead to a single reload.
void LibraryEventHandling::request_counts(PageContext& ctx) {
    if (ctx.app_state.counts_refresh == state::CountsRefresh::Idle) {
        ctx.app_state.counts_refresh = state::CountsRefresh::Requested;
    }
}

// The record is erased first so that update_entry() finds no value and removes the client's copy.
// The current route's id is passed along because that route is not closed.
void LibraryEventHandling::entry_deleted(PageContext& ctx, std::int64_t id) {
    ctx.app_state.entries.erase(id);
    auto& router = navigation_->router();
    router.remove_file_routes(ctx, router.current_id(), id);
    update_entry(ctx, id);
}

void LibraryEventHandling::folder_deleted(PageContext& ctx, std::int64_t id) {
    auto& router = navigation_->router();
    router.remove_folder_routes(ctx, router.current_id(), id);
    // The folder has to leave the sidebar before update_folder_state(), which would otherwise
    // write it again instead of removing it.
    ctx.app_state.sidebar.remove_folder(id);
    update_folder_state(ctx, id);
    request_counts(ctx);
    write_sidebar(ctx);
}

// Updates the engine's tables and the client's state first and broadcasts to the pages last, so
// pages already find the new records. The branches copy records out of the event instead of moving
// them, as the broadcast still needs it whole.
void LibraryEventHandling::handle_db_event(PageContext& ctx, DbEvent event) {
    auto& app = ctx.app_state;
    auto& sidebar = app.sidebar;
    auto tags_changed = [&] {
        for (auto& s : sidebar.shortcuts) {
            // The count is taken from the table's size rather than stepped up or down, so a
            // repeated event cannot make it drift.
            if (s.id == state::kTagsShortcut) s.count = app.tags.size();
        }
    };
    auto upsert_folder_entry = [&](const core::records::UiEntry& entry) {
        sidebar.upsert_folder(core::records::UiFolder::from_ui_entry(entry));
        update_folder_state(ctx, entry.id);
        write_sidebar(ctx);
    };
    bool to_pages = true;
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, de::EntryCreated>) {
                const auto id = e.entry->id;
                app.entries.insert_or_assign(id, *e.entry);
                update_entry(ctx, id);
                if (e.entry->is_folder) upsert_folder_entry(*e.entry);
            } else if constexpr (std::is_same_v<T, de::EntryDeleted>) {
                entry_deleted(ctx, e.entry->id);
            } else if constexpr (std::is_same_v<T, de::EntryUpdated>) {
                const auto id = e.entry->id;
                app.entries.insert_or_assign(id, *e.entry);
                if (e.entry->is_folder) upsert_folder_entry(*e.entry);
                update_entry(ctx, id);
                // Without an old record the entry counts as neither deleted nor in the trash
                // before, so its new state is treated as a change.
                const bool was_deleted = e.old && e.old->is_deleted;
                const bool old_in_trash = e.old && e.old->parent_id == 2;
                auto& router = navigation_->router();
                // Only the step into a state acts. A newly deleted entry loses its record and
                // routes; one whose parent changes from 1 to 2, the trash, has its routes closed
                // but keeps its record.
                if (e.entry->is_deleted && !was_deleted) {
                    if (e.entry->is_folder) {
                        folder_deleted(ctx, id);
                    } else {
                        entry_deleted(ctx, id);
                    }
                } else if (!old_in_trash && e.entry->parent_id == 2) {
                    if (e.entry->is_folder) {
                        router.remove_folder_routes(ctx, router.current_id(), id);
                    } else {
                        router.remove_file_routes(ctx, router.current_id(), id);
                    }
                }
            } else if constexpr (std::is_same_v<T, de::FolderCreated>) {
                sidebar.update_folder_attrs(*e.folder);
                update_folder_state(ctx, e.folder->entry_id);
                request_counts(ctx);
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, de::FolderDeleted>) {
                folder_deleted(ctx, e.folder->entry_id);
            } else if constexpr (std::is_same_v<T, de::FolderUpdated>) {
                sidebar.update_folder_attrs(*e.new_);
                update_folder_state(ctx, e.new_->entry_id);
                // Without an old record the counts are assumed to have changed. A change to other
                // folder attributes asks for no reload.
                const bool counts = !e.old || e.old->file_count != e.new_->file_count ||
                                    e.old->folder_count != e.new_->folder_count;
                if (counts) request_counts(ctx);
                write_sidebar(ctx);
            } else if constexpr (std::is_same_v<T, de::TagGroupCreated> || std::is_same_v<T, de::TagGroupUpdated>) {
                app.tag_groups.insert_or_assign(e.new_->id, *e.new_);
                // Tag groups are sent as one whole value, whereas tags below are written key by
                // key.
                ctx.state_sync.update(state::StateChange::set("/~:tags|groups", app.tag_groups_value()));
            } else if constexpr (std::is_same_v<T, de::TagGroupDeleted>) {
                app.tag_groups.erase(e.old->id);
                ctx.state_sync.update(state::StateChange::set("/~:tags|groups", app.tag_groups_value()));
            } else if constexpr (std::is_same_v<T, de::TagCreated> || std::is_same_v<T, de::TagUpdated>) {
                app.tags.insert_or_assign(e.new_->id, *e.new_);
                tags_changed();
                events_queue_change(ctx, state::StateChange::set("/~:tags|all/" + state::tagged_id_text(e.new_->id),
                                                                 state::tag_value(*e.new_)));
                // An update does not send the shortcuts, as replacing a tag leaves the number of
                // tags unchanged.
                if constexpr (std::is_same_v<T, de::TagCreated>) {
                    ctx.state_sync.update(state::sidebar_shortcuts_change(sidebar.shortcuts_value()));
                }
            } else if constexpr (std::is_same_v<T, de::TagDeleted>) {
                app.tags.erase(e.old->id);
                tags_changed();
                events_queue_change(ctx, state::StateChange::remove("/~:tags|all/" + state::tagged_id_text(e.old->id)));
                ctx.state_sync.update(state::sidebar_shortcuts_change(sidebar.shortcuts_value()));
            } else if constexpr (std::is_same_v<T, de::LogFlag>) {
                // Set before the returns below: they leave the visitor, not this function, and the
                // broadcast check after it still runs.
                to_pages = false;
                if (e.name != "app-skip-events") return;
                // While skipping, library_event() forwards changes without queueing them. Ending
                // it posts a full reload to make up for them, followed by the router refresh on
                // the same channel. A value other than 1 does nothing when no skipping is on.
                if (e.value == 1) {
                    app.skip_events = true;
                } else if (app.skip_events) {
                    app.skip_events = false;
                    post(ctx.senders.first, internal::ReloadAppState{});
                    auto tx = ctx.senders.first;
                    (void)tx.send(Message(protocol::Event(protocol::RouterEvent(protocol::router::Refresh{}))));
                }
            }
        },
        event);
    if (to_pages) navigation_->router().broadcast_db_event(ctx, event);
}

}  // namespace vellora::uix::nav
