// Creation, deletion and field updates of entries rows.
#include <sqlite3.h>

#include <array>
#include <unordered_set>

#include "base/log.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/query/columns.h"
#include "vellora_core/query/entry_reads.h"
#include "vellora_core/query/folder_statements.h"
#include "vellora_core/util/pinyin.h"

namespace vellora::core::db::fe::entries {
namespace {

Error internal(std::string text) {
    return sql_error(sqlite::SqlError{sqlite::SqlError::Kind::Statement, 0, 0, std::move(text)});
}

void entries_write_push(EventList* ev, Event e) {
    if (ev) ev->push_back(std::move(e));
}

query::FolderColumns columns_of(const Folder& f) {
    query::FolderColumns c;
    c.entry_id = f.entry_id;
    c.revision = f.revision;
    c.file_count = f.file_count;
    c.folder_count = f.folder_count;
    c.ranking = f.ranking;
    c.layout = f.layout;
    if (f.sort_by) c.sort_by = std::string(to_text(*f.sort_by));
    if (f.sort_order) c.sort_order = std::string(to_text(*f.sort_order));
    return c;
}

// The sync mode of the entry `id`, read and decoded as a read of its whole
// row reads that column (none when there is no such row): a new entry needs
// nothing else of its parent.
R<std::optional<SyncMode>> sync_mode_of(Conn& c, std::int64_t id) {
    auto st = c.prepare("SELECT `is_hidden` FROM `entries` WHERE `id` = ? LIMIT 1");
    if (!st.ok()) return err(sql_error(st.error()));
    st->bind(1, id);
    auto has = st->step();
    if (!has.ok()) return err(sql_error(has.error()));
    if (!*has) return std::optional<SyncMode>();
    if (st->is_null(0)) return err(decode_error("Unexpected null for non-null column"));
    auto mode = sync_mode_from_sql(static_cast<std::int16_t>(st->get_int64(0)));
    if (!mode.ok()) return err(decode_error(mode.error()));
    return std::optional<SyncMode>(*mode);
}

// Parents' sync modes as this thread last read them for new entries of one
// open writer transaction: an import writes file after file into the same
// few folders, and each look-up costs two B-tree searches. They hold only
// while nothing but such creations happened on the connection since: the
// entry created last is still the transaction's event at `last_index`, and
// the connection's count of changed rows is still the one right after its
// INSERT. A COMMIT or a rollback empties the event list, a savepoint rolled
// back over that entry cuts its event, any other write adds to the count;
// and from the first INSERT on, the transaction's write lock keeps other
// connections from writing.
struct ParentModes {
    const EventList* events = nullptr;
    const sqlite3* db = nullptr;
    std::size_t last_index = 0;
    std::int64_t last_id = 0;
    sqlite3_int64 changes = -1;
    std::array<std::pair<std::int64_t, bool>, 8> only_online{};  // parent id, kept only online
    std::size_t count = 0;
};
thread_local ParentModes t_parent_modes;

bool parent_modes_hold(const ParentModes& m, Conn& c, const EventList* ev) {
    if (!ev || m.events != ev || m.db != c.raw() || ev->size() <= m.last_index) return false;
    const auto* created = std::get_if<event::EntryCreated>(&(*ev)[m.last_index]);
    return created && created->entry.id == m.last_id && sqlite3_total_changes64(c.raw()) == m.changes;
}

// Loads the row, runs `stmt` unless it is empty, and reports the change.
template <class Build>
R<MaybeEntry> write_entry(Conn& c, std::int64_t id, EventList* ev, Build build) {
    VL_TRY_ASSIGN(MaybeEntry old, fetch_entry_with_conn(c, id));
    if (!old) return MaybeEntry();
    std::optional<query::QResult<query::Statement>> st = build(*old);
    if (!st) return MaybeEntry(*old);  // skipped: the row as loaded
    VL_TRY_ASSIGN(int n, execute(c, *st));
    if (n == 0) return MaybeEntry();
    VL_TRY_ASSIGN(Entry now, push_entry_updated(c, *old, ev));
    return MaybeEntry(std::move(now));
}

// The INSERT of a new entry, its values bound straight from the record (the
// builder's statement copies each text twice more), and the entry made what a
// read of the new row gives, pushed as created when the INSERT succeeds. The
// record is worked on where it lies: each move of an entry costs about as
// much as binding it.
R<void> insert_entry(Conn& c, Entry& entry, EventList* ev) {
    char created_buf[64], updated_buf[64];
    const std::string_view created_at(created_buf, datetime_to_sql(entry.created_at, created_buf));
    const std::string_view updated_at(updated_buf, datetime_to_sql(entry.updated_at, updated_buf));
    auto text = query::create_entry_text(entry);
    if (!text.ok()) return err(sql_error(sqlite::SqlError::builder(text.error().message())));
    // Decoded before the write, and the event made, so that the INSERT is the
    // last step that can fail and a failed CreateEntry leaves nothing behind
    // even without a savepoint of its own (SQLite undoes a failed statement).
    auto written = decode_as_written(entry, created_at, updated_at);
    const bool no_metadata = entry.metadata.is_empty();
    const std::string metadata_json = std::move(entry.metadata.json);  // as bound, while the entry takes the decoded form
    auto prepared = c.prepare(*text);
    if (!prepared.ok()) return err(sql_error(prepared.error()));
    sqlite::Statement& st = *prepared;
    // The columns in the builder's order; the nine optional ones only when present.
    int i = 0;
    const auto opt_text = [&](const std::optional<std::string>& v) {
        if (v) st.bind_static(++i, *v);
    };
    const auto opt_int = [&](const auto& v) {
        if (v) st.bind(++i, std::int64_t{*v});
    };
    st.bind(++i, entry.id);
    st.bind(++i, std::int64_t{entry.revision});
    st.bind(++i, entry.parent_id);
    st.bind_static(++i, entry.name);
    st.bind(++i, std::int64_t{static_cast<int>(entry.kind)});
    opt_text(entry.description);
    opt_text(entry.link);
    opt_text(entry.tags);
    opt_int(entry.rating);
    st.bind(++i, entry.size);
    st.bind_static(++i, entry.content_type);
    opt_text(entry.content_hash);
    if (no_metadata)
        st.bind(++i, std::nullopt);
    else
        st.bind_static(++i, metadata_json);
    st.bind(++i, entry.ranking);
    st.bind_static(++i, created_at);
    st.bind_static(++i, updated_at);
    opt_text(entry.source_path);
    opt_text(entry.name_pinyin);
    st.bind(++i, entry.status.bits);
    opt_int(entry.inode);
    opt_int(entry.mtime);
    st.bind(++i, std::int64_t{static_cast<int>(entry.is_hidden)});
    st.bind(++i, std::int64_t{entry.is_deleted ? 1 : 0});
    if (!written.ok()) {
        // Written and undone, so that the caller sees the INSERT's own error
        // first, as from a read of the new row.
        auto sp = sqlite::Savepoint::begin(c, "vl_entry");
        if (!sp.ok()) return err(sql_error(sp.error()));
        auto n = st.execute();
        (void)sp->rollback();
        if (!n.ok()) return err(sql_error(n.error()));
        if (*n == 0) return err(internal("Failed to create entry"));
        return err(std::move(written).error());
    }
    take_as_written(entry, std::move(written).value());
    const std::size_t mark = ev ? ev->size() : 0;
    if (ev) ev->emplace_back(std::in_place_type<event::EntryCreated>, entry);  // copied once, in its place
    auto n = st.execute();
    if (!n.ok() || *n == 0) {
        if (ev) ev->resize(mark);
        if (!n.ok()) return err(sql_error(n.error()));
        return err(internal("Failed to create entry"));
    }
    return {};
}

}  // namespace

std::int64_t ranking_before(std::int64_t r) {
    constexpr std::int64_t kStep = 1000000000;
    if (r >= std::numeric_limits<std::int64_t>::min() + kStep) return r - kStep;
    if (r == std::numeric_limits<std::int64_t>::min()) return r;
    return r - 1;
}

R<Entry> create_entry_with_conn(Conn& c, Entry entry, EventList* ev) {
    VL_TRY(create_entry_in_place(c, entry, ev));
    return entry;
}

R<void> create_entry_in_place(Conn& c, Entry& entry, EventList* ev) {
    log::Span span("create_entry_with_conn");
    ParentModes& known = t_parent_modes;
    const bool holds = parent_modes_hold(known, c, ev);
    std::optional<bool> read_now;  // the parent's mode when looked up anew
    if (entry.parent_id > RESERVE_ID) {
        bool only_online = false, found = false;
        for (std::size_t i = 0; holds && !found && i < known.count; ++i)
            if (known.only_online[i].first == entry.parent_id) found = true, only_online = known.only_online[i].second;
        if (!found) {
            VL_TRY_ASSIGN(std::optional<SyncMode> parent, sync_mode_of(c, entry.parent_id));
            read_now = only_online = parent == SyncMode::OnlyOnline;
        }
        if (only_online) entry.is_hidden = SyncMode::OnlyOnline;
    }
    if (entry.ranking == UNPLACED_RANKING) {
        log::Span rs("get_next_entry_ranking_with_conn");
        VL_TRY_ASSIGN(auto front, load_first<Entry>(c, query::fetch_front_entries_with_conn(entry.parent_id, 1), row_to_entry));
        entry.ranking = front ? ranking_before(front->ranking) : 9000000000000000000LL;
    }
    log::Span cs("do_create_entry");
    entry.name_pinyin = util::pinyin::maybe_to_pinyin(entry.name);
    // Not read back: the row holds what was bound, so the record is built
    // from that through the readers' own decoders.
    VL_TRY(insert_entry(c, entry, ev));
    if (ev) {
        if (!holds) known.count = 0;
        if (read_now) {
            if (known.count == known.only_online.size()) known.count = 0;
            known.only_online[known.count++] = {entry.parent_id, *read_now};
        }
        known.events = ev;
        known.db = c.raw();
        known.last_index = ev->size() - 1;  // its EntryCreated
        known.last_id = entry.id;
        known.changes = sqlite3_total_changes64(c.raw());
    }
    return {};
}

R<Folder> create_folder_with_conn(Conn& c, Folder folder, EventList* ev) {
    log::Span span("create_folder_with_conn");
    if (folder.ranking == UNPLACED_RANKING) {
        log::Span rs("get_next_folder_ranking_with_conn");
        VL_TRY_ASSIGN(auto front, load_first<Folder>(c, query::get_next_folder_ranking_with_conn(), row_to_folder));
        folder.ranking = front ? ranking_before(front->ranking) : 0;
    }
    VL_TRY_ASSIGN(int n, execute(c, query::create_folder_with_conn(columns_of(folder))));
    if (n == 0) return err(internal("Failed to create folder"));
    VL_TRY_ASSIGN(MaybeFolder stored, fetch_folder_with_conn(c, folder.entry_id));
    if (!stored) return err(internal("Failed to create folder"));
    entries_write_push(ev, event::FolderCreated{*stored});
    return std::move(*stored);
}

R<Folder> upsert_folder_with_conn(Conn& c, const Folder& folder, EventList* ev) {
    VL_TRY_ASSIGN(MaybeFolder old, fetch_folder_with_conn(c, folder.entry_id));
    if (!old) return create_folder_with_conn(c, folder, ev);
    VL_TRY_ASSIGN(int n, execute(c, query::replace_folder_row(columns_of(folder))));
    if (n == 0) return create_folder_with_conn(c, folder, ev);
    return push_folder_updated(c, *old, ev);
}

R<std::pair<Entry, Folder>> create_folder_entry(Conn& c, const Folder& folder, Entry entry, EventList* ev) {
    log::Span span("create_folder_entry");
    VL_TRY_ASSIGN(Entry e, create_entry_with_conn(c, std::move(entry), ev));
    VL_TRY_ASSIGN(Folder f, upsert_folder_with_conn(c, folder, ev));
    return std::pair<Entry, Folder>(std::move(e), std::move(f));
}

R<Entry> create_entry_op(Conn& c, Entry entry, EventList* ev) {
    VL_TRY(create_entry_op_in_place(c, entry, ev));
    return entry;
}

R<void> create_entry_op_in_place(Conn& c, Entry& e, EventList* ev) {
    VL_TRY(create_entry_in_place(c, e, ev));
    if (e.kind == EntryKind::Folder) {
        VL_TRY_ASSIGN(MaybeFolder existing, fetch_folder_with_conn(c, e.id));
        if (!existing) {
            Folder f;
            f.entry_id = e.id;
            f.revision = 1;
            f.ranking = UNPLACED_RANKING;
            VL_TRY(create_folder_with_conn(c, f, ev));
        }
    }
    return {};
}

R<MaybeEntry> set_entry_deleted_with_conn(Conn& c, std::int64_t id, std::optional<std::int64_t> only_in, EventList* ev) {
    if (id <= RESERVE_ID) return MaybeEntry();  // the reserved folders are never deleted
    bool elsewhere = false;
    auto marked = write_entry(c, id, ev, [&](const Entry& e) -> std::optional<query::QResult<query::Statement>> {
        if (only_in && e.parent_id != *only_in) {
            elsewhere = true;
            return std::nullopt;
        }
        return std::optional(query::update(query::entries::table, {query::Assign::set(query::entries::is_deleted, std::int64_t{1})},
                                           query::Condition().add(query::filter::eq(query::entries::id, id))));
    });
    if (marked.ok() && elsewhere) return MaybeEntry();
    return marked;
}

R<MaybeEntry> delete_entry_by_id_with_conn(Conn& c, std::int64_t id, EventList* ev) {
    if (id <= RESERVE_ID) return MaybeEntry();
    VL_TRY_ASSIGN(MaybeEntry e, fetch_entry_with_conn(c, id));
    if (!e) return MaybeEntry();
    return delete_entry_with_conn(c, std::move(*e), ev);
}

R<MaybeEntry> delete_entry_with_conn(Conn& c, Entry entry, EventList* ev) {
    log::Span span("delete_entry_with_conn");
    if (entry.id <= RESERVE_ID) return MaybeEntry();
    // Depth-first, children before their folder, without recursion; a cycle in
    // the parent links ends the deletion with an error (the writer rolls back).
    struct Frame {
        Entry entry;
        std::vector<Entry> kids;
        size_t next = 0;
        bool listed = false;
    };
    std::unordered_set<std::int64_t> seen{entry.id};
    std::vector<Frame> stack;
    stack.push_back({std::move(entry), {}, 0, false});
    MaybeEntry result;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.entry.kind == EntryKind::Folder && !top.listed) {
            top.listed = true;
            VL_TRY_ASSIGN(top.kids, find_children_with_conn(c, top.entry.id));
        }
        if (top.next < top.kids.size()) {
            Entry kid = std::move(top.kids[top.next++]);
            if (kid.id <= RESERVE_ID) continue;
            if (!seen.insert(kid.id).second) {
                return err(decode_error("Invalid data, folder cycle at id " + std::to_string(kid.id)));
            }
            stack.push_back({std::move(kid), {}, 0, false});
            continue;
        }
        Frame done = std::move(top);
        stack.pop_back();
        if (done.entry.kind == EntryKind::Folder) VL_TRY(delete_folder_with_conn(c, done.entry.id, ev));
        VL_TRY_ASSIGN(int n, execute(c, query::delete_entry_with_conn(done.entry.id)));
        if (n == 0) {
            if (stack.empty()) result.reset();
            continue;
        }
        entries_write_push(ev, event::EntryDeleted{done.entry});
        if (stack.empty()) result = std::move(done.entry);
    }
    return result;
}

