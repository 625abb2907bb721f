/*
 * Brings a database up to a target schema version, one version at a time. `upgrade_database_to`
 * calls `step` for each number in turn, and each step's changes share one transaction with the new
 * `schema_version`, so a stop part way leaves the last finished version and a later run goes on
 * from it. Most steps run inside `run_step`; step 6 hands a single script to `execute_script`.
 * Steps 3 and 4 also move data, into tag rows and folder rows. The order matters, since later
 * steps alter tables and replace triggers that earlier ones made.
 */
#include "vellora_core/db/upgrade.h"

#include <algorithm>
#include <functional>
#include <map>

#include "base/log.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/flake.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/schema.h"
#include "vellora_core/db/tag_forms.h"

namespace vellora::core::db::upgrade {

namespace {

constexpr const char* kTarget = "vellora_core::db::upgrade";

using Body = std::function<Result<void, Error>(sqlite::Connection&)>;

Result<void, Error> exec(sqlite::Connection& conn, const std::string& sql) { return lift(conn.exec(sql)); }

// The frame of every step: log, BEGIN IMMEDIATE, body, COMMIT; ROLLBACK on the
// first failure (a failing ROLLBACK reports its own error instead).
Result<void, Error> run_step(sqlite::Connection& conn, std::uint32_t n, const std::string& message, const Body& body) {
    log::info(std::string(kTarget) + "::v" + std::to_string(n), message);
    // Refuses an outer transaction before anything runs, because the ROLLBACK below would
    // otherwise undo work that is not this step's. The text is the one SQLite gives for a nested
    // BEGIN.
    if (conn.in_transaction())
        return err(sql_error({sqlite::SqlError::Kind::Statement, 1, 1,
                              "cannot start a transaction within a transaction"}));
    // IMMEDIATE takes the write lock at once, so a busy database fails here and not halfway
    // through the body.
    VL_TRY(exec(conn, "BEGIN IMMEDIATE"));
    auto r = body(conn);
    if (!r.ok()) {
        auto rb = conn.exec("ROLLBACK");
        // SQLite ends the transaction by itself on some errors, such as a full disk, and ROLLBACK
        // then fails for want of one. That failure is ignored and the body's error returned; only
        // a transaction still open makes the ROLLBACK error the one to report.
        if (!rb.ok() && conn.in_transaction()) return err(sql_error(rb.error()));
        return r;
    }
    auto c = conn.exec("COMMIT");
    if (!c.ok()) {
        // A failed COMMIT can leave the transaction open, so a ROLLBACK follows to free the
        // connection. Its own result is dropped and the COMMIT error is reported.
        Error e = sql_error(c.error());
        (void)conn.exec("ROLLBACK");
        return err(std::move(e));
    }
    return {};
}

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// The columns of `entries` as step 3 leaves them, for that step's triggers. The list is fixed: a
// name added here for a later version would put a column in the triggers that the table does not
// have yet.
const std::vector<std::string> kEntries21 = names(
    {"id", "revision", "parent_id", "name", "kind", "description", "link", "tags", "size", "content_type",
     "content_hash", "metadata", "created_at", "updated_at", "source_path", "name_pinyin", "status", "inode",
     "mtime", "is_hidden", "is_deleted"});

std::vector<std::string> entries22() {
    auto c = kEntries21;
    // Index 12 is where `created_at` stood. In the table itself step 4's ALTER TABLE puts
    // `ranking` last, so this order differs from the stored one.
    c.insert(c.begin() + 12, "ranking");  // after metadata
    return c;
}

// Unlike the two lists above, this one follows the schema's own definition, so each column named
// there has to exist in `entries` once step 5 has added `rating`.
std::vector<std::string> entries23() {
    std::vector<std::string> c;
    for (const auto& [name, type] : schema::entries_columns()) c.push_back(name);
    return c;
}

std::string plain_table(const char* table, const schema::Columns& cols) {
    std::string s = "CREATE TABLE " + std::string(table) + " (\n";
    for (size_t i = 0; i < cols.size(); ++i) {
        if (i) s += ",\n";
        s += "  " + cols[i].first + " " + cols[i].second;
    }
    return s + "\n);";
}

// Tag names stored in entries become tag rows; entries keep their ids.
Result<void, Error> migrate_tags(sqlite::Connection& conn, Flake& flake) {
    // Kept across all pages, so a name used by many entries gets one row and one id. The unique
    // index on group and name would refuse a second. It starts empty because step 3 has just made
    // the `tags` table anew.
    std::map<std::string, std::int64_t> by_name;
    std::int64_t cursor = 0;
    for (;;) {
        // Reads up to 500 rows and closes the SELECT before any row is updated. Paging by id
        // rather than by offset means rewritten rows, whose tags may still be set, are not read
        // again.
        std::vector<std::pair<std::int64_t, std::string>> page;
        {
            VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT id, tags FROM entries WHERE tags IS NOT NULL AND id > ? "
                                                     "ORDER BY id ASC LIMIT ?")));
            st.bind_all(cursor, std::int64_t{500});
            for (;;) {
                VL_TRY_ASSIGN(bool row, lift(st.step()));
                if (!row) break;
                page.emplace_back(st.get_int64(0), st.get_text(1));
            }
        }
        if (page.empty()) return {};
        for (const auto& [id, text] : page) {
            // Trims only the ends of the whole text. " red | blue " becomes "red | blue" and gives
            // the names "red " and " blue", with their inner spaces kept.
            std::string_view s = text;
            auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
            while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
            while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
            std::vector<std::int64_t> ids;
            while (true) {
                auto bar = s.find('|');
                std::string piece(s.substr(0, bar));
                // Empty pieces are skipped, so "red||blue" gives two tags.
                if (!piece.empty()) {
                    auto it = by_name.find(piece);
                    if (it == by_name.end()) {
                        VL_TRY_ASSIGN(std::int64_t tag_id, flake.next_id());
                        // Migrated tags belong to no group and start at revision 1, with pinyin
                        // and category worked out from the name.
                        VL_TRY_ASSIGN(auto ins, lift(conn.prepare("INSERT INTO tags (id, revision, group_id, name, "
                                                                  "pinyin, category) VALUES (?, ?, ?, ?, ?, ?)")));
                        ins.bind_all(tag_id, 1, std::nullopt, piece, tags::pinyin_form(piece),
                                     tags::category_of(piece));
                        VL_TRY(lift(ins.execute()));
                        it = by_name.emplace(piece, tag_id).first;
                    }
                    ids.push_back(it->second);
                }
                // Has to come before the remove_prefix: npos + 1 wraps to 0, nothing would be
                // removed and the loop would not end.
                if (bar == std::string_view::npos) break;
                s.remove_prefix(bar + 1);
            }
            // Text that held no names, such as "|", leaves `ids` empty and the column becomes
            // NULL. The revision goes up for each entry visited, whatever its text was.
            VL_TRY_ASSIGN(auto up, lift(conn.prepare("UPDATE entries SET tags = ?, revision = revision + 1 WHERE id = ?")));
            up.bind_all(ids_to_tag_text(ids), id);
            VL_TRY(lift(up.execute()));
        }
        // The page is in ascending id order, so its last id is the highest one handled.
        cursor = page.back().first;
    }
}

