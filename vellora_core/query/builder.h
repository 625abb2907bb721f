// The statement builder behind every SQL statement of the library databases.
//
// A statement is its text plus the ordered list of bound values. Values never
// reach the text: each one becomes a "?" and is appended to the bind list at the
// moment its marker is written, so the text depends only on the statement's
// shape. Table and column names are compile-time constants of the schema
// description; they are the only names that reach the text, backquoted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vellora::core::query {

// The SQL type a bind carries: the declared type of the column it is compared
// with or assigned to. LIMIT values are BigInt.
enum class SqlType { SmallInt, Int, BigInt, Bool, Real, Text, Blob, Timestamp };

// Date-times without zone that stand for UTC instants. Their stored form belongs
// to the database layer, which formats them when it binds.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob, DateTime>;

struct Bind {
    SqlType type;
    Value value;  // monostate is NULL

    bool is_null() const { return std::holds_alternative<std::monostate>(value); }
    friend bool operator==(const Bind&, const Bind&) = default;
};

struct Statement {
    std::string text;
    std::vector<Bind> binds;
    // IN lists change the text with their length: such a statement is
    // prepared for its one use, or the cache would keep one per length met.
    bool cacheable = true;
};

enum class QueryErrorKind { NoChanges, TooManyBinds };

struct QueryError {
    QueryErrorKind kind;
    std::string detail;
    std::string message() const;
};

template <class T>
using QResult = Result<T, QueryError>;

// SQLite's default limit on host parameters in one statement (since 3.32).
inline constexpr std::size_t kMaxBinds = 32766;

// Identifier rule: backquotes around the name, a backquote inside doubled.
std::string quote_ident(std::string_view name);

struct Column {
    std::string_view table;
    std::string_view name;
    SqlType type;

    Bind bind(Value v) const { return Bind{type, std::move(v)}; }
    Bind null() const { return Bind{type, std::monostate{}}; }
    std::string qualified() const;  // `table`.`column`
};

Bind int_bind(std::int64_t v);      // 32-bit integer kinds travel as int64 too
Bind bigint_bind(std::int64_t v);   // LIMIT values, ids

// A piece of SQL with the values of its markers, in order.
struct Fragment {
    std::string text;
    std::vector<Bind> binds;
    bool variable = false;  // holds an IN list, whose length shapes the text

    void append(const Fragment& other);
};

// Predicates on one column.
namespace filter {
Fragment eq(const Column& c, Value v);
Fragment ne(const Column& c, Value v);
Fragment lt(const Column& c, Value v);
Fragment gt(const Column& c, Value v);
Fragment ge(const Column& c, Value v);
Fragment le(const Column& c, Value v);
Fragment is_null(const Column& c);
Fragment is_not_null(const Column& c);
Fragment lower_eq(const Column& c, std::string v);  // lower(col) = ?
Fragment in(const Column& c, const std::vector<Value>& vs);      // "1=0" when empty
Fragment not_in(const Column& c, const std::vector<Value>& vs);  // "1=1" when empty
Fragment closed_range(const Column& c, Value lo, Value hi);      // >= ? AND <= ?
Fragment half_open_range(const Column& c, Value lo, Value hi);   // >= ? AND < ?
}  // namespace filter

// Filters joined by " AND ", left to right in the order added, no parentheses.
class Condition {
public:
    Condition() = default;
    Condition& add(const Fragment& f);
    bool empty() const { return empty_; }
    const Fragment& fragment() const { return frag_; }

private:
    Fragment frag_;
    bool empty_ = true;
};

enum class Dir { None, Asc, Desc };
struct OrderTerm {
    Column col;
    Dir dir;
};

struct SelectSpec {
    std::string_view table;
    std::vector<Column> columns;  // empty means COUNT(*)
    Condition where;
    std::vector<OrderTerm> order;
    std::optional<std::int64_t> limit;
};

// One SET or VALUES item. An absent optional value is empty: it adds no text
// and no bind.
struct Assign {
    Column col;
    std::optional<Fragment> value;

    static Assign set(const Column& c, Value v);
    static Assign set_null(const Column& c);
    // Absent leaves the assignment out; present binds the value (which may be NULL).
    static Assign set_opt(const Column& c, std::optional<Value> v);
    // col = (`table`.`col` + ?) with 1 bound as a 32-bit integer.
    static Assign increment(const Column& c);
    bool empty() const { return !value.has_value(); }
};

QResult<Statement> select(const SelectSpec& spec);
// Fails with NoChanges when every assignment is empty.
QResult<Statement> update(std::string_view table, const std::vector<Assign>& sets, const Condition& where);
// DEFAULT VALUES when every value is absent.
QResult<Statement> insert(std::string_view table, const std::vector<Assign>& values);
QResult<Statement> replace(std::string_view table, const std::vector<Assign>& values);
// Without a condition every row of the table goes.
QResult<Statement> delete_from(std::string_view table, const std::optional<Condition>& where);

// Values of a list of ids, for IN lists.
std::vector<Value> id_values(const std::vector<std::int64_t>& ids);

// Reads by column name of raw SQL results fail with this text.
std::string missing_column_message(std::string_view column);

}  // namespace vellora::core::query
