/*
 * Runs entry, folder, tag and key-value operations against a database on disk and compares what
 * they answer, what they publish and what the table holds. The usual path is to set up rows, drain
 * the events so far, run one operation or a batch, then collect the new events and read the rows
 * back. Some tests read through a separate SQLite connection, which sees committed data alone, so
 * that a value held only in memory or in an open transaction cannot pass for a stored one. Raw SQL
 * is used to plant states such as parent loops and undecodable columns. Draining before the step
 * under test matters, because the event counts and lists are compared exactly.
 */
#include <sqlite3.h>

#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/fe/store_fixture.h"
#include "vellora_core/db/kv.h"

namespace vellora::core::db::fe {
namespace {

using testing::StoreTest;
using Ops = StoreTest;

std::vector<std::string> kinds(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(kind_name(e));
    return out;
}

// For a deleted folder this is the entry's id, so that a folder's two deletion events can be
// matched to the same number. Other kinds of event give 0.
std::int64_t id_of(const Event& e) {
    if (auto* d = std::get_if<event::EntryDeleted>(&e)) return d->entry.id;
    if (auto* d = std::get_if<event::FolderDeleted>(&e)) return d->folder.entry_id;
    if (auto* u = std::get_if<event::EntryUpdated>(&e)) return u->entry.id;
    return 0;
}

// Each switch starts from a full set of status bits, so the number left over shows exactly which
// bits the mode clears.
TEST_F(Ops, SyncModeMasks) {
    add(10001, ROOT_ID, "f");
    ASSERT_TRUE(fe_inner::add_entry_status(*db_, 10001, EntryFlags{EntryFlags::ALL}).ok());
    ASSERT_TRUE(fe_inner::update_entry_inode(*db_, 10001, 5, 6).ok());
    // Kept to show that a mode switch leaves the revision alone, unlike a rename, which raises it.
    const std::int32_t rev = read(10001)->revision;
    // Takes out what the setup has published, so that the single event expected below is the
    // switch's own.
    published_->take();
    auto online = fe_inner::update_entry_only_online(*db_, 10001);
    ASSERT_TRUE(online.ok() && *online);
    auto stored = read(10001);
    // 8188 is 8191 less 3: the two lowest bits are gone and the others stay.
    EXPECT_EQ(stored->status.bits, 8188);
    EXPECT_FALSE(stored->inode || stored->mtime);
    EXPECT_EQ(stored->is_hidden, SyncMode::OnlyOnline);
    EXPECT_EQ(stored->revision, rev);
    EXPECT_EQ(committed().size(), 1u);

    // The only-online switch has cleared bits, so they are set again; otherwise the next number
    // would mix the effects of both masks.
    ASSERT_TRUE(fe_inner::add_entry_status(*db_, 10001, EntryFlags{EntryFlags::ALL}).ok());
    ASSERT_TRUE(fe_inner::update_entry_only_local(*db_, 10001).ok());
    EXPECT_EQ(read(10001)->status.bits, 7359);
    // The root goes through the same switch but keeps one bit more: 7423 - 7359 = 64. The mask
    // therefore depends on the id and not on the status alone.
    ASSERT_TRUE(fe_inner::add_entry_status(*db_, ROOT_ID, EntryFlags{EntryFlags::ALL}).ok());
    ASSERT_TRUE(fe_inner::update_entry_only_local(*db_, ROOT_ID).ok());
    EXPECT_EQ(read(ROOT_ID)->status.bits, 7423);
}

// Plants one undecodable value per case and expects the read to fail with a message naming the
// kind of fault, rather than to return an entry with a default put in.
TEST_F(Ops, RowDecodeErrors) {
    add(20001, ROOT_ID, "f");
    struct Case {
        const char* sql;
        const char* message;
    };
    const Case cases[] = {
        {"UPDATE entries SET status = 8192 WHERE id = 20001", "Unrecognized flags variant"},
        {"UPDATE entries SET status = -1 WHERE id = 20001", "Unrecognized flags variant"},
        {"UPDATE entries SET is_hidden = 3 WHERE id = 20001", "Unrecognized enum variant"},
        {"UPDATE entries SET kind = 2 WHERE id = 20001", "Unrecognized enum variant"},
        {"UPDATE entries SET metadata = '{' WHERE id = 20001", "Unrecognized metadata value"},
        {"UPDATE entries SET created_at = 'yesterday' WHERE id = 20001", "Invalid datetime yesterday"},
    };
    for (const auto& c : cases) {
        // Puts back every column the cases touch. Without it the bad value of the case before
        // would still be in the row and could be the one reported.
        ASSERT_TRUE(exec_raw("UPDATE entries SET status = 0, is_hidden = 0, kind = 1, metadata = NULL, "
                             "created_at = '2023-05-01T12:34' WHERE id = 20001").ok());
        // Shows that the reset row is readable, so the failure further down comes from the case's
        // own value. It also shows that a time with a T and no seconds is accepted.
        ASSERT_TRUE(read(20001).has_value());
        ASSERT_TRUE(exec_raw(c.sql).ok());
        // Committed first, so the read finds the planted value whichever connection serves it.
        ASSERT_TRUE(db_->commit().ok());
        auto r = db_->with_connection<std::optional<Entry>>(
            [](sqlite::Connection& conn) { return entries::fetch_entry_with_conn(conn, 20001); });
        ASSERT_FALSE(r.ok()) << c.sql;
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    }
}

// Every field of an entry, for whole-record comparisons.
auto fields(const Entry& e) {
    // Enums and time points become plain numbers, which compare and print without further help.
    // make_tuple copies the values, so the result does not depend on the entry staying alive. A
    // field added to Entry has to be added here by hand, or the comparisons will pass over it.
    return std::make_tuple(e.id, e.revision, e.parent_id, e.name, static_cast<int>(e.kind), e.description, e.link, e.tags,
                           e.rating, e.size, e.content_type, e.content_hash, e.metadata.json, e.metadata.changed,
                           e.ranking, e.created_at.time_since_epoch().count(), e.updated_at.time_since_epoch().count(),
                           e.source_path, e.name_pinyin, e.status.bits, e.inode, e.mtime, static_cast<int>(e.is_hidden),
                           e.is_deleted);
}

// The row as SQLite holds it, read on a connection of its own: each column
// as its storage class and its value.
std::vector<std::string> raw_row(const std::string& file, std::int64_t id) {
    // The order is relied on by position: name_pinyin is 17 and is_hidden is 21, out of 23
    // columns. A column put in earlier shifts those indexes in the tests.
    static const char* const kColumns[] = {"id", "revision", "parent_id", "name", "kind", "description", "link",
                                           "tags", "rating", "size", "content_type", "content_hash", "metadata",
                                           "ranking", "created_at", "updated_at", "source_path", "name_pinyin",
                                           "status", "inode", "mtime", "is_hidden", "is_deleted"};
    std::string sql = "SELECT ";
    // "SELECT " is seven characters long, so a longer string means a column is already there and a
    // comma is due.
    for (const char* c : kColumns) sql += std::string(sql.size() > 7 ? ", " : "") + c;
    sql += " FROM entries WHERE id = ?";
    sqlite3* h = nullptr;
    // Being a separate read-only connection, it sees what has been committed and nothing of a
    // transaction still open in the writer.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    std::vector<std::string> out;
    // A missing row leaves the list empty, which cannot be confused with a row of NULLs, since
    // those give the word null for each column.
    if (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_NULL: out.push_back("null"); break;
                case SQLITE_INTEGER: out.push_back("int " + std::to_string(sqlite3_column_int64(st, i))); break;
                case SQLITE_TEXT: {
                    // The text is fetched before its length, because fetching may convert the
                    // value and so change the byte count. Building the string from that length
                    // keeps zero bytes inside a name, where a C string would stop.
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                    out.push_back("text " + std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
                    break;
                }
                // Floats and blobs end up here, so a value stored with the wrong class fails the
                // comparison even if it would read back as equal.
                default: out.push_back("other"); break;
            }
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// What a new entry's event and answer carry is the row as stored: the same
// record a read of the committed row gives, and the very values SQLite holds.
TEST_F(Ops, CreatedEntryIsTheCommittedRow) {
    using namespace std::chrono;
    // Gives a time to the nanosecond, so that the cases can check how many fractional digits the
    // stored text carries.
    const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
        return DateTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
    };
    const auto opt = [](const char* v) { return std::optional<std::string>(v); };
    struct Case {
        Entry entry;
        std::vector<std::string> row;  // as stored, name_pinyin aside (the event's own)
    };
    std::vector<Case> cases;
    {
        // The plain case: an ASCII name and mostly defaults. A fraction using all nine digits is
        // stored in full, while a whole second is stored with no fraction at all.
        Entry e = make(20001, ROOT_ID, "IMG_0001.jpg", EntryKind::File);
        e.size = 123456;
        e.content_type = "image/jpeg";
        e.ranking = 42;
        e.created_at = at(2021, 3, 4, 5, 6, 7, 123456789);
        e.updated_at = at(2024, 1, 2, 3, 4, 5, 0);
        cases.push_back({e, {"int 20001", "int 1", "int 1", "text IMG_0001.jpg", "int 1", "null", "null", "null", "null",
                             "int 123456", "text image/jpeg", "null", "null", "int 42",
                             "text 2021-03-04 05:06:07.123456789", "text 2024-01-02 03:04:05", "null", "null",
                             "int 0", "null", "null", "int 0", "int 0"}});
    }
    {
        // Nearly every column is filled. Fractions are written in groups of three digits, as short
        // as the value allows: 500000000 ns becomes .500 and 1000 ns becomes .000001.
        Entry e = make(20002, ROOT_ID, "北京 照片.png", EntryKind::File);
        e.revision = 7;
        e.description = opt("d");
        e.link = opt("https://example.com/x");
        e.tags = opt("30001,30002");
        e.rating = 4;
        e.size = 9;
        e.content_hash = opt("ab");
        // The uneven spacing and the 2.50 must come back byte for byte, which shows the JSON is
        // stored as given and not parsed and written anew.
        e.metadata.json = R"({"b": 1, "a" :[1, 2.50]})";
        // The set of changed keys has no column of its own, so it appears in no expected value of
        // the row; the comparisons of whole entries still cover it.
        e.metadata.changed = std::set<std::string>{"b"};
        e.ranking = -5;
        // Half a second before the epoch, so the count is negative while the fraction in the text
        // must still read as a positive .500.
        e.created_at = at(1969, 12, 31, 23, 59, 59, 500000000);
        e.updated_at = at(2020, 2, 29, 12, 0, 0, 1000);
        e.source_path = opt("/a/b");
        e.status = EntryFlags{5};
        e.inode = 77;
        e.mtime = 88;
        e.is_hidden = SyncMode::OnlyLocal;
        e.is_deleted = true;
        cases.push_back({e, {"int 20002", "int 7", "int 1", "text 北京 照片.png", "int 1", "text d",
                             "text https://example.com/x", "text 30001,30002", "int 4", "int 9", "text unknown", "text ab",
                             R"(text {"b": 1, "a" :[1, 2.50]})", "int -5", "text 1969-12-31 23:59:59.500",
                             "text 2020-02-29 12:00:00.000001", "text /a/b", "", "int 5", "int 77", "int 88", "int 2",
                             "int 1"}});
    }
    {
        // Placed before the others: its ranking comes from the front one's.
        Entry e = make(20003, ROOT_ID, std::string("a\0b\xff", 4), EntryKind::Folder);
        // An empty object is stored as NULL. The name of this entry has four bytes, one of them
        // zero and one not valid UTF-8, hence the explicit length 9 in the expected text: five for
        // the prefix and four for the name. The ranking is 1000000000 below the front one: -5 -
        // 1000000000 = -1000000005.
        e.metadata.json = "{}";
        e.created_at = e.updated_at = at(1700, 1, 1, 0, 0, 0, 0);
        cases.push_back({e, {"int 20003", "int 1", "int 1", std::string("text a\0b\xff", 9), "int 0", "null", "null",
                             "null", "null", "int 0", "text unknown", "null", "null", "int -1000000005",
                             "text 1700-01-01 00:00:00", "text 1700-01-01 00:00:00", "null", "", "int 0", "null", "null",
                             "int 0", "int 0"}});
    }
    const std::string file = (dir_ / "main.db").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.id);
        auto made = fe_impl::create_entry(*store_, c.entry);
        ASSERT_TRUE(made.ok()) << made.error().message();
        auto events = committed();
        ASSERT_FALSE(events.empty());
        const auto* created = std::get_if<event::EntryCreated>(&events[0]);
        ASSERT_NE(created, nullptr);
        // The answer is compared with the event here and the event with a fresh read below, so all
        // three must agree.
        EXPECT_EQ(fields(created->entry), fields(*made));
        auto stored = read(c.entry.id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(fields(created->entry), fields(*stored));
        std::vector<std::string> want = c.row;
        // The expected rows leave this slot open, since the test does not spell out the pinyin.
        // The event's value is put in instead, so the check is that SQLite holds the same text, or
        // NULL where the event has none.
        want[17] = created->entry.name_pinyin ? "text " + *created->entry.name_pinyin : "null";
        EXPECT_EQ(raw_row(file, c.entry.id), want);
    }
    // A name with nothing to transcribe gets no pinyin rather than a copy of itself.
    EXPECT_FALSE(read(20001)->name_pinyin.has_value());
    EXPECT_TRUE(read(20002)->name_pinyin.has_value());

    // Values no read would accept fail the creation, and nothing is kept.
    struct Refused {
        // Spoils one field of an otherwise valid entry, so the error can have no other cause.
        std::function<void(Entry&)> set;
        const char* message;
    };
    // The metadata case is valid JSON but an array, which shows that a parse alone is not enough
    // for it to be accepted.
    const Refused refused[] = {
        {[](Entry& e) { e.is_hidden = static_cast<SyncMode>(3); }, "Unrecognized enum variant"},
        {[](Entry& e) { e.status = EntryFlags{std::int64_t{1} << 20}; }, "Unrecognized flags variant"},
        {[](Entry& e) { e.metadata.json = "[1]"; }, "Unrecognized metadata value"},
    };
    for (const auto& r : refused) {
        Entry e = make(20010, ROOT_ID, "refused", EntryKind::File);
        r.set(e);
        auto made = fe_impl::create_entry(*store_, e);
        ASSERT_FALSE(made.ok()) << r.message;
        EXPECT_NE(made.error().message().find(r.message), std::string::npos) << made.error().message();
        // A refused creation must leave neither an event nor a row. The second check goes to the
        // file itself, past anything the store keeps in memory.
        EXPECT_TRUE(committed().empty());
        EXPECT_TRUE(raw_row(file, 20010).empty());
    }
}

// A new entry under a folder kept only online is kept only online too, as its
// parent's stored mode says (the parent's row is not read whole for it); a
// parent's mode no read accepts refuses the child, and nothing is written.
TEST_F(Ops, NewEntryTakesItsParentsOnlyOnline) {
    const std::string file = (dir_ / "main.db").string();
    struct Case {
        const char* parent_row;  // the parent's columns as stored
        SyncMode child;          // the mode the new entry is given
        const char* stored;      // the child's is_hidden as SQLite holds it, "" when refused
    };
    // Only-online overrides what the child asks for, even only-local, and a parent marked deleted
    // still hands it down. Only-local is not handed down on creation: a Normal child under such a
    // parent stays 0. A move differs here, as update_entry_sync_with_parent switches the entry to
    // only-local.
    const Case cases[] = {
        {"is_hidden = 0", SyncMode::Normal, "int 0"},
        {"is_hidden = 1", SyncMode::Normal, "int 1"},
        {"is_hidden = 1", SyncMode::OnlyLocal, "int 1"},
        {"is_hidden = 2", SyncMode::Normal, "int 0"},
        {"is_hidden = 2", SyncMode::OnlyLocal, "int 2"},
        {"is_hidden = 1, is_deleted = 1", SyncMode::Normal, "int 1"},
        {"is_hidden = 3", SyncMode::Normal, ""},
    };
    add(20001, ROOT_ID, "folder", EntryKind::Folder);
    std::int64_t id = 20100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent_row);
        // Both columns are reset because one case marks the parent deleted, and that mark would
        // otherwise carry over into the next one.
        ASSERT_TRUE(exec_raw(std::string("UPDATE entries SET is_hidden = 0, is_deleted = 0 WHERE id = 20001")).ok());
        ASSERT_TRUE(exec_raw(std::string("UPDATE entries SET ") + c.parent_row + " WHERE id = 20001").ok());
        ASSERT_TRUE(db_->commit().ok());
        published_->take();
        // Children of earlier cases stay in the folder, so each case needs an id and a name of its
        // own.
        ++id;
        Entry e = make(id, 20001, "child-" + std::to_string(id), EntryKind::File);
        e.is_hidden = c.child;
        auto made = fe_impl::create_entry(*store_, e);
        auto events = committed();
        const auto row = raw_row(file, id);
        // An empty expected value marks the refused case: an error, no row and no event.
        if (!*c.stored) {
            EXPECT_FALSE(made.ok());
            EXPECT_TRUE(row.empty());
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_TRUE(made.ok()) << made.error().message();
        // Stops the test before row[21] is read from a list that is too short.
        ASSERT_EQ(row.size(), 23u);
        EXPECT_EQ(row[21], c.stored);
        ASSERT_EQ(events.size(), 1u);
        const auto* created = std::get_if<event::EntryCreated>(&events[0]);
        ASSERT_NE(created, nullptr);
        // The event has to carry the mode that was stored, not the one the caller put into the
        // entry.
        EXPECT_EQ("int " + std::to_string(static_cast<int>(created->entry.is_hidden)), c.stored);
        EXPECT_EQ(fields(created->entry), fields(*made));
    }
}

// New files written one after another in one transaction take their
// parent's mode as it stands at each write, whatever changed it in between:
// a write of the same batch, a write undone with its operation, or another
// connection between two transactions.
TEST_F(Ops, NewEntriesFollowTheirParentsModeWithinABatch) {
    using Op = std::function<Result<SqlReply, Error>(sqlite::Connection&, EventList*)>;
    const std::string file = (dir_ / "main.db").string();
    add(20001, ROOT_ID, "a", EntryKind::Folder);
    add(20002, ROOT_ID, "b", EntryKind::Folder);
    // Drains the events of the two folders, so that the list compared at the end starts with the
    // batch.
    committed();
    // The returned operation runs after this lambda is done, so it holds its own copy of the
    // entry.
    const auto create = [&](std::int64_t id, std::int64_t parent) -> Op {
        Entry e = make(id, parent, "child-" + std::to_string(id), EntryKind::File);
        return [e](sqlite::Connection& c, EventList* ev) { return execute(SqlOp(op::CreateEntry{e}), c, ev); };
    };
    // Changes the table with plain SQL and publishes nothing, so a parent's mode changes without
    // any entry operation taking part.
    const auto sql = [](std::string text) -> Op {
        return [text](sqlite::Connection& c, EventList*) -> Result<SqlReply, Error> {
            auto r = c.exec(text);
            if (!r.ok()) return err(sql_error(r.error()));
            return SqlReply(reply::Done{});
        };
    };
    // Changes the parent, writes a child under it, and fails: all of it is undone.
    const Op undone = [&](sqlite::Connection& c, EventList* ev) -> Result<SqlReply, Error> {
        // Inside this operation the parent is back at 0 and child 20103 is written under it; the
        // error then undoes both. If a remembered 0 outlived the undo, child 20104 would come out
        // as 0 instead of 1.
        VL_TRY(sql("UPDATE entries SET is_hidden = 0 WHERE id = 20001")(c, ev));
        VL_TRY(create(20103, 20001)(c, ev));
        return err(Error::make(ErrorKind::InvalidTransactionReply));
    };
    // Traced through: 20101 is written while folder a is 0, the folder becomes 1, 20102 takes 1,
    // the undone step leaves no mark, 20104 takes 1 again, and 20105 goes under folder b, still at
    // 0.
    std::vector<Op> batch = {create(20101, 20001), sql("UPDATE entries SET is_hidden = 1 WHERE id = 20001"),
                             create(20102, 20001), undone, create(20104, 20001), create(20105, 20002)};
    auto results = db_->execute_all<SqlReply>(std::move(batch), Confirm::WhenRun);
    ASSERT_EQ(results.size(), 6u);
    // Only the operation at index 3 fails, and those after it run as usual.
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].ok(), i != 3) << i;
    auto events = committed();

    // Another connection keeps folder b only online between two transactions.
    sqlite3* h = nullptr;
    // This write needs the batch's transaction to have ended, as SQLite lets in one writer at a
    // time.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, "UPDATE entries SET is_hidden = 1 WHERE id = 20002", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    // 20105 was written under the same folder when it was 0. The 1 expected for 20106 shows that
    // the mode is not carried over from one transaction to the next.
    std::vector<Op> next = {create(20106, 20002)};
    for (auto& r : db_->execute_all<SqlReply>(std::move(next), Confirm::WhenRun)) EXPECT_TRUE(r.ok());
    for (auto& e : committed()) events.push_back(std::move(e));

    const std::pair<std::int64_t, const char*> want[] = {
        {20101, "int 0"}, {20102, "int 1"}, {20103, ""}, {20104, "int 1"}, {20105, "int 0"}, {20106, "int 1"}};
    for (const auto& [id, stored] : want) {
        SCOPED_TRACE(id);
        const auto row = raw_row(file, id);
        if (!*stored) {
            EXPECT_TRUE(row.empty());
            continue;
        }
        ASSERT_EQ(row.size(), 23u);
        EXPECT_EQ(row[21], stored);
    }
    std::vector<std::pair<std::int64_t, int>> created;
    for (const auto& e : events)
        if (const auto* c = std::get_if<event::EntryCreated>(&e)) created.emplace_back(c->entry.id, static_cast<int>(c->entry.is_hidden));
    // The same modes as in the rows, in the order of writing. 20103 is absent, since an event of
    // an undone operation must not be published.
    const std::vector<std::pair<std::int64_t, int>> want_events = {{20101, 0}, {20102, 1}, {20104, 1}, {20105, 0}, {20106, 1}};
    EXPECT_EQ(created, want_events);
}