// Folder rows rebuilt from the old counters, ranked over all folders. Ids that
// already have a row (the root's, inserted just before) keep it, so a library
// holding folder entry 1 still upgrades.
Result<void, Error> rebuild_folders(sqlite::Connection& conn) {
    // Maps an entry id to its file count and folder count.
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> counters;
    {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT entry_id, file_count, folder_count FROM entry_counters")));
        for (;;) {
            VL_TRY_ASSIGN(bool row, lift(st.step()));
            if (!row) break;
            counters[st.get_int64(0)] = {st.get_int64(1), st.get_int64(2)};
        }
    }
    std::vector<std::int64_t> ids;
    {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT id FROM entries WHERE kind = 0")));
        for (;;) {
            VL_TRY_ASSIGN(bool row, lift(st.step()));
            if (!row) break;
            ids.push_back(st.get_int64(0));
        }
    }
    // The query promises no order, and the position in this list decides the ranking, so the ids
    // are sorted first.
    std::sort(ids.begin(), ids.end());
    auto sp = sqlite::Savepoint::begin(conn, "vl_folder_rebuild");
    if (!sp.ok()) return err(sql_error(sp.error()));
    for (std::size_t k = 0; k < ids.size(); ++k) {
        {
            VL_TRY_ASSIGN(auto has, lift(conn.prepare("SELECT 1 FROM folders WHERE entry_id = ?")));
            has.bind_all(ids[k]);
            VL_TRY_ASSIGN(bool exists, lift(has.step()));
            // A skipped id still uses up its position. For ids 1, 5 and 9, where 1 has its row
            // already with ranking 0, entry 5 gets 1000000000 and entry 9 gets 2000000000.
            if (exists) continue;
        }
        auto c = counters.find(ids[k]);
        // A folder without a counter row starts with both counts at 0.
        std::int64_t files = c == counters.end() ? 0 : c->second.first;
        std::int64_t folders = c == counters.end() ? 0 : c->second.second;
        VL_TRY_ASSIGN(auto ins, lift(conn.prepare("INSERT INTO folders (entry_id, revision, file_count, folder_count, "
                                                  "ranking) VALUES (?, ?, ?, ?, ?)")));
        ins.bind_all(ids[k], 1, files, folders, static_cast<std::int64_t>(k) * 1'000'000'000);
        VL_TRY(lift(ins.execute()));  // the savepoint rolls back on return
    }
    // Releasing only merges the rows into the step's transaction; they last once run_step commits.
    return lift(sp->release());
}

// `n` is the version being reached, not the one being left. Only step 3 uses `flake` and it
// dereferences it, so the pointer may be null only when that step will not run.
Result<void, Error> step(sqlite::Connection& conn, std::uint32_t n, Flake* flake) {
    const std::string to = "Upgrading database version to " + std::to_string(n);
    switch (n) {
        case 2:
            return run_step(conn, 2, to, [](auto& c) {
                // OR IGNORE leaves a counter row that entry 1 already has as it is.
                return exec(c, "INSERT OR IGNORE INTO entry_counters (entry_id, file_count, folder_count) VALUES (1, 0, 0);\n" +
                                   version_statement(2));
            });
        case 3:
            return run_step(conn, 3, to, [flake](auto& c) -> Result<void, Error> {
                // SQLite accepts a new NOT NULL column only with a default that is not NULL;
                // existing rows then read as 0.
                VL_TRY(exec(c, "ALTER TABLE entries ADD COLUMN is_deleted INT(1) NOT NULL DEFAULT 0;"));
                // Both tables are dropped and made empty, so rows they held are lost. The index
                // uses IFNULL because SQLite treats NULLs as distinct in a unique index: without
                // it, two tags with no group could share a name.
                VL_TRY(exec(c, "DROP TABLE IF EXISTS tag_groups;\n" + plain_table("tag_groups", schema::tag_groups_columns()) +
                                   "\nCREATE UNIQUE INDEX idx_tag_groups_name ON tag_groups (name);\n"
                                   "DROP TABLE IF EXISTS tags;\n" + plain_table("tags", schema::tags_columns()) +
                                   "\nCREATE UNIQUE INDEX idx_tags_group_id_name ON tags (IFNULL(group_id, 0), name);\n"
                                   "DELETE FROM kvs WHERE k = 'state.recent_tags';"));
                // A trigger's column list is fixed when it is made, so a new column means dropping
                // the triggers and making them again. This is done before migrate_tags, whose
                // inserts and updates then fire the new ones.
                VL_TRY(exec(c, schema::drop_log_triggers_sql("entries")));
                VL_TRY(exec(c, schema::log_triggers_sql("entries", "id", kEntries21)));
                VL_TRY(exec(c, schema::log_triggers_sql("tag_groups", "id",
                                                         names({"id", "revision", "name", "pinyin", "color", "ranking"}))));
                VL_TRY(exec(c, schema::log_triggers_sql("tags", "id",
                                                         names({"id", "revision", "group_id", "name", "pinyin", "category"}))));
                // Written before the tags are migrated, which is harmless inside one transaction:
                // if migrate_tags fails, the version rolls back too.
                VL_TRY(exec(c, version_statement(3)));
                return migrate_tags(c, *flake);
            });
        case 4:
            return run_step(conn, 4, to, [](auto& c) -> Result<void, Error> {
                VL_TRY(exec(c, "ALTER TABLE entries ADD COLUMN ranking BIGINT NOT NULL DEFAULT 0;"));
                VL_TRY(exec(c, "CREATE INDEX idx_entries_ranking on entries (parent_id, ranking);"));
                VL_TRY(exec(c, schema::drop_log_triggers_sql("entries")));
                VL_TRY(exec(c, schema::log_triggers_sql("entries", "id", entries22())));
                // Entry 1 gets its row before the `folders` triggers exist, so this insert fires
                // none, while the rows from rebuild_folders do.
                VL_TRY(exec(c, "DROP TABLE IF EXISTS folders;\n"
                               "CREATE TABLE folders (\n  entry_id BIGINT NOT NULL PRIMARY KEY,\n"
                               "  revision INT NOT NULL DEFAULT 1,\n  file_count INT NOT NULL DEFAULT 0,\n"
                               "  folder_count INT NOT NULL DEFAULT 0,\n  ranking BIGINT NOT NULL DEFAULT 1\n);\n"
                               "INSERT INTO folders (entry_id, file_count, folder_count, ranking) VALUES (1, 0, 0, 0);"));
                VL_TRY(exec(c, schema::log_triggers_sql(
                                   "folders", "entry_id",
                                   names({"entry_id", "revision", "file_count", "folder_count", "ranking"}))));
                // Must run before `entry_counters` is dropped below, since it takes the counts
                // from there.
                VL_TRY(rebuild_folders(c));
                VL_TRY(exec(c, schema::drop_log_triggers_sql("entry_sequences")));
                VL_TRY(exec(c, "DROP TABLE IF EXISTS entry_sequences"));
                VL_TRY(exec(c, "DROP TABLE IF EXISTS entry_counters"));
                return exec(c, version_statement(4));
            });
        case 5:
            return run_step(conn, 5, to, [](auto& c) -> Result<void, Error> {
                VL_TRY(exec(c, "ALTER TABLE entries ADD COLUMN rating INT NULL;"));
                VL_TRY(exec(c, schema::drop_log_triggers_sql("entries")));
                VL_TRY(exec(c, schema::log_triggers_sql("entries", "id", entries23())));
                return exec(c, version_statement(5));
            });
        case 6: {
            // This step does not pass through run_step, so it writes its own log line.
            log::info(std::string(kTarget) + "::v6", to);
            // media with its foreign key, then the stream tables without codec_name.
            auto with = [](const char* table, schema::Columns cols, const std::vector<std::string>& cons) {
                // Differs from plain_table in adding table constraints after the columns, and in
                // ending with a line break so that the statements can be joined.
                std::string s = "CREATE TABLE " + std::string(table) + " (\n";
                for (size_t i = 0; i < cols.size(); ++i) s += (i ? ",\n  " : "  ") + cols[i].first + " " + cols[i].second;
                for (const auto& k : cons) s += ",\n  " + k;
                return s + "\n);\n";
            };
            // The columns are spelled out here because step 8 adds `codec_name` with ALTER TABLE,
            // which would fail on a duplicate column if these tables had it already.
            schema::Columns audios = {{"entry_id", "BIGINT NOT NULL"}, {"stream_index", "INT"},
                                      {"channel_count", "INT"},        {"codec_tag", "VARCHAR(4)"},
                                      {"bit_rate", "INT"},             {"max_bit_rate", "INT"},
                                      {"bpm", "INT"},                  {"extra", "TEXT"}};
            schema::Columns videos = {{"entry_id", "BIGINT NOT NULL"}, {"stream_index", "INT"},
                                      {"codec_tag", "VARCHAR(4)"},     {"bit_rate", "INT"},
                                      {"max_bit_rate", "INT"},         {"pix_fmt", "VARCHAR(16)"},
                                      {"fps", "REAL"},                 {"extra", "TEXT"}};
            std::string script = "\n" + with("media", schema::media_columns(), schema::media_constraints()) +
                     with("audios", audios, schema::stream_constraints()) +
                     with("videos", videos, schema::stream_constraints());
            return execute_script(conn, script + "\n" + version_statement(6), "BEGIN IMMEDIATE");
        }
        case 7:
            return run_step(conn, 7, to, [](auto& c) -> Result<void, Error> {
                VL_TRY(exec(c, "ALTER TABLE folders ADD COLUMN layout VARCHAR(64) NULL;"));
                VL_TRY(exec(c, "ALTER TABLE folders ADD COLUMN sort_by VARCHAR(64) NULL;"));
                VL_TRY(exec(c, schema::drop_log_triggers_sql("folders")));
                VL_TRY(exec(c, schema::log_triggers_sql("folders", "entry_id",
                                                         names({"entry_id", "revision", "file_count", "folder_count",
                                                                "ranking", "layout", "sort_by"}))));
                return exec(c, version_statement(7));
            });
        case 8:
            return run_step(conn, 8, "Upgrading database schema", [](auto& c) -> Result<void, Error> {
                VL_TRY(exec(c, "ALTER TABLE audios ADD COLUMN codec_name VARCHAR(64) NULL;"));
                VL_TRY(exec(c, "ALTER TABLE videos ADD COLUMN codec_name VARCHAR(64) NULL;"));
                return exec(c, version_statement(8));
            });
        case 9:
            return run_step(conn, 9, "Upgrading database schema", [](auto& c) -> Result<void, Error> {
                // Removes the triggers that steps 3, 4, 5 and 7 set up. After this, a new column
                // needs no trigger change, as step 10 shows.
                VL_TRY(uninstall_triggers(
                    c, names({"log_entries_insert", "log_entries_update", "log_entries_delete", "log_folders_insert",
                              "log_folders_update", "log_folders_delete", "log_tags_insert", "log_tags_update",
                              "log_tags_delete", "log_tag_groups_insert", "log_tag_groups_update",
                              "log_tag_groups_delete"})));
                return exec(c, version_statement(9));
            });
        case 10:
            return run_step(conn, 10, to, [](auto& c) -> Result<void, Error> {
                VL_TRY(exec(c, "ALTER TABLE folders ADD COLUMN sort_order VARCHAR(16) NULL;"));
                return exec(c, version_statement(10));
            });
        // A number with no case succeeds without storing a version, so raising the target also
        // needs a case here.
        default: return {};
    }
}

}  // namespace

