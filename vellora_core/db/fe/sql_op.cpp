/*
 * Runs one tagged database operation and turns its outcome into a tagged reply or an Error. The
 * const execute() visits the operation, and overload resolution picks the run_one for its kind,
 * which calls an entry, tag or key-value function or runs its own SQL. Entry, folder and tag
 * changes are passed the caller's event list. A CreateEntry also has an in-place path:
 * execute_kept() stores the entry where it lies, and kept_reply() then moves it out as the answer.
 * run() hands the database a RunnerOf that points at the operation and leads back into these
 * functions.
 */
#include "vellora_core/db/fe/sql_op.h"

#include <utility>

#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/db/tag_names.h"

namespace vellora::core::db::fe {

VL_SPECIAL_MEMBERS_DEFAULT(SqlOp);
VL_SPECIAL_MEMBERS_DEFAULT(SqlReply);
namespace {

namespace E = entries;
using Conn = sqlite::Connection;
using Out = Result<SqlReply, Error>;

// Callers name Reply and let T be deduced. The Reply named here is what run_expect() checks for,
// so changing it in a run_one still compiles but makes callers expecting the old kind get
// InvalidTransactionReply at run time.
template <class Reply, class T>
Out wrap(Result<T, Error> r) {
    if (!r.ok()) return err(std::move(r).error());
    return SqlReply(Reply{std::move(r).value()});
}

// Turns a prepare failure into the Error type the run_one functions return, so they can pass it on
// with VL_TRY_ASSIGN.
Result<sqlite::Statement, Error> prep(Conn& c, const std::string& text) {
    auto st = c.prepare(text);
    if (!st.ok()) return err(sql_error(st.error()));
    return std::move(st).value();
}

// `bind` is called once, between prepare and execute, and must fill every `?` in `text`. The reply
// is always a Count holding the number execute() gives, which InsertRemoteEvent relies on when it
// reads the reply with std::get.
Out exec_write(Conn& c, const std::string& text, auto bind) {
    VL_TRY_ASSIGN(auto st, prep(c, text));
    bind(st);
    auto n = st.execute();
    if (!n.ok()) return err(sql_error(n.error()));
    return SqlReply(reply::Count{*n});
}

// The two get_if tests cover ById and ByName, so the last line may assume ByInode. A fourth key
// type would still compile here and throw std::bad_variant_access at run time unless it gets its
// own test. The event list is left unnamed because a fetch changes nothing.
Out run_one(const op::FetchEntry& o, Conn& c, EventList*) {
    if (auto* k = std::get_if<op::ById>(&o.key)) return wrap<reply::MaybeEntry>(E::fetch_entry_with_conn(c, k->id));
    if (auto* k = std::get_if<op::ByName>(&o.key)) {
        return wrap<reply::MaybeEntry>(k->ignore_case ? E::fetch_entry_by_lowercase_name_with_conn(c, k->parent_id, k->name)
                                                      : E::fetch_entry_by_name_with_conn(c, k->parent_id, k->name));
    }
    return wrap<reply::MaybeEntry>(E::fetch_entry_by_inode_with_conn(c, std::get<op::ByInode>(o.key).inode));
}
Out run_one(const op::FetchFolder& o, Conn& c, EventList*) { return wrap<reply::MaybeFolder>(E::fetch_folder_with_conn(c, o.id)); }
// Reached through the const execute() only, so the entry can be read but not taken. The rvalue
// overload handles a CreateEntry itself and never gets here.
Out run_one(const op::CreateEntry& o, Conn& c, EventList* ev) { return wrap<reply::Entry>(E::create_entry_op(c, o.entry, ev)); }
// A MaybeEntry reply can be a success and still hold no entry, so callers have to look at the
// optional as well as at the Result.
Out run_one(const op::DeleteEntry& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::delete_entry_by_id_with_conn(c, o.id, ev)); }
Out run_one(const op::SetEntryDeleted& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::set_entry_deleted_with_conn(c, o.id, o.only_in, ev)); }
Out run_one(const op::UpdateEntry& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry(c, o.id, o.changes, ev)); }
Out run_one(const op::MoveEntry& o, Conn& c, EventList* ev) {
    return wrap<reply::MaybeEntry>(E::move_entry(c, o.id, o.to_parent_id, o.to_name, o.ranking, o.updated_at, ev));
}
Out run_one(const op::UpdateEntryName& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_name(c, o.id, o.name, o.updated_at, ev)); }
Out run_one(const op::UpdateEntryDescription& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_description(c, o.id, o.description, o.updated_at, ev)); }
Out run_one(const op::UpdateEntryLink& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_link(c, o.id, o.link, o.updated_at, ev)); }
Out run_one(const op::UpdateEntryRating& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_rating(c, o.id, o.rating, o.updated_at, ev)); }
Out run_one(const op::UpdateEntryTags& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_tags(c, o.id, o.tags, o.updated_at, ev)); }
// `content_hash` comes after `ev` in this call, as in the inode and add-status calls below, and
// not next to the other values.
Out run_one(const op::AddEntryMetadata& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::add_entry_metadata(c, o.id, o.metadata, ev, o.content_hash)); }
Out run_one(const op::UpdateEntryMetadata& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_metadata(c, o.id, o.content_type, o.metadata, ev)); }
Out run_one(const op::UpdateEntryContent& o, Conn& c, EventList* ev) {
    // Arguments go by position, and neighbours share types: content_type and content_hash are both
    // strings, inode and mtime both optional integers. Swapping either pair would compile and
    // store the values in each other's place.
    return wrap<reply::MaybeEntry>(E::update_entry_content(c, o.id, o.size, o.content_type, o.content_hash, o.metadata,
                                                           o.updated_at, o.status, o.inode, o.mtime, ev));
}
Out run_one(const op::MoveEntryToTrash& o, Conn& c, EventList* ev) {
    return wrap<reply::MaybeEntry>(E::move_entry_to_trash(c, o.id, o.to_parent_id, o.to_name, o.source_path, o.updated_at, ev));
}
Out run_one(const op::RestoreTrashEntry& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::restore_trash_entry(c, o.id, o.to_parent_id, o.updated_at, ev)); }
Out run_one(const op::IncEntryRevision& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::inc_entry_revision(c, o.id, ev)); }
Out run_one(const op::UpdateEntryInode& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_inode(c, o.id, o.inode, o.mtime, ev, o.content_hash)); }
Out run_one(const op::AddEntryStatus& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::add_entry_status(c, o.id, o.status, ev, o.content_hash)); }
Out run_one(const op::SubtractEntryStatus& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::subtract_entry_status(c, o.id, o.status, ev)); }
Out run_one(const op::UpdateEntrySyncNormal& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_sync_normal(c, o.id, ev)); }
Out run_one(const op::UpdateEntryOnlyOnline& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_only_online(c, o.id, ev)); }
Out run_one(const op::UpdateEntryOnlyLocal& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_entry_only_local(c, o.id, ev)); }
Out run_one(const op::UpdateMediaMetadata& o, Conn& c, EventList* ev) { return wrap<reply::MaybeEntry>(E::update_media_metadata(c, o.id, o.media, ev)); }
Out run_one(const op::UpdateFolderRanking& o, Conn& c, EventList* ev) { return wrap<reply::MaybeFolder>(E::update_folder_ranking(c, o.id, o.ranking, ev)); }
Out run_one(const op::UpdateFolderLayout& o, Conn& c, EventList* ev) { return wrap<reply::MaybeFolder>(E::update_folder_layout(c, o.id, o.layout, ev)); }
Out run_one(const op::UpdateFolderSortBy& o, Conn& c, EventList* ev) { return wrap<reply::MaybeFolder>(E::update_folder_sort_by(c, o.id, o.sort_by, ev)); }
Out run_one(const op::UpdateFolderSortOrder& o, Conn& c, EventList* ev) { return wrap<reply::MaybeFolder>(E::update_folder_sort_order(c, o.id, o.sort_order, ev)); }
// The operation carries no counts, so the new values come from update_folder_counters and not from
// the caller.
Out run_one(const op::UpdateFolderCounters& o, Conn& c, EventList* ev) { return wrap<reply::MaybeFolder>(E::update_folder_counters(c, o.id, ev)); }
Out run_one(const op::CreateFolder& o, Conn& c, EventList* ev) { return wrap<reply::Folder>(E::upsert_folder_with_conn(c, o.folder, ev)); }
Out run_one(const op::UpdateFolder& o, Conn& c, EventList* ev) { return wrap<reply::MaybeFolder>(E::update_folder(c, o.id, o.changes, ev)); }
// The call takes the folder first, but the reply's pair holds the entry first and the folder
// second.
Out run_one(const op::CreateFolderEntry& o, Conn& c, EventList* ev) { return wrap<reply::FolderEntry>(E::create_folder_entry(c, o.folder, o.entry, ev)); }
Out run_one(const op::DeleteFolder& o, Conn& c, EventList* ev) { return wrap<reply::Count>(E::delete_folder(c, o.id, ev)); }
// As with FetchEntry, whatever is not ById is taken to be TagByName, the only other key type. An
// absent group_id is passed on as it is.
Out run_one(const op::FetchTag& o, Conn& c, EventList*) {
    if (auto* k = std::get_if<op::ById>(&o.key)) return wrap<reply::MaybeTag>(tags::fetch_tag_with_conn(c, k->id));
    const auto& k = std::get<op::TagByName>(o.key);
    return wrap<reply::MaybeTag>(tags::find_tag_by_name_with_conn(c, k.group_id, k.name));
}
Out run_one(const op::UniqueTagName& o, Conn& c, EventList*) {
    return wrap<reply::Text>(tags::unique_tag_name(c, o.group_id, o.name));
}
Out run_one(const op::FetchTagGroup& o, Conn& c, EventList*) {
    if (auto* k = std::get_if<op::ById>(&o.key)) return wrap<reply::MaybeTagGroup>(tags::fetch_tag_group_with_conn(c, k->id));
    return wrap<reply::MaybeTagGroup>(tags::find_tag_group_by_name_with_conn(c, std::get<op::GroupByName>(o.key).name));
}
Out run_one(const op::UniqueTagGroupName& o, Conn& c, EventList*) {
    return wrap<reply::Text>(tags::unique_tag_group_name(c, o.name));
}
Out run_one(const op::CreateTag& o, Conn& c, EventList* ev) { return wrap<reply::Tag>(tags::create_tag(c, o.tag, ev, o.fresh_id)); }
Out run_one(const op::DeleteTag& o, Conn& c, EventList* ev) { return wrap<reply::MaybeTag>(tags::delete_tag(c, o.id, ev)); }
Out run_one(const op::UpdateTag& o, Conn& c, EventList* ev) { return wrap<reply::MaybeTag>(tags::update_tag(c, o.id, o.name, ev)); }
Out run_one(const op::MoveTagsToGroup& o, Conn& c, EventList* ev) { return wrap<reply::Tags>(tags::move_tags_to_group(c, o.tags, o.group_id, ev)); }
Out run_one(const op::UpdateTags& o, Conn& c, EventList* ev) { return wrap<reply::Tags>(tags::update_tags(c, o.tags, ev)); }
Out run_one(const op::CreateTagGroup& o, Conn& c, EventList* ev) { return wrap<reply::TagGroup>(tags::create_tag_group(c, o.group, ev, o.fresh_id)); }
Out run_one(const op::DeleteTagGroup& o, Conn& c, EventList* ev) { return wrap<reply::MaybeTagGroup>(tags::delete_tag_group(c, o.id, ev)); }
Out run_one(const op::UpdateTagGroupName& o, Conn& c, EventList* ev) { return wrap<reply::MaybeTagGroup>(tags::update_tag_group_name(c, o.id, o.name, ev)); }
Out run_one(const op::UpdateTagGroupColor& o, Conn& c, EventList* ev) { return wrap<reply::MaybeTagGroup>(tags::update_tag_group_color(c, o.id, o.color, ev)); }
Out run_one(const op::UpdateTagGroupRanking& o, Conn& c, EventList* ev) { return wrap<reply::MaybeTagGroup>(tags::update_tag_group_ranking(c, o.id, o.ranking, ev)); }
// Neither key-value write adds a change event here: the list is unnamed and set_with_conn is not
// given it.
Out run_one(const op::KvSet& o, Conn& c, EventList*) {
    VL_TRY(kv::set_with_conn(c, o.key, o.value));
    return SqlReply(reply::Done{});
}
// The row count is dropped, so deleting a key that does not exist answers Done just like deleting
// one that does.
Out run_one(const op::KvDelete& o, Conn& c, EventList*) {
    VL_TRY(exec_write(c, "DELETE FROM `kvs` WHERE `kvs`.`k` = ?", [&](auto& st) { st.bind_all(o.key); }));
    return SqlReply(reply::Done{});
}
// Returns the rows with the lowest ids first, at most `limit` of them. A limit of 0 gives an empty
// list, and SQLite reads a negative one as no limit.
Out run_one(const op::FetchRemoteEvents& o, Conn& c, EventList*) {
    VL_TRY_ASSIGN(auto st, prep(c, "SELECT `remote_events`.`id`, `remote_events`.`revision`, `remote_events`.`data`, "
                                   "`remote_events`.`created_at` FROM `remote_events` ORDER BY `remote_events`.`id` ASC LIMIT ?"));
    st.bind_all(o.limit);
    std::vector<RemoteEventRow> rows;
    while (true) {
        auto has = st.step();
        if (!has.ok()) return err(sql_error(has.error()));
        if (!*has) break;
        RemoteEventRow r;
        // Columns are read by their place in the SELECT above: 0 id, 1 revision, 2 data, 3
        // created_at. Reordering that list means changing these numbers too.
        r.id = st.get_int64(0);
        r.revision = static_cast<std::int32_t>(st.get_int64(1));
        r.data = st.get_text(2);
        auto t = datetime_from_text(st.get_text(3));
        // One created_at that cannot be decoded fails the whole fetch. Rows already collected are
        // discarded rather than returned as a shorter list.
        if (!t.ok()) return err(decode_error(t.error()));
        r.created_at = *t;
        rows.push_back(std::move(r));
    }
    return SqlReply(reply::RemoteEvents{std::move(rows)});
}
// Only revision and data are bound, so id and created_at are left to the table. The event is added
// only after the insert reports a row, and only when there is a list to add to.
Out run_one(const op::InsertRemoteEvent& o, Conn& c, EventList* ev) {
    VL_TRY_ASSIGN(SqlReply n, exec_write(c, "INSERT INTO `remote_events` (`revision`, `data`) VALUES (?, ?)",
                                         [&](auto& st) { st.bind_all(o.revision, o.data); }));
    if (std::get<reply::Count>(n).value > 0 && ev) ev->push_back(event::RemoteEventAdded{});
    return SqlReply(reply::Done{});
}
// Both ends are included: first_id 3 and last_id 5 delete ids 3, 4 and 5 where present and answer
// with how many there were. If first_id is greater than last_id nothing matches and the count is
// 0.
Out run_one(const op::DeleteRemoteEvents& o, Conn& c, EventList*) {
    return exec_write(c, "DELETE FROM `remote_events` WHERE `remote_events`.`id` >= ? AND `remote_events`.`id` <= ?",
                      [&](auto& st) { st.bind_all(o.first_id, o.last_id); });
}
// Touches no table; the connection is unused. The answer is Count 1 even when there is no event
// list and the flag goes nowhere.
Out run_one(const op::LogFlag& o, Conn&, EventList* ev) {
    if (ev) ev->push_back(event::LogFlag{o.name, o.value});
    return SqlReply(reply::Count{1});
}

}  // namespace