R<std::int64_t> delete_folder_with_conn(Conn& c, std::int64_t id, EventList* ev) {
    log::Span span("delete_folder_with_conn");
    VL_TRY_ASSIGN(MaybeFolder old, fetch_folder_with_conn(c, id));
    if (!old) return std::int64_t{0};
    VL_TRY_ASSIGN(int n, execute(c, query::delete_folder_with_conn(id)));
    if (n > 0) entries_write_push(ev, event::FolderDeleted{*old});
    return std::int64_t{n};
}

R<std::int64_t> delete_folder(Conn& c, std::int64_t id, EventList* ev) {
    log::Span span("delete_folder");
    VL_TRY_ASSIGN(MaybeEntry e, fetch_entry_with_conn(c, id));
    if (e) return std::int64_t{0};
    return delete_folder_with_conn(c, id, ev);
}

R<Entry> push_entry_updated(Conn& c, const Entry& old, EventList* ev) {
    VL_TRY_ASSIGN(MaybeEntry now, fetch_entry_with_conn(c, old.id));
    if (!now) return err(internal("Entry vanished after its write"));
    entries_write_push(ev, event::EntryUpdated{*now, old});
    return std::move(*now);
}

R<Folder> push_folder_updated(Conn& c, const Folder& old, EventList* ev) {
    VL_TRY_ASSIGN(MaybeFolder now, fetch_folder_with_conn(c, old.entry_id));
    if (!now) return err(internal("Folder vanished after its write"));
    entries_write_push(ev, event::FolderUpdated{*now, old});
    return std::move(*now);
}

