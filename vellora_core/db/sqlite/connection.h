// A thin RAII layer over SQLite: one connection, its prepared statements
// (cached by text), typed binds and typed column reads. Values always travel
// as bound parameters; statement text is built only from our own constants.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellora::core::db::sqlite {

// A failure of the SQL layer.
struct SqlError {
    enum class Kind {
        Statement,  // SQLite reported an error code
        NotFound,   // a one-row read found no row
        Decode,     // a column value does not fit its record field
        Builder,    // a statement could not be built
        Connect,    // a connection could not be opened or taken from the pool
    };
    Kind kind = Kind::Statement;
    int code = 0;           // primary SQLite result code (Statement/Connect)
    int extended_code = 0;  // extended SQLite result code
    std::string text;

    static SqlError not_found() { return {Kind::NotFound, 0, 0, "Query returned no rows"}; }
    static SqlError decode(std::string text) { return {Kind::Decode, 0, 0, std::move(text)}; }
    static SqlError builder(std::string text) { return {Kind::Builder, 0, 0, std::move(text)}; }

    bool is_not_found() const { return kind == Kind::NotFound; }
    bool is_unique_violation() const;
    bool is_busy() const;
    std::string message() const;  // text only
    std::string debug() const;    // kind, code and text, for logs and error displays
};

template <class T>
using SqlResult = Result<T, SqlError>;

class Connection;

namespace detail {
// One entry of a connection's statement cache.
struct CacheSlot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
};
// The three statements of one savepoint name, prepared once per connection.
struct SavepointStatements {
    std::string name;
    sqlite3_stmt* begin = nullptr;     // SAVEPOINT name
    sqlite3_stmt* release = nullptr;   // RELEASE name
    sqlite3_stmt* rollback = nullptr;  // ROLLBACK TO name
};
}  // namespace detail

// A prepared statement borrowed from its connection's cache (or owned when the
// cached one is already in use by an enclosing read). Reset and unbound on return.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Binds by 1-based position.
    Statement& bind(int index, std::int64_t v);
    Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, std::uint32_t v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
    Statement& bind(int index, double v);
    Statement& bind(int index, std::string_view v);
    Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Statement& bind(int index, std::nullopt_t);
    // Text SQLite keeps by pointer, not copied: `v` must outlive this
    // statement (it is unbound when given back).
    Statement& bind_static(int index, std::string_view v);
    template <class T>
    Statement& bind(int index, const std::optional<T>& v) {
        return v ? bind(index, *v) : bind(index, std::nullopt);
    }
    // Binds every argument in order from position 1.
    template <class... A>
    Statement& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances one row: true when a row is ready, false when done.
    SqlResult<bool> step();
    // Runs to completion; gives the number of rows changed.
    SqlResult<int> execute();

    int column_count() const;
    bool is_null(int col) const;
    std::int64_t get_int64(int col) const;
    double get_double(int col) const;
    std::string get_text(int col) const;
    std::optional<std::int64_t> get_opt_int64(int col) const;
    std::optional<std::string> get_opt_text(int col) const;
    std::optional<double> get_opt_double(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Statement(Connection* conn, sqlite3_stmt* stmt, detail::CacheSlot* slot);
    SqlError bind_error(int rc) const;

    Connection* conn_;
    sqlite3_stmt* stmt_;
    detail::CacheSlot* slot_;  // null when owned
    int bind_rc_ = 0;  // first bind failure, reported by step()
};

// `path` as a "file:" URI: the bytes that would end its path or read as an
// escape are escaped; the caller adds the query ("?mode=ro").
std::string file_uri(const std::string& path);

class Connection {
public:
    // Opens (and creates when missing) the database at `path`; URI file names
    // accepted. `vfs` names a registered VFS, none for the default one.
    static SqlResult<Connection> open(const std::string& path, const char* vfs = nullptr);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    ~Connection();

    // Runs a script of one or more statements without binds.
    SqlResult<void> exec(std::string_view script);
    // Prepares `sql` or takes it from the cache.
    SqlResult<Statement> prepare(std::string_view sql);
    // Prepares `sql` for this one use, outside the cache: a text that changes
    // with its data (an IN list's length) would otherwise keep a statement
    // for every length met, for as long as the connection lives.
    SqlResult<Statement> prepare_uncached(std::string_view sql);

    int changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;  // false in autocommit mode
    const std::string& path() const { return path_; }
    sqlite3* raw() const { return db_; }

    SqlError last_error(int rc) const;

    // The last connection to close then leaves the file and its WAL as they
    // are, instead of copying the WAL into the file.
    void skip_checkpoint_on_close();
    // As skip_checkpoint_on_close() when this connection closes while `hold`
    // reads true: a WAL not yet known to be the file's own is not copied in.
    void skip_checkpoint_on_close_while(std::shared_ptr<const std::atomic<bool>> hold);

private:
    SqlError last_error(int rc, const char* text) const;  // `text` in place of SQLite's message when given
    friend class Statement;
    friend class Savepoint;
    Connection(sqlite3* db, std::string path);
    void give_back(sqlite3_stmt* stmt, detail::CacheSlot* slot);
    SqlResult<detail::SavepointStatements*> savepoint_statements(std::string_view name);
    SqlResult<void> run_once(sqlite3_stmt* stmt);
    void close();

    sqlite3* db_ = nullptr;
    std::string path_;
    std::map<std::string, detail::CacheSlot, std::less<>> cache_;  // nodes stay put: statements point at them
    std::vector<std::unique_ptr<detail::SavepointStatements>> savepoints_;
    std::shared_ptr<const std::atomic<bool>> hold_checkpoint_;
};

// A named savepoint that rolls back unless released. Nests inside a transaction
// or starts one in autocommit mode. Its statements are prepared once per
// connection and name, since the writer opens one for every operation.
class Savepoint {
public:
    static SqlResult<Savepoint> begin(Connection& conn, std::string_view name);
    Savepoint(Savepoint&& other) noexcept;
    Savepoint(const Savepoint&) = delete;
    ~Savepoint();
    SqlResult<void> release();
    SqlResult<void> rollback();  // ROLLBACK TO + RELEASE: the savepoint's work is undone

private:
    Savepoint(Connection* conn, detail::SavepointStatements* st) : conn_(conn), st_(st) {}
    Connection* conn_;
    detail::SavepointStatements* st_;
    bool open_ = true;
};

}  // namespace vellora::core::db::sqlite
