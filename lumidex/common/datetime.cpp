/*
 * Converts between RFC 3339 text and a signed count of microseconds from the Unix epoch, using
 * plain integer calendar arithmetic. Parsing checks the fields, turns the date into a day number,
 * subtracts the UTC offset and hands seconds and nanoseconds to from_offset_datetime. Formatting
 * runs the other way, splitting the count into days and time of day before recovering the civil
 * date. Both directions rely on 400-year eras of 146097 days and a shift of 719468 days, so the
 * two must change together.
 */
#include "lumidex/common/datetime.h"

#include <cstdio>

namespace lumidex::common {

DateTime DateTime::from_offset_datetime(int64_t unix_seconds, uint32_t nanos) {
    return DateTime{unix_seconds * 1'000'000 + static_cast<int64_t>(nanos / 1000)};
}

namespace {
// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t dt_days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so a leap day comes last and needs no special case. 1970-01-01
    // becomes year 1969, era 4, year of era 369, day of year 306, and 4 * 146097 + 135080 - 719468
    // gives 0.
    y -= m <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for negative years: January of year 0 is year
    // -1 here and falls in era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool dt_digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}
}  // namespace

std::optional<DateTime> DateTime::parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The size check comes before the direct index reads; 20 characters is the shortest form,
    // ending in Z.
    if (!dt_digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !dt_digits(s, 5, 2, mo) || s[7] != '-' ||
        !dt_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !dt_digits(s, 11, 2, h) || s[13] != ':' ||
        !dt_digits(s, 14, 2, mi) || s[16] != ':' || !dt_digits(s, 17, 2, sec)) {
        return std::nullopt;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12) return std::nullopt;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
    // Second 60 is a leap second; it counts as the next minute's first.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    size_t at = 19;
    uint32_t nanos = 0;
    if (s[at] == '.') {
        ++at;
        const size_t start = at;
        uint32_t scale = 100'000'000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            // The ninth digit has scale 1 and later ones meet scale 0, so they are consumed
            // without effect and nanos stays below one second.
            nanos += static_cast<uint32_t>(s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    int64_t offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh, om;
        if (!dt_digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !dt_digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (s[at] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    // A positive offset means local time is ahead of UTC, hence the subtraction: 14:30 at +02:30
    // is 12:00 UTC.
    const int64_t unix = dt_days_from_civil(y, mo, d) * 86400 + int64_t{h} * 3600 + mi * 60 + sec - offset;
    return from_offset_datetime(unix, nanos);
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
    // For -500000 the division gives secs 0 and sub -500000; borrowing a second makes them -1 and
    // 500000. The same borrowing on days then yields 1969-12-31 with 86399 seconds.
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
    // mp counts months from March as 0, so 10 and 11 are January and February of the next civil
    // year.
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
