// The key-value table `kvs`: library-wide values as compact JSON text under
// dotted keys. Writes go through the writer; the configuration writes commit
// at once, the time stamps and interface state ride with the batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "vellora_core/db/database.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::kv {

// REPLACE INTO kvs of one row, values bound (the writer-side statement).
Result<void, Error> set_with_conn(sqlite::Connection& conn, const std::string& key, const std::string& json_text);

// `json_text` is any JSON value; it is stored in compact form (Error::Json when
// it does not parse). Committed before returning.
Result<void, Error> set_json_value(Database& db, const std::string& key, const std::string& json_text);
// A record's JSON as its codec wrote it (compact, keys in declared order; the
// generic write would sort them). Checked to parse; committed before returning.
// The configuration's `set_json_hosts` writes through it.
Result<void, Error> set_json_record(Database& db, const std::string& key, std::string record_text);
Result<void, Error> set_json_shutdown_status(Database& db, const std::string& key, ShutdownStatus status);
Result<void, Error> set_json_import_status(Database& db, const std::string& key, const ImportStatus& status);
// Durable with the writer's next commit.
Result<void, Error> set_json_time(Database& db, const std::string& key, Time time);
Result<void, Error> set_json_state(Database& db, const std::string& key, const std::string& json_text);

// Reads of one value: none when absent, Error::Json for another form. Pooled
// reads see committed rows only; a thread's attached connection sees its own.
Result<std::optional<std::string>, Error> get_text(Database& db, const std::string& key);
Result<std::optional<std::uint32_t>, Error> get_u32(Database& db, const std::string& key);
Result<std::optional<std::int64_t>, Error> get_i64(Database& db, const std::string& key);
Result<std::optional<bool>, Error> get_bool(Database& db, const std::string& key);
Result<std::optional<Time>, Error> get_time(Database& db, const std::string& key);
Result<std::optional<ShutdownStatus>, Error> get_shutdown_status(Database& db, const std::string& key);
Result<std::optional<ImportStatus>, Error> get_import_status(Database& db, const std::string& key);

// JSON forms.
std::string to_json(Time t);                 // {"ts":100}
std::string to_json(ShutdownStatus s);       // {"status":"crashed"}
std::string to_json(const ImportStatus& s);  // {"remote":{"total":null,"done":0},"fs":{...}}

// Strict readers (Error::Json with the reader's text). Whitespace may follow the
// value, nothing else.
Result<std::uint32_t, Error> parse_u32(const std::string& text);
Result<std::int64_t, Error> parse_i64(const std::string& text);
Result<bool, Error> parse_bool(const std::string& text);
Result<Time, Error> parse_time(const std::string& text);
Result<ShutdownStatus, Error> parse_shutdown_status(const std::string& text);
Result<ImportStatus, Error> parse_import_status(const std::string& text);

}  // namespace vellora::core::db::kv
