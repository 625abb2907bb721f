#include "vellora_core/db/fe/metadata.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>

namespace vellora::core::db::fe::metadata {
namespace {

using json = nlohmann::json;

json data_of(const Metadata& m) {
    if (m.json.empty()) return json(nullptr);
    json v = json::parse(m.json, nullptr, false);
    return v.is_object() ? v : json(nullptr);
}

void set_data(Metadata& m, const json& v) {
    m.json = v.is_object() ? v.dump() : std::string();
}

bool has_keys(const json& v) { return v.is_object() && !v.empty(); }

bool strict_equal(const json& a, const json& b) {
    const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
    if (a.is_number() && b.is_number()) {
        if (a_int != b_int) return false;
        if (a_int) {
            if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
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

void store_value(Metadata& m, std::string_view key, json value) {
    json data = data_of(m);
    if (!has_keys(data)) data = json::object();
    const std::string k(key);
    auto it = data.find(k);
    const bool differs = it == data.end() || !strict_equal(*it, value);
    data[k] = std::move(value);
    set_data(m, data);
    if (differs) mark_changed(m, key);
}

// Fixed-width decimal field; false when any character is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(int y, int mo, int d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1) return false;
    int max = kDays[mo - 1];
    if (mo == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
    return d <= max;
}

// Date, separator, time, optional fraction; `pos` ends after them.
bool parse_date_time(std::string_view s, bool rfc, std::int64_t& nanos, size_t& pos) {
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d)) {
        return false;
    }
    const char sep = s[10];
    if (rfc ? !(sep == 'T' || sep == 't' || sep == ' ') : sep != ' ') return false;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
        return false;
    }
    if (!valid_date(y, mo, d) || h > 23 || mi > 59 || sec > 60) return false;
    pos = 19;
    std::int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int scale = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            if (scale < 9) {
                frac = frac * 10 + (s[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start) return false;
        for (; scale < 9; ++scale) frac *= 10;
    }
    const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    nanos = ((days * 86400 + h * 3600 + mi * 60 + sec) * 1000000000LL) + frac;
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_merge_datetime(std::string_view s) {
    std::int64_t nanos = 0;
    size_t pos = 0;
    if (parse_date_time(s, true, nanos, pos) && pos < s.size()) {
        const std::string_view zone = s.substr(pos);
        if (zone == "Z" || zone == "z") return nanos;
        int oh, om;
        if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, oh) && zone[3] == ':' &&
            digits(zone, 4, 2, om) && oh <= 23 && om <= 59) {
            const std::int64_t offset = (oh * 3600LL + om * 60LL) * 1000000000LL;
            return zone[0] == '+' ? nanos - offset : nanos + offset;
        }
    }
    if (parse_date_time(s, false, nanos, pos) && pos == s.size()) return nanos;
    return std::nullopt;
}

Result<Metadata, Error> from_json(std::string_view text) {
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return err(Error::from_json("invalid metadata JSON"));
    return from_value(v);
}

std::string to_json(const Metadata& m) { return data_of(m).dump(); }

std::optional<std::string> to_sql(const Metadata& m) {
    json data = data_of(m);
    if (!has_keys(data)) return std::nullopt;
    return data.dump();
}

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
    if (v.is_discarded()) return err(Error::from_json("invalid metadata value JSON"));
    store_value(m, key, std::move(v));
    return {};
}

void insert(Metadata& m, std::string_view key, std::string_view text_value) {
    store_value(m, key, json(std::string(text_value)));
}
void insert(Metadata& m, std::string_view key, std::int64_t value) { store_value(m, key, json(value)); }
void insert(Metadata& m, std::string_view key, double value) { store_value(m, key, json(value)); }
void insert(Metadata& m, std::string_view key, bool value) { store_value(m, key, json(value)); }

void mark_changed(Metadata& m, std::string_view key) {
    if (!m.changed) m.changed.emplace();
    m.changed->insert(std::string(key));
}

void merge(Metadata& self, Metadata other) {
    json incoming = data_of(other);
    json stored = data_of(self);
    if (incoming.is_object()) {
        auto c = incoming.find("creation");
        if (c != incoming.end() && c->is_string()) {
            auto in_time = parse_merge_datetime(c->get<std::string>());
            bool drop = !in_time;
            if (in_time && stored.is_object()) {
                auto s = stored.find("creation");
                if (s != stored.end() && s->is_string()) {
                    auto st_time = parse_merge_datetime(s->get<std::string>());
                    if (st_time && *st_time <= *in_time) drop = true;
                }
            }
            if (drop) incoming.erase("creation");
        }
        auto mod = incoming.find("modification");
        if (mod != incoming.end() && mod->is_string() && !parse_merge_datetime(mod->get<std::string>())) {
            incoming.erase("modification");
        }
    }
    if (!has_keys(incoming)) return;
    std::set<std::string> changed = self.changed ? std::move(*self.changed) : std::set<std::string>();
    if (!has_keys(stored)) stored = json::object();
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        auto prev = stored.find(it.key());
        if (prev == stored.end() || !strict_equal(*prev, *it)) changed.insert(it.key());
        stored[it.key()] = *it;
    }
    set_data(self, stored);
    self.changed = std::move(changed);
}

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
    if (x.is_discarded() || y.is_discarded()) return false;
    return strict_equal(x, y);
}

}  // namespace vellora::core::db::fe::metadata
