/*
 * Builds the statements that read and write folder rows, plus one read of the counters table;
 * nothing is executed here, so the caller runs each result. Reads of folders start from a shared
 * whole-row select, and writes to existing rows are narrowed by entry id. The writes treat the
 * revision in three ways: single-attribute writes add one, the counter write leaves it alone, and
 * the partial and replacing writes store what the caller gives. Absent texts also differ: some
 * writes turn them into NULL, others leave the column out.
 */
#include "vellora_core/query/folder_statements.h"

#include "vellora_core/query/columns.h"

namespace vellora::core::query {

namespace F = folders;

namespace {
Condition folder_statements_by_id(std::int64_t id) { return Condition().add(filter::eq(F::entry_id, id)); }

// For writes where an absent value means "clear": the column is still assigned, with NULL.
// Swapping this with present_text would silently turn a clear into a keep.
Value text_or_null(const std::optional<std::string>& v) {
    if (!v) return std::monostate{};
    return *v;
}

// For writes where an absent value means "do not touch": set_opt then drops the column from the
// statement. An empty string is present and is still written as empty text.
std::optional<Value> present_text(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return Value(*v);
}

// The braces widen to the 64-bit integer that is bound and refuse a narrowing type at compile
// time, so one template serves both the 32-bit and the 64-bit fields.
template <class T>
std::optional<Value> present_int(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return Value(std::int64_t{*v});
}

// Has no filter, order or limit; callers add what they need. Callers read cells by position, so
// the order of F::row is part of the contract.
SelectSpec whole_rows() {
    SelectSpec s;
    s.table = F::table;
    s.columns = {F::row.begin(), F::row.end()};
    return s;
}

// Value and revision change in one UPDATE, so neither can be stored without the other. Clearing
// the layout at revision 9 gives NULL and revision 10. An unknown entry id changes no row.
QResult<Statement> attribute(std::int64_t entry_id, const Column& c, Value v) {
    return update(F::table, {Assign::set(c, std::move(v)), Assign::increment(F::revision)}, folder_statements_by_id(entry_id));
}
}  // namespace

QResult<Statement> fetch_folder_with_conn(std::int64_t entry_id) {
    SelectSpec s = whole_rows();
    s.where = folder_statements_by_id(entry_id);
    s.limit = 1;
    return select(s);
}

// No order is requested, so callers must not rely on the sequence of the rows.
QResult<Statement> load_all_folders() { return select(whole_rows()); }

// Selects the whole row with the lowest ranking and computes no new number: rankings 5, 3 and 8
// give the row with 3. An empty table gives no row.
QResult<Statement> get_next_folder_ranking_with_conn() {
    SelectSpec s = whole_rows();
    s.order = {{F::ranking, Dir::Asc}};
    s.limit = 1;
    return select(s);
}

QResult<Statement> update_folder_ranking(std::int64_t entry_id, std::int64_t ranking) {
    return attribute(entry_id, F::ranking, ranking);
}
QResult<Statement> update_folder_layout(std::int64_t entry_id, const std::optional<std::string>& layout) {
    return attribute(entry_id, F::layout, text_or_null(layout));
}
QResult<Statement> update_folder_sort_by(std::int64_t entry_id, const std::optional<std::string>& sort_by) {
    return attribute(entry_id, F::sort_by, text_or_null(sort_by));
}
QResult<Statement> update_folder_sort_order(std::int64_t entry_id, const std::optional<std::string>& sort_order) {
    return attribute(entry_id, F::sort_order, text_or_null(sort_order));
}

// Leaves the revision alone, so a recount does not look like an edit of the folder's attributes.
QResult<Statement> update_folder_counters(std::int64_t entry_id, std::int32_t file_count, std::int32_t folder_count) {
    return update(F::table,
                  {Assign::set(F::file_count, std::int64_t{file_count}),
                   Assign::set(F::folder_count, std::int64_t{folder_count})},
                  folder_statements_by_id(entry_id));
}

// A present revision is stored as given, not added to. Absence means "keep", so this call cannot
// clear a layout or sort setting; the single-attribute writes with an empty value do that.
QResult<Statement> update_folder(std::int64_t entry_id, const FolderUpdate& u) {
    return update(F::table,
                  {Assign::set_opt(F::revision, present_int(u.revision)),
                   Assign::set_opt(F::file_count, present_int(u.file_count)),
                   Assign::set_opt(F::folder_count, present_int(u.folder_count)),
                   Assign::set_opt(F::ranking, present_int(u.ranking)),
                   Assign::set_opt(F::layout, present_text(u.layout)),
                   Assign::set_opt(F::sort_by, present_text(u.sort_by)),
                   Assign::set_opt(F::sort_order, present_text(u.sort_order))},
                  folder_statements_by_id(entry_id));
}

// An UPDATE, so a missing row is not created. Texts carried in f are ignored even when they are
// present.
QResult<Statement> replace_folder_row(const FolderColumns& f) {
    return update(F::table,
                  {Assign::set(F::revision, std::int64_t{f.revision}),
                   Assign::set(F::file_count, std::int64_t{f.file_count}),
                   Assign::set(F::folder_count, std::int64_t{f.folder_count}), Assign::set(F::ranking, f.ranking)},
                  folder_statements_by_id(f.entry_id));
}

QResult<Statement> create_folder_with_conn(const FolderColumns& f) {
    return insert(F::table, {Assign::set(F::entry_id, f.entry_id), Assign::set(F::revision, std::int64_t{f.revision}),
                             Assign::set(F::file_count, std::int64_t{f.file_count}),
                             Assign::set(F::folder_count, std::int64_t{f.folder_count}),
                             Assign::set(F::ranking, f.ranking), Assign::set_opt(F::layout, present_text(f.layout)),
                             Assign::set_opt(F::sort_by, present_text(f.sort_by)),
                             Assign::set_opt(F::sort_order, present_text(f.sort_order))});
}

QResult<Statement> insert_folder_row_v4(std::int64_t entry_id, std::int32_t revision, std::int32_t file_count,
                                        std::int32_t folder_count, std::int64_t ranking) {
    // The empty braces are absent texts, which the insert leaves out.
    return create_folder_with_conn(FolderColumns{entry_id, revision, file_count, folder_count, ranking, {}, {}, {}});
}

QResult<Statement> delete_folder_with_conn(std::int64_t entry_id) { return delete_from(F::table, folder_statements_by_id(entry_id)); }

QResult<Statement> select_entry_counters() {
    SelectSpec s;
    s.table = entry_counters::table;
    s.columns = {entry_counters::row.begin(), entry_counters::row.end()};
    return select(s);
}

}  // namespace vellora::core::query
