#include "vellora_core/db/database.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/flake.h"
#include "vellora_core/db/setup.h"
#include "vellora_core/db/sqlite/kept_map.h"
#include "vellora_core/db/upgrade.h"

namespace vellora::core::db {

namespace {

constexpr const char* kDatabaseTarget = "vellora_core::db::sqlite::database";

// The calling thread's connection slot, one per pool so that two databases
// open in one process never hand each other their connections.
struct Slot {
    sqlite::Pool* pool = nullptr;
    std::optional<sqlite::Pool::Lease> lease;
    int readers = 0;
};
thread_local std::vector<std::unique_ptr<Slot>> t_slots;

Slot* find_slot(sqlite::Pool* pool) {
    for (auto& s : t_slots)
        if (s->pool == pool) return s.get();
    return nullptr;
}

Slot& slot_for(sqlite::Pool* pool) {
    if (Slot* s = find_slot(pool)) return *s;
    t_slots.push_back(std::make_unique<Slot>());
    t_slots.back()->pool = pool;
    return *t_slots.back();
}

bool is_memory_path(const std::string& path) {
    return path.find(":memory:") != std::string::npos || path.find("mode=memory") != std::string::npos;
}

// Plain ":memory:" would give every pooled connection a database of its own;
// a named shared-cache memory database is one database for all of them.
std::string shared_memory_uri(const std::string& path) {
    if (path.find("mode=memory") != std::string::npos) return path;
    static std::atomic<unsigned> counter{0};
    return "file:vl-memdb-" + std::to_string(counter.fetch_add(1)) + "?mode=memory&cache=shared";
}

// The library's connections keep their maps of the file across commits: a
// read after a write then touches its pages without faulting them in again.
Result<sqlite::Connection, Error> open_connection(const std::string& path) {
    auto conn = sqlite::Connection::open(path, sqlite::kept_map_vfs());
    if (!conn.ok()) return err(db_connect_error(conn.error().text));
    VL_TRY(database::apply_pragmas(*conn));
    return std::move(conn).value();
}

}  // namespace

Database::ReadGuard::ReadGuard(sqlite::Connection* attached, std::optional<sqlite::Pool::Lease> lease, int* readers)
    : attached_(attached), lease_(std::move(lease)), readers_(readers) {
    ++*readers_;
}

Database::ReadGuard::ReadGuard(ReadGuard&& other) noexcept
    : attached_(other.attached_), lease_(std::move(other.lease_)), readers_(other.readers_) {
    other.readers_ = nullptr;
    other.lease_.reset();
}

Database::ReadGuard::~ReadGuard() {
    if (readers_) --*readers_;
}

Result<Database, Error> Database::open(platform::FileSystem& files, const std::string& given_path,
                                       std::optional<EventSender> sender, DatabaseOptions options) {
    log::info(kDatabaseTarget, "Start opening new database: " + given_path);
    std::string path = given_path;
    bool is_new = false;
    bool header_only = false;
    if (is_memory_path(given_path)) {
        path = shared_memory_uri(given_path);
        is_new = true;
    } else {
        std::filesystem::path p(given_path);
        if (auto st = files.stat(p); st.ok()) {
            header_only = database::holds_only_a_header(files, p, st->size);
        } else {
            is_new = true;
            if (p.has_parent_path()) {
                if (auto made = platform::create_directories(files, p.parent_path()); !made.ok())
                    return err(Error::from_io(made.error()));
            }
        }
    }

    // A WAL beside the file is read over it, whichever database wrote it:
    // until the file reads as a library's (a new one, or its schema version
    // read and brought up to date), no connection copies it in as it closes,
    // so a refused open leaves the file as it found it.
    auto unproven = std::make_shared<std::atomic<bool>>(true);
    const database::FileLook look = is_new ? database::FileLook{} : database::look_at_store_file(files, given_path);

    // The writer's connection runs the same set-up as the pooled ones, and
    // gets a page cache of its own that holds a whole batch.
    VL_TRY_ASSIGN(sqlite::Connection first, open_connection(path));
    first.skip_checkpoint_on_close_while(unproven);
    // A library's root row keeps the time it was made: another library's WAL
    // (same tables, other pages) reads another one over the file.
    VL_TRY_ASSIGN(const bool another_wal,
                  database::wal_of_another_file(first, look, "SELECT created_at FROM entries WHERE id = 1"));
    if (another_wal) {
        first.skip_checkpoint_on_close();
        const std::string why = "The -wal file beside the database file is another database's (read over the file it "
                                "gives another library or damaged pages); both are left as they are: " + given_path;
        log::error(kDatabaseTarget, why);
        return err(sql_error(sqlite::SqlError{sqlite::SqlError::Kind::Statement, SQLITE_CORRUPT, SQLITE_CORRUPT, why}));
    }
    VL_TRY(lift(first.exec(database::writer_pragma_script())));
    if (options.file_ready) options.file_ready();
    if (is_memory_path(given_path)) {
        VL_TRY(database::create_schema(first));
    } else {
        // A file missing a moment ago may hold another program's schema by now.
        const bool was_missing = is_new;
        VL_TRY_ASSIGN(database::SchemaFound found,
                      database::create_schema_unless_present(first, was_missing || header_only));
        if (found == database::SchemaFound::Refused) {
            // Making a schema here would write over the file's own pages.
            first.skip_checkpoint_on_close();
            const std::string why = "The database file holds data but no table reads from it (is the -wal file "
                                    "beside it another database's?); it is left as it is: " + given_path;
            log::error(kDatabaseTarget, why);
            return err(sql_error(sqlite::SqlError{sqlite::SqlError::Kind::Statement, SQLITE_CORRUPT, SQLITE_CORRUPT, why}));
        }
        is_new = found == database::SchemaFound::Made;
        if (is_new && !was_missing)
            log::info(kDatabaseTarget, "The database held no table yet: its schema is made " + given_path);
    }
    // A file of a later release, or one whose version cannot be read, is
    // left as it is.
    auto version = upgrade::read_schema_version(first);
    // One of an older version is the library's once upgrade() has brought it up.
    if (is_new || (version.ok() && *version >= upgrade::kTargetVersion)) unproven->store(false);
    if (version.ok() && *version <= upgrade::kTargetVersion) VL_TRY(database::ensure_listing_indexes(first));

    auto pool = sqlite::Pool::create(
        [path, unproven]() -> sqlite::SqlResult<sqlite::Connection> {
            auto c = open_connection(path);
            if (!c.ok()) return err(sqlite::SqlError{sqlite::SqlError::Kind::Connect, 0, 0, c.error().message()});
            c->skip_checkpoint_on_close_while(unproven);
            return std::move(c).value();
        },
        options.pool);
    if (!pool.ok()) return err(db_connect_error(pool.error().text));

    VL_TRY_ASSIGN(std::unique_ptr<Writer> writer, Writer::start(std::move(first), std::move(sender), options.writer));
    Database db;
    db.pool_ = std::move(pool).value();
    db.writer_ = std::shared_ptr<Writer>(std::move(writer));
    db.path_ = std::make_shared<const std::string>(path);
    db.unproven_ = std::move(unproven);
    return db;
}

const std::string& Database::path() const { return *path_; }

bool Database::reads_in_parallel() const { return !attached_connection() && !is_memory_path(*path_); }

std::optional<std::string> Database::folder_gone() const { return writer_->folder_gone(); }
std::uint64_t Database::lost_commits() const { return writer_->lost_commits(); }

sqlite::Connection* Database::attached_connection() const {
    Slot* s = find_slot(pool_.get());
    return s && s->lease ? &s->lease->conn() : nullptr;
}

Result<Database::ReadGuard, Error> Database::borrow_for_read() const {
    Slot& s = slot_for(pool_.get());
    if (s.lease) return ReadGuard(&s.lease->conn(), std::nullopt, &s.readers);
    auto lease = pool_->get();
    if (!lease.ok()) return err(db_connect_error(lease.error().text));
    return ReadGuard(nullptr, std::move(lease).value(), &s.readers);
}

Result<void, Error> Database::attach_connection() {
    Slot& s = slot_for(pool_.get());
    if (s.lease) return {};
    if (s.readers > 0) return err(db_connect_error("the thread's connection slot is in use by a read"));
    auto lease = pool_->get();
    if (!lease.ok()) return err(db_connect_error(lease.error().text));
    s.lease.emplace(std::move(lease).value());
    return {};
}

void Database::detach_connection() {
    Slot* s = find_slot(pool_.get());
    if (!s || !s->lease || s->readers > 0) return;  // emptying a slot in use is refused
    s->lease.reset();
}

Result<void, Error> Database::commit() { return writer_->commit(); }

Result<void, Error> Database::checkpoint_for_stop() { return writer_->commit_and_checkpoint(); }

Result<std::int64_t, Error> Database::log_flag(const std::string& name, std::int64_t value) {
    return execute<std::int64_t>([name, value](sqlite::Connection&, EventList* events) -> Result<std::int64_t, Error> {
        if (events) events->push_back(event::LogFlag{name, value});
        return std::int64_t{1};
    });
}

void Database::disable_events() { writer_->disable_events(); }
void Database::enable_events() { writer_->enable_events(); }

Result<std::int64_t, Error> Database::largest_made_id() {
    return with_connection<std::int64_t>([](sqlite::Connection& conn) -> Result<std::int64_t, Error> {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT max(ifnull((SELECT max(id) FROM entries), 0), "
                                                 "ifnull((SELECT max(entry_id) FROM folders), 0), "
                                                 "ifnull((SELECT max(id) FROM tags), 0), "
                                                 "ifnull((SELECT max(id) FROM tag_groups), 0))")));
        VL_TRY_ASSIGN(bool row, lift(st.step()));
        return row ? st.get_int64(0) : std::int64_t{0};
    });
}