R<MaybeEntry> update_entry(Conn& c, std::int64_t id, EntryChanges changes, EventList* ev) {
    log::Span span("update_entry");
    if (id <= RESERVE_ID) {
        // Wire and cloud never move or rename the reserved folders.
        changes.parent_id.reset();
        changes.name.reset();
        changes.name_pinyin.reset();
    }
    return write_entry(c, id, ev, [&](const Entry&) { return std::optional(query::update_entry(id, changes)); });
}

R<MaybeEntry> update_entry_name(Conn& c, std::int64_t id, const std::string& name, DateTime updated_at, EventList* ev) {
    log::Span span("update_entry_name");
    if (id <= RESERVE_ID) return MaybeEntry();
    return write_entry(c, id, ev, [&](const Entry&) {
        return std::optional(query::update_entry_name(id, name, util::pinyin::maybe_to_pinyin(name), updated_at));
    });
}

R<MaybeEntry> update_entry_description(Conn& c, std::int64_t id, const std::optional<std::string>& v, DateTime t, EventList* ev) {
    log::Span span("update_entry_description");
    return write_entry(c, id, ev, [&](const Entry&) { return std::optional(query::update_entry_description(id, v, t)); });
}

R<MaybeEntry> update_entry_link(Conn& c, std::int64_t id, const std::optional<std::string>& v, DateTime t, EventList* ev) {
    log::Span span("update_entry_link");
    return write_entry(c, id, ev, [&](const Entry&) { return std::optional(query::update_entry_link(id, v, t)); });
}

