// SqlOp: one unit of work on the main database, a tagged value naming what to
// do with its arguments, and SqlReply, its successful answer. `execute` is the
// one dispatcher: it calls the kind's SQL function on the connection it is
// given and wraps the value in the kind's reply. `run` hands an operation to the
// database's writer (or the thread's attached connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/special_members.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::fe {

struct RemoteEventRow {
    std::int64_t id = 0;
    std::int32_t revision = 0;
    DateTime created_at{};
    std::string data;
    friend bool operator==(const RemoteEventRow&, const RemoteEventRow&) = default;
};

namespace op {
struct ById { std::int64_t id; };
struct ByName { std::int64_t parent_id; std::string name; bool ignore_case; };
struct ByInode { std::int64_t inode; };
struct TagByName { std::optional<std::int64_t> group_id; std::string name; };
struct GroupByName { std::string name; };

struct FetchEntry { std::variant<ById, ByName, ByInode> key; };
struct FetchFolder { std::int64_t id; };
struct CreateEntry { Entry entry; };
struct DeleteEntry { std::int64_t id; };
// With `only_in`, only while the entry is still a direct child of that folder.
struct SetEntryDeleted { std::int64_t id; std::optional<std::int64_t> only_in = std::nullopt; };
struct UpdateEntry { EntryChanges changes; std::int64_t id; };
struct MoveEntry { std::int64_t id; std::int64_t to_parent_id; std::optional<std::string> to_name; std::optional<std::int64_t> ranking; DateTime updated_at; };
struct UpdateEntryName { std::int64_t id; std::string name; DateTime updated_at; };
struct UpdateEntryDescription { std::int64_t id; std::optional<std::string> description; DateTime updated_at; };
struct UpdateEntryLink { std::int64_t id; std::optional<std::string> link; DateTime updated_at; };
struct UpdateEntryRating { std::int64_t id; std::optional<std::int32_t> rating; DateTime updated_at; };
struct UpdateEntryTags { std::int64_t id; std::optional<std::string> tags; DateTime updated_at; };
// With `content_hash`, only while the stored entry still has that content.
struct AddEntryMetadata { std::int64_t id; Metadata metadata; std::optional<std::string> content_hash; };
struct UpdateEntryMetadata { std::int64_t id; std::string content_type; Metadata metadata; };
struct UpdateEntryContent { std::int64_t id; std::int64_t size; std::string content_type; std::string content_hash; Metadata metadata; DateTime updated_at; EntryFlags status; std::optional<std::int64_t> inode; std::optional<std::int64_t> mtime; };
struct MoveEntryToTrash { std::int64_t id; std::int64_t to_parent_id; std::optional<std::string> to_name; std::optional<std::string> source_path; DateTime updated_at; };
struct RestoreTrashEntry { std::int64_t id; std::int64_t to_parent_id; DateTime updated_at; };
struct IncEntryRevision { std::int64_t id; };
// With `content_hash`, nothing is written unless the stored entry still has
// that content: a file fetched for an older version never marks a newer one.
struct UpdateEntryInode { std::int64_t id; std::optional<std::int64_t> inode; std::optional<std::int64_t> mtime; std::optional<std::string> content_hash; };
struct AddEntryStatus { std::int64_t id; EntryFlags status; std::optional<std::string> content_hash; };
struct SubtractEntryStatus { std::int64_t id; EntryFlags status; };
struct UpdateEntrySyncNormal { std::int64_t id; };
struct UpdateEntryOnlyOnline { std::int64_t id; };
struct UpdateEntryOnlyLocal { std::int64_t id; };
struct UpdateMediaMetadata { std::int64_t id; media::MediaMetadata media; };
struct UpdateFolderRanking { std::int64_t id; std::int64_t ranking; };
struct UpdateFolderLayout { std::int64_t id; std::optional<std::string> layout; };
struct UpdateFolderSortBy { std::int64_t id; SortBy sort_by; };
struct UpdateFolderSortOrder { std::int64_t id; SortOrder sort_order; };
struct UpdateFolderCounters { std::int64_t id; };
struct CreateFolder { Folder folder; };
struct UpdateFolder { FolderChanges changes; std::int64_t id; };
struct CreateFolderEntry { Entry entry; Folder folder; };
struct DeleteFolder { std::int64_t id; };
struct FetchTag { std::variant<ById, TagByName> key; };
struct UniqueTagName { std::optional<std::int64_t> group_id; std::string name; };
struct FetchTagGroup { std::variant<ById, GroupByName> key; };
struct UniqueTagGroupName { std::string name; };
// `fresh_id`: the id was just made here, so a row holding it is a clash (see tags.h).
struct CreateTag { Tag tag; bool fresh_id = false; };
struct DeleteTag { std::int64_t id; };
struct UpdateTag { std::int64_t id; std::string name; };
struct MoveTagsToGroup { std::vector<Tag> tags; std::optional<std::int64_t> group_id; };
struct UpdateTags { std::vector<Tag> tags; };
struct CreateTagGroup { TagGroup group; bool fresh_id = false; };
struct DeleteTagGroup { std::int64_t id; };
struct UpdateTagGroupName { std::int64_t id; std::string name; };
struct UpdateTagGroupColor { std::int64_t id; std::optional<std::string> color; };
struct UpdateTagGroupRanking { std::int64_t id; std::int64_t ranking; };
struct KvSet { std::string key; std::string value; };
struct KvDelete { std::string key; };
struct FetchRemoteEvents { std::int64_t limit; };
struct InsertRemoteEvent { std::string data; std::int32_t revision; };
struct DeleteRemoteEvents { std::int64_t first_id; std::int64_t last_id; };
struct LogFlag { std::string name; std::int64_t value; };
}  // namespace op

