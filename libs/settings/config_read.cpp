// The lenient reads of the settings sources: values written by hand, by older
// versions or by environment variables are taken in whatever form makes sense.
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "libs/settings/config_read.h"

namespace vellora::settings {

namespace {

// Touches A to Z alone, whatever the locale; bytes of multi-byte characters pass unchanged.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string float_text(double d) {
    // Whole numbers lose their fraction: 2.0 becomes "2", where dump would give "2.0". Below 1e15
    // there are at most 15 digits and a sign, which fit the buffer.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
    }
    return nlohmann::json(d).dump();
}

std::optional<int64_t> parse_decimal(const std::string& s) {
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    // stoll alone would skip leading blanks and stop at the first non-digit, so " 7" and "7px" are
    // refused here.
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    try {
        size_t used = 0;
        long long v = std::stoll(s, &used, 10);
        if (used != s.size()) return std::nullopt;
        return static_cast<int64_t>(v);
    } catch (...) {
        // A number too large for long long makes stoll throw and ends up here as no value.
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> config_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
    // Must come before the integer test, which is also true for unsigned values; read as int64_t,
    // those above its maximum would turn negative.
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_float()) return float_text(v.get<double>());
    return std::nullopt;
}

std::optional<bool> config_bool(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        std::string s = lower_ascii(v.get<std::string>());
        // Of the numbers written as text, only "1" and "0" count: "2" gives none, while the JSON
        // number 2 is true.
        if (s == "true" || s == "1" || s == "on" || s == "yes") return true;
        if (s == "false" || s == "0" || s == "off" || s == "no") return false;
    }
    return std::nullopt;
}

std::optional<int64_t> config_int(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
        double d = std::round(v.get<double>());
        // The limits lie just inside the int64_t range, because casting a double outside it is
        // undefined.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        // Whole numbers only: the text "1.5" gives none, though the JSON number 1.5 gives 2.
        if (auto n = parse_decimal(s)) return n;
        s = lower_ascii(s);
        if (s == "true" || s == "on" || s == "yes") return 1;
        if (s == "false" || s == "off" || s == "no") return 0;
    }
    return std::nullopt;
}

// Merging {"a":{"y":3}} onto {"a":{"x":1,"y":2}} gives {"a":{"x":1,"y":3}}. Arrays are replaced
// whole, and a null in over replaces the value instead of removing the key.
void config_merge(nlohmann::json& base, const nlohmann::json& over) {
    if (base.is_object() && over.is_object()) {
        for (const auto& [key, value] : over.items()) {
            auto it = base.find(key);
            if (it == base.end())
                base[key] = value;
            else
                config_merge(*it, value);
        }
        return;
    }
    base = over;
}

}  // namespace vellora::settings
