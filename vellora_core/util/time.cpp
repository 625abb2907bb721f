/*
 * Parses date-times, formats times and durations, and reads file times. Parsing tries the strict
 * RFC 3339 form first and then a looser one without a zone. Both move a Cursor through the text,
 * collect raw Fields with read_date_time and leave range checks and the conversion to UTC to
 * build. Failures come back as an error kind instead of being thrown.
 */
#include "vellora_core/util/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace vellora::core::util::time {

namespace {

using std::chrono::nanoseconds;
using E = DateParseErrorKind;

Unexpected<DateParseError> fail(E kind) { return err(DateParseError{kind}); }

// A small cursor over the text; each reader leaves it unchanged on failure.
struct Cursor {
    std::string_view s;
    size_t pos = 0;

    bool at_end() const { return pos >= s.size(); }
    // Has no bounds check, so callers test at_end() first.
    char peek() const { return s[pos]; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Between min and max digits. An empty rest is "premature end", anything
    // else where a digit must be is "invalid characters".
    Result<int64_t, DateParseError> number(size_t min, size_t max) {
        size_t start = pos;
        int64_t v = 0;
        while (pos < s.size() && pos - start < max && digit(s[pos])) {
            // Tested before multiplying, so that v * 10 + 9 still fits in 64 bits.
            if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return fail(E::OutOfRange);
            v = v * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos - start < min) {
            // Noted before the position is put back: with a minimum of two digits, "1" is too
            // short, but "1x" is invalid.
            bool end = pos >= s.size();
            pos = start;
            return fail(end ? E::TooShort : E::Invalid);
        }
        return v;
    }

    Result<void, DateParseError> literal(char c) {
        if (at_end()) return fail(E::TooShort);
        if (s[pos] != c) return fail(E::Invalid);
        ++pos;
        return {};
    }

    // '.' and one or more digits; digits past the ninth are read and dropped.
    Result<int64_t, DateParseError> fraction() {
        VL_TRY(literal('.'));
        if (at_end()) return fail(E::TooShort);
        if (!digit(peek())) return fail(E::Invalid);
        int64_t ns = 0;
        int n = 0;
        while (!at_end() && digit(peek())) {
            if (n < 9) {
                ns = ns * 10 + (peek() - '0');
                ++n;
            }
            ++pos;
        }
        // Pads to nine digits so the value is in nanoseconds: ".5" reads as 5 and grows to
        // 500000000.
        for (; n < 9; ++n) ns *= 10;
        return ns;
    }
};

// Numbers as read from the text; they may be out of range until build has checked them.
struct Fields {
    int64_t year, month, day, hour, minute, second, nanos = 0;
};

// Builds the UTC time of the fields, minus an offset in seconds.
Result<DateTime, DateParseError> build(const Fields& f, int64_t offset_seconds) {
    if (f.hour > 23 || f.minute > 59 || f.second > 60) return fail(E::OutOfRange);
    // Years outside what 64-bit nanoseconds since 1970 hold (1678..2261 in full).
    if (f.year < 1678 || f.year > 2261) return fail(E::OutOfRange);
    // The year can have up to 18 digits when read, so the narrowing to int relies on the range
    // check above. Month and day have two digits at most.
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(f.year)),
                                    std::chrono::month(static_cast<unsigned>(f.month)),
                                    std::chrono::day(static_cast<unsigned>(f.day))};
    // ok() catches days that the month lacks, such as 30 February, or 29 February outside a leap
    // year.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || !ymd.ok()) return fail(E::OutOfRange);
    // A leap second (:60) is folded into the next second.
    auto secs = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(f.hour) +
                std::chrono::minutes(f.minute) + std::chrono::seconds(f.second) -
                std::chrono::seconds(offset_seconds);
    // The offset is less than a day, so it cannot carry a time in the accepted years past what
    // 64-bit nanoseconds hold.
    return DateTime(std::chrono::duration_cast<nanoseconds>(secs) + nanoseconds(f.nanos));
}

// Stops after the seconds or their fraction and leaves the rest of the text to the caller. With
// exact_widths the year needs four digits and the other fields two; without it, shorter fields and
// a signed year are accepted.
Result<Fields, DateParseError> read_date_time(Cursor& c, char separator, bool exact_widths) {
    Fields f{};
    size_t two_min = exact_widths ? 2 : 1;
    if (exact_widths) {
        VL_TRY_ASSIGN(f.year, c.number(4, 4));
    } else if (!c.at_end() && (c.peek() == '+' || c.peek() == '-')) {
        bool neg = c.peek() == '-';
        ++c.pos;
        // Eighteen digits always fit in 64 bits, so the negation below cannot overflow; build
        // turns down the years out of range.
        VL_TRY_ASSIGN(int64_t y, c.number(1, 18));
        f.year = neg ? -y : y;
    } else {
        VL_TRY_ASSIGN(f.year, c.number(1, 4));
    }
    VL_TRY(c.literal('-'));
    VL_TRY_ASSIGN(f.month, c.number(two_min, 2));
    VL_TRY(c.literal('-'));
    VL_TRY_ASSIGN(f.day, c.number(two_min, 2));
    if (separator == 'T') {
        if (c.at_end()) return fail(E::TooShort);
        if (c.peek() != 'T' && c.peek() != 't') return fail(E::Invalid);
        ++c.pos;
    } else {
        VL_TRY(c.literal(separator));
    }
    VL_TRY_ASSIGN(f.hour, c.number(two_min, 2));
    VL_TRY(c.literal(':'));
    VL_TRY_ASSIGN(f.minute, c.number(two_min, 2));
    VL_TRY(c.literal(':'));
    VL_TRY_ASSIGN(f.second, c.number(two_min, 2));
    if (!c.at_end() && c.peek() == '.') {
        VL_TRY_ASSIGN(f.nanos, c.fraction());
    }
    return f;
}

