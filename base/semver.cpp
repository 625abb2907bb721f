#include "base/semver.h"

#include <algorithm>

namespace vellora::semver {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_without_zeros) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
        if (numeric_without_zeros && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Digits only compare as numbers (by length first: no leading zeros in a
// pre-release; build metadata may carry them, so strip them for the compare).
std::strong_ordering numeric_compare(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering identifier_compare(const std::string& a, const std::string& b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) return numeric_compare(a, b);
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering list_compare(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = identifier_compare(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    std::string_view core = text;
    std::optional<std::string_view> pre, build;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
    }
    Version v;
    std::string* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.', start);
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view n = core.substr(start, i < 2 ? dot - start : std::string_view::npos);
        if (!number(n)) return std::nullopt;
        *parts[i] = std::string(n);
        start = dot + 1;
    }
    if (pre) {
        auto ids = identifiers(*pre, true);
        if (!ids) return std::nullopt;
        v.pre = std::move(*ids);
    }
    if (build) {
        auto ids = identifiers(*build, false);
        if (!ids) return std::nullopt;
        v.build = std::move(*ids);
    }
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = numeric_compare(a.major, b.major); c != 0) return c;
    if (auto c = numeric_compare(a.minor, b.minor); c != 0) return c;
    if (auto c = numeric_compare(a.patch, b.patch); c != 0) return c;
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = list_compare(a.pre, b.pre); c != 0) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return list_compare(a.build, b.build);
}

}  // namespace vellora::semver
