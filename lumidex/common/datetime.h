// The engine's date value: signed microseconds since the Unix epoch (UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumidex::common {

enum class DatePrecision { Seconds = 0, Milliseconds = 1, Microseconds = 2 };

struct DateTime {
    int64_t micros = 0;

    // Whole seconds since the epoch (UTC, offset already applied) and the
    // sub-second nanoseconds (0..999,999,999).
    static DateTime from_offset_datetime(int64_t unix_seconds, uint32_t nanos);
    static DateTime from_timestamp_micros(int64_t us) { return DateTime{us}; }
    // The whole text as an RFC 3339 date-time with an offset
    // ("1996-12-19T16:39:57.5-08:00"; T and Z in either case), converted
    // to UTC; nanoseconds past the microsecond are cut.
    static std::optional<DateTime> parse_rfc3339(std::string_view text);
    // Truncates toward zero.
    DateTime truncate(DatePrecision precision) const;
    // RFC 3339 in UTC; dates outside years 0000-9999 cannot be written so and
    // render as "invalid date (<micros> µs)".
    std::string to_rfc3339() const;
    bool operator==(const DateTime&) const = default;
};

}  // namespace lumidex::common