// Each kind in SqlOp needs a run_one overload: visit instantiates the lambda for all of them, so a
// kind without one stops the build instead of failing at run time.
Result<SqlReply, Error> execute(const SqlOp& op, sqlite::Connection& conn, EventList* events) {
    return std::visit([&](const auto& o) { return run_one(o, conn, events); }, op);
}

Result<SqlReply, Error> execute(SqlOp&& op, sqlite::Connection& conn, EventList* events) {
    // `op::` names the namespace although a parameter is also called `op`, because lookup before
    // `::` ignores variables.
    if (auto* o = std::get_if<op::CreateEntry>(&op)) {
        VL_TRY(E::create_entry_op_in_place(conn, o->entry, events));
        // Moves the entry only once the store has succeeded. The in_place tags build the reply
        // directly inside the Result, so the entry is moved once and not again through a temporary
        // SqlReply.
        return Out(std::in_place, std::in_place_type<reply::Entry>, std::move(o->entry));
    }
    // The const view selects the visiting overload above, not this one again.
    return execute(std::as_const(op), conn, events);
}

// The outer optional says whether the kind was handled, the inner Result how it went. nullopt
// means nothing was run and the caller must use execute(); a held error means the create was tried
// and failed.
std::optional<Result<void, Error>> execute_kept(SqlOp& op, sqlite::Connection& conn, EventList* events) {
    auto* o = std::get_if<op::CreateEntry>(&op);
    if (!o) return std::nullopt;
    return E::create_entry_op_in_place(conn, o->entry, events);
}

