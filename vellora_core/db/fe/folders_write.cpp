// Folder attribute writes: each loads the row, skips when nothing would
// change, writes, reads back and reports FolderUpdated.
#include "base/log.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/query/columns.h"
#include "vellora_core/query/folder_statements.h"

namespace vellora::core::db::fe::entries {
namespace {

// Runs the sequence the update functions below share. build receives the stored row and answers
// with a statement, an empty optional when nothing needs writing, or an error. A missing folder,
// an empty answer and a statement that touches no row all come back as an empty MaybeFolder, so
// callers cannot tell these three apart.
template <class Build>
R<MaybeFolder> write_folder(Conn& c, std::int64_t id, EventList* ev, Build build) {
    VL_TRY_ASSIGN(MaybeFolder old, fetch_folder_with_conn(c, id));
    if (!old) return MaybeFolder();
    // build runs only after the row is loaded, so its comparison is against what the database
    // holds now and not against a copy the caller kept.
    VL_TRY_ASSIGN(std::optional<query::QResult<query::Statement>> st, build(*old));
    if (!st) return MaybeFolder();
    VL_TRY_ASSIGN(int n, execute(c, *st));
    // With no row changed there is nothing to report, so this returns before the event step.
    if (n == 0) return MaybeFolder();
    // The event step takes the row as it was before the write, which is why old is loaded first
    // and kept unmodified until here.
    VL_TRY_ASSIGN(Folder now, push_folder_updated(c, *old, ev));
    return MaybeFolder(std::move(now));
}

using MaybeStmt = R<std::optional<query::QResult<query::Statement>>>;

}  // namespace

R<MaybeFolder> update_folder_ranking(Conn& c, std::int64_t id, std::int64_t ranking, EventList* ev) {
    log::Span span("update_folder_ranking");
    return write_folder(c, id, ev, [&](const Folder& old) -> MaybeStmt {
        // Setting a ranking of 5000 on a folder already at 5000 ends here, with no statement and
        // no event.
        if (old.ranking == ranking) return std::optional<query::QResult<query::Statement>>();
        return std::optional(query::update_folder_ranking(id, ranking));
    });
}

R<MaybeFolder> update_folder_layout(Conn& c, std::int64_t id, const std::optional<std::string>& layout, EventList* ev) {
    log::Span span("update_folder_layout");
    return write_folder(c, id, ev, [&](const Folder& old) -> MaybeStmt {
        // Optionals compare by presence first: two absent layouts are equal, while an absent
        // layout and an empty text differ and lead to a write.
        if (old.layout == layout) return std::optional<query::QResult<query::Statement>>();
        return std::optional(query::update_folder_layout(id, layout));
    });
}

R<MaybeFolder> update_folder_sort_by(Conn& c, std::int64_t id, SortBy sort_by, EventList* ev) {
    log::Span span("update_folder_sort_by");
    return write_folder(c, id, ev, [&](const Folder& old) -> MaybeStmt {
        if (old.sort_by == sort_by) return std::optional<query::QResult<query::Statement>>();
        // The comparison above uses the typed value; the statement takes its text form.
        return std::optional(query::update_folder_sort_by(id, std::string(to_text(sort_by))));
    });
}

R<MaybeFolder> update_folder_sort_order(Conn& c, std::int64_t id, SortOrder sort_order, EventList* ev) {
    log::Span span("update_folder_sort_order");
    return write_folder(c, id, ev, [&](const Folder& old) -> MaybeStmt {
        if (old.sort_order == sort_order) return std::optional<query::QResult<query::Statement>>();
        return std::optional(query::update_folder_sort_order(id, std::string(to_text(sort_order))));
    });
}

R<MaybeFolder> update_folder_counters(Conn& c, std::int64_t id, EventList* ev) {
    log::Span span("update_folder_counters");
    return write_folder(c, id, ev, [&](const Folder& old) -> MaybeStmt {
        // Both counts are taken afresh on the same connection, and an error in either leaves the
        // lambda before a statement is built.
        VL_TRY_ASSIGN(std::int64_t files, count_files_with_conn(c, id));
        VL_TRY_ASSIGN(std::int64_t folders, count_folders_with_conn(c, id));
        // Narrowing comes before the comparison, so the values compared are exactly the ones
        // written.
        const auto f32 = static_cast<std::int32_t>(files);
        const auto d32 = static_cast<std::int32_t>(folders);
        if (f32 == old.file_count && d32 == old.folder_count) return std::optional<query::QResult<query::Statement>>();
        return std::optional(query::update_folder_counters(id, f32, d32));
    });
}

R<MaybeFolder> update_folder(Conn& c, std::int64_t id, const FolderChanges& ch, EventList* ev) {
    log::Span span("update_folder");
    namespace F = query::folders;
    using query::Assign;
    using query::Value;
    // An absent text becomes the monostate value, which stands for NULL.
    auto text_or_null = [](const std::optional<std::string>& v) -> Value {
        return v ? Value(*v) : Value(std::monostate{});
    };
    // The text fields carry two levels of optional. With the outer one empty, set_opt gets
    // nullopt; with only the inner one empty, it gets the NULL value, which clears the column. The
    // numeric fields have just the outer level.
    std::vector<Assign> sets{
        Assign::set_opt(F::revision, ch.revision ? std::optional<Value>(std::int64_t{*ch.revision}) : std::nullopt),
        Assign::set_opt(F::file_count, ch.file_count ? std::optional<Value>(std::int64_t{*ch.file_count}) : std::nullopt),
        Assign::set_opt(F::folder_count, ch.folder_count ? std::optional<Value>(std::int64_t{*ch.folder_count}) : std::nullopt),
        Assign::set_opt(F::ranking, ch.ranking ? std::optional<Value>(*ch.ranking) : std::nullopt),
        Assign::set_opt(F::layout, ch.layout ? std::optional<Value>(text_or_null(*ch.layout)) : std::nullopt),
        Assign::set_opt(F::sort_by, ch.sort_by ? std::optional<Value>(text_or_null(
                                                     *ch.sort_by ? std::optional<std::string>(std::string(to_text(**ch.sort_by))) : std::nullopt))
                                               : std::nullopt),
        Assign::set_opt(F::sort_order, ch.sort_order ? std::optional<Value>(text_or_null(
                                                           *ch.sort_order ? std::optional<std::string>(std::string(to_text(**ch.sort_order))) : std::nullopt))
                                                     : std::nullopt),
    };
    auto st = query::update(F::table, sets, query::Condition().add(query::filter::eq(F::entry_id, id)));
    // The statement does not depend on the stored row, so it is built beforehand and the lambda
    // ignores its argument. The load in write_folder still serves to detect a missing folder and
    // to supply the old row for the event.
    return write_folder(c, id, ev, [&](const Folder&) -> MaybeStmt { return std::optional(st); });
}

}  // namespace vellora::core::db::fe::entries
