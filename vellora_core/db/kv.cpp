#include "vellora_core/db/kv.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "base/log.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/kv_records.h"

namespace vellora::core::db::kv {

namespace {

using json = nlohmann::json;
constexpr const char* kKvTarget = "vellora_core::db::kv";

struct JsonFail {
    std::string text;
};

// Parses one document and refuses repeated keys in any object.
json parse_strict(const std::string& text) {
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start: keys.emplace_back(); break;
            case json::parse_event_t::object_end: keys.pop_back(); break;
            case json::parse_event_t::key:
                if (!keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    json j;
    try {
        j = json::parse(text, cb);
    } catch (const json::exception& e) {
        throw JsonFail{e.what()};
    }
    if (!duplicate.empty()) throw JsonFail{"duplicate field `" + duplicate + "`"};
    return j;
}

std::string type_of(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean `" + j.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
        case json::value_t::number_float: return "floating point `" + j.dump() + "`";
        case json::value_t::string: return "string " + j.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

[[noreturn]] void invalid_type(const json& j, const char* expected) {
    throw JsonFail{"invalid type: " + type_of(j) + ", expected " + expected};
}

std::int64_t as_i64(const json& j) {
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) throw JsonFail{"invalid value: integer `" + j.dump() + "`, expected i64"};
        return static_cast<std::int64_t>(u);
    }
    invalid_type(j, "i64");
}

std::uint64_t as_u64(const json& j, const char* expected) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        throw JsonFail{"invalid value: integer `" + j.dump() + "`, expected " + expected};
    }
    invalid_type(j, expected);
}

template <class T, class F>
Result<T, Error> guarded(const std::string& text, F f) {
    try {
        return f(parse_strict(text));
    } catch (const JsonFail& e) {
        return err(Error::from_json(e.text));
    } catch (const json::exception& e) {
        return err(Error::from_json(e.what()));
    }
}

// The records of kv_records.h: one codec table each, read strictly.
template <class T>
Result<T, Error> read_record(const std::string& text) {
    auto r = codec::read_text<T>(text);
    if (!r.ok()) return err(Error::from_json(r.error().message()));
    return std::move(r).value();
}

Result<void, Error> write(Database& db, const std::string& key, std::string text, bool commit_now) {
    log::debug(kKvTarget, "Saving json", {{"key", key}});
    VL_TRY((db.execute<std::monostate>([key, text = std::move(text)](sqlite::Connection& conn, EventList*)
                                           -> Result<std::monostate, Error> {
        VL_TRY(set_with_conn(conn, key, text));
        return std::monostate{};
    }, commit_now ? Confirm::AfterCommit : Confirm::WhenRun)));
    // A value that need not be durable at once rides with the writer's batch.
    if (commit_now) return db.commit();
    return {};
}

Result<std::string, Error> compact(const std::string& json_text) {
    try {
        return parse_strict(json_text).dump();
    } catch (const JsonFail& e) {
        return err(Error::from_json(e.text));
    }
}

}  // namespace

Result<void, Error> set_with_conn(sqlite::Connection& conn, const std::string& key, const std::string& json_text) {
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("REPLACE INTO kvs (k, v) VALUES (?, ?)")));
    st.bind_all(key, json_text);
    VL_TRY(lift(st.execute()));
    return {};
}

std::string to_json(Time t) { return json{{"ts", t.ts}}.dump(); }
std::string to_json(ShutdownStatus s) { return codec::write(s); }
std::string to_json(const ImportStatus& s) { return codec::write(s); }

Result<void, Error> set_json_value(Database& db, const std::string& key, const std::string& json_text) {
    VL_TRY_ASSIGN(std::string text, compact(json_text));
    return write(db, key, std::move(text), true);
}
Result<void, Error> set_json_record(Database& db, const std::string& key, std::string record_text) {
    VL_TRY_ASSIGN(std::string compacted, compact(record_text));
    (void)compacted;  // checked only: the record's own key order is kept
    return write(db, key, std::move(record_text), true);
}
Result<void, Error> set_json_shutdown_status(Database& db, const std::string& key, ShutdownStatus status) {
    return write(db, key, to_json(status), true);
}
Result<void, Error> set_json_import_status(Database& db, const std::string& key, const ImportStatus& status) {
    return write(db, key, to_json(status), true);
}
Result<void, Error> set_json_time(Database& db, const std::string& key, Time time) {
    return write(db, key, to_json(time), false);
}
Result<void, Error> set_json_state(Database& db, const std::string& key, const std::string& json_text) {
    VL_TRY_ASSIGN(std::string text, compact(json_text));
    return write(db, key, std::move(text), false);
}

Result<std::uint32_t, Error> parse_u32(const std::string& text) {
    return guarded<std::uint32_t>(text, [](const json& j) {
        auto v = as_u64(j, "u32");
        if (v > 0xffffffffu) throw JsonFail{"invalid value: integer `" + j.dump() + "`, expected u32"};
        return static_cast<std::uint32_t>(v);
    });
}

Result<std::int64_t, Error> parse_i64(const std::string& text) {
    return guarded<std::int64_t>(text, [](const json& j) { return as_i64(j); });
}

Result<bool, Error> parse_bool(const std::string& text) {
    return guarded<bool>(text, [](const json& j) {
        if (!j.is_boolean()) invalid_type(j, "a boolean");
        return j.get<bool>();
    });
}

Result<Time, Error> parse_time(const std::string& text) {
    return guarded<Time>(text, [](const json& j) {
        if (j.is_array()) {
            if (j.empty()) throw JsonFail{"invalid length 0, expected struct Time with 1 element"};
            if (j.size() > 1) throw JsonFail{"invalid length " + std::to_string(j.size()) + ", expected 1 element in sequence"};
            return Time{as_i64(j.at(0))};
        }
        if (!j.is_object()) invalid_type(j, "struct Time");
        if (!j.contains("ts")) throw JsonFail{"missing field `ts`"};
        return Time{as_i64(j.at("ts"))};
    });
}

Result<ShutdownStatus, Error> parse_shutdown_status(const std::string& text) {
    return read_record<ShutdownStatus>(text);
}

Result<ImportStatus, Error> parse_import_status(const std::string& text) { return read_record<ImportStatus>(text); }

}  // namespace vellora::core::db::kv
