/*
 * Builds SQL as plain text and runs none of it. Column lists are (name, declared type) pairs held
 * in function-local statics; create_table_sql turns a list and its table constraints into one
 * statement, and init_sql joins those statements with the indexes and first rows into the script
 * of a new file. The trigger builders stand apart from that script: they create and drop triggers
 * that copy row changes as JSON into a logs table, which init_sql does not make.
 */
#include "vellora_core/db/schema.h"

namespace vellora::core::db::schema {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its order is the column order of the table. SQLite numbers rows by itself for
// INTEGER PRIMARY KEY but not for BIGINT, so an insert without an id fails on NOT NULL. The
// timestamp defaults apply at insert; they do not move updated_at on a later update.
const Columns& entries_columns() {
    static const Columns c = {
        {"id", "BIGINT NOT NULL PRIMARY KEY"},
        {"revision", "INT NOT NULL DEFAULT 1"},
        {"parent_id", "BIGINT NOT NULL"},
        {"name", "TEXT NOT NULL"},
        {"kind", "INT(1) NOT NULL"},
        {"description", "TEXT NULL"},
        {"link", "VARCHAR(255) NULL"},
        {"tags", "TEXT NULL"},
        {"rating", "INT NULL"},
        {"size", "BIGINT NOT NULL"},
        {"content_type", "VARCHAR(100) NOT NULL"},
        {"content_hash", "VARCHAR(64) NULL"},
        {"metadata", "TEXT NULL"},
        {"ranking", "BIGINT NOT NULL DEFAULT 0"},
        {"created_at", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"updated_at", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"source_path", "TEXT NULL"},
        {"name_pinyin", "TEXT NULL"},
        {"status", "BIGINT NOT NULL DEFAULT 0"},
        {"inode", "BIGINT NULL"},
        {"mtime", "BIGINT NULL"},
        {"is_hidden", "SMALLINT NOT NULL DEFAULT 0"},
        {"is_deleted", "INT(1) NOT NULL DEFAULT 0"},
    };
    return c;
}

// Rows are keyed by entry_id, yet no foreign key ties them to entries, so deleting an entry does
// not by itself remove its folder row.
const Columns& folders_columns() {
    static const Columns c = {
        {"entry_id", "BIGINT NOT NULL PRIMARY KEY"},
        {"revision", "INT NOT NULL DEFAULT 1"},
        {"file_count", "INT NOT NULL DEFAULT 0"},
        {"folder_count", "INT NOT NULL DEFAULT 0"},
        {"ranking", "BIGINT NOT NULL DEFAULT 0"},
        {"layout", "VARCHAR(64) NULL"},
        {"sort_by", "VARCHAR(64) NULL"},
        {"sort_order", "VARCHAR(16) NULL"},
    };
    return c;
}

// A NULL group_id marks a tag outside the groups; the unique index in init_sql has to treat that
// case specially.
const Columns& tags_columns() {
    static const Columns c = {
        {"id", "BIGINT NOT NULL PRIMARY KEY"},
        {"revision", "INT NOT NULL DEFAULT 1"},
        {"group_id", "BIGINT NULL"},
        {"name", "VARCHAR(100) NOT NULL"},
        {"pinyin", "VARCHAR(100) NOT NULL"},
        {"category", "VARCHAR(1) NOT NULL"},
    };
    return c;
}

const Columns& tag_groups_columns() {
    static const Columns c = {
        {"id", "BIGINT NOT NULL PRIMARY KEY"},
        {"revision", "INT NOT NULL DEFAULT 1"},
        {"name", "VARCHAR(100) NOT NULL"},
        {"pinyin", "VARCHAR(100) NOT NULL"},
        {"color", "VARCHAR(10) NULL"},
        {"ranking", "BIGINT NOT NULL DEFAULT 1"},
    };
    return c;
}

namespace {
// INTEGER PRIMARY KEY is the rowid itself, so an insert may leave out the id and SQLite picks one,
// unlike the BIGINT keys of the other tables.
const Columns& remote_events_columns() {
    static const Columns c = {
        {"id", "INTEGER PRIMARY KEY"},
        {"revision", "INT NOT NULL"},
        {"created_at", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"data", "TEXT NOT NULL"},
    };
    return c;
}

}  // namespace

// The header names this the table of tasks.db, and init_sql puts it into main.db as well, so a
// change here reaches both.
const Columns& tasks_columns() {
    static const Columns c = {
        {"id", "BIGINT NOT NULL PRIMARY KEY"},
        {"name", "VARCHAR(50) NOT NULL"},
        {"key", "VARCHAR(50) NOT NULL"},
        {"priority", "INT NOT NULL"},
        {"is_long", "INT(1) NOT NULL DEFAULT 0"},
        {"created_at", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"run_at", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"},
        {"data", "TEXT NOT NULL"},
        {"cascades", "TEXT NULL"},
        {"status", "TINYINT NOT NULL"},
        {"run_count", "INT NOT NULL"},
        {"progress", "TEXT NOT NULL"},
        {"message", "TEXT NULL"},
    };
    return c;
}

namespace {

// INT does not limit a value to 32 bits in SQLite: bit rates above 4294967295 are stored whole.
// The same holds for the videos and media lists.
const Columns& audios_columns() {
    static const Columns c = {
        {"entry_id", "BIGINT NOT NULL"}, {"stream_index", "INT"}, {"channel_count", "INT"},
        {"codec_name", "VARCHAR(64)"},   {"codec_tag", "VARCHAR(4)"}, {"bit_rate", "INT"},
        {"max_bit_rate", "INT"},         {"bpm", "INT"},          {"extra", "TEXT"},
    };
    return c;
}

const Columns& videos_columns() {
    static const Columns c = {
        {"entry_id", "BIGINT NOT NULL"}, {"stream_index", "INT"}, {"codec_name", "VARCHAR(64)"},
        {"codec_tag", "VARCHAR(4)"},     {"bit_rate", "INT"},     {"max_bit_rate", "INT"},
        {"pix_fmt", "VARCHAR(16)"},      {"fps", "REAL"},         {"extra", "TEXT"},
    };
    return c;
}
}  // namespace

const Columns& media_columns() {
    static const Columns c = {
        {"entry_id", "BIGINT PRIMARY KEY"}, {"duration", "REAL NOT NULL"}, {"bit_rate", "INT"},
        {"stream_count", "INT NOT NULL"},   {"chapter_count", "INT NOT NULL"},
        {"format", "VARCHAR(128)"},         {"extra", "TEXT"},
    };
    return c;
}

const std::vector<std::string>& media_constraints() {
    static const std::vector<std::string> c = {
        "FOREIGN KEY (entry_id) REFERENCES entries (id) ON DELETE CASCADE"};
    return c;
}

// An entry can have several streams, so the key is the pair of entry and stream index, where media
// has one row per entry.
const std::vector<std::string>& stream_constraints() {
    static const std::vector<std::string> c = {
        "PRIMARY KEY (entry_id, stream_index)",
        "FOREIGN KEY (entry_id) REFERENCES entries (id) ON DELETE CASCADE"};
    return c;
}

// Names, types and constraints go into the text unquoted, so they must already be valid SQL. At
// least one column is needed, since each constraint is written with a comma before it.
std::string create_table_sql(std::string_view table, const Columns& columns,
                             const std::vector<std::string>& constraints) {
    std::string out = "CREATE TABLE IF NOT EXISTS ";
    out += table;
    out += " (\n";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ",\n";
        out += " " + columns[i].first + " " + columns[i].second;
    }
    // SQLite's grammar wants table constraints after the last column, so this loop must stay
    // behind the column loop.
    for (const auto& c : constraints) out += ",\n  " + c;
    out += "\n);";
    return out;
}

std::string json_object_sql(std::string_view prefix, const std::vector<std::string>& columns) {
    std::string out = "json_object(";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ", ";
        // json_object refuses BLOBs, which an older release's rows can hold:
        // the log takes their hex text, so that the upgrade goes through.
        const std::string v = std::string(prefix) + "." + columns[i];
        // The column name is used both as the JSON key and, behind the prefix, as the value, so a
        // name holding a quote would break the statement. Prefix "old" with column "id" reads
        // old.id under the key 'id'.
        out += "'" + columns[i] + "', CASE WHEN typeof(" + v + ") = 'blob' THEN hex(" + v + ") ELSE " + v + " END";
    }
    return out + ")";
}

