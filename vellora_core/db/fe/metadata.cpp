/*
 * Reads, edits, compares and merges metadata objects that are kept as JSON text. An operation
 * parses the text into a json value, works on that and, if it edits, writes the text back. Beside
 * the text sits an optional set of changed keys: the insert functions and merge add to it, and
 * changes uses it to pick out the values to pass on. Parsing is done without exceptions, so bad
 * text shows up as a discarded value that each reader must check for.
 */
#include "vellora_core/db/fe/metadata.h"

#include <nlohmann/json.hpp>

#include "vellora_core/util/time.h"

namespace vellora::core::db::fe::metadata {
namespace {

using json = nlohmann::json;

// Gives either an object or null and nothing else: empty text, unparsable text and values of
// another shape all become null.
json data_of(const Metadata& m) {
    if (m.json.empty()) return json(nullptr);
    json v = json::parse(m.json, nullptr, false);
    return v.is_object() ? v : json(nullptr);
}

// The reverse of data_of: null is kept as empty text, while an object without keys is kept as
// "{}".
void set_data(Metadata& m, const json& v) {
    m.json = v.is_object() ? v.dump() : std::string();
}

bool has_keys(const json& v) { return v.is_object() && !v.empty(); }

// Needed because the library's own == treats 1 and 1.0 as equal, which would hide a change from
// integer to real. Objects and arrays recurse, so the rule holds at any depth.
bool strict_equal(const json& a, const json& b) {
    const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
    if (a.is_number() && b.is_number()) {
        if (a_int != b_int) return false;
        if (a_int) {
            if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
            // The parser stores 5 as unsigned, while a value built from std::int64_t is signed,
            // and the two must still match. The sign is checked before the cast, since -1 would
            // otherwise turn into the largest unsigned value.
            if (a.is_number_unsigned() || b.is_number_unsigned()) {
                const json& u = a.is_number_unsigned() ? a : b;
                const json& s = a.is_number_unsigned() ? b : a;
                return s.get<std::int64_t>() >= 0 &&
                       static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
            }
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        }
        return a.get<double>() == b.get<double>();
    }
    // Numbers must be dealt with before this test, because signed and unsigned integers have
    // different types here.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto jt = b.find(it.key());
            if (jt == b.end() || !strict_equal(*it, *jt)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!strict_equal(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

Result<Metadata, Error> from_value(const json& v) {
    if (v.is_null()) return Metadata{};
    if (!v.is_object()) return err(Error::from_json("metadata must be an object or null"));
    Metadata m;
    set_data(m, v);
    return m;
}

// Common path of the insert functions. Storing an equal value does not mark the key, but a mark
// left by an earlier change stays.
void store_value(Metadata& m, std::string_view key, json value) {
    json data = data_of(m);
    if (!has_keys(data)) data = json::object();
    const std::string k(key);
    auto it = data.find(k);
    // Must be worked out before the assignment below, which overwrites the old value and moves
    // from the new one.
    const bool differs = it == data.end() || !strict_equal(*it, value);
    data[k] = std::move(value);
    set_data(m, data);
    if (differs) mark_changed(m, key);
}

}  // namespace

std::optional<std::int64_t> parse_merge_datetime(std::string_view s) {
    auto t = util::time::parse_datetime(s);
    if (!t.ok()) return std::nullopt;
    return t->time_since_epoch().count();
}

Result<Metadata, Error> from_json(std::string_view text) {
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return err(Error::from_json("invalid metadata JSON"));
    return from_value(v);
}

std::string to_json(const Metadata& m) { return data_of(m).dump(); }

// Unlike to_json, which gives "{}" or "null", an object without keys and no data both become NULL
// here.
std::optional<std::string> to_sql(const Metadata& m) {
    json data = data_of(m);
    if (!has_keys(data)) return std::nullopt;
    return data.dump();
}

// The JSON text null is accepted like a NULL column; an array, a number or broken text is an
// error.
Result<Metadata, std::string> from_sql(const std::optional<std::string>& column) {
    if (!column) return Metadata{};
    json v = json::parse(*column, nullptr, false);
    if (v.is_discarded() || !(v.is_null() || v.is_object())) return err(std::string("Unrecognized metadata value"));
    Metadata m;
    set_data(m, v);
    return m;
}

Result<Metadata, Error> deserialize(std::string_view value_json) {
    json v = json::parse(value_json, nullptr, false);
    if (v.is_discarded()) return err(Error::from_json("invalid metadata JSON"));
    if (v.is_string()) {
        // Only one level of quoting is undone. A string holding "{}" gives an object, a string
        // holding "5" is refused by from_value, and a string that is not JSON gives empty metadata
        // without an error.
        json inner = json::parse(v.get<std::string>(), nullptr, false);
        if (inner.is_discarded()) return Metadata{};
        return from_value(inner);
    }
    return from_value(v);
}

Metadata clone(const Metadata& m) {
    Metadata out;
    out.json = m.json;
    return out;
}

Result<void, Error> insert_json(Metadata& m, std::string_view key, std::string_view value_json) {
    json v = json::parse(value_json, nullptr, false);
    // Checked before m is touched, so a failed call leaves both data and change set as they were.
    if (v.is_discarded()) return err(Error::from_json("invalid metadata value JSON"));
    store_value(m, key, std::move(v));
    return {};
}

void insert(Metadata& m, std::string_view key, std::string_view text_value) {
    store_value(m, key, json(std::string(text_value)));
}
void insert(Metadata& m, std::string_view key, std::int64_t value) { store_value(m, key, json(value)); }
// The value stays a real even when whole, so storing 1.0 over an integer 1 marks the key as
// changed.
void insert(Metadata& m, std::string_view key, double value) { store_value(m, key, json(value)); }
void insert(Metadata& m, std::string_view key, bool value) { store_value(m, key, json(value)); }

// Creates the set on first use; until then its absence means that no change was recorded. The
// value itself is not looked at.
void mark_changed(Metadata& m, std::string_view key) {
    if (!m.changed) m.changed.emplace();
    m.changed->insert(std::string(key));
}

// Filters the two date keys of the incoming data first, then copies what is left over the stored
// keys. Only top-level keys are merged: a nested object replaces the stored one whole.
void merge(Metadata& self, Metadata other) {
    json incoming = data_of(other);
    json stored = data_of(self);
    if (incoming.is_object()) {
        auto c = incoming.find("creation");
        if (c != incoming.end() && c->is_string()) {
            auto in_time = parse_merge_datetime(c->get<std::string>());
            // An incoming text that cannot be read as a date is dropped even if nothing is stored.
            // A creation that is not a string skips these checks.
            bool drop = !in_time;
            if (in_time && stored.is_object()) {
                auto s = stored.find("creation");
                if (s != stored.end() && s->is_string()) {
                    auto st_time = parse_merge_datetime(s->get<std::string>());
                    // The earlier date wins: with 2020 stored, an incoming 2021 or an equal time
                    // is dropped, and 2019 replaces it. If the stored text cannot be read, the
                    // incoming one is kept.
                    if (st_time && *st_time <= *in_time) drop = true;
                }
            }
            if (drop) incoming.erase("creation");
        }
        auto mod = incoming.find("modification");
        // This date only has to be readable; it is not compared, so an older one can replace a
        // newer.
        if (mod != incoming.end() && mod->is_string() && !parse_merge_datetime(mod->get<std::string>())) {
            incoming.erase("modification");
        }
    }
    // Returns before the change set is moved out of self, so an empty merge leaves self untouched.
    if (!has_keys(incoming)) return;
    std::set<std::string> changed = self.changed ? std::move(*self.changed) : std::set<std::string>();
    if (!has_keys(stored)) stored = json::object();
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        auto prev = stored.find(it.key());
        // Compared before the assignment, since prev refers to the element about to be
        // overwritten.
        if (prev == stored.end() || !strict_equal(*prev, *it)) changed.insert(it.key());
        stored[it.key()] = *it;
    }
    set_data(self, stored);
    self.changed = std::move(changed);
}

// No change set gives nullopt, while a set whose keys are all gone from the data gives "{}". The
// result carries no change set of its own.
std::optional<Metadata> changes(const Metadata& m) {
    if (!m.changed) return std::nullopt;
    json data = data_of(m);
    json out = json::object();
    if (data.is_object()) {
        for (const auto& key : *m.changed) {
            auto it = data.find(key);
            if (it != data.end()) out[key] = *it;
        }
    }
    Metadata result;
    result.json = out.dump();
    return result;
}

std::optional<std::string> color_palette(const Metadata& m) {
    json data = data_of(m);
    if (!data.is_object()) return std::nullopt;
    auto it = data.find("color_palette");
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The value comes back as JSON, so a text keeps its quotes, unlike in color_palette, and a stored
// null gives "null" rather than nullopt.
std::optional<std::string> get_json(const Metadata& m, std::string_view key) {
    json data = data_of(m);
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(std::string(key));
    if (it == data.end()) return std::nullopt;
    return it->dump();
}

bool json_text_equal(std::string_view a, std::string_view b) {
    json x = json::parse(a, nullptr, false);
    json y = json::parse(b, nullptr, false);
    // Text that does not parse equals nothing, not even an identical text.
    if (x.is_discarded() || y.is_discarded()) return false;
    return strict_equal(x, y);
}

}  // namespace vellora::core::db::fe::metadata
