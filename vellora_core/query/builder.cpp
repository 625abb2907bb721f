/*
 * Turns column descriptions, filters and assignments into SQL text with "?" markers and a bind
 * list in the same order. Filters are fragments that pair text with its values; a condition joins
 * them, and append_where copies the joined result into a statement. Each statement function writes
 * its clauses from left to right, so binds land in marker order, then hands the statement to
 * finish, which refuses one that carries more than kMaxBinds values. No state is kept between
 * calls.
 */
#include "vellora_core/query/builder.h"

#include <utility>

namespace vellora::core::query {

std::string QueryError::message() const {
    switch (kind) {
        case QueryErrorKind::NoChanges:
            return "There are no changes to save. This query cannot be built";
        case QueryErrorKind::TooManyBinds:
            return "Too many bound values in one statement: " + detail + " (at most " +
                   std::to_string(kMaxBinds) + ")";
    }
    return detail;
}

std::string quote_ident(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('`');
    for (char c : name) {
        // Without the doubling, a backquote inside the name would end the quoted identifier early.
        if (c == '`') out.push_back('`');
        out.push_back(c);
    }
    out.push_back('`');
    return out;
}

std::string Column::qualified() const { return quote_ident(table) + "." + quote_ident(name); }

Bind int_bind(std::int64_t v) { return Bind{SqlType::Int, v}; }
Bind bigint_bind(std::int64_t v) { return Bind{SqlType::BigInt, v}; }

// Text and binds have to grow together, or the markers would no longer line up with their values.
// The variable flag sticks: one part with a list marks the whole.
void Fragment::append(const Fragment& other) {
    text += other.text;
    binds.insert(binds.end(), other.binds.begin(), other.binds.end());
    variable = variable || other.variable;
}

namespace filter {
namespace {
Fragment compare(const Column& c, std::string_view op, Value v) {
    Fragment f;
    f.text = c.qualified();
    f.text += op;
    f.text += "?";
    // The column stamps its declared type on the bind, since the value alone can't tell a SmallInt
    // from a BigInt.
    f.binds.push_back(c.bind(std::move(v)));
    return f;
}

Fragment membership(const Column& c, std::string_view op, std::string_view empty_text,
                    const std::vector<Value>& vs) {
    Fragment f;
    // The constant text binds nothing and leaves variable false, so a statement with an empty list
    // stays cacheable.
    if (vs.empty()) {
        f.text = empty_text;
        return f;
    }
    f.variable = true;
    f.text = c.qualified();
    f.text += op;
    for (std::size_t i = 0; i < vs.size(); ++i) {
        if (i) f.text += ", ";
        f.text += "?";
        f.binds.push_back(c.bind(vs[i]));
    }
    f.text += ")";
    return f;
}
}  // namespace

Fragment eq(const Column& c, Value v) { return compare(c, " = ", std::move(v)); }
Fragment ne(const Column& c, Value v) { return compare(c, " != ", std::move(v)); }
Fragment lt(const Column& c, Value v) { return compare(c, " < ", std::move(v)); }
Fragment gt(const Column& c, Value v) { return compare(c, " > ", std::move(v)); }
Fragment ge(const Column& c, Value v) { return compare(c, " >= ", std::move(v)); }
Fragment le(const Column& c, Value v) { return compare(c, " <= ", std::move(v)); }

Fragment is_null(const Column& c) { return Fragment{c.qualified() + " IS NULL", {}}; }
Fragment is_not_null(const Column& c) { return Fragment{c.qualified() + " IS NOT NULL", {}}; }

Fragment lower_eq(const Column& c, std::string v) {
    Fragment f;
    f.text = "lower(" + c.qualified() + ") = ?";
    f.binds.push_back(c.bind(std::move(v)));
    return f;
}

Fragment in(const Column& c, const std::vector<Value>& vs) { return membership(c, " IN (", "1=0", vs); }
Fragment not_in(const Column& c, const std::vector<Value>& vs) {
    return membership(c, " NOT IN (", "1=1", vs);
}

Fragment closed_range(const Column& c, Value lo, Value hi) {
    Fragment f = ge(c, std::move(lo));
    f.text += " AND ";
    // append brings the upper bound's bind along, so the values end up as lo, hi like their
    // markers.
    f.append(le(c, std::move(hi)));
    return f;
}

Fragment half_open_range(const Column& c, Value lo, Value hi) {
    Fragment f = ge(c, std::move(lo));
    f.text += " AND ";
    // The upper bound is excluded, so of two ranges that meet at a border only the later one
    // matches a row lying on it.
    f.append(lt(c, std::move(hi)));
    return f;
}
}  // namespace filter

Condition& Condition::add(const Fragment& f) {
    // No parentheses are added, so a fragment with an OR at its top level must bring its own: AND
    // binds tighter.
    if (!empty_) frag_.text += " AND ";
    frag_.append(f);
    empty_ = false;
    return *this;
}

Assign Assign::set(const Column& c, Value v) {
    return Assign{c, Fragment{"?", {c.bind(std::move(v))}}};
}

// NULL goes through a marker too, so clearing a column and setting it share one text.
Assign Assign::set_null(const Column& c) { return Assign{c, Fragment{"?", {c.null()}}}; }

Assign Assign::set_opt(const Column& c, std::optional<Value> v) {
    // Only an absent optional drops the column. A present monostate value goes on to set and
    // writes NULL.
    if (!v) return Assign{c, std::nullopt};
    return set(c, std::move(*v));
}

Assign Assign::increment(const Column& c) {
    return Assign{c, Fragment{"(" + c.qualified() + " + ?)", {Bind{SqlType::Int, std::int64_t{1}}}}};
}

namespace {
QResult<Statement> finish(Statement st) {
    // Binds of all clauses count together: 32766 list values pass alone, but a LIMIT makes 32767
    // and is refused.
    if (st.binds.size() > kMaxBinds) {
        return err(QueryError{QueryErrorKind::TooManyBinds, std::to_string(st.binds.size())});
    }
    return st;
}

void append_ordering(Statement& st, const std::vector<OrderTerm>& order) {
    if (order.empty()) return;
    st.text += " ORDER BY ";
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) st.text += ", ";
        st.text += order[i].col.qualified();
        // Dir::None writes no keyword, which SQLite sorts as ascending.
        if (order[i].dir == Dir::Asc) st.text += " ASC";
        if (order[i].dir == Dir::Desc) st.text += " DESC";
    }
}