Result<void, Error> Database::upgrade(std::shared_ptr<Flake> flake) {
    auto r = with_connection<std::monostate>([&](sqlite::Connection& conn) -> Result<std::monostate, Error> {
        VL_TRY_ASSIGN(std::uint32_t version, upgrade::read_schema_version(conn));
        VL_TRY(upgrade::upgrade_database(conn, flake, version));
        // Columns an older file lacked are there now; a file of a later
        // version is left untouched.
        if (version <= upgrade::kTargetVersion) VL_TRY(database::ensure_listing_indexes(conn));
        return std::monostate{};
    });
    if (!r.ok()) {
        // Every version of a library's file has these two tables: one without
        // them reads another database (its WAL beside the file, say).
        auto ours = with_connection<bool>([](sqlite::Connection& conn) -> Result<bool, Error> {
            VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                                     "name IN ('kvs', 'entries')")));
            VL_TRY_ASSIGN(bool row, lift(st.step()));
            return row && st.get_int64(0) == 2;
        });
        if (unproven_->load() && ours.ok() && !*ours) {
            const std::string why = "The database file holds tables but not a library's (is the -wal file beside it "
                                    "another database's?); it is left as it is: " + path();
            return err(sql_error(sqlite::SqlError{sqlite::SqlError::Kind::Statement, SQLITE_CORRUPT, SQLITE_CORRUPT, why}));
        }
        return err(std::move(r).error());
    }
    unproven_->store(false);
    return {};
}

}  // namespace vellora::core::db
