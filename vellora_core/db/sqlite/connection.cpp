/*
 * Wraps a raw SQLite handle in owning objects and turns each failed call into an SqlError that
 * also names the operating system's error where a file failed. A Connection compiles statements
 * and keeps them by their text; prepare lends one out as a Statement, and the Statement's
 * destructor hands it back through give_back for the next caller. Bind errors are held in the
 * Statement until step reports them. Savepoint runs statements the Connection keeps per name, and
 * undoes its work unless released. Statements and savepoints point back at their Connection, so
 * they must be gone before it is moved or closed.
 */
#include "vellora_core/db/sqlite/connection.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vellora::core::db::sqlite {

// Needs the extended code: the primary code of a unique violation, a foreign key failure and a NOT
// NULL failure is the same SQLITE_CONSTRAINT.
bool SqlError::is_unique_violation() const {
    return kind == Kind::Statement &&
           (extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Tests the primary code, so the extended forms count too: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool SqlError::is_busy() const {
    return kind == Kind::Statement && (code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

std::string SqlError::message() const { return text; }

namespace {

// The unix VFS keeps, per file, the errno of its last failed call: for the
// database file and for its WAL (or rollback journal). SQLite's own record
// (sqlite3_system_errno) is taken only for some codes, from the errno of the
// moment, and is often 0 or left from an earlier error by then.
int file_errno(sqlite3* db) {
    int wal = 0, main = 0;
    sqlite3_file* journal = nullptr;
    // With no journal or WAL open the file object has no methods table, so each pointer is tested
    // before the call and `wal` stays 0.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal &&
        journal->pMethods && journal->pMethods->xFileControl)
        journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &wal);
    sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &main);
    return wal != 0 ? wal : main;
}

std::string os_cause(int os) { return std::string(std::strerror(os)) + " (system error " + std::to_string(os) + ")"; }

// SQLite's code, extended code and text for a failure, with the operating
// system's error added where a file operation failed: SQLite's texts
// ("unable to open database file", "disk I/O error") do not say why.
// The unix VFS turns a read that fails with EIO (or ENXIO, ERANGE) into
// SQLITE_IOERR_CORRUPTFS, which most paths report as plain SQLITE_CORRUPT,
// "database disk image is malformed": when the file's last error is one of
// those, it is the disk that failed, and the error says so. The file keeps
// that errno until its next failure, so a real corruption met later on the
// same connection is named as the I/O error too.
SqlError describe(SqlError::Kind kind, sqlite3* db, int rc, std::string text) {
    // The low byte of an extended code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) gives
    // 19 (SQLITE_CONSTRAINT).
    const int primary = rc & 0xff;
    // An open that could not even allocate a handle leaves nothing to ask for an errno.
    if (!db) return SqlError{kind, primary, rc, std::move(text)};
    if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
        int os = sqlite3_system_errno(db);
        if (os == 0) os = file_errno(db);
        if (os != 0) text += ": " + os_cause(os);
        return SqlError{kind, primary, rc, std::move(text)};
    }
    // Compares the whole code, not the primary one: an extended corruption code such as
    // SQLITE_CORRUPT_VTAB (267) already says what failed and is passed on as it is.
    if (rc == SQLITE_CORRUPT) {
        const int os = file_errno(db);
        if (os == EIO || os == ENXIO || os == ERANGE)
            return SqlError{kind, SQLITE_IOERR, SQLITE_IOERR_CORRUPTFS,
                            std::string(sqlite3_errstr(SQLITE_IOERR)) + ": " + os_cause(os)};
    }
    return SqlError{kind, primary, rc, std::move(text)};
}

}  // namespace

std::string SqlError::debug() const {
    switch (kind) {
        case Kind::NotFound: return "RowNotFound";
        case Kind::Decode: return "Decode(\"" + text + "\")";
        case Kind::Builder: return "Builder(\"" + text + "\")";
        case Kind::Connect:
            return "SQLite could not open the database (code " + std::to_string(extended_code) + "): " + text;
        case Kind::Statement: break;
    }
    return "SQLite error (code " + std::to_string(extended_code) + "): " + text;
}

// ---- Statement ----

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, detail::CacheSlot* slot)
    : conn_(conn), stmt_(stmt), slot_(slot) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), slot_(other.slot_), bind_rc_(other.bind_rc_) {
    // The emptied source then skips give_back in its destructor; otherwise the same statement
    // would be returned or finalized twice.
    other.stmt_ = nullptr;
}

Statement::~Statement() {
    if (stmt_) conn_->give_back(stmt_, slot_);
}

