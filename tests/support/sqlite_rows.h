// The first column of every row of a query over a database file, read with
// a read-only connection of its own beside the program that writes it.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vellora::test_support {

// Whether the WAL beside the file is read too, or the file alone as its last
// checkpoint left it.
enum class Journal { Read, Unread };

// The first column of every row of `sql` over the database file `db`, read
// beside the running program.
inline std::vector<std::string> column_rows(const std::filesystem::path& db, const std::string& sql,
                                            Journal journal = Journal::Read) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    const std::string name = journal == Journal::Read ? db.string() : "file:" + db.string() + "?mode=ro&immutable=1";
    if (sqlite3_open_v2(name.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(st, 0);
                out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

}  // namespace vellora::test_support
