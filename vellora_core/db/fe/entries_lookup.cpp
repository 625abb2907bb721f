// Lookups of entries and folder rows.
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/query/columns.h"
#include "vellora_core/query/entry_reads.h"
#include "vellora_core/query/folder_statements.h"

namespace vellora::core::db::fe::entries {

// The query function of the same name only builds the statement; it runs here, and row_to_entry
// decodes the row.
R<MaybeEntry> fetch_entry_with_conn(Conn& c, std::int64_t id) {
    return load_first<Entry>(c, query::fetch_entry_with_conn(id), row_to_entry);
}

R<MaybeFolder> fetch_folder_with_conn(Conn& c, std::int64_t id) {
    return load_first<Folder>(c, query::fetch_folder_with_conn(id), row_to_folder);
}

R<MaybeEntry> fetch_entry_by_name_with_conn(Conn& c, std::int64_t parent_id, const std::string& name) {
    return load_first<Entry>(c, query::fetch_entry_by_name_with_conn(parent_id, name), row_to_entry);
}

// The name is passed on as given; nothing is lower-cased at this point.
R<MaybeEntry> fetch_entry_by_lowercase_name_with_conn(Conn& c, std::int64_t parent_id, const std::string& name) {
    return load_first<Entry>(c, query::fetch_entry_by_lower_name_with_conn(parent_id, name), row_to_entry);
}

R<MaybeEntry> fetch_entry_by_inode_with_conn(Conn& c, std::int64_t inode) {
    return load_first<Entry>(c, query::fetch_entry_by_inode(inode), row_to_entry);
}

R<std::vector<Entry>> find_children_with_conn(Conn& c, std::int64_t id) {
    return load_rows<Entry>(c, query::find_children_with_conn(id), row_to_entry);
}

R<std::vector<ScanChild>> find_scan_children_with_conn(Conn& c, std::int64_t id) {
    return load_rows<ScanChild>(c, query::find_scan_children_with_conn(id), [](const sqlite::Statement& r) -> R<ScanChild> {
        // A NULL in these columns is reported as an error instead of being taken for a value.
        // Columns 4 and 5, inode and mtime, may be NULL and stay empty optionals.
        if (r.is_null(0) || r.is_null(1) || r.is_null(3) || r.is_null(6)) return err(decode_error("Unexpected null for non-null column"));
        ScanChild child;
        child.id = r.get_int64(0);
        child.name = r.get_text(1);
        VL_TRY_ASSIGN(child.kind, kind_column(r, 2));
        auto mode = sync_mode_from_sql(r.get_int64(3));
        // A mode number that does not convert is an error; no default mode is put in its place.
        if (!mode.ok()) return err(decode_error(mode.error()));
        child.is_hidden = *mode;
        child.inode = r.get_opt_int64(4);
        child.mtime = r.get_opt_int64(5);
        child.size = r.get_int64(6);
        return child;
    });
}

// Appends to `out` without clearing it and leaves `parent` itself out. With A and B below the
// parent and C below A, the result is C, A, B: a group of siblings is added once everything below
// all of them is in. After an error `out` may hold part of the tree.
R<void> load_all_child_folders_with_conn(Conn& c, std::int64_t parent, std::vector<std::int64_t>& out) {
    // Iterative post-order walk: a folder is appended after every folder below
    // it, without recursion, and a cycle in the parent links is an error.
    struct Frame {
        std::vector<std::int64_t> kids;
        size_t next = 0;
    };
    auto read_ids = [&](std::int64_t id) -> R<std::vector<std::int64_t>> {
        return load_rows<std::int64_t>(c, query::load_all_child_folders_with_conn(id),
                                       [](const sqlite::Statement& r) -> R<std::int64_t> { return r.get_int64(0); });
    };
    // Seeded with the start, so a loop leading back to `parent` is caught as well.
    std::unordered_set<std::int64_t> seen{parent};
    std::vector<Frame> stack;
    VL_TRY_ASSIGN(auto first, read_ids(parent));
    stack.push_back({std::move(first), 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.kids.size()) {
            // The cursor moves on before the push below, which may reallocate the stack and leave
            // `top` dangling; `top` must not be used after it.
            const std::int64_t id = top.kids[top.next++];
            if (!seen.insert(id).second) {
                return err(decode_error("Invalid data, folder cycle at id " + std::to_string(id)));
            }
            VL_TRY_ASSIGN(auto kids, read_ids(id));
            stack.push_back({std::move(kids), 0});
            continue;
        }
        // Taken out before pop_back() destroys the frame that owns the list.
        std::vector<std::int64_t> done = std::move(top.kids);
        stack.pop_back();
        out.insert(out.end(), done.begin(), done.end());
    }
    return {};
}

// Returns the entries in the order of `ids`, whatever order the rows come in. Ids without a row
// are skipped and a repeated id counts once: {7, 3, 7, 9} with no row 9 gives 7, 3.
R<std::vector<Entry>> fetch_entries_by_ids_with_conn(Conn& c, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::vector<Entry>();
    std::unordered_map<std::int64_t, Entry> by_id;
    for (const auto& batch : query::split_ids(ids)) {
        VL_TRY_ASSIGN(auto rows, load_rows<Entry>(c, query::load_entries_by_ids_with_conn(batch), row_to_entry));
        for (auto& e : rows) {
            // Read before the entry is moved from. If two batches return the same id, emplace
            // keeps the first.
            const std::int64_t id = e.id;
            by_id.emplace(id, std::move(e));
        }
    }
    std::vector<Entry> out;
    for (std::int64_t id : ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        out.push_back(std::move(it->second));
        // The entry has been moved out, so its slot must go; otherwise a repeated id would return
        // an emptied entry.
        by_id.erase(it);
    }
    return out;
}

R<std::vector<Folder>> load_all_folders_with_conn(Conn& c) {
    return load_rows<Folder>(c, query::load_all_folders(), row_to_folder);
}

R<std::int64_t> count_files_with_conn(Conn& c, std::int64_t parent_id) {
    return load_count(c, query::count_children_of_kind(parent_id, query::kKindFile));
}

R<std::int64_t> count_folders_with_conn(Conn& c, std::int64_t parent_id) {
    return load_count(c, query::count_children_of_kind(parent_id, query::kKindFolder));
}

R<std::vector<std::pair<std::int64_t, std::int64_t>>> fetch_query_ids_with_conn(Conn& c, const query::Query& q) {
    using Row = std::pair<std::int64_t, std::int64_t>;
    return load_rows<Row>(c, query::query_entries(q), [](const sqlite::Statement& r) -> R<Row> {
        return Row{r.get_int64(0), r.get_int64(1)};
    });
}

// Only All needs the folders below the trash, so other collections skip the walk and pass an empty
// list. The list doesn't contain TRASH_ID itself, since the walk leaves out its start. A cycle
// below the trash makes the count fail rather than return a wrong number.
R<std::int64_t> count_entries_with_conn(Conn& c, const query::Query& q) {
    std::vector<std::int64_t> trash;
    if (q.collection.kind == query::Collection::Kind::All) {
        VL_TRY(load_all_child_folders_with_conn(c, TRASH_ID, trash));
    }
    return load_count(c, query::count_in_folder_tree(q, trash));
}

}  // namespace vellora::core::db::fe::entries
