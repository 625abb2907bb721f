#include "vellora_core/db/setup.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "vellora_core/db/errors.h"
#include "vellora_core/db/schema.h"
#include "vellora_core/db/upgrade.h"

namespace vellora::core::db::database {

std::string pragma_script() {
    return "PRAGMA busy_timeout = 60000;\n"
           "PRAGMA journal_mode = WAL;\n"
           "PRAGMA synchronous = NORMAL;\n"
           "PRAGMA temp_store = MEMORY;\n"
           "PRAGMA mmap_size = 30000000000;\n"
           "PRAGMA foreign_keys = ON;";
}

Result<void, Error> apply_pragmas(sqlite::Connection& conn) { return lift(conn.exec(pragma_script())); }


std::optional<std::string> unreadable_database(platform::FileSystem& files, const std::string& path) {
    if (auto st = files.stat(path); !st.ok() || !st->is_regular()) return std::nullopt;
    auto conn = sqlite::Connection::open(path);
    if (!conn.ok()) return std::nullopt;
    auto r = conn->exec("SELECT count(*) FROM sqlite_master;");
    if (r.ok()) return std::nullopt;
    const int code = r.error().code & 0xff;
    if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT) return std::nullopt;
    return r.error().text;
}

Result<sqlite::Connection, Error> apply_pragmas(const std::string& path) {
    auto conn = sqlite::Connection::open(path);
    if (!conn.ok()) return err(db_connect_error(conn.error().text));
    VL_TRY(apply_pragmas(*conn));
    return std::move(conn).value();
}

Result<void, Error> create_schema(sqlite::Connection& conn) {
    // One transaction: a failure leaves no half-made schema.
    return upgrade::execute_script(conn, schema::init_sql(), "BEGIN IMMEDIATE");
}

Result<void, Error> ensure_listing_indexes(sqlite::Connection& conn) {
    // The folder listings page in the order of an integer column key (then
    // ranking, then id) straight from one of these, and read a whole order
    // from them without reading a row of the table; the two times are read
    // whole in their texts' order, which is the times' for the texts this
    // system writes (any other order is sorted after the read). Each index
    // makes every entry write dearer, so there are none for the names, which
    // sort by a key no index holds, nor for the ranking, which has its own.
    struct ListingIndex {
        const char* name;
        const char* columns;
        std::vector<const char*> needs;
    };
    static const ListingIndex indexes[] = {
        {"idx_entries_parent_id_id", "(parent_id, id)", {}},
        {"idx_entries_list_size", "(parent_id, size, ranking, id, kind)", {"ranking"}},
        {"idx_entries_list_rating", "(parent_id, rating, ranking, id, kind)", {"ranking", "rating"}},
        {"idx_entries_list_created_at", "(parent_id, created_at, ranking, id, kind)", {"ranking", "created_at"}},
        {"idx_entries_list_updated_at", "(parent_id, updated_at, ranking, id, kind)", {"ranking", "updated_at"}},
    };
    // An older file lacks some columns until it is upgraded, which makes them again.
    std::vector<std::string> columns;
    {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT name FROM pragma_table_info('entries')")));
        while (true) {
            VL_TRY_ASSIGN(bool has, lift(st.step()));
            if (!has) break;
            columns.push_back(st.get_text(0));
        }
    }
    if (columns.empty()) return {};
    for (const auto& index : indexes) {
        const bool complete = std::all_of(index.needs.begin(), index.needs.end(), [&](const char* c) {
            return std::find(columns.begin(), columns.end(), c) != columns.end();
        });
        if (!complete) continue;
        VL_TRY(lift(conn.exec(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON entries " + index.columns)));
    }
    return {};
}

}  // namespace vellora::core::db::database
