/*
 * Keeps the hash tree's leaves, node hashes and dirty-segment marks in one SQLite file. Opening
 * first settles what is on disk: an unreadable file, or one that reads as another database, is
 * renamed away, and a database without a schema gets its tables in one transaction. After that,
 * the read and write methods take the mutex and hand a built query to the row loaders or a built
 * plan to run(), which relies on its caller holding that lock. Failures of the file system, the
 * query builder and SQLite come back as Error values in the Result.
 */
#include "vellora_core/hashtree/store.h"

#include <sqlite3.h>

#include <system_error>

#include "base/log.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/setup.h"

namespace vellora::core::hashtree {

namespace {

constexpr std::string_view kStoreTarget = "vellora_core::syncer::hashtree::store";

Result<void, Error> store_exec(db::sqlite::Connection& conn, std::string_view sql) { return db::lift(conn.exec(sql)); }

// Copies the column, because SQLite's pointer is good only until the statement steps, resets or is
// finalized. NULL and a zero-length blob both give an empty vector.
std::vector<std::uint8_t> store_blob(const db::sqlite::Statement& r, int col) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(r.raw(), col));
    const int n = sqlite3_column_bytes(r.raw(), col);
    if (!p || n <= 0) return {};
    return std::vector<std::uint8_t>(p, p + n);
}

// Reads by position, so each select that uses it must yield leaf_id, segment_id, revision and hash
// in that order.
Result<LeafRow, Error> store_leaf_row(const db::sqlite::Statement& r) {
    LeafRow row;
    row.leaf_id = store_blob(r, 0);
    row.segment_id = static_cast<std::int32_t>(r.get_int64(1));
    row.revision = static_cast<std::int32_t>(r.get_int64(2));
    row.hash = store_blob(r, 3);
    return row;
}

Result<NodeRow, Error> store_node_row(const db::sqlite::Statement& r) {
    NodeRow row;
    row.level = static_cast<std::int32_t>(r.get_int64(0));
    row.bucket = static_cast<std::int32_t>(r.get_int64(1));
    row.node_id = static_cast<std::int32_t>(r.get_int64(2));
    row.hash = store_blob(r, 3);
    return row;
}

// The tree is derived data: a file SQLite cannot read is moved aside (the
// last such file kept for a look) and a new one is made for a rebuild.
Result<void, Error> store_set_aside(platform::FileSystem& files, const std::filesystem::path& path, const std::string& reason) {
    std::filesystem::path aside = path;
    aside += ".damaged";
    // The journals move first and the main file last. If a rename fails on the way, the main file
    // is still at its path for the next open to judge; in the opposite order an old WAL could be
    // left where a new database is about to be made. The suffix goes after ".damaged", so
    // "hashtree.db-wal" becomes "hashtree.db.damaged-wal" and still pairs with its file.
    for (const char* suffix : {"-wal", "-shm", ""}) {
        std::filesystem::path from = path, to = aside;
        from += suffix;
        to += suffix;
        if (!files.lstat(from).ok()) {
            (void)files.unlink(to);  // an older file's journal is not this one's
            continue;
        }
        if (auto moved = files.rename(from, to); !moved.ok()) return err(Error::from_io(moved.error()));
    }
    log::warn(kStoreTarget, "Unreadable hash-tree database set aside, a new one is made",
              {{"file", path.string()}, {"moved_to", aside.string()}, {"error", reason}});
    return {};
}

Result<void, Error> store_set_aside_unreadable(platform::FileSystem& files, const std::filesystem::path& path) {
    const std::optional<std::string> reason = db::database::unreadable_database(files, path.string());
    if (!reason) return {};
    return store_set_aside(files, path, *reason);
}

}  // namespace