// Ends with a semicolon so it can close a longer script. `n` prints as digits only and cannot
// break the quotes around it.
std::string version_statement(std::uint32_t n) {
    return "REPLACE INTO kvs (k, v) VALUES ('schema_version', '" + std::to_string(n) + "');";
}

Result<std::uint32_t, Error> parse_schema_version(const std::string& text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint64_t v = 0;
    // At most ten digits after an optional "+" keeps the sum well inside 64 bits, so the range
    // check below is exact: "4294967295" passes and "4294967296" fails. Empty text, "+" and "-1"
    // are refused.
    bool ok = !s.empty() && s.size() <= 10;
    for (char c : s) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok || v > 0xffffffffu) return err(decode_error("Invalid schema_version value: " + debug_quote(text)));
    return static_cast<std::uint32_t>(v);
}

Result<std::uint32_t, Error> read_schema_version(sqlite::Connection& conn) {
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT \"kvs\".\"v\" FROM kvs WHERE \"kvs\".\"k\" = ? LIMIT ?")));
    st.bind_all("schema_version", std::int64_t{1});
    VL_TRY_ASSIGN(bool row, lift(st.step()));
    // A database with no stored version counts as version 1.
    if (!row) return 1u;
    return parse_schema_version(st.get_text(0));
}