// Creations sent together share one transaction: one that fails leaves the
// others and the file as they would be without it, each with its own error
// (a failed INSERT before a value no read would accept).
TEST_F(Ops, FailedCreateInABatchLeavesTheRest) {
    // This row takes both an id and a name under the root, so the steps below can run into either
    // of the two uniqueness rules.
    add(20001, ROOT_ID, "kept");
    ASSERT_TRUE(db_->commit().ok());
    (void)committed();
    const std::string file = (dir_ / "main.db").string();
    // Opens a connection for each count, so the number comes from the committed file. The -1 stays
    // if the query yields no row, and no real count can equal it.
    const auto count = [&](const char* sql) {
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), SQLITE_OK);
        std::int64_t n = -1;
        if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(h);
        return n;
    };
    const std::int64_t entries_before = count("SELECT count(*) FROM entries");
    const std::int64_t folders_before = count("SELECT count(*) FROM folders");

    Entry bad_value = make(20005, ROOT_ID, "bad value", EntryKind::File);
    bad_value.metadata.json = "[1]";
    // Has two faults at once: a name already taken and metadata that cannot be read. The step
    // table expects the name clash, which fixes the order in which the two are found.
    Entry taken_and_bad = make(20006, ROOT_ID, "kept", EntryKind::File);
    taken_and_bad.metadata.json = "[1]";
    // A folder needs a row in a second table too, so its failure also tests that nothing is left
    // behind there.
    Entry bad_folder = make(20007, ROOT_ID, "bad folder", EntryKind::Folder);
    bad_folder.status = EntryFlags{std::int64_t{1} << 20};
    struct Step {
        Entry entry;
        const char* error;  // none: created
    };
    // Failures stand between successes on purpose: one that ended the shared transaction, or undid
    // more than its own work, would take 20002 with it or stop 20008 and 20009.
    const std::vector<Step> steps = {
        {make(20002, ROOT_ID, "first", EntryKind::File), nullptr},
        {make(20003, ROOT_ID, "kept", EntryKind::File), "UNIQUE constraint failed: entries.parent_id, entries.name"},
        {make(20001, ROOT_ID, "same id", EntryKind::File), "UNIQUE constraint failed: entries.id"},
        {bad_value, "Unrecognized metadata value"},
        {taken_and_bad, "UNIQUE constraint failed: entries.parent_id, entries.name"},
        {bad_folder, "Unrecognized flags variant"},
        {make(20008, ROOT_ID, "a folder", EntryKind::Folder), nullptr},
        {make(20009, ROOT_ID, "last", EntryKind::File), nullptr},
    };
    std::vector<Runner> ops;
    for (const auto& s : steps) ops.push_back(Runner{op::CreateEntry{s.entry}});
    auto results = db_->execute_all<SqlReply>(std::move(ops));
    ASSERT_EQ(results.size(), steps.size());
    std::vector<std::int64_t> made;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].entry.id);
        if (!steps[i].error) {
            ASSERT_TRUE(results[i].ok()) << results[i].error().message();
            made.push_back(steps[i].entry.id);
            continue;
        }
        ASSERT_FALSE(results[i].ok());
        EXPECT_NE(results[i].error().message().find(steps[i].error), std::string::npos) << results[i].error().message();
    }
    std::vector<std::int64_t> created;
    for (const auto& e : committed())
        if (const auto* c = std::get_if<event::EntryCreated>(&e)) created.push_back(c->entry.id);
    // Events must match the successful steps in number and in order, with none for a failed one.
    EXPECT_EQ(created, made);
    // The three are 20002, 20008 and 20009; the five failed steps add nothing.
    EXPECT_EQ(count("SELECT count(*) FROM entries"), entries_before + 3);
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id IN (20002, 20008, 20009)"), 3);
    // The clash on the id must not have replaced the row: 20001 still has its first name, not
    // "same id".
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = 20001 AND name = 'kept'"), 1);
    // One more folder row, that of 20008. A second would be what the refused folder 20007 left
    // behind.
    EXPECT_EQ(count("SELECT count(*) FROM folders"), folders_before + 1);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE entry_id = 20008"), 1);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // SQLite answers with a single row reading ok when tables and indexes agree, so an index entry
    // left over from an undone insert would show here.
    ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(h);
}