namespace {
// Keeps the first failed bind of a chain and lets later ones leave it alone, so calls can be
// chained without checks and step still reports the bind that went wrong first.
Statement& note(Statement& s, int rc, int& slot) {
    if (rc != SQLITE_OK && slot == 0) slot = rc;
    return s;
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t v) {
    return note(*this, sqlite3_bind_int64(stmt_, index, v), bind_rc_);
}
Statement& Statement::bind(int index, double v) {
    return note(*this, sqlite3_bind_double(stmt_, index, v), bind_rc_);
}
// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so `v` may be a temporary.
// A view whose data pointer is null binds NULL rather than an empty text.
Statement& Statement::bind(int index, std::string_view v) {
    return note(*this,
                sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                bind_rc_);
}
// Binds without a copy: the caller's bytes must stay alive and unchanged until the parameter is
// bound again or the Statement is destroyed, which clears its bindings.
Statement& Statement::bind_static(int index, std::string_view v) {
    return note(*this, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8), bind_rc_);
}
Statement& Statement::bind(int index, std::nullopt_t) {
    return note(*this, sqlite3_bind_null(stmt_, index), bind_rc_);
}

SqlError Statement::bind_error(int rc) const { return conn_->last_error(rc); }

SqlResult<bool> Statement::step() {
    // A statement with a failed bind is not run at all, since SQLite would treat the unset
    // parameter as NULL and could write or match the wrong rows.
    if (bind_rc_ != 0) return err(bind_error(bind_rc_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return err(conn_->last_error(rc));
}

// Steps to the end and drops any rows, because a statement's work is complete only at SQLITE_DONE.
// The count is that of the connection's latest INSERT, UPDATE or DELETE, so after any other kind
// of statement it is still the earlier one's.
SqlResult<int> Statement::execute() {
    for (;;) {
        VL_TRY_ASSIGN(bool row, step());
        if (!row) break;
    }
    return sqlite3_changes(conn_->raw());
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::get_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }
// The text is asked for before its length: the first call may convert the value to UTF-8, and the
// byte count must be that of the converted form. The explicit length keeps embedded NUL bytes.
// NULL reads as an empty string; get_opt_text tells the two apart.
std::string Statement::get_text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
// The type is looked at before the value is read, as SQLite leaves a column's type undefined once
// a read has converted it.
std::optional<std::int64_t> Statement::get_opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_int64(col);
}
std::optional<std::string> Statement::get_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_text(col);
}
std::optional<double> Statement::get_opt_double(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_double(col);
}

// ---- Connection ----

Connection::Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      savepoints_(std::move(other.savepoints_)),
      hold_checkpoint_(std::move(other.hold_checkpoint_)) {
    // Both objects run close() in the end; with the handle and both lists emptied here, the
    // source's run finds nothing to finalize or close a second time.
    other.db_ = nullptr;
    other.cache_.clear();
    other.savepoints_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The target's own statements and handle are let go first, or overwriting the members
        // would leak them.
        close();
        db_ = other.db_;
        path_ = std::move(other.path_);
        cache_ = std::move(other.cache_);
        savepoints_ = std::move(other.savepoints_);
        hold_checkpoint_ = std::move(other.hold_checkpoint_);
        other.db_ = nullptr;
        other.cache_.clear();
        other.savepoints_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

// Finalizes every kept statement before the handle goes, whether or not it is lent out. A second
// call does nothing, as each member is emptied on the way. An uncached statement still alive does
// not make sqlite3_close_v2 fail; SQLite then puts off the real close until it is finalized.
void Connection::close() {
    for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.stmt);
    cache_.clear();
    for (auto& sp : savepoints_) {
        sqlite3_finalize(sp->begin);
        sqlite3_finalize(sp->release);
        sqlite3_finalize(sp->rollback);
    }
    savepoints_.clear();
    // The shared flag is read now, not when it was handed over, so its owner can change it up to
    // this moment. It must be applied before the close, which is when the last connection copies
    // the WAL into the file.
    if (hold_checkpoint_ && hold_checkpoint_->load()) skip_checkpoint_on_close();
    hold_checkpoint_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Escapes what would end or alter the path part of a URI, so that a caller can append its own
// "?mode=ro": "a#1.db" becomes "file:a%231.db". Bytes from 0x7f up are escaped one by one, and the
// loop variable is unsigned so that their high half indexes kHex within range.
std::string file_uri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

SqlResult<Connection> Connection::open(const std::string& path, const char* vfs) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_URI lets a "file:" path carry options such as mode=ro, which narrows the
    // read-write flags given here. SQLITE_OPEN_NOMUTEX drops SQLite's own locking, so two threads
    // must not use one connection at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // the error is therefore built before the close.
        SqlError e = describe(SqlError::Kind::Connect, db, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return err(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db, path);
}

SqlError Connection::last_error(int rc) const { return last_error(rc, nullptr); }

void Connection::skip_checkpoint_on_close() {
    if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
}

void Connection::skip_checkpoint_on_close_while(std::shared_ptr<const std::atomic<bool>> hold) {
    hold_checkpoint_ = std::move(hold);
}

SqlError Connection::last_error(int rc, const char* text) const {
    int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
    // The handle's extended code describes its latest failure, which may be another one. It is
    // trusted only when its primary code matches: for rc 5 a stored 517 is kept, while for rc 25 a
    // stored 0 gives way to 25.
    if ((ext & 0xff) != (rc & 0xff)) ext = rc;
    return describe(SqlError::Kind::Statement, db_, ext,
                    text ? text : db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

SqlResult<void> Connection::exec(std::string_view script) {
    // sqlite3_exec needs a NUL-terminated string, which a view does not promise. It stops at the
    // first failing statement, and those before it stay done unless the script or caller opened a
    // transaction.
    std::string text(script);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        SqlError e = last_error(rc, msg);
        sqlite3_free(msg);
        return err(std::move(e));
    }
    return {};
}

// Lends the kept statement when it is free, compiles and keeps one for a new text, and compiles a
// throwaway one when the kept one is already lent out, so a nested use does not reset the outer
// loop's rows. Kept statements last until close(), so a text with values written into it would add
// one entry per value; prepare_uncached suits those.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.in_use) {
        it->second.in_use = true;
        return Statement(this, it->second.stmt, &it->second);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK) return err(last_error(rc));
    // SQLite reports success with no statement for a blank text or one that is only a comment.
    if (!stmt) return err(SqlError::builder("empty statement"));
    if (it == cache_.end()) {
        // The Statement keeps this entry's address, so the cache must be a container whose entries
        // do not move when it grows.
        auto pos = cache_.emplace(std::string(sql), detail::CacheSlot{stmt, true}).first;
        return Statement(this, stmt, &pos->second);
    }
    return Statement(this, stmt, nullptr);  // nested use of a cached text
}