Result<void, Error> upgrade_database(sqlite::Connection& conn, std::shared_ptr<Flake> flake, std::uint32_t version) {
    return upgrade_database_to(conn, std::move(flake), version, kTargetVersion);
}

Result<void, Error> upgrade_database_to(sqlite::Connection& conn, std::shared_ptr<Flake> flake,
                                        std::uint32_t version, std::uint32_t target) {
    // A database at the target or beyond it is left untouched.
    if (version >= target) return {};
    log::info(kTarget, "Upgrading database version: " + std::to_string(version) + " => " + std::to_string(target));
    // From version 3 to target 6 this runs steps 4, 5 and 6. Version 0 is handled like 1, as no
    // step leads to 1. A failing step ends the loop, and the steps before it stay committed.
    for (std::uint32_t i = version; i < target; ++i) {
        if (i == 0) continue;
        VL_TRY(step(conn, i + 1, flake.get()));
    }
    log::info(kTarget, "Finish upgrading database to " + std::to_string(target));
    return {};
}

// The names go in unquoted, so they must be plain identifiers. An empty list gives an empty
// script.
std::string drop_triggers_script(const std::vector<std::string>& trigger_names) {
    std::string out;
    for (size_t i = 0; i < trigger_names.size(); ++i) {
        if (i) out += "\n";
        out += "DROP TRIGGER IF EXISTS " + trigger_names[i] + ";";
    }
    return out;
}