R<MaybeEntry> update_entry_rating(Conn& c, std::int64_t id, std::optional<std::int32_t> v, DateTime t, EventList* ev) {
    log::Span span("update_entry_rating");
    return write_entry(c, id, ev, [&](const Entry&) { return std::optional(query::update_entry_rating(id, v, t)); });
}

R<MaybeEntry> update_entry_tags(Conn& c, std::int64_t id, const std::optional<std::string>& v, DateTime t, EventList* ev) {
    log::Span span("update_entry_tags");
    return write_entry(c, id, ev, [&](const Entry&) { return std::optional(query::update_entry_tags(id, v, t)); });
}

R<MaybeEntry> add_entry_metadata(Conn& c, std::int64_t id, const Metadata& given, EventList* ev,
                                 const std::optional<std::string>& content_hash) {
    log::Span span("add_entry_metadata");
    VL_TRY_ASSIGN(MaybeEntry old, fetch_entry_with_conn(c, id));
    if (!old) return MaybeEntry();
    if (content_hash && old->content_hash != content_hash) return old;  // skipped: the row as loaded
    Metadata merged = metadata::clone(old->metadata);
    metadata::merge(merged, metadata::clone(given));
    if (!metadata::changes(merged)) return MaybeEntry();
    const bool palette = metadata::color_palette(given).has_value();
    VL_TRY_ASSIGN(int n, execute(c, query::add_entry_metadata(id, merged, old->status.bits, palette)));
    if (n == 0) return MaybeEntry();
    VL_TRY_ASSIGN(Entry now, push_entry_updated(c, *old, ev));
    return MaybeEntry(std::move(now));
}