// The logged action is 1 for an insert, 2 for an update and 0 for a delete. The key column fills
// row_key; it appears in the JSON too if the caller lists it among the columns.
std::string log_triggers_sql(std::string_view table, std::string_view key,
                             const std::vector<std::string>& columns) {
    const std::string t(table), k(key);
    const std::string nl = "\n        ";
    const std::string body = "\n            ";
    std::string out;
    out += nl + "CREATE TRIGGER IF NOT EXISTS log_" + t + "_insert AFTER INSERT ON " + t + nl + "BEGIN" + body +
           "INSERT INTO logs (table_name, row_key, action, new_value)" + body + "VALUES ('" + t + "', new." + k +
           ", 1, " + json_object_sql("new", columns) + ");" + nl + "END;";
    // The update is logged under the new key: a row whose key goes from 5 to 6 gets row_key 6.
    out += nl + "CREATE TRIGGER IF NOT EXISTS log_" + t + "_update AFTER UPDATE ON " + t + nl + "BEGIN" + body +
           "INSERT INTO logs (table_name, row_key, action, old_value, new_value)" + body + "VALUES ('" + t +
           "', new." + k + ", 2, " + json_object_sql("old", columns) + ", " + json_object_sql("new", columns) +
           ");" + nl + "END;";
    out += nl + "CREATE TRIGGER IF NOT EXISTS log_" + t + "_delete AFTER DELETE ON " + t + nl + "BEGIN" + body +
           "INSERT INTO logs (table_name, row_key, action, old_value)" + body + "VALUES ('" + t + "', old." + k +
           ", 0, " + json_object_sql("old", columns) + ");" + nl + "END;";
    return out;
}