// A CreateEntry streamed or sent alone answers with the entry as stored (the
// same record as its event and a read of the row), or with its own error;
// and when the transaction holding it fails to COMMIT, with that error, never
// with the entry.
TEST_F(Ops, CreateEntryAnswersWithTheStoredEntryOrTheCommitsError) {
    std::vector<Result<SqlReply, Error>> got;
    {
        // The block ends the stream, and all three answers have to be in `got` by then, as the
        // size is checked right after it.
        Stream stream(*db_, [&](Result<SqlReply, Error> r) { got.push_back(std::move(r)); });
        stream.send(Runner{op::CreateEntry{make(20001, ROOT_ID, "a.jpg", EntryKind::File)}});
        // The same name as the entry before it, so this one fails and the next must still get its
        // own answer, in its own place.
        stream.send(Runner{op::CreateEntry{make(20002, ROOT_ID, "a.jpg", EntryKind::File)}});
        stream.send(Runner{op::CreateEntry{make(20003, ROOT_ID, "b", EntryKind::Folder)}});
    }
    ASSERT_EQ(got.size(), 3u);
    auto alone = run(*db_, op::CreateEntry{make(20004, ROOT_ID, "c.png", EntryKind::File)});
    ASSERT_FALSE(got[1].ok());
    EXPECT_NE(got[1].error().message().find("UNIQUE constraint failed"), std::string::npos) << got[1].error().message();
    std::vector<Entry> answered;
    // Pointers avoid copying the results, hence the double dereference below: once for the
    // pointer, once for the value inside the result.
    for (auto* r : {&got[0], &got[2], &alone}) {
        ASSERT_TRUE(r->ok()) << r->error().message();
        ASSERT_TRUE(std::holds_alternative<reply::Entry>(**r));
        answered.push_back(std::get<reply::Entry>(**r).value);
    }
    std::vector<Entry> created;
    for (const auto& e : committed())
        if (const auto* c = std::get_if<event::EntryCreated>(&e)) created.push_back(c->entry);
    // The second creation failed, so both lists hold 20001, 20003 and 20004 and can be compared
    // index by index.
    ASSERT_EQ(created.size(), answered.size());
    for (std::size_t i = 0; i < answered.size(); ++i) {
        SCOPED_TRACE(answered[i].id);
        EXPECT_EQ(fields(answered[i]), fields(created[i]));
        auto stored = read(answered[i].id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(fields(answered[i]), fields(*stored));
    }

    // A database that commits only when asked or when a confirmed write
    // waits, so that a row no COMMIT accepts (a deferred foreign key) shares
    // the transaction of the CreateEntry sent after it.
    const std::string file = (dir_ / "other.db").string();
    DatabaseOptions manual;
    // An hour is far longer than the test runs. With a short idle time the bad row could meet its
    // COMMIT alone, before the CreateEntry had joined its transaction.
    manual.writer.idle_commit = manual.writer.idle_wake = std::chrono::hours(1);
    auto opened = Database::open(*vellora::platform::linux_file_system(), file, std::nullopt, manual);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Database other = std::move(opened).value();
    const auto sql = [&](const char* text, Confirm confirm) {
        return other.execute<SqlReply>(
            [text](sqlite::Connection& c, EventList*) -> Result<SqlReply, Error> {
                auto r = c.exec(text);
                if (!r.ok()) return err(sql_error(r.error()));
                return SqlReply(reply::Done{});
            },
            confirm);
    };
    // Waits for the commit, so the tables outlast the refused transactions that follow. The
    // deferred key is checked at COMMIT and not at the INSERT, provided foreign keys are enforced
    // on this connection.
    ASSERT_TRUE(sql("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER "
                    "REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)",
                    Confirm::AfterCommit)
                    .ok());
    // Table p has no row 42, yet the insert succeeds for now. Asking for the answer once it has
    // run leaves the transaction open for the entry sent next.
    ASSERT_TRUE(sql("INSERT INTO c (id, pid) VALUES (1, 42)", Confirm::WhenRun).ok());
    std::vector<Result<SqlReply, Error>> refused;
    {
        Stream stream(other, [&](Result<SqlReply, Error> r) { refused.push_back(std::move(r)); });
        stream.send(Runner{op::CreateEntry{make(20011, ROOT_ID, "d.jpg", EntryKind::File)}});
    }
    // A second bad row for a second transaction, this time with the entry sent alone instead of
    // through a stream.
    ASSERT_TRUE(sql("INSERT INTO c (id, pid) VALUES (2, 42)", Confirm::WhenRun).ok());
    refused.push_back(run(other, op::CreateEntry{make(20012, ROOT_ID, "e.jpg", EntryKind::File)}));
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& r : refused) {
        ASSERT_FALSE(r.ok());
        // The creation itself ran without fault, so the sender learns of the failure only if the
        // answer is held back until the COMMIT.
        EXPECT_EQ(r.error().kind(), ErrorKind::TransactionCommit) << r.error().message();
    }
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The range covers both refused entries, 20011 and 20012.
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM entries WHERE id > 20010", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 0) << "nothing of a transaction that did not commit";
    sqlite3_finalize(st);
    sqlite3_close(h);
}