R<MaybeEntry> update_entry_metadata(Conn& c, std::int64_t id, const std::string& content_type, const Metadata& m, EventList* ev) {
    log::Span span("update_entry_metadata");
    const bool palette = metadata::color_palette(m).has_value();
    return write_entry(c, id, ev, [&](const Entry& old) {
        return std::optional(query::update_entry_metadata(id, content_type, m, old.status.bits, palette));
    });
}

R<MaybeEntry> update_entry_content(Conn& c, std::int64_t id, std::int64_t size, const std::string& content_type,
                                   const std::string& content_hash, const Metadata& m, DateTime t, EntryFlags status,
                                   std::optional<std::int64_t> inode, std::optional<std::int64_t> mtime, EventList* ev) {
    log::Span span("update_entry_content");
    return write_entry(c, id, ev, [&](const Entry&) {
        return std::optional(query::update_entry_content(id, size, content_type, content_hash, m, t, status.bits, inode, mtime));
    });
}

R<MaybeEntry> inc_entry_revision(Conn& c, std::int64_t id, EventList* ev) {
    log::Span span("inc_entry_revision");
    return write_entry(c, id, ev, [&](const Entry&) { return std::optional(query::inc_entry_revision(id)); });
}

R<MaybeEntry> update_entry_inode(Conn& c, std::int64_t id, std::optional<std::int64_t> inode,
                                 std::optional<std::int64_t> mtime, EventList* ev, const std::optional<std::string>& content_hash) {
    log::Span span("update_entry_inode");
    return write_entry(c, id, ev, [&](const Entry& old) -> std::optional<query::QResult<query::Statement>> {
        if (content_hash && old.content_hash != content_hash) return std::nullopt;
        return query::update_entry_inode(id, inode, mtime, old.status.bits, old.kind);
    });
}

R<MaybeEntry> add_entry_status(Conn& c, std::int64_t id, EntryFlags status, EventList* ev,
                               const std::optional<std::string>& content_hash) {
    log::Span span("add_entry_status");
    return write_entry(c, id, ev, [&](const Entry& old) -> std::optional<query::QResult<query::Statement>> {
        if (content_hash && old.content_hash != content_hash) return std::nullopt;
        if (old.status.contains(status.bits)) return std::nullopt;
        return query::add_entry_status(id, old.status.bits, status.bits);
    });
}

R<MaybeEntry> subtract_entry_status(Conn& c, std::int64_t id, EntryFlags status, EventList* ev) {
    log::Span span("subtract_entry_status");
    return write_entry(c, id, ev, [&](const Entry& old) -> std::optional<query::QResult<query::Statement>> {
        if (!old.status.any(status.bits)) return std::nullopt;
        return query::subtract_entry_status(id, old.status.bits, status.bits);
    });
}

}  // namespace vellora::core::db::fe::entries