SqlResult<Statement> Connection::prepare_uncached(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    if (rc != SQLITE_OK) return err(last_error(rc));
    if (!stmt) return err(SqlError::builder("empty statement"));
    return Statement(this, stmt, nullptr);
}

void Connection::give_back(sqlite3_stmt* stmt, detail::CacheSlot* slot) {
    if (!slot) {
        sqlite3_finalize(stmt);
        return;
    }
    // Resetting ends a SELECT left half read, which would otherwise keep its read transaction
    // open. The result is ignored because it only repeats the error of the last step. Clearing the
    // bindings drops pointers taken by bind_static before their bytes can go away.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    slot->in_use = false;
}

SqlResult<detail::SavepointStatements*> Connection::savepoint_statements(std::string_view name) {
    for (auto& sp : savepoints_)
        if (sp->name == name) return sp.get();
    // The name is pasted into the SQL unquoted, since a savepoint name cannot be a bound
    // parameter; it must be a plain identifier. The three statements are kept together or not at
    // all: on a failure those not yet made are null, which sqlite3_finalize accepts.
    auto sp = std::make_unique<detail::SavepointStatements>();
    sp->name = std::string(name);
    const std::pair<sqlite3_stmt**, const char*> parts[] = {
        {&sp->begin, "SAVEPOINT "}, {&sp->release, "RELEASE "}, {&sp->rollback, "ROLLBACK TO "}};
    for (auto [slot, verb] : parts) {
        std::string text = verb + sp->name;
        int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                    slot, nullptr);
        if (rc != SQLITE_OK) {
            SqlError e = last_error(rc);
            sqlite3_finalize(sp->begin);
            sqlite3_finalize(sp->release);
            sqlite3_finalize(sp->rollback);
            return err(std::move(e));
        }
    }
    savepoints_.push_back(std::move(sp));
    // A Savepoint holds on to this pointer; it stays good when the vector grows, because the
    // vector moves only the owning pointers.
    return savepoints_.back().get();
}

SqlResult<void> Connection::run_once(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
        sqlite3_reset(stmt);
        return {};
    }
    // The error is copied before the reset, while it is still the connection's latest.
    SqlError e = last_error(rc);
    sqlite3_reset(stmt);
    return err(std::move(e));
}

int Connection::changes() const { return sqlite3_changes(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// SQLite turns autocommit off inside BEGIN as well as inside an outermost SAVEPOINT, and back on
// when either ends, including by a rollback of its own.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Savepoint ----

SqlResult<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
    VL_TRY_ASSIGN(detail::SavepointStatements * st, conn.savepoint_statements(name));
    VL_TRY(conn.run_once(st->begin));
    return Savepoint(&conn, st);
}

Savepoint::Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), st_(other.st_), open_(other.open_) {
    other.open_ = false;
}

// Leaving the scope without release(), by an early error return for example, undoes the work. A
// destructor has no way to report a failure, so the result is dropped.
Savepoint::~Savepoint() {
    if (open_) (void)rollback();
}

SqlResult<void> Savepoint::release() {
    if (!open_) return {};
    open_ = false;
    return conn_->run_once(st_->release);
}

SqlResult<void> Savepoint::rollback() {
    if (!open_) return {};
    open_ = false;
    // When SQLite already rolled the whole transaction back (for example on
    // SQLITE_FULL) the savepoint is gone with it; that is not a second failure.
    auto r = conn_->run_once(st_->rollback);
    if (!r.ok() && !conn_->in_transaction()) return {};
    VL_TRY(r);
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the RELEASE takes
    // it off and, for an outermost one, ends the transaction.
    return conn_->run_once(st_->release);
}

}  // namespace vellora::core::db::sqlite
