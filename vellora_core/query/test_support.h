// Test helpers: the exact text of a statement from its catalogue form, and a
// small runner of built statements on a real SQLite file.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vellora_core/query/builder.h"

namespace vellora::core::query::testing {

// Whole-row lists as the catalogue names them, written out independently of
// the library's own column table.
inline const std::map<std::string, std::string>& row_lists() {
    static const std::map<std::string, std::string> rows = {
        {"entries",
         "id revision parent_id name kind description link tags rating size content_type content_hash metadata "
         "ranking created_at updated_at source_path name_pinyin status inode mtime is_hidden is_deleted"},
        {"folders", "entry_id revision file_count folder_count ranking layout sort_by sort_order"},
        {"tags", "id revision group_id name pinyin category"},
        {"tag_groups", "id revision name pinyin color ranking"},
        {"tasks", "id name key priority is_long created_at run_at data cascades status run_count progress message"},
        {"media", "entry_id duration bit_rate stream_count chapter_count format extra"},
        {"audios", "entry_id stream_index channel_count codec_name codec_tag bit_rate max_bit_rate bpm extra"},
        {"videos", "entry_id stream_index codec_name codec_tag bit_rate max_bit_rate pix_fmt fps extra"},
        {"hashtree_nodes", "level bucket node_id hash"},
        {"hashtree_leaves", "leaf_id segment_id revision hash"},
    };
    return rows;
}

// Catalogue form to exact text: ROW(t) expanded, and every lower-case word
// (keywords are capitals; lower( is the one function) backquoted.
inline std::string exact(std::string norm) {
    // Plain scans: <regex> is among the slowest headers to build.
    constexpr std::string_view kRow = "ROW(";
    const auto is_ident = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
    };
    for (std::size_t at = 0; (at = norm.find(kRow, at)) != std::string::npos;) {
        std::size_t end = at + kRow.size();
        while (end < norm.size() && ((norm[end] >= 'a' && norm[end] <= 'z') || norm[end] == '_')) ++end;
        if (end == at + kRow.size() || end >= norm.size() || norm[end] != ')') {
            ++at;
            continue;
        }
        const std::string table = norm.substr(at + kRow.size(), end - at - kRow.size());
        std::string list;
        std::string cols = row_lists().at(table);
        std::size_t pos = 0;
        while (pos < cols.size()) {
            std::size_t sp = cols.find(' ', pos);
            if (sp == std::string::npos) sp = cols.size();
            if (!list.empty()) list += ", ";
            list += table + "." + cols.substr(pos, sp - pos);
            pos = sp + 1;
        }
        norm = norm.substr(0, at) + list + norm.substr(end + 1);
        at = 0;
    }
    std::string out;
    std::size_t i = 0;
    while (i < norm.size()) {
        if (!is_ident(norm[i], true)) {
            out += norm[i++];
            continue;
        }
        std::size_t j = i + 1;
        while (j < norm.size() && is_ident(norm[j], false)) ++j;
        const std::string w = norm.substr(i, j - i);
        const bool is_lower_fn = w == "lower" && j < norm.size() && norm[j] == '(';
        out += is_lower_fn ? w : "`" + w + "`";
        i = j;
    }
    return out;
}

// Stored form used by these tests for date-times; the real one is the database layer's.
inline std::string time_text(DateTime t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss hms{ms - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld.%03ld", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
                  long(hms.seconds().count()), long(hms.subseconds().count()));
    return buf;
}

using Row = std::vector<Value>;

class TestDb {
public:
    explicit TestDb(const std::string& name) {
        path_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".db");
        std::filesystem::remove(path_);
        if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
    }
    ~TestDb() {
        sqlite3_close(db_);
        std::filesystem::remove(path_);
        std::filesystem::remove(path_.string() + "-wal");
        std::filesystem::remove(path_.string() + "-shm");
    }

    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string e = msg ? msg : "?";
            sqlite3_free(msg);
            throw std::runtime_error(e + " in " + sql);
        }
    }

    // Runs the statement; returns its rows. SQLite errors come back in `error`.
    std::vector<Row> run(const Statement& st, std::string* error = nullptr) {
        sqlite3_stmt* s = nullptr;
        std::vector<Row> rows;
        if (sqlite3_prepare_v2(db_, st.text.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            return fail(s, error);
        }
        if (sqlite3_bind_parameter_count(s) != static_cast<int>(st.binds.size())) {
            sqlite3_finalize(s);
            throw std::runtime_error("marker count differs from binds: " + st.text);
        }
        for (std::size_t i = 0; i < st.binds.size(); ++i) bind(s, static_cast<int>(i + 1), st.binds[i].value);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            Row r;
            for (int c = 0; c < sqlite3_column_count(s); ++c) r.push_back(column(s, c));
            rows.push_back(std::move(r));
        }
        if (rc != SQLITE_DONE) return fail(s, error);
        changes_ = sqlite3_changes(db_);
        sqlite3_finalize(s);
        return rows;
    }

    std::vector<Row> run(const QResult<Statement>& st, std::string* error = nullptr) {
        if (!st) throw std::runtime_error(st.error().message());
        return run(st.value(), error);
    }

    std::vector<Row> rows(const std::string& sql) { return run(Statement{sql, {}, true}); }
    int changes() const { return changes_; }

private:
    std::vector<Row> fail(sqlite3_stmt* s, std::string* error) {
        const std::string e = sqlite3_errmsg(db_);
        sqlite3_finalize(s);
        if (!error) throw std::runtime_error(e);
        *error = e;
        return {};
    }

    static void bind(sqlite3_stmt* s, int i, const Value& v) {
        if (std::holds_alternative<std::monostate>(v)) sqlite3_bind_null(s, i);
        if (auto p = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(s, i, *p);
        if (auto p = std::get_if<double>(&v)) sqlite3_bind_double(s, i, *p);
        if (auto p = std::get_if<std::string>(&v)) sqlite3_bind_text(s, i, p->c_str(), -1, SQLITE_TRANSIENT);
        if (auto p = std::get_if<Blob>(&v))
            sqlite3_bind_blob(s, i, p->data(), static_cast<int>(p->size()), SQLITE_TRANSIENT);
        if (auto p = std::get_if<DateTime>(&v)) {
            const std::string t = time_text(*p);
            sqlite3_bind_text(s, i, t.c_str(), -1, SQLITE_TRANSIENT);
        }
    }

    static Value column(sqlite3_stmt* s, int c) {
        switch (sqlite3_column_type(s, c)) {
            case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(s, c)};
            case SQLITE_FLOAT: return sqlite3_column_double(s, c);
            case SQLITE_TEXT: return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
            case SQLITE_BLOB: {
                auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, c));
                return Blob(p, p + sqlite3_column_bytes(s, c));
            }
            default: return std::monostate{};
        }
    }

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    int changes_ = 0;
};

inline std::int64_t as_int(const Value& v) { return std::get<std::int64_t>(v); }
inline std::string as_text(const Value& v) { return std::get<std::string>(v); }
inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace vellora::core::query::testing