// A full batch of new photos, each with a few KiB of metadata as they come
// from an import (a page of the table each), stays in the writer's page
// cache until its COMMIT: no page is written out early to be read back.
TEST_F(Ops, AFullBatchOfNewEntriesStaysInTheWritersCacheUntilItsCommit) {
    DatabaseOptions manual;  // one transaction for the whole batch, however slow the machine
    manual.writer.idle_commit = manual.writer.idle_wake = std::chrono::hours(1);
    auto opened = Database::open(*vellora::platform::linux_file_system(), (dir_ / "batch.db").string(), std::nullopt, manual);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Database batch = std::move(opened).value();
    // Reads SQLite's count of changed pages written out in mid-transaction for lack of cache room.
    // The count belongs to one connection, so it has to be read by an operation on the writer's
    // own. The last argument, 0, leaves it running, which is why the test compares a before and an
    // after.
    const auto spilled = [&] {
        return batch.execute<std::int64_t>(
            [](sqlite::Connection& c, EventList*) -> Result<std::int64_t, Error> {
                int now = 0, high = 0;
                if (sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_SPILL, &now, &high, 0) != SQLITE_OK)
                    return err(Error::make(ErrorKind::InvalidTransactionReply));
                return std::int64_t{now};
            },
            Confirm::WhenRun);
    };
    auto before = spilled();
    ASSERT_TRUE(before.ok()) << before.error().message();
    ASSERT_TRUE(batch.commit().ok());  // the batch below is the creations alone
    // A fixed seed gives the same names and sizes on every run. The names come in no sorted order,
    // so their index entries land all over the index rather than at its end, and more of its pages
    // change.
    std::mt19937 rng(5);
    // The batch size is taken from the default options, so the test grows with that setting
    // instead of holding a number of its own.
    const WriterOptions defaults;
    for (std::size_t i = 0; i < defaults.batch_limit; ++i) {
        Entry e = make(30000 + static_cast<std::int64_t>(i), ROOT_ID, "IMG_" + std::to_string(rng()) + ".jpg", EntryKind::File);
        e.size = 1000 + static_cast<std::int64_t>(rng() % 40000000);
        e.metadata.json = R"({"exif": ")" + std::string(3000, static_cast<char>('a' + i % 26)) + R"("})";
        // Waiting for a commit on each entry would give each a transaction of its own, and the
        // cache would never have to hold the whole batch.
        auto r = run(batch, op::CreateEntry{std::move(e)}, Confirm::WhenRun);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    auto after = spilled();  // runs once the batch committed
    ASSERT_TRUE(after.ok()) << after.error().message();
    // Zero means every changed page stayed in memory until the COMMIT.
    EXPECT_EQ(*after - *before, 0) << "pages of the open batch written out before its COMMIT";
    ASSERT_TRUE(batch.commit().ok());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ / "batch.db").string().c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The count shows that the whole batch arrived. The sum shows that the metadata did too, as
    // each value is a little over 3000 characters long.
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*), sum(length(metadata)) FROM entries WHERE id >= 30000", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), static_cast<std::int64_t>(defaults.batch_limit));
    EXPECT_GT(sqlite3_column_int64(st, 1), static_cast<std::int64_t>(defaults.batch_limit) * 3000);
    sqlite3_finalize(st);
    sqlite3_close(h);
}

