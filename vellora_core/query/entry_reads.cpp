#include "vellora_core/query/entry_reads.h"

#include "vellora_core/query/columns.h"

namespace vellora::core::query {

namespace E = entries;

namespace {
std::vector<Column> entry_row() { return {E::row.begin(), E::row.end()}; }

SelectSpec rows_where(Condition where) {
    SelectSpec s;
    s.table = E::table;
    s.columns = entry_row();
    s.where = std::move(where);
    return s;
}

QResult<Statement> one_row(Condition where) {
    SelectSpec s = rows_where(std::move(where));
    s.limit = 1;
    return select(s);
}

Condition children_of(std::int64_t folder_id, ChildKind kind) {
    Condition c;
    c.add(filter::eq(E::parent_id, folder_id));
    if (kind == ChildKind::Folders) c.add(filter::eq(E::kind, kKindFolder));
    if (kind == ChildKind::Files) c.add(filter::eq(E::kind, kKindFile));
    return c;
}

std::vector<OrderTerm> child_order(std::int64_t folder_id) {
    // The trash lists the most recently trashed first.
    if (folder_id == db::TRASH_ID) return {{E::updated_at, Dir::Desc}, {E::id, Dir::Asc}};
    return {{E::ranking, Dir::Asc}};
}

void add_kind(Condition& c, EntryType t) {
    if (t == EntryType::Folder) c.add(filter::eq(E::kind, kKindFolder));
    if (t == EntryType::File) c.add(filter::eq(E::kind, kKindFile));
}

// The collection condition shared by the listing and the count, except All.
void add_collection(Condition& c, const Collection& col) {
    switch (col.kind) {
        case Collection::Kind::All:
            c.add(filter::ne(E::parent_id, db::TRASH_ID));
            break;
        case Collection::Kind::Uncategorized:
            c.add(filter::eq(E::parent_id, db::ROOT_ID));
            break;
        case Collection::Kind::Untagged:
            c.add(filter::is_null(E::tags));
            break;
        case Collection::Kind::Folder:
            c.add(filter::eq(E::parent_id, col.folder_id));
            break;
    }
}
}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

QResult<Statement> fetch_entry_with_conn(std::int64_t id) {
    // Read after every write of an entry: its text is built once per thread,
    // only the id changes (the first bind; the LIMIT follows it).
    thread_local std::optional<Statement> built;
    if (!built) {
        auto st = one_row(Condition().add(filter::eq(E::id, id)));
        if (!st.ok()) return st;
        built = *st;
        return st;
    }
    Statement st = *built;
    st.binds.front().value = id;
    return st;
}

QResult<Statement> fetch_entry_by_name_with_conn(std::int64_t parent_id, const std::string& name) {
    return one_row(Condition().add(filter::eq(E::parent_id, parent_id)).add(filter::eq(E::name, name)));
}

namespace {
// Letters of the lowered name whose case the name ranges spell out: 2^5
// ranges at most.
constexpr int kCaseLetters = 5;

// The names of the folder that can equal `lowered` in lower(): those that
// begin with one of the case spellings of its first letters. Each range is
// one seek on the (parent_id, name) index, so the lookup no longer reads
// every child of a large folder. None when no range can be built.
std::optional<Fragment> case_ranges(std::int64_t parent_id, const std::string& lowered) {
    std::size_t end = 0;
    std::vector<std::size_t> letters;
    while (end < lowered.size()) {
        const char ch = lowered[end];
        if (ch >= 'a' && ch <= 'z') {
            if (static_cast<int>(letters.size()) == kCaseLetters) break;
            letters.push_back(end);
        }
        ++end;
    }
    if (end == 0 || static_cast<unsigned char>(lowered[end - 1]) == 0xFF) return std::nullopt;
    Fragment any;
    any.text = "(";
    for (std::uint32_t mask = 0; mask < (1u << letters.size()); ++mask) {
        std::string lo = lowered.substr(0, end);
        for (std::size_t i = 0; i < letters.size(); ++i) {
            if (mask & (1u << i)) lo[letters[i]] = static_cast<char>(lo[letters[i]] - 'a' + 'A');
        }
        std::string hi = lo;
        hi.back() = static_cast<char>(static_cast<unsigned char>(hi.back()) + 1);
        if (mask != 0) any.text += " OR ";
        Fragment one;
        one.text = "(";
        one.append(filter::eq(E::parent_id, parent_id));
        one.text += " AND ";
        one.append(filter::half_open_range(E::name, std::move(lo), std::move(hi)));
        one.text += ")";
        any.append(one);
    }
    any.text += ")";
    return any;
}
}  // namespace

QResult<Statement> fetch_entry_by_lower_name_with_conn(std::int64_t parent_id, std::string_view name) {
    const std::string lowered = ascii_lower(name);
    auto ranges = case_ranges(parent_id, lowered);
    Condition where;
    where.add(ranges ? *ranges : filter::eq(E::parent_id, parent_id));
    return one_row(where.add(filter::lower_eq(E::name, lowered)));
}

QResult<Statement> fetch_entry_by_inode(std::int64_t inode) {
    return one_row(Condition().add(filter::eq(E::inode, inode)));
}

QResult<Statement> select_entries_by_content_hash(const std::string& hash) {
    return select(rows_where(Condition().add(filter::eq(E::content_hash, hash))));
}

QResult<Statement> load_entries_by_ids_with_conn(const std::vector<std::int64_t>& ids) {
    return select(rows_where(Condition().add(filter::in(E::id, id_values(ids)))));
}

std::vector<std::vector<std::int64_t>> split_ids(const std::vector<std::int64_t>& ids, std::size_t batch) {
    std::vector<std::vector<std::int64_t>> out;
    if (batch == 0) batch = kIdBatch;
    for (std::size_t i = 0; i < ids.size(); i += batch) {
        const std::size_t end = std::min(ids.size(), i + batch);
        out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

QResult<Statement> find_children_with_conn(std::int64_t folder_id) {
    return select(rows_where(Condition().add(filter::eq(E::parent_id, folder_id))));
}

QResult<Statement> find_scan_children_with_conn(std::int64_t folder_id) {
    SelectSpec s;
    s.table = E::table;
    s.columns = {E::id, E::name, E::kind, E::is_hidden, E::inode, E::mtime, E::size};
    s.where = Condition().add(filter::eq(E::parent_id, folder_id));
    return select(s);
}

QResult<Statement> load_all_child_folders_with_conn(std::int64_t folder_id) {
    SelectSpec s;
    s.table = E::table;
    s.columns = {E::id};
    s.where = children_of(folder_id, ChildKind::Folders);
    return select(s);
}

QResult<Statement> count_children_of_kind(std::int64_t folder_id, std::int64_t kind) {
    SelectSpec s;
    s.table = E::table;
    s.where.add(filter::eq(E::parent_id, folder_id)).add(filter::eq(E::kind, kind));
    s.limit = 1;
    return select(s);
}

QResult<Statement> count_entries_of_kind_with_conn() {
    SelectSpec s;
    s.table = E::table;
    s.where.add(filter::eq(E::kind, kKindFile));
    s.limit = 1;
    return select(s);
}

QResult<Statement> count_all_entries() {
    SelectSpec s;
    s.table = E::table;
    return select(s);
}

QResult<Statement> fetch_entries_above_with_conn(std::int64_t folder_id, std::int64_t ranking, std::int64_t limit) {
    SelectSpec s = rows_where(Condition().add(filter::eq(E::parent_id, folder_id)).add(filter::lt(E::ranking, ranking)));
    s.order = {{E::ranking, Dir::Desc}};
    s.limit = limit;
    return select(s);
}

QResult<Statement> fetch_entries_below_with_conn(std::int64_t folder_id, std::int64_t ranking, std::int64_t limit) {
    SelectSpec s = rows_where(Condition().add(filter::eq(E::parent_id, folder_id)).add(filter::gt(E::ranking, ranking)));
    s.order = {{E::ranking, Dir::Asc}};
    s.limit = limit;
    return select(s);
}

QResult<Statement> fetch_front_entries_with_conn(std::int64_t folder_id, std::int64_t limit) {
    SelectSpec s = rows_where(Condition().add(filter::eq(E::parent_id, folder_id)));
    s.order = {{E::ranking, Dir::Asc}};
    s.limit = limit;
    return select(s);
}

QResult<Statement> fetch_first_child_of_kind(std::int64_t folder_id) {
    SelectSpec s = rows_where(children_of(folder_id, ChildKind::Files));
    s.order = {{E::ranking, Dir::Asc}};
    s.limit = 1;
    return select(s);
}

QResult<Statement> fetch_last_child_of_kind(std::int64_t folder_id) {
    SelectSpec s = rows_where(children_of(folder_id, ChildKind::Folders));
    s.order = {{E::ranking, Dir::Desc}};
    s.limit = 1;
    return select(s);
}

QResult<Statement> scan_entries(std::int64_t page_size, std::optional<std::int64_t> cursor, ScanDirection dir) {
    SelectSpec s = rows_where({});
    const bool asc = dir == ScanDirection::Ascending;
    if (cursor) s.where.add(asc ? filter::gt(E::id, *cursor) : filter::lt(E::id, *cursor));
    s.order = {{E::id, asc ? Dir::Asc : Dir::Desc}};
    s.limit = page_size;
    return select(s);
}

QResult<Statement> select_tagged_entries_page(std::int64_t cursor, std::int64_t page_size) {
    SelectSpec s;
    s.table = E::table;
    s.columns = {E::id, E::revision, E::tags};
    s.where.add(filter::is_not_null(E::tags)).add(filter::gt(E::id, cursor));
    s.order = {{E::id, Dir::Asc}};
    s.limit = page_size;
    return select(s);
}

QResult<Statement> find_children(std::int64_t folder_id, ChildKind kind) {
    SelectSpec s = rows_where(children_of(folder_id, kind));
    s.order = child_order(folder_id);
    return select(s);
}

QResult<Statement> find_children_ids(std::int64_t folder_id, ChildKind kind) {
    SelectSpec s;
    s.table = E::table;
    s.columns = {E::id};
    s.where = children_of(folder_id, kind);
    s.order = child_order(folder_id);
    return select(s);
}

QResult<Statement> query_entries(const Query& q) {
    std::optional<std::pair<UtcDateTime, UtcDateTime>> range;
    if (q.section) {
        range = q.section->to_range();
    } else if (q.segment) {
        range = q.segment->to_utc_range();
    }
    return query_entries(q, range);
}

QResult<Statement> query_entries(const Query& q, const std::optional<std::pair<UtcDateTime, UtcDateTime>>& range) {
    SelectSpec s;
    s.table = E::table;
    s.columns = {E::id, E::parent_id};
    add_collection(s.where, q.collection);
    add_kind(s.where, q.entry_type);
    if (q.cursor) s.where.add(q.reverse ? filter::lt(E::id, *q.cursor) : filter::gt(E::id, *q.cursor));
    if (range) s.where.add(filter::half_open_range(E::created_at, range->first, range->second));
    s.order = {{E::id, q.reverse ? Dir::Desc : Dir::Asc}};
    // The page size is unsigned on the wire; a negative one would mean "no limit" to SQLite.
    s.limit = q.limit < 0 ? 0 : q.limit;
    return select(s);
}

QResult<Statement> count_in_folder_tree(const Query& q, const std::vector<std::int64_t>& trash_folder_ids) {
    SelectSpec s;
    s.table = E::table;
    if (q.collection.kind == Collection::Kind::All) {
        std::vector<Value> ids = id_values(trash_folder_ids);
        ids.emplace_back(db::TRASH_ID);
        s.where.add(filter::not_in(E::parent_id, ids));
    } else {
        add_collection(s.where, q.collection);
    }
    add_kind(s.where, q.entry_type);
    s.limit = 1;
    return select(s);
}

}  // namespace vellora::core::query
