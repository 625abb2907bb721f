/*
 * Keeps single values in the `kvs` table as JSON text under a key. A write produces its text
 * first, so JSON that fails the check never reaches the database; then `write` hands one REPLACE
 * to the writer and commits it or leaves it to a later commit. A read runs the other way:
 * `get_text` fetches the raw text and `kv_typed` gives it to the strict parser of the wanted type.
 * An absent row stays an empty optional through both steps, while malformed text is an error.
 */
#include "vellora_core/db/kv.h"

#include <set>
#include <string_view>

#include "base/log.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/kv_records.h"

namespace vellora::core::db::kv {

namespace {

constexpr const char* kKvTarget = "vellora_core::db::kv";

// The first key that an object holds twice, at any depth.
const std::string* repeated_key(const codec::Value& v) {
    // Goes depth first, each key before its value, so {"a":{"x":1,"x":2},"a":3} yields "x", the
    // repeat met first. The pointer refers into `v` and is good only as long as `v` lives.
    if (v.is_array()) {
        for (const auto& e : v.as_array())
            if (const auto* k = repeated_key(e)) return k;
    } else if (v.is_object()) {
        // Each object gets its own set, so {"a":{"a":1}} passes. The views borrow the keys held in
        // `v`.
        std::set<std::string_view> seen;
        for (const auto& m : v.as_object()) {
            if (!seen.insert(m.key).second) return &m.key;
            if (const auto* k = repeated_key(m.value)) return k;
        }
    }
    return nullptr;
}

// Values and the records of kv_records.h, read strictly by the codec.
template <class T>
Result<T, Error> read_record(const std::string& text) {
    auto r = codec::read_text<T>(text);
    if (!r.ok()) return err(Error::from_json(r.error().message()));
    return std::move(r).value();
}

// The lambda holds its own key and text, so it does not depend on the caller's strings. When the
// statement fails, VL_TRY returns before the commit below.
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

// One document without repeated keys, written compactly with its keys in
// ascending order.
Result<std::string, Error> compact(const std::string& json_text) {
    // {"b": 1, "a": 2} comes out as {"a":2,"b":1}. Repeats are refused before writing, since such
    // a key has no single value to store.
    auto v = codec::parse(json_text);
    if (!v.ok()) return err(Error::from_json(v.error().message()));
    if (const auto* k = repeated_key(*v)) return err(Error::from_json("duplicate field `" + *k + "`"));
    codec::Writer w;
    w.value_normalized(*v);
    return w.take();
}

}  // namespace

Result<void, Error> set_with_conn(sqlite::Connection& conn, const std::string& key, const std::string& json_text) {
    // REPLACE removes the older row only where a unique constraint on `k` makes the two conflict,
    // so one row per key rests on that constraint. Checking the text is the caller's part.
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("REPLACE INTO kvs (k, v) VALUES (?, ?)")));
    st.bind_all(key, json_text);
    VL_TRY(lift(st.execute()));
    return {};
}

std::string to_json(Time t) { return codec::write(t); }
std::string to_json(ShutdownStatus s) { return codec::write(s); }
std::string to_json(const ImportStatus& s) { return codec::write(s); }

Result<void, Error> set_json_value(Database& db, const std::string& key, const std::string& json_text) {
    VL_TRY_ASSIGN(std::string text, compact(json_text));
    return write(db, key, std::move(text), true);
}
Result<void, Error> set_json_record(Database& db, const std::string& key, std::string record_text) {
    // `compact` takes a const reference, so `record_text` is still whole when moved below. A
    // repeated key is refused here too.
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
// Success does not mean durable: a crash before the next commit leaves the former value.
Result<void, Error> set_json_time(Database& db, const std::string& key, Time time) {
    return write(db, key, to_json(time), false);
}
Result<void, Error> set_json_state(Database& db, const std::string& key, const std::string& json_text) {
    VL_TRY_ASSIGN(std::string text, compact(json_text));
    return write(db, key, std::move(text), false);
}

Result<std::uint32_t, Error> parse_u32(const std::string& text) { return read_record<std::uint32_t>(text); }
Result<std::int64_t, Error> parse_i64(const std::string& text) { return read_record<std::int64_t>(text); }
Result<bool, Error> parse_bool(const std::string& text) { return read_record<bool>(text); }
Result<Time, Error> parse_time(const std::string& text) { return read_record<Time>(text); }

Result<ShutdownStatus, Error> parse_shutdown_status(const std::string& text) {
    return read_record<ShutdownStatus>(text);
}

Result<ImportStatus, Error> parse_import_status(const std::string& text) { return read_record<ImportStatus>(text); }

Result<std::optional<std::string>, Error> get_text(Database& db, const std::string& key) {
    return db.with_connection<std::optional<std::string>>(
        [&](sqlite::Connection& conn) -> Result<std::optional<std::string>, Error> {
            VL_TRY_ASSIGN(auto st, lift(conn.prepare(
                                       "SELECT \"kvs\".\"k\", \"kvs\".\"v\" FROM kvs WHERE \"kvs\".\"k\" = ? LIMIT ?")));
            st.bind_all(key, std::int64_t{1});
            VL_TRY_ASSIGN(bool row, lift(st.step()));
            if (!row) return std::optional<std::string>();
            // A NULL in `v` is a decode error, not an absent key, so a caller can take none to
            // mean that no row was found.
            if (st.is_null(1)) return err(decode_error("Unexpected null for non-null column"));
            return std::optional<std::string>(st.get_text(1));
        });
}

namespace {
template <class T, class Parse>
Result<std::optional<T>, Error> kv_typed(Result<std::optional<std::string>, Error> text, Parse parse) {
    // A failed read is passed on unchanged, and without a row the parser is not called. A stored
    // JSON `null` is not absence: it goes to the parser like other text. With `parse_u32`, no row
    // gives none and the text 7 gives 7.
    if (!text.ok()) return err(std::move(text).error());
    if (!*text) return std::optional<T>();
    VL_TRY_ASSIGN(T v, parse(**text));
    return std::optional<T>(std::move(v));
}
}  // namespace

Result<std::optional<std::uint32_t>, Error> get_u32(Database& db, const std::string& key) {
    return kv_typed<std::uint32_t>(get_text(db, key), parse_u32);
}
Result<std::optional<std::int64_t>, Error> get_i64(Database& db, const std::string& key) {
    return kv_typed<std::int64_t>(get_text(db, key), parse_i64);
}
Result<std::optional<bool>, Error> get_bool(Database& db, const std::string& key) {
    return kv_typed<bool>(get_text(db, key), parse_bool);
}
Result<std::optional<Time>, Error> get_time(Database& db, const std::string& key) {
    return kv_typed<Time>(get_text(db, key), parse_time);
}
Result<std::optional<ShutdownStatus>, Error> get_shutdown_status(Database& db, const std::string& key) {
    return kv_typed<ShutdownStatus>(get_text(db, key), parse_shutdown_status);
}
Result<std::optional<ImportStatus>, Error> get_import_status(Database& db, const std::string& key) {
    return kv_typed<ImportStatus>(get_text(db, key), parse_import_status);
}

}  // namespace vellora::core::db::kv