// BYTEA is no SQLite type name; it gives the column NUMERIC affinity, which stores blobs
// unchanged. The column order of node_key lets a lookup by level and bucket use the key's prefix.
const char* const kHashTreeSchema =
    "CREATE TABLE hashtree_nodes (\n"
    "    level SMALLINT NOT NULL,\n"
    "    bucket INT NOT NULL,\n"
    "    node_id INT NOT NULL,\n"
    "    hash BYTEA NOT NULL,\n"
    "    CONSTRAINT node_key PRIMARY KEY(level, bucket, node_id)\n"
    ");\n"
    "CREATE TABLE hashtree_leaves (\n"
    "    leaf_id BYTEA NOT NULL PRIMARY KEY,\n"
    "    segment_id INT NOT NULL,\n"
    "    revision INT NOT NULL,\n"
    "    hash BYTEA NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_hashtree_leaves ON hashtree_leaves (segment_id);\n"
    "CREATE TABLE hashtree_dirty_segments (\n"
    "    segment_id INT NOT NULL PRIMARY KEY\n"
    ");\n";

Result<std::shared_ptr<HashTreeStore>, Error> HashTreeStore::open(const std::filesystem::path& path,
                                                                 platform::FileSystem& files) {
    const std::string text = path.string();
    log::info(kStoreTarget, "Start opening ht database: " + text);
    // An in-memory database has no file to examine, so it skips the file checks and goes straight
    // to making the schema.
    bool create = text == ":memory:";
    if (!create) {
        // Has to come before the stat: once a bad file is renamed away, stat finds nothing and
        // create becomes true.
        VL_TRY(store_set_aside_unreadable(files, path));
        create = !files.stat(path).ok();
        if (create && path.has_parent_path()) {
            if (auto made = platform::create_directories(files, path.parent_path()); !made.ok())
                return err(Error::from_io(made.error()));
        }
    }
    // Taken before a connection exists, so that what SQLite then reads through the WAL can be
    // judged against it. A database about to be created gets an empty look.
    const db::database::FileLook look = create ? db::database::FileLook{} : db::database::look_at_store_file(files, text);
    VL_TRY_ASSIGN(db::sqlite::Connection conn, db::database::apply_pragmas(text));
    VL_TRY_ASSIGN(const bool foreign, db::database::read_as_another_database(conn, look, "hashtree_leaves"));
    if (foreign) {
        // Closed without copying that WAL in, the pair goes aside as it was.
        conn.skip_checkpoint_on_close();
        { auto drop = std::move(conn); }
        // The old connection has been closed by now, so no open handle is working on these files
        // while their names change.
        VL_TRY(store_set_aside(files, path, "it reads as another database through the WAL beside it"));
        VL_TRY_ASSIGN(conn, db::database::apply_pragmas(text));
        create = true;
    }
    // A file can exist without tables, for instance when the first open stopped before its COMMIT.
    // Without this check it would open normally and the first query would fail.
    if (!create) {
        VL_TRY_ASSIGN(create, db::database::holds_no_schema(conn));
    }
    // SQLite rolls back CREATE statements like data, so a failure partway leaves no schema, and
    // the next open finds none and tries again.
    if (create) {
        VL_TRY(store_exec(conn, "BEGIN IMMEDIATE"));
        auto made = store_exec(conn, kHashTreeSchema);
        if (!made.ok()) {
            (void)conn.exec("ROLLBACK");
            return err(made.error());
        }
        VL_TRY(store_exec(conn, "COMMIT"));
    }
    return std::make_shared<HashTreeStore>(std::move(conn));
}