// Deletion goes from the bottom up: what a folder holds is reported before the folder itself.
TEST_F(Ops, DeleteFolderReportsContentsFirst) {
    // Children come in database order (by ranking here: the later one first).
    add(20001, ROOT_ID, "F", EntryKind::Folder);
    // The tree is F with S and A in it, and B inside S. A is added last and so ranks in front of
    // S.
    add(20003, 20001, "S", EntryKind::Folder);
    add(20004, 20003, "B");
    add(20002, 20001, "A");
    committed();
    auto deleted = run_expect<reply::MaybeEntry>(*db_, op::DeleteEntry{20001});
    ASSERT_TRUE(deleted.ok() && *deleted);
    auto events = committed();
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& e : events) got.emplace_back(kind_name(e), id_of(e));
    // A comes first, then S's content B, then S, then F. For a folder the FolderDeleted event goes
    // ahead of the EntryDeleted one with the same id.
    std::vector<std::pair<std::string, std::int64_t>> want{
        {"EntryDeleted", 20002}, {"EntryDeleted", 20004}, {"FolderDeleted", 20003},
        {"EntryDeleted", 20003}, {"FolderDeleted", 20001}, {"EntryDeleted", 20001}};
    EXPECT_EQ(got, want);
    // Deleting what is already gone is not an error: the answer is empty and no event follows.
    auto again = run_expect<reply::MaybeEntry>(*db_, op::DeleteEntry{20001});
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
    EXPECT_TRUE(committed().empty());
}

