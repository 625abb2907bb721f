// Moves, trash and restore, and the sync-mode switches with their subtree walks.
#include <unordered_set>

#include "base/log.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/query/columns.h"
#include "vellora_core/query/entry_writes.h"
#include "vellora_core/util/pinyin.h"

namespace vellora::core::db::fe::entries {
namespace {

// A null list means the caller wants no events; the rows are written just the same.
void push(EventList* ev, Event e) {
    if (ev) ev->push_back(std::move(e));
}

// Runs the move statement, reports it, then gives the entry its new parent's mode.
R<MaybeEntry> finish_move(Conn& c, const Entry& old, const query::QResult<query::Statement>& st, EventList* ev) {
    // The order matters. The statement's row count decides whether there is anything to report,
    // and the parent lookup in the last step works on the row's new parent_id, so it needs the
    // moved row and not the old one.
    VL_TRY_ASSIGN(int n, execute(c, st));
    if (n == 0) return MaybeEntry();
    // This row is what the caller gets back, even if the next step switches its mode. After a move
    // under an only-online folder the answer still says Normal, and the new mode shows in the
    // later EntryUpdated event and in the table.
    VL_TRY_ASSIGN(Entry now, push_entry_updated(c, old, ev));
    VL_TRY(update_entry_sync_with_parent(c, now, ev));
    return MaybeEntry(std::move(now));
}

enum class Mode { Normal, OnlyOnline, OnlyLocal };

// Builds in memory the row that switch_statement is to leave in the table, so the event needs no
// second read. The two must change together: a column set in one and not in the other makes the
// event differ from the stored row.
Entry switched(const Entry& e, Mode mode) {
    Entry n = e;
    switch (mode) {
        case Mode::Normal:
            n.is_hidden = SyncMode::Normal;
            break;
        case Mode::OnlyOnline:
            n.is_hidden = SyncMode::OnlyOnline;
            n.inode.reset();
            n.mtime.reset();
            n.status.bits = query::only_online_status(e.status.bits);
            break;
        case Mode::OnlyLocal:
            n.is_hidden = SyncMode::OnlyLocal;
            // The id counts here as well: with every flag set beforehand, the root folder ends at
            // 7423 and an ordinary entry at 7359.
            n.status.bits = query::only_local_status(e.id, e.status.bits);
            break;
    }
    return n;
}

// Going back to Normal writes is_hidden alone. Status bits, inode and mtime dropped by an earlier
// switch are not brought back by it.
query::QResult<query::Statement> switch_statement(const Entry& e, Mode mode) {
    switch (mode) {
        case Mode::OnlyOnline:
            return query::set_entry_only_online_with_conn(e.id, e.status.bits);
        case Mode::OnlyLocal:
            return query::set_entry_only_local_with_conn(e.id, e.status.bits);
        case Mode::Normal:
            break;
    }
    return query::update(query::entries::table, {query::Assign::set(query::entries::is_hidden, std::int64_t{0})},
                         query::Condition().add(query::filter::eq(query::entries::id, e.id)));
}

// Pre-order walk of the subtree, each entry before its children, without
// recursion; an entry met twice (a cycle in the parent links) is an error.
R<MaybeEntry> switch_subtree(Conn& c, const Entry& root, Mode mode, EventList* ev) {
    MaybeEntry result;
    std::unordered_set<std::int64_t> seen;
    std::vector<Entry> stack{root};
    bool first = true;
    while (!stack.empty()) {
        Entry e = std::move(stack.back());
        stack.pop_back();
        // The id is checked before anything is written for the entry. With 20001 under 20002 and
        // 20002 under 20001, the third pop is a repeat at the latest once both have been seen, and
        // the walk ends. Rows switched up to then are already written, so undoing them is left to
        // the caller's transaction.
        if (!seen.insert(e.id).second) {
            return err(decode_error("Invalid data, folder cycle at id " + std::to_string(e.id)));
        }
        Entry now = switched(e, mode);
        VL_TRY_ASSIGN(int n, execute(c, switch_statement(e, mode)));
        const bool is_root = first;
        first = false;
        // No row matched. For the root that is the empty answer; further down the entry is skipped
        // without an event, and its children are not looked up.
        if (n == 0) {
            if (is_root) return MaybeEntry();
            continue;
        }
        // The new state goes first, the old one second. The event copies both, so `now` can still
        // be moved into the result below.
        push(ev, event::EntryUpdated{now, e});
        if (e.kind == EntryKind::Folder) {
            // Children are taken whatever their present mode, so one already in the target mode is
            // written and reported again.
            VL_TRY_ASSIGN(auto kids, find_children_with_conn(c, e.id));
            // Reversed onto the stack so children are visited in database order.
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
        }
        if (is_root) result = std::move(now);
    }
    return result;
}

// Loads the row and hands it to `f`; an unknown id gives an empty answer, not an error, and `f`
// does not run.
template <class F>
R<MaybeEntry> with_loaded(Conn& c, std::int64_t id, F f) {
    VL_TRY_ASSIGN(MaybeEntry e, fetch_entry_with_conn(c, id));
    if (!e) return MaybeEntry();
    return f(*e);
}

}  // namespace

R<MaybeEntry> move_entry(Conn& c, std::int64_t id, std::int64_t to_parent_id, const std::optional<std::string>& to_name,
                         std::optional<std::int64_t> ranking, DateTime updated_at, EventList* ev) {
    log::Span span("move_entry");
    if (id <= RESERVE_ID) return MaybeEntry();  // the reserved folders never move
    return with_loaded(c, id, [&](const Entry& old) -> R<MaybeEntry> {
        const std::string name = to_name.value_or(old.name);
        const std::int64_t rank = ranking.value_or(old.ranking);
        // With parent, name and ranking all as they were, nothing is written, so updated_at keeps
        // its old value too.
        if (to_parent_id == old.parent_id && name == old.name && rank == old.ranking) return MaybeEntry();
        return finish_move(c, old,
                           query::move_entry(id, to_parent_id, name, util::pinyin::maybe_to_pinyin(name), rank, updated_at),
                           ev);
    });
}

R<MaybeEntry> move_entry_to_trash(Conn& c, std::int64_t id, std::int64_t to_parent_id, const std::optional<std::string>& to_name,
                                  const std::optional<std::string>& source_path, DateTime updated_at, EventList* ev) {
    log::Span span("move_entry_to_trash");
    if (id <= RESERVE_ID) return MaybeEntry();
    return with_loaded(c, id, [&](const Entry& old) -> R<MaybeEntry> {
        // Only the parent is compared. An entry already in the target folder is left alone even
        // when a new name or source path comes with the call.
        if (to_parent_id == old.parent_id) return MaybeEntry();
        const std::string name = to_name.value_or(old.name);
        return finish_move(c, old,
                           query::move_entry_to_trash(id, to_parent_id, name, util::pinyin::maybe_to_pinyin(name),
                                                      source_path, updated_at),
                           ev);
    });
}

R<MaybeEntry> restore_trash_entry(Conn& c, std::int64_t id, std::int64_t to_parent_id, DateTime updated_at, EventList* ev) {
    log::Span span("restore_trash_entry");
    if (id <= RESERVE_ID) return MaybeEntry();
    return with_loaded(c, id, [&](const Entry& old) -> R<MaybeEntry> {
        // An entry marked deleted is on its way out: brought back, its file
        // would be removed from where the restore put it.
        if (to_parent_id == old.parent_id || old.is_deleted) return MaybeEntry();
        return finish_move(c, old, query::restore_trash_entry(id, to_parent_id, updated_at), ev);
    });
}

// This and its two siblings take an entry the caller has already loaded. It must be current, since
// the new status bits are worked out from the ones it carries.
R<MaybeEntry> set_entry_sync_normal_with_conn(Conn& c, const Entry& e, EventList* ev) {
    return switch_subtree(c, e, Mode::Normal, ev);
}
R<MaybeEntry> set_entry_only_online_with_conn(Conn& c, const Entry& e, EventList* ev) {
    return switch_subtree(c, e, Mode::OnlyOnline, ev);
}
R<MaybeEntry> set_entry_only_local_with_conn(Conn& c, const Entry& e, EventList* ev) {
    return switch_subtree(c, e, Mode::OnlyLocal, ev);
}

R<MaybeEntry> update_entry_sync_normal(Conn& c, std::int64_t id, EventList* ev) {
    log::Span span("update_entry_sync_normal");
    return with_loaded(c, id, [&](const Entry& e) { return set_entry_sync_normal_with_conn(c, e, ev); });
}
R<MaybeEntry> update_entry_only_online(Conn& c, std::int64_t id, EventList* ev) {
    log::Span span("update_entry_only_online");
    return with_loaded(c, id, [&](const Entry& e) { return set_entry_only_online_with_conn(c, e, ev); });
}
R<MaybeEntry> update_entry_only_local(Conn& c, std::int64_t id, EventList* ev) {
    log::Span span("update_entry_only_local");
    return with_loaded(c, id, [&](const Entry& e) { return set_entry_only_local_with_conn(c, e, ev); });
}

// Passes a restricted mode down and does not lift one: under a Normal parent an only-online entry
// stays as it is. An empty answer means nothing was switched, which includes a parent that does
// not exist.
R<MaybeEntry> update_entry_sync_with_parent(Conn& c, const Entry& e, EventList* ev) {
    log::Span span("update_entry_sync_with_parent");
    VL_TRY_ASSIGN(MaybeEntry parent, fetch_entry_with_conn(c, e.parent_id));
    if (!parent) return MaybeEntry();
    if (parent->is_hidden == SyncMode::OnlyOnline && e.is_hidden != SyncMode::OnlyOnline) {
        return set_entry_only_online_with_conn(c, e, ev);
    }
    if (parent->is_hidden == SyncMode::OnlyLocal && e.is_hidden != SyncMode::OnlyLocal) {
        return set_entry_only_local_with_conn(c, e, ev);
    }
    return MaybeEntry();
}

}  // namespace vellora::core::db::fe::entries
