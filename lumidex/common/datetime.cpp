#include "lumidex/common/datetime.h"

#include <cstdio>

namespace lumidex::common {

DateTime DateTime::from_offset_datetime(int64_t unix_seconds, uint32_t nanos) {
    return DateTime{unix_seconds * 1'000'000 + static_cast<int64_t>(nanos / 1000)};
}

DateTime DateTime::truncate(DatePrecision precision) const {
    switch (precision) {
        case DatePrecision::Seconds: return DateTime{(micros / 1'000'000) * 1'000'000};
        case DatePrecision::Milliseconds: return DateTime{(micros / 1'000) * 1'000};
        case DatePrecision::Microseconds: return *this;
    }
    return *this;
}

std::string DateTime::to_rfc3339() const {
    int64_t secs = micros / 1'000'000;
    int64_t sub = micros % 1'000'000;
    if (sub < 0) {
        sub += 1'000'000;
        secs -= 1;
    }
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    if (y < 0 || y > 9999) return "invalid date (" + std::to_string(micros) + " µs)";
    char buf[64];
    int hh = static_cast<int>(rem / 3600), mm = static_cast<int>(rem % 3600 / 60), ss = static_cast<int>(rem % 60);
    if (sub == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(y), static_cast<int>(m),
                      static_cast<int>(d), hh, mm, ss);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", static_cast<int>(y),
                      static_cast<int>(m), static_cast<int>(d), hh, mm, ss, static_cast<int>(sub));
    }
    return buf;
}

}  // namespace lumidex::common