TEST_F(Ops, FailedOperationLeavesNoRowsOrEvents) {
    // A cycle in the parent links: the recursive delete must stop with an error,
    // and the rows it had already deleted come back.
    add(20001, ROOT_ID, "X", EntryKind::Folder);
    add(20002, 20001, "Y", EntryKind::Folder);
    add(20003, 20002, "file");
    // Closes the loop: 20001 lies in 20002, which lies in 20001. It has to be raw SQL here, to
    // plant the loop without going through a move.
    ASSERT_TRUE(exec_raw("UPDATE entries SET parent_id = 20002 WHERE id = 20001").ok());
    committed();
    // Shows that the looped entry can still be read by itself, so the error below comes from
    // walking the tree.
    auto before = run_expect<reply::MaybeEntry>(*db_, op::FetchEntry{op::ById{20001}});
    ASSERT_TRUE(before.ok() && *before);
    auto r = run_expect<reply::MaybeEntry>(*db_, op::DeleteEntry{20001});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("cycle"), std::string::npos);
    // The deletions reported before the loop was noticed must be dropped along with the undone
    // rows.
    EXPECT_TRUE(committed().empty());
    EXPECT_TRUE(read(20001) && read(20002) && read(20003));
    // The sync-mode walk and the subtree listing stop on the loop as well.
    EXPECT_FALSE(fe_inner::update_entry_only_online(*db_, 20001).ok());
    // Whether the walk reaches the file before it meets the loop depends on the order of the
    // children. In either case the file must end up in its old mode, since the whole operation is
    // undone.
    EXPECT_EQ(read(20003)->is_hidden, SyncMode::Normal);
    std::vector<std::int64_t> below;
    auto walk = db_->with_connection<int>([&](sqlite::Connection& c) -> Result<int, Error> {
        VL_TRY(entries::load_all_child_folders_with_conn(c, 20001, below));
        return 0;
    });
    EXPECT_FALSE(walk.ok());
    EXPECT_TRUE(committed().empty());
    // The cached walks end too.
    store_->cache->update_entry(*read(20001));
    EXPECT_FALSE(fe_impl::folder_path(*store_, 20001).ok());
}