Result<void, Error> execute_script(sqlite::Connection& conn, const std::string& script, const std::string& begin) {
    // If this fails, for instance inside an open transaction, the function returns before any
    // ROLLBACK and the outer work stays. The script must not commit by itself.
    VL_TRY(exec(conn, begin));
    auto r = conn.exec(script);
    if (!r.ok()) {
        auto rb = conn.exec("ROLLBACK");
        if (!rb.ok() && conn.in_transaction()) return err(sql_error(rb.error()));
        return err(sql_error(r.error()));
    }
    auto c = conn.exec("COMMIT");
    if (!c.ok()) {
        (void)conn.exec("ROLLBACK");
        return err(sql_error(c.error()));
    }
    return {};
}

// Opens no transaction of its own; step 9 calls it inside run_step, so the drops and the new
// version commit together.
Result<void, Error> uninstall_triggers(sqlite::Connection& conn, const std::vector<std::string>& trigger_names) {
    std::string joined;
    for (size_t i = 0; i < trigger_names.size(); ++i) joined += (i ? ", " : "") + trigger_names[i];
    log::info(std::string(kTarget) + "::v9", "Uninstall triggers: " + joined);
    return exec(conn, drop_triggers_script(trigger_names));
}

}  // namespace vellora::core::db::upgrade