void append_where(Statement& st, const Condition& where) {
    if (where.empty()) return;
    st.text += " WHERE ";
    st.text += where.fragment().text;
    st.binds.insert(st.binds.end(), where.fragment().binds.begin(), where.fragment().binds.end());
    if (where.fragment().variable) st.cacheable = false;
}

QResult<Statement> insert_like(std::string_view verb, std::string_view table,
                               const std::vector<Assign>& values) {
    // Its text changes only with the columns given: a few shapes, kept.
    Statement st;
    st.text = std::string(verb) + " INTO " + quote_ident(table) + " ";
    std::string cols, marks;
    bool any = false;
    for (const Assign& a : values) {
        // Skipping comes before the separators, so an absent first value leaves no stray comma.
        if (a.empty()) continue;
        if (any) {
            cols += ", ";
            marks += ", ";
        }
        any = true;
        cols += quote_ident(a.col.name);
        marks += a.value->text;
        st.binds.insert(st.binds.end(), a.value->binds.begin(), a.value->binds.end());
    }
    if (!any) {
        st.text += "DEFAULT VALUES";
    } else {
        st.text += "(" + cols + ") VALUES (" + marks + ")";
    }
    return finish(std::move(st));
}
}  // namespace

QResult<Statement> select(const SelectSpec& spec) {
    Statement st;
    st.text = "SELECT ";
    if (spec.columns.empty()) {
        st.text += "COUNT(*)";
    } else {
        for (std::size_t i = 0; i < spec.columns.size(); ++i) {
            if (i) st.text += ", ";
            st.text += spec.columns[i].qualified();
        }
    }
    st.text += " FROM ";
    st.text += quote_ident(spec.table);
    append_where(st, spec.where);
    append_ordering(st, spec.order);
    if (spec.limit) {
        st.text += " LIMIT ?";
        st.binds.push_back(bigint_bind(*spec.limit));
    }
    return finish(std::move(st));
}

QResult<Statement> update(std::string_view table, const std::vector<Assign>& sets, const Condition& where) {
    bool any = false;
    for (const Assign& a : sets) any = any || !a.empty();
    // This check comes first because an UPDATE with nothing after SET is not valid SQL.
    if (!any) return err(QueryError{QueryErrorKind::NoChanges, {}});

    // Kept like an insert's, unless its condition holds an IN list.
    Statement st;
    st.text = "UPDATE " + quote_ident(table) + " SET ";
    bool first = true;
    for (const Assign& a : sets) {
        if (a.empty()) continue;
        if (!first) st.text += ", ";
        first = false;
        // The assigned column stays unqualified, as SQLite's SET clause requires; the expression
        // on the right may name the table.
        st.text += quote_ident(a.col.name) + " = " + a.value->text;
        st.binds.insert(st.binds.end(), a.value->binds.begin(), a.value->binds.end());
    }
    append_where(st, where);
    return finish(std::move(st));
}

QResult<Statement> insert(std::string_view table, const std::vector<Assign>& values) {
    return insert_like("INSERT", table, values);
}

QResult<Statement> replace(std::string_view table, const std::vector<Assign>& values) {
    return insert_like("REPLACE", table, values);
}

QResult<Statement> delete_from(std::string_view table, const std::optional<Condition>& where) {
    Statement st;
    st.text = "DELETE FROM " + quote_ident(table);
    // A condition that is present but empty writes no WHERE either, so it deletes every row just
    // like an absent one.
    if (where) append_where(st, *where);
    return finish(std::move(st));
}

std::vector<Value> id_values(const std::vector<std::int64_t>& ids) {
    // Order and duplicates are kept, and each id takes one bind.
    return std::vector<Value>(ids.begin(), ids.end());
}

std::string missing_column_message(std::string_view column) {
    return "Column `" + std::string(column) + "` was not present in query";
}

}  // namespace vellora::core::query