// Goes through each way of moving, renaming or deleting for both reserved folders. The refusals
// are empty answers and not errors.
TEST_F(Ops, ReservedFoldersNeverMoveRenameOrGo) {
    const DateTime t = Entry::make_new().updated_at;
    for (std::int64_t id : {ROOT_ID, TRASH_ID}) {
        EXPECT_FALSE(fe_inner::move_entry(*db_, id, 20001, std::string("x"), std::nullopt, t)->has_value());
        EXPECT_FALSE(fe_inner::move_entry_to_trash(*db_, id, TRASH_ID, std::nullopt, std::nullopt, t)->has_value());
        EXPECT_FALSE(fe_inner::update_entry_name(*db_, id, "x", t)->has_value());
        EXPECT_FALSE(run_expect<reply::MaybeEntry>(*db_, op::DeleteEntry{id})->has_value());
        // A general update is not refused as a whole: the name and the parent are left out and the
        // revision is still written, which is why the call is expected to succeed.
        EntryChanges rename;
        rename.name = "x";
        rename.parent_id = 5;
        rename.revision = 3;
        ASSERT_TRUE(fe_inner::update_entry(*db_, id, rename).ok());
        auto stored = read(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, id == ROOT_ID ? "Vellora" : "Trash");
        EXPECT_EQ(stored->parent_id, -1);
        EXPECT_EQ(stored->revision, 3);
    }
}

// Pins down when an update that changes nothing is still written, and what it answers when it is
// skipped. The rule differs from operation to operation.
TEST_F(Ops, FieldUpdatesAndSkips) {
    const DateTime t = Entry::make_new().updated_at;
    add(20001, ROOT_ID, "name");
    add(20002, ROOT_ID, "Dir", EntryKind::Folder);
    committed();
    // Rename to the same name still writes.
    auto renamed = fe_inner::update_entry_name(*db_, 20001, "name", t);
    ASSERT_TRUE(renamed.ok() && *renamed);
    // The revision goes from 1 to 2 although the name is the same, so a rename has no shortcut for
    // equal values.
    EXPECT_EQ((*renamed)->revision, 2);
    EXPECT_FALSE((*renamed)->name_pinyin.has_value());
    // Status bits already set: the loaded row, no event.
    ASSERT_TRUE(fe_inner::add_entry_status(*db_, 20001, EntryFlags{EntryFlags::REMOTE}).ok());
    committed();
    auto same = fe_inner::add_entry_status(*db_, 20001, EntryFlags{EntryFlags::REMOTE});
    ASSERT_TRUE(same.ok() && *same);
    // Taking away a bit that is not set is skipped in the same way: the entry comes back, but
    // nothing is published.
    auto none = fe_inner::subtract_entry_status(*db_, 20001, EntryFlags{EntryFlags::LOCAL_THUMB});
    ASSERT_TRUE(none.ok() && *none);
    EXPECT_TRUE(committed().empty());
    // Inode: files get LOCAL_BLOB, folders keep their status.
    EXPECT_TRUE((*fe_inner::update_entry_inode(*db_, 20001, 1, 2))->status.contains(EntryFlags::LOCAL_BLOB));
    EXPECT_FALSE((*fe_inner::update_entry_inode(*db_, 20002, 3, 4))->status.contains(EntryFlags::LOCAL_BLOB));
    // Metadata with nothing to merge writes nothing.
    EXPECT_FALSE(fe_inner::add_entry_metadata(*db_, 20001, Metadata{})->has_value());
    // Storing this key also sets the matching status bit, so the two cannot be checked apart from
    // each other.
    Metadata m;
    metadata::insert(m, "color_palette", "#abc");
    auto with_palette = fe_inner::add_entry_metadata(*db_, 20001, m);
    ASSERT_TRUE(with_palette.ok() && *with_palette);
    EXPECT_TRUE((*with_palette)->status.contains(EntryFlags::COLOR_PALETTE));
    // Moves: nothing changes, nothing written.
    EXPECT_FALSE(fe_inner::move_entry(*db_, 20001, ROOT_ID, std::nullopt, std::nullopt, t)->has_value());
    // No entry has this id, and the answer is empty rather than an error.
    EXPECT_FALSE(fe_inner::inc_entry_revision(*db_, 99999)->has_value());
    // An empty change set cannot form a statement.
    auto empty = fe_inner::update_entry(*db_, 20001, EntryChanges{});
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().message().find("There are no changes to save"), std::string::npos);
    EXPECT_FALSE(fe_inner::update_folder(*db_, 20002, FolderChanges{}).ok());
    // Folder ranking: the same value is skipped.
    auto folder = run_expect<reply::MaybeFolder>(*db_, op::FetchFolder{20002});
    ASSERT_TRUE(folder.ok() && *folder);
    EXPECT_FALSE(fe_inner::update_folder_ranking(*db_, 20002, (*folder)->ranking)->has_value());
    auto moved = fe_inner::update_folder_ranking(*db_, 20002, 77);
    ASSERT_TRUE(moved.ok() && *moved);
    // A real change of ranking raises the folder's revision by one, unlike the skipped one above.
    EXPECT_EQ((*moved)->revision, (*folder)->revision + 1);
    // A reply of another kind is refused.
    auto wrong = run_expect<reply::Entry>(*db_, op::MoveEntry{20001, 20002, std::nullopt, std::nullopt, t});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidTransactionReply);
}