// Returns the summed counts of the plan's statements. It takes no lock itself, since mu_ is not
// recursive and the callers already hold it. A plan that failed to build is reported before the
// database is touched.
Result<int, Error> HashTreeStore::run(const query::QResult<query::StatementPlan>& plan) {
    if (!plan.ok()) return err(db::sql_error(db::sqlite::SqlError::builder(plan.error().message())));
    // Here each statement commits by itself, so an error stops the loop but keeps what the earlier
    // statements wrote.
    if (!plan->transaction) {
        int n = 0;
        for (const auto& st : plan->statements) {
            VL_TRY_ASSIGN(int c, db::fe::execute(conn_, query::QResult<query::Statement>(st)));
            n += c;
        }
        return n;
    }
    // The write lock under the busy wait from the start, as every write
    // transaction of the library takes it.
    VL_TRY(store_exec(conn_, "BEGIN IMMEDIATE"));
    int n = 0;
    for (const auto& st : plan->statements) {
        auto c = db::fe::execute(conn_, query::QResult<query::Statement>(st));
        if (!c.ok()) {
            // If the rollback fails too, its error is returned in place of the statement's.
            if (auto rb = conn_.exec("ROLLBACK"); !rb.ok()) return err(db::sql_error(rb.error()));
            return err(c.error());
        }
        n += *c;
    }
    // A COMMIT refused as busy leaves the transaction open. Without the rollback, the next BEGIN
    // IMMEDIATE on this connection would fail.
    if (auto c = store_exec(conn_, "COMMIT"); !c.ok()) {
        (void)conn_.exec("ROLLBACK");
        return err(c.error());
    }
    return n;
}

Result<std::optional<LeafRow>, Error> HashTreeStore::get_leaf(const std::vector<std::uint8_t>& leaf_id) {
    std::lock_guard l(mu_);
    return db::fe::load_first<LeafRow>(conn_, query::select_leaf(leaf_id), store_leaf_row);
}

Result<std::vector<NodeRow>, Error> HashTreeStore::get_nodes(std::int32_t level, std::int32_t bucket) {
    std::lock_guard l(mu_);
    return db::fe::load_rows<NodeRow>(conn_, query::select_bucket_nodes(level, bucket), store_node_row);
}

Result<std::vector<LeafRow>, Error> HashTreeStore::get_segment_leaves(std::int32_t segment) {
    std::lock_guard l(mu_);
    return db::fe::load_rows<LeafRow>(conn_, query::select_segment_leaves(segment), store_leaf_row);
}

Result<void, Error> HashTreeStore::put_node(const NodeRow& node) {
    std::lock_guard l(mu_);
    VL_TRY(run(query::put_node_plan(node)));
    return {};
}

Result<int, Error> HashTreeStore::put_nodes(const std::vector<NodeRow>& nodes) {
    std::lock_guard l(mu_);
    return run(query::put_nodes_plan(nodes));
}

// The leaf and its segment's mark belong to one plan, so a refused leaf leaves no mark behind.
Result<void, Error> HashTreeStore::put_leaf(const LeafRow& leaf) {
    std::lock_guard l(mu_);
    VL_TRY(run(query::put_leaf_plan(leaf)));
    return {};
}

// Since no segment is marked, a caller has to keep track itself of which nodes the batch made
// stale.
Result<int, Error> HashTreeStore::put_leaves(const std::vector<LeafRow>& leaves) {
    std::lock_guard l(mu_);
    return run(query::put_leaves_plan(leaves));
}

// The segment comes from the caller because there may be no stored row to read it from.
Result<void, Error> HashTreeStore::delete_leaf(const std::vector<std::uint8_t>& leaf_id, std::int32_t segment) {
    std::lock_guard l(mu_);
    VL_TRY(run(query::delete_leaf_plan(leaf_id, segment)));
    return {};
}

// Gives the marks in no promised order; a caller that needs one sorts them.
Result<std::vector<std::uint32_t>, Error> HashTreeStore::dirty_segments() {
    std::lock_guard l(mu_);
    return db::fe::load_rows<std::uint32_t>(conn_, query::select_dirty_segments(),
                                            [](const db::sqlite::Statement& r) -> Result<std::uint32_t, Error> {
                                                return static_cast<std::uint32_t>(r.get_int64(0));
                                            });
}

// The lock is released between dirty_segments() and this call, so marks added in between are
// removed as well. A caller pairing the two must keep writers out meanwhile.
Result<void, Error> HashTreeStore::clear_dirty_segments() {
    std::lock_guard l(mu_);
    VL_TRY(run(query::clear_dirty_segments_plan()));
    return {};
}

Result<void, Error> HashTreeStore::clear() {
    std::lock_guard l(mu_);
    VL_TRY(run(query::clear_plan()));
    return {};
}

}  // namespace vellora::core::hashtree