// The 54 kinds in declaration order.
struct SqlOp : std::variant<
    op::FetchEntry, op::FetchFolder, op::CreateEntry, op::DeleteEntry, op::SetEntryDeleted, op::UpdateEntry,
    op::MoveEntry, op::UpdateEntryName, op::UpdateEntryDescription, op::UpdateEntryLink, op::UpdateEntryRating,
    op::UpdateEntryTags, op::AddEntryMetadata, op::UpdateEntryMetadata, op::UpdateEntryContent, op::MoveEntryToTrash,
    op::RestoreTrashEntry, op::IncEntryRevision, op::UpdateEntryInode, op::AddEntryStatus, op::SubtractEntryStatus,
    op::UpdateEntrySyncNormal, op::UpdateEntryOnlyOnline, op::UpdateEntryOnlyLocal, op::UpdateMediaMetadata, op::UpdateFolderRanking,
    op::UpdateFolderLayout, op::UpdateFolderSortBy, op::UpdateFolderSortOrder, op::UpdateFolderCounters,
    op::CreateFolder, op::UpdateFolder, op::CreateFolderEntry, op::DeleteFolder, op::FetchTag, op::UniqueTagName,
    op::FetchTagGroup, op::UniqueTagGroupName, op::CreateTag, op::DeleteTag, op::UpdateTag, op::MoveTagsToGroup,
    op::UpdateTags, op::CreateTagGroup, op::DeleteTagGroup, op::UpdateTagGroupName, op::UpdateTagGroupColor,
    op::UpdateTagGroupRanking, op::KvSet, op::KvDelete, op::FetchRemoteEvents, op::InsertRemoteEvent,
    op::DeleteRemoteEvents, op::LogFlag> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(SqlOp);
};

namespace reply {
struct Done {};
struct CommitFailed { std::string value; };
struct Count { std::int64_t value; };
struct Entry { db::Entry value; };
struct MaybeEntry { std::optional<db::Entry> value; };
struct Folder { db::Folder value; };
struct MaybeFolder { std::optional<db::Folder> value; };
struct FolderEntry { std::pair<db::Entry, db::Folder> value; };
struct Tag { db::Tag value; };
struct Tags { std::vector<db::Tag> value; };
struct MaybeTag { std::optional<db::Tag> value; };
struct TagGroup { db::TagGroup value; };
struct MaybeTagGroup { std::optional<db::TagGroup> value; };
struct RemoteEvents { std::vector<RemoteEventRow> value; };
struct Text { std::string value; };
}  // namespace reply

struct SqlReply : std::variant<reply::Done, reply::CommitFailed, reply::Count, reply::Entry, reply::MaybeEntry,
                              reply::Folder, reply::MaybeFolder, reply::FolderEntry, reply::Tag, reply::Tags,
                              reply::MaybeTag, reply::TagGroup, reply::MaybeTagGroup, reply::RemoteEvents,
                              reply::Text> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(SqlReply);
};

// Runs `op` on `conn`; `events` is absent on an attached connection.
Result<SqlReply, Error> execute(const SqlOp& op, sqlite::Connection& conn, EventList* events);
// The same, taking what `op` holds (a CreateEntry's entry) instead of a copy.
Result<SqlReply, Error> execute(SqlOp&& op, sqlite::Connection& conn, EventList* events);

// A CreateEntry run on its entry where it lies, the entry then made what was
// stored (nothing for other kinds, which go through execute()); kept_reply
// gives its answer from that entry, so that no second copy of the entry waits
// beside the operation for its caller.
std::optional<Result<void, Error>> execute_kept(SqlOp& op, sqlite::Connection& conn, EventList* events);
Result<SqlReply, Error> kept_reply(SqlOp& op);

// Database::run: on the thread's attached connection, or through the writer.
// Answered after the COMMIT that holds the operation, unless `confirm` says
// WhenRun (bulk work that tells no one it succeeded).
Result<SqlReply, Error> run(Database& db, SqlOp op, Confirm confirm = Confirm::AfterCommit);

// One operation as the writer runs it: what a Stream sends.
struct Runner {
    SqlOp op;
    Result<SqlReply, Error> operator()(sqlite::Connection& conn, EventList* events) const {
        return execute(op, conn, events);
    }
    // The writer runs a job once, so it may take the operation's values.
    Result<SqlReply, Error> operator()(sqlite::Connection& conn, EventList* events) {
        return execute(std::move(op), conn, events);
    }
    std::optional<Result<void, Error>> run_kept(sqlite::Connection& conn, EventList* events) {
        return execute_kept(op, conn, events);
    }
    Result<SqlReply, Error> take_kept() { return kept_reply(op); }
    // A CreateEntry of a file writes its row alone and fails having written
    // nothing; a folder's adds its folders row.
    bool one_write() const {
        const auto* create = std::get_if<op::CreateEntry>(&op);
        return create && create->entry.kind == EntryKind::File;
    }
};
// Operations sent without waiting for each (bulk work such as an import);
// see Database::Stream.
using Stream = Database::Stream<SqlReply, Runner>;

// Runs `op` and accepts only the reply kind `Accepted`; another kind gives
// Error::InvalidTransactionReply.
template <class Accepted>
Result<decltype(Accepted::value), Error> run_expect(Database& db, SqlOp op) {
    VL_TRY_ASSIGN(SqlReply r, run(db, std::move(op)));
    if (auto* p = std::get_if<Accepted>(&r)) return std::move(p->value);
    return err(Error::make(ErrorKind::InvalidTransactionReply));
}

}  // namespace vellora::core::db::fe