// Moves a folder with a file in it under an only-online one and follows the mode down to the file.
TEST_F(Ops, MoveUnderOnlyOnlineFolderSwitchesSubtree) {
    const DateTime t = Entry::make_new().updated_at;
    add(20001, ROOT_ID, "Cloud", EntryKind::Folder);
    add(20002, ROOT_ID, "Dir", EntryKind::Folder);
    add(20003, 20002, "f");
    ASSERT_TRUE(fe_inner::update_entry_only_online(*db_, 20001).ok());
    committed();
    auto moved = fe_inner::move_entry(*db_, 20002, 20001, std::nullopt, std::nullopt, t);
    ASSERT_TRUE(moved.ok() && *moved);
    EXPECT_EQ((*moved)->is_hidden, SyncMode::Normal);  // the row before the sync step
    auto events = committed();
    // The first event is the move, the second the folder's switch and the third the file's.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"EntryUpdated", "EntryUpdated", "EntryUpdated"}));
    EXPECT_EQ(read(20003)->is_hidden, SyncMode::OnlyOnline);
}

// The lookup regardless of case folds ASCII letters on both sides and
// nothing else, however many letters the name has and wherever they differ.
TEST_F(Ops, ANameIsFoundWhateverTheCaseOfItsAsciiLetters) {
    // One name is written as two adjacent literals because a hex escape takes in as many hex
    // digits as follow, and the A and b after it would be read as part of the last byte.
    const std::vector<std::string> stored = {"Photo.PNG", "IMG_0001.JPG", "abcdefGHIJ.txt", "\xC3\x84rger.png",
                                             "123.txt", "a", "\xE6\x97\xA5\xE6\x9C\xAC" "Ab.png", "-(1)x.png"};
    std::int64_t id = 20001;
    for (const auto& n : stored) add(id++, ROOT_ID, n);
    // Many siblings on either side of each name, as in a large folder.
    for (int i = 0; i < 300; ++i) add(id++, ROOT_ID, "photo" + std::to_string(i) + ".png");
    // Besides case, the table checks length: a name one letter shorter or longer finds nothing,
    // and neither does an empty one.
    struct Case {
        const char* asked;
        const char* found;  // nullptr: none
    } cases[] = {
        {"photo.png", "Photo.PNG"},
        {"PHOTO.png", "Photo.PNG"},
        {"img_0001.jpg", "IMG_0001.JPG"},
        {"ABCDEFghij.TXT", "abcdefGHIJ.txt"},  // differs past the fifth letter
        {"abcdefghiJ.txt", "abcdefGHIJ.txt"},
        {"\xC3\x84RGER.png", "\xC3\x84rger.png"},
        {"\xC3\xA4rger.png", nullptr},  // a non-ASCII letter keeps its case
        {"123.TXT", "123.txt"},
        {"A", "a"},
        {"\xE6\x97\xA5\xE6\x9C\xAC" "aB.PNG", "\xE6\x97\xA5\xE6\x9C\xAC" "Ab.png"},
        {"-(1)X.PNG", "-(1)x.png"},
        {"photo.pn", nullptr},
        {"photo.pngx", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // The last member asks for the lookup regardless of case.
        auto got = run_expect<reply::MaybeEntry>(*db_, op::FetchEntry{op::ByName{ROOT_ID, c.asked, true}});
        ASSERT_TRUE(got.ok()) << c.asked;
        if (!c.found) {
            EXPECT_FALSE(got->has_value()) << c.asked << " found " << (*got)->name;
        } else {
            ASSERT_TRUE(got->has_value()) << c.asked;
            // The answer carries the stored spelling, not the one asked for.
            EXPECT_EQ((*got)->name, c.found) << c.asked;
        }
    }
}

TEST_F(Ops, SmallKinds) {
    // The second write to the same key replaces the first, so the read after the commit gives 2.
    ASSERT_TRUE(run(*db_, op::KvSet{"k", "1"}).ok());
    ASSERT_TRUE(run(*db_, op::KvSet{"k", "2"}).ok());
    ASSERT_TRUE(db_->commit().ok());
    EXPECT_EQ(*vellora::core::db::kv::get_text(*db_, "k"), std::optional<std::string>("2"));
    ASSERT_TRUE(run(*db_, op::InsertRemoteEvent{"{}", 1}).ok());
    auto flag = run_expect<reply::Count>(*db_, op::LogFlag{"app-skip-events", 1});
    ASSERT_TRUE(flag.ok());
    EXPECT_EQ(*flag, 1);
    // The two writes to the key-value table publish nothing; the list holds the remote event and
    // the flag alone.
    EXPECT_EQ(kinds(committed()), (std::vector<std::string>{"RemoteEventAdded", "LogFlag"}));
    auto rows = run_expect<reply::RemoteEvents>(*db_, op::FetchRemoteEvents{10});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].data, "{}");
    EXPECT_EQ(*run_expect<reply::Count>(*db_, op::DeleteRemoteEvents{5, 1}), 0);

    add(20001, ROOT_ID, "Photo.PNG");
    // The same name is asked for twice, and only the flag differs: with false the case has to
    // match exactly.
    EXPECT_TRUE(run_expect<reply::MaybeEntry>(*db_, op::FetchEntry{op::ByName{ROOT_ID, "photo.png", true}})->has_value());
    EXPECT_FALSE(run_expect<reply::MaybeEntry>(*db_, op::FetchEntry{op::ByName{ROOT_ID, "photo.png", false}})->has_value());

    Tag tag;
    tag.id = 30001;
    tag.name = "red";
    ASSERT_TRUE(run(*db_, op::CreateTag{tag}).ok());
    // A free name comes back unchanged and a taken one gets a number, so red becomes red-(1).
    // Names are compared within the scope given first: under 7 there is no red yet, so it stays as
    // it is.
    EXPECT_EQ(*run_expect<reply::Text>(*db_, op::UniqueTagName{std::nullopt, "blue"}), "blue");
    EXPECT_EQ(*run_expect<reply::Text>(*db_, op::UniqueTagName{std::nullopt, "red"}), "red-(1)");
    EXPECT_EQ(*run_expect<reply::Text>(*db_, op::UniqueTagName{std::int64_t{7}, "red"}), "red");
}

}  // namespace
}  // namespace vellora::core::db::fe