Result<DateTime, DateParseError> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    VL_TRY_ASSIGN(Fields f, read_date_time(c, 'T', true));
    // The zone is required in this form, so a text that ends after the seconds is incomplete.
    if (c.at_end()) return fail(E::TooShort);
    int64_t offset = 0;
    char z = c.peek();
    if (z == 'Z' || z == 'z') {
        ++c.pos;
    } else if (z == '+' || z == '-') {
        ++c.pos;
        VL_TRY_ASSIGN(int64_t oh, c.number(2, 2));
        VL_TRY(c.literal(':'));
        VL_TRY_ASSIGN(int64_t om, c.number(2, 2));
        if (oh > 23 || om > 59) return fail(E::OutOfRange);
        // A zone ahead of UTC gives a positive offset, which build subtracts: 12:00+02:00 has 7200
        // seconds and becomes 10:00 UTC.
        offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
    } else {
        return fail(E::Invalid);
    }
    if (!c.at_end()) return fail(E::TooLong);
    return build(f, offset);
}

Result<DateTime, DateParseError> parse_naive(std::string_view text) {
    Cursor c{text};
    VL_TRY_ASSIGN(Fields f, read_date_time(c, ' ', false));
    // A zone is not accepted here: "2023-05-01 12:00:00Z" fails as too long.
    if (!c.at_end()) return fail(E::TooLong);
    return build(f, 0);
}

}  // namespace

DateTime now(const Clock& clock) {
    return DateTime(std::chrono::duration_cast<nanoseconds>(
        std::chrono::floor<std::chrono::milliseconds>(clock.now().time_since_epoch())));
}

std::string compact_stamp(const Clock& clock) {
    // Floored first because the standard lets to_time_t either round or truncate finer time
    // points.
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(clock.now()));
    std::tm tm{};
    // The result goes into the local tm, not into the static buffer that localtime shares between
    // callers.
    localtime_r(&t, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%m%d-%H%M%S", &tm);
    return std::string(buf, n);
}

Result<DateTime, DateParseError> parse_datetime(std::string_view text) {
    // The error of this attempt is dropped: "2023-05-01T12:00" is too short here, but the caller
    // sees invalid characters, as the second form wants a space where the 'T' is.
    auto first = parse_rfc3339(text);
    if (first.ok()) return first;
    return parse_naive(text);
}

std::string to_rfc3339_millis(DateTime t) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
    // Flooring keeps the time of day from going negative before 1970: -1 ms falls on day -1 at
    // 23:59:59.999, which prints as 1969-12-31.
    auto days = std::chrono::floor<std::chrono::days>(ms);
    std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
    std::chrono::hh_mm_ss<std::chrono::milliseconds> hms(ms - days);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return buf;
}

int64_t to_millis(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string duration_text(std::chrono::nanoseconds d) {
    const std::int64_t ns = d.count();
    auto scaled = [](std::int64_t v, std::int64_t unit, std::size_t digits, const char* suffix) {
        std::string out = std::to_string(v / unit);
        std::string frac = std::to_string(v % unit);
        // Restores the zeros that to_string leaves out: 1050000 ns is 1 ms with 50000 left, padded
        // to "050000" and trimmed to "1.05ms". `digits` must match the zeros in `unit`, or the
        // subtraction could wrap.
        frac.insert(0, digits - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) out += "." + frac;
        return out + suffix;
    };
    if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return scaled(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000) return scaled(ns, 1'000, 3, "\u00b5s");
    // Zero and negative durations also end up here, whatever their size.
    return std::to_string(ns) + "ns";
}

std::optional<DateTime> file_creation(const std::filesystem::path& path, const platform::FileInfo& info) {
    auto st = info.stat(path);
    // Metadata can be readable and still carry no creation time, so both cases are tested.
    if (!st.ok() || !st->created) return std::nullopt;
    return DateTime(std::chrono::duration_cast<nanoseconds>(st->created->time_since_epoch()));
}

std::optional<std::string> file_modification(const std::filesystem::path& path, const platform::FileInfo& info) {
    auto st = info.stat(path);
    if (!st.ok()) return std::nullopt;
    return to_rfc3339_millis(DateTime(std::chrono::duration_cast<nanoseconds>(st->modified.time_since_epoch())));
}

Result<int64_t, Error> file_mtime_millis(const std::filesystem::path& path, const platform::FileInfo& info) {
    auto st = info.stat(path);
    // Keeps the cause of the failure, which the two functions above reduce to an absent value.
    if (!st.ok()) return err(Error::from_io(st.error()));
    return to_millis(st->modified);
}

}  // namespace vellora::core::util::time
