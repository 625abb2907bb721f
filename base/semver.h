// Semantic Versioning 2.0.0 versions: the strict grammar (three numeric parts
// without leading zeros, an optional pre-release after "-", optional build
// metadata after "+", nothing else) and the ordering by precedence, with the
// build metadata as the last tie-break so that the order is total.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::semver {

struct Version {
    // Digits without leading zeros, of any length: the grammar sets no bound.
    std::string major = "0";
    std::string minor = "0";
    std::string patch = "0";
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // dot-separated identifiers after "+"

    friend bool operator==(const Version&, const Version&) = default;
};

// None for any text outside the grammar ("1.0", "v1.0.0", "01.0.0").
std::optional<Version> parse(std::string_view text);

// Major, minor, patch; then pre-release precedence (none ranks above some);
// then build metadata (none lowest, all-digit identifiers numerically and
// below the others, the others in ASCII order, a longer list above its prefix).
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>=(const Version& a, const Version& b) { return compare(a, b) >= 0; }

}  // namespace vellora::semver