// The three names must match those log_triggers_sql gives. IF EXISTS lets this run on a file that
// has no such triggers.
std::string drop_log_triggers_sql(std::string_view table) {
    const std::string t(table);
    return "DROP TRIGGER IF EXISTS log_" + t + "_insert;\nDROP TRIGGER IF EXISTS log_" + t +
           "_update;\nDROP TRIGGER IF EXISTS log_" + t + "_delete;";
}

// Meant for a file without these tables: the tables carry IF NOT EXISTS, but the indexes and first
// rows do not, so a second run stops at the first CREATE INDEX. The text has no BEGIN or COMMIT;
// whoever runs it must supply the transaction.
std::string init_sql() {
    std::vector<std::string> pieces;
    pieces.push_back(create_table_sql("entries", entries_columns()) +
                     "\nCREATE UNIQUE INDEX idx_entries_parent_id_name ON entries (parent_id, name);"
                     "\nCREATE INDEX idx_entries_content_hash ON entries (content_hash);"
                     "\nCREATE INDEX idx_entries_inode ON entries (inode);"
                     "\nCREATE INDEX idx_entries_ranking on entries (parent_id, ranking);");
    pieces.push_back(create_table_sql("folders", folders_columns()) +
                     "\nINSERT INTO folders (entry_id, file_count, folder_count, ranking) VALUES (1, 0, 0, 0);"
                     "\nINSERT INTO folders (entry_id, file_count, folder_count, ranking) VALUES (2, 0, 0, 0);");
    // A unique index takes two NULLs as different, which would let two ungrouped tags share a
    // name. IFNULL files them under 0, so a second (NULL, 't') is refused while (5, 't') is
    // accepted.
    pieces.push_back(create_table_sql("tags", tags_columns()) +
                     "\nCREATE UNIQUE INDEX idx_tags_group_id_name ON tags (IFNULL(group_id, 0), name);");
    pieces.push_back(create_table_sql("tag_groups", tag_groups_columns()) +
                     "\nCREATE UNIQUE INDEX idx_tag_groups_name ON tag_groups (name);");
    pieces.push_back(create_table_sql("remote_events", remote_events_columns()));
    // This index is not unique: several tasks may share a key.
    pieces.push_back(create_table_sql("tasks", tasks_columns()) + "\nCREATE INDEX idx_tasks_key ON tasks (key);");
    // The version row comes from kSchemaVersion, so raising that constant changes what new files
    // claim to be; the tables above must change with it.
    pieces.push_back(
        "CREATE TABLE IF NOT EXISTS kvs (\n            k VARCHAR(100) NOT NULL PRIMARY KEY,\n"
        "            v TEXT NOT NULL\n        );"
        "INSERT INTO kvs (k, v) VALUES ('schema_version', '" +
        std::to_string(kSchemaVersion) + "');");
    pieces.push_back(create_table_sql("media", media_columns(), media_constraints()));
    pieces.push_back(create_table_sql("audios", audios_columns(), stream_constraints()));
    pieces.push_back(create_table_sql("videos", videos_columns(), stream_constraints()));
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += "\n";
        out += pieces[i];
    }
    return out;
}

}  // namespace vellora::core::db::schema