// Call it once, after execute_kept() has succeeded on the same operation: the entry is moved out,
// and std::get throws if `op` holds another kind.
Result<SqlReply, Error> kept_reply(SqlOp& op) {
    return Out(std::in_place, std::in_place_type<reply::Entry>, std::move(std::get<op::CreateEntry>(op).entry));
}

namespace {
// The operation as run() holds it: execute() answers before it returns, so
// the job may point at `op` rather than move it in (an entry's move costs
// about as much as binding it).
struct RunnerOf {
    // Not owned. The methods below are const yet can move out of the operation, since const covers
    // the pointer and not what it points at.
    SqlOp* op;
    Result<SqlReply, Error> operator()(sqlite::Connection& conn, EventList* events) const {
        return execute(std::move(*op), conn, events);
    }
    std::optional<Result<void, Error>> run_kept(sqlite::Connection& conn, EventList* events) const {
        return execute_kept(*op, conn, events);
    }
    Result<SqlReply, Error> take_kept() const { return kept_reply(*op); }
    // As Runner::one_write: a file's CreateEntry writes its row alone.
    bool one_write() const {
        const auto* create = std::get_if<op::CreateEntry>(op);
        return create && create->entry.kind == EntryKind::File;
    }
};
}  // namespace

// `op` is taken by value so that it lives in this frame until db.execute returns, which keeps the
// pointer in RunnerOf valid.
Result<SqlReply, Error> run(Database& db, SqlOp op, Confirm confirm) {
    return db.execute<SqlReply>(RunnerOf{&op}, confirm);
}

}  // namespace vellora::core::db::fe
