/*
 * Turns query-builder statements into bound SQLite statements, and result rows into records. The
 * way in is prepare, which binds each value by its type; execute and load_count run what it
 * returns. The way out is the row_to_ functions, which read columns by fixed position and stop at
 * the first value they cannot decode. Date-times pass through datetime_to_sql on writing and
 * datetime_from_text or time_column on reading, so these must agree on the text form.
 * decode_as_written repeats the decoding of row_to_entry for an entry not yet written, and has to
 * change along with it.
 */
#include "vellora_core/db/fe/rows.h"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "vellora_core/db/fe/metadata.h"

namespace vellora::core::db::fe {
namespace {

constexpr std::string_view kRowsTarget = "vellora_core::db::fe::rows";

using namespace std::chrono;

// Reads exactly n decimal digits at pos, with no sign or space allowed. Text that is too short
// gives false before anything is read; after a failure out must not be used.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::string invalid(std::string_view text) { return "Invalid datetime " + std::string(text); }

Error decode(std::string text) { return decode_error(std::move(text)); }

Result<std::string, Error> req_text(const sqlite::Statement& r, int col) {
    // NULL is tested before the value is fetched, because SQLite itself converts a NULL to 0 or to
    // no text, which would hide the missing value.
    if (r.is_null(col)) return err(decode("Unexpected null for non-null column"));
    return r.get_text(col);
}
Result<std::int64_t, Error> req_int(const sqlite::Statement& r, int col) {
    if (r.is_null(col)) return err(decode("Unexpected null for non-null column"));
    return r.get_int64(col);
}
std::optional<std::int32_t> opt_i32(const sqlite::Statement& r, int col) {
    if (r.is_null(col)) return std::nullopt;
    return static_cast<std::int32_t>(r.get_int64(col));
}

}  // namespace

Result<DateTime, Error> time_column(const sqlite::Statement& r, int col) {
    if (r.is_null(col)) return err(decode("Unexpected null for non-null column"));
    // The storage type is asked before any value is fetched, since SQLite leaves it undefined
    // after a conversion. Numbers are Julian days; everything else goes through the text parser.
    if (sqlite3_column_type(r.raw(), col) == SQLITE_INTEGER || sqlite3_column_type(r.raw(), col) == SQLITE_FLOAT) {
        const double jd = r.get_double(col);
        // 2440587.5 is the Julian day of the Unix epoch. For example 2440588.0 is half a day
        // later: 0.5 * 86400 = 43200 seconds, 1970-01-01 12:00. A double near this size steps by
        // about 40 microseconds, so finer fractions are lost.
        const double secs = (jd - 2440587.5) * 86400.0;
        return DateTime(duration_cast<nanoseconds>(duration<double>(secs)));
    }
    auto t = datetime_from_text(r.get_text(col));
    if (!t.ok()) return err(decode(t.error()));
    return *t;
}
Result<EntryKind, Error> kind_column(const sqlite::Statement& r, int col) {
    if (r.is_null(col)) return err(decode("Unexpected null for non-null column"));
    const auto kind16 = static_cast<std::int16_t>(r.get_int64(col));
    if (kind16 != 0 && kind16 != 1) return err(decode("Unrecognized enum variant"));
    return kind16 == 0 ? EntryKind::Folder : EntryKind::File;
}

// Writes no terminating zero on the four-digit-year path, so callers must use the returned length.
// The longest such text is 19 characters plus a point and nine digits, 29 in all.
std::size_t datetime_to_sql(DateTime t, char (&buf)[64]) {
    // Whole seconds and the nanoseconds past them, split without going back
    // through nanoseconds: a time in the first partial day the type holds lies
    // after the start of its day, which nanoseconds cannot express.
    constexpr std::int64_t kNs = 1'000'000'000;
    std::int64_t whole = t.time_since_epoch().count() / kNs;
    std::int64_t ns = t.time_since_epoch().count() % kNs;
    // Division rounds toward zero, so times before 1970 can leave a negative rest; one second is
    // borrowed to make it positive. For -1 ns, whole 0 and ns -1 become whole -1 and ns 999999999,
    // which prints as 23:59:59.999999999 on 1969-12-31.
    if (ns < 0) ns += kNs, --whole;
    const sys_seconds at{seconds(whole)};
    // floor, not a cast, keeps the time of day from being negative: second -1 falls on the day
    // before the epoch with 86399 seconds elapsed.
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const auto tod = at - day;
    const auto h = duration_cast<hours>(tod);
    const auto m = duration_cast<minutes>(tod - h);
    const auto s = duration_cast<seconds>(tod - h - m);
    const int year = static_cast<int>(ymd.year());
    std::size_t n = 0;
    if (year >= 0 && year <= 9999) {
        // Written by hand: every entry write binds two of these.
        auto put = [&](long long v, int width) {
            // Fills the field from its last digit back, so short values get leading zeros: put(7,
            // 2) writes '7', then '0' before it, giving "07".
            for (int i = width - 1; i >= 0; --i, v /= 10) buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
            n += static_cast<std::size_t>(width);
        };
        put(year, 4), buf[n++] = '-', put(static_cast<unsigned>(ymd.month()), 2), buf[n++] = '-';
        put(static_cast<unsigned>(ymd.day()), 2), buf[n++] = ' ', put(h.count(), 2), buf[n++] = ':';
        put(m.count(), 2), buf[n++] = ':', put(s.count(), 2);
        if (ns != 0) {
            buf[n++] = '.';
            // Picks the shortest of three widths that loses nothing: 120000000 ns gives ".120",
            // 5000 ns gives ".000005", and 1500 ns needs all nine, ".000001500".
            if (ns % 1000000 == 0)
                put(ns / 1000000, 3);
            else if (ns % 1000 == 0)
                put(ns / 1000, 6);
            else
                put(ns, 9);
        }
        return n;
    }
    int w = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()), static_cast<int>(m.count()),
                          static_cast<int>(s.count()));
    if (ns != 0) {
        if (ns % 1000000 == 0) {
            w += std::snprintf(buf + w, sizeof buf - static_cast<std::size_t>(w), ".%03lld", static_cast<long long>(ns / 1000000));
        } else if (ns % 1000 == 0) {
            w += std::snprintf(buf + w, sizeof buf - static_cast<std::size_t>(w), ".%06lld", static_cast<long long>(ns / 1000));
        } else {
            w += std::snprintf(buf + w, sizeof buf - static_cast<std::size_t>(w), ".%09lld", static_cast<long long>(ns));
        }
    }
    return static_cast<std::size_t>(w);
}

std::string datetime_to_sql(DateTime t) {
    char buf[64];
    return std::string(buf, datetime_to_sql(t, buf));
}

Result<DateTime, std::string> datetime_from_text(std::string_view text) {
    std::string_view s = text;
    int y, mo, d, h, mi, sec = 0;
    // The length test comes first so that the fixed positions up to 15 exist. Seconds are not
    // required here; without them sec keeps its initial 0.
    if (s.size() < 16 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || !(s[10] == ' ' || s[10] == 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi)) {
        // A bare number is a Julian day.
        char* end = nullptr;
        // strtod needs a terminated string, which a string_view does not promise.
        const std::string copy(s);
        const double jd = std::strtod(copy.c_str(), &end);
        // The number must use up the whole text: for "2020-01-01" strtod stops after 2020, so a
        // date without a time is refused and not taken for a day number. isfinite turns away "inf"
        // and "nan", which strtod accepts.
        if (!copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(jd)) {
            const double secs = (jd - 2440587.5) * 86400.0;
            return DateTime(duration_cast<nanoseconds>(duration<double>(secs)));
        }
        return err(invalid(text));
    }
    size_t pos = 16;
    std::int64_t frac = 0;
    if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, sec)) return err(invalid(text));
        pos += 3;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            int n = 0;
            while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
                // Digits past the ninth are skipped without rounding, which also keeps frac below
                // one second.
                if (n < 9) {
                    frac = frac * 10 + (s[pos] - '0');
                    ++n;
                }
                ++pos;
            }
            if (n == 0) return err(invalid(text));
            // Scales the digits read to nanoseconds: ".5" has n = 1 and frac = 5, and eight more
            // factors of ten make 500000000. A point with no digit after it was refused just
            // above.
            for (; n < 9; ++n) frac *= 10;
        }
    }
    std::string_view rest = s.substr(pos);
    int oh, om;
    // Only the shape of a zone is checked; oh and om are not used afterwards.
    // "2020-01-01T12:00:00+08:00" therefore reads as 12:00, whereas the metadata merge does take
    // the offset into account.
    if (!(rest.empty() || rest == "Z" ||
          (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2, oh) && rest[3] == ':' &&
           digits(rest, 4, 2, om)))) {
        return err(invalid(text));
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses days the calendar lacks, such as 2021-02-29. A leap second written as 60 is
    // refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return err(invalid(text));
    return DateTime(sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac));
}

Result<sqlite::Statement, Error> prepare(sqlite::Connection& conn, const query::Statement& st) {
    auto prepared = st.cacheable ? conn.prepare(st.text) : conn.prepare_uncached(st.text);
    if (!prepared.ok()) return err(sql_error(prepared.error()));
    sqlite::Statement stmt = std::move(prepared).value();
    int i = 0;
    for (const auto& b : st.binds) {
        // SQLite numbers parameters from 1, so the index is raised before the first bind.
        ++i;
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    stmt.bind(i, std::nullopt);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    stmt.bind(i, v);
                } else if constexpr (std::is_same_v<V, double>) {
                    stmt.bind(i, v);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    stmt.bind(i, std::string_view(v));
                } else if constexpr (std::is_same_v<V, query::Blob>) {
                    // An empty vector has no data pointer, which SQLite would bind as NULL.
                    if (v.empty()) {
                        sqlite3_bind_zeroblob(stmt.raw(), i, 0);
                    } else {
                        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the blob need
                        // not outlive this call.
                        sqlite3_bind_blob(stmt.raw(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                    }
                } else {
                    // What remains is a date-time, stored in the text form that time_column reads
                    // back.
                    stmt.bind(i, datetime_to_sql(v));
                }
            },
            b.value);
    }
    return stmt;
}

Result<sqlite::Statement, Error> prepare(sqlite::Connection& conn, const query::QResult<query::Statement>& st) {
    // A failure to build the query is carried here as an SQL error, so callers can pass a
    // builder's result straight in and check for errors once.
    if (!st.ok()) return err(sql_error(sqlite::SqlError::builder(st.error().message())));
    return prepare(conn, *st);
}

Result<int, Error> execute(sqlite::Connection& conn, const query::QResult<query::Statement>& st) {
    VL_TRY_ASSIGN(sqlite::Statement stmt, prepare(conn, st));
    auto n = stmt.execute();
    if (!n.ok()) return err(sql_error(n.error()));
    return *n;
}

Result<std::int64_t, Error> load_count(sqlite::Connection& conn, const query::QResult<query::Statement>& st) {
    VL_TRY_ASSIGN(sqlite::Statement stmt, prepare(conn, st));
    auto has = stmt.step();
    if (!has.ok()) return err(sql_error(has.error()));
    // A COUNT without grouping yields a row even for an empty table, so no row at all is reported
    // as not found and not as zero.
    if (!*has) return err(sql_error(sqlite::SqlError::not_found()));
    return stmt.get_int64(0);
}

// The SELECT must list 23 columns in the order of the indexes 0 to 22; adding or moving one means
// changing both sides. A NULL fails the row where a req_ reader, time_column or kind_column is
// used, and gives an empty optional in the get_opt_ and opt_i32 columns.
Result<Entry, Error> row_to_entry(const sqlite::Statement& r) {
    Entry e;
    VL_TRY_ASSIGN(e.id, req_int(r, 0));
    VL_TRY_ASSIGN(std::int64_t rev, req_int(r, 1));
    e.revision = static_cast<std::int32_t>(rev);
    VL_TRY_ASSIGN(e.parent_id, req_int(r, 2));
    VL_TRY_ASSIGN(e.name, req_text(r, 3));
    VL_TRY_ASSIGN(e.kind, kind_column(r, 4));
    e.description = r.get_opt_text(5);
    e.link = r.get_opt_text(6);
    e.tags = r.get_opt_text(7);
    e.rating = opt_i32(r, 8);
    VL_TRY_ASSIGN(e.size, req_int(r, 9));
    VL_TRY_ASSIGN(e.content_type, req_text(r, 10));
    e.content_hash = r.get_opt_text(11);
    // A NULL column gives null metadata, while text that is not valid JSON fails the whole row.
    auto meta = metadata::from_sql(r.get_opt_text(12));
    if (!meta.ok()) return err(decode(meta.error()));
    e.metadata = std::move(meta).value();
    VL_TRY_ASSIGN(e.ranking, req_int(r, 13));
    VL_TRY_ASSIGN(e.created_at, time_column(r, 14));
    VL_TRY_ASSIGN(e.updated_at, time_column(r, 15));
    e.source_path = r.get_opt_text(16);
    e.name_pinyin = r.get_opt_text(17);
    VL_TRY_ASSIGN(std::int64_t status, req_int(r, 18));
    auto flags = EntryFlags::from_sql(status);
    if (!flags.ok()) return err(decode(flags.error()));
    e.status = *flags;
    e.inode = r.get_opt_int64(19);
    e.mtime = r.get_opt_int64(20);
    VL_TRY_ASSIGN(std::int64_t hidden, req_int(r, 21));
    auto mode = sync_mode_from_sql(static_cast<std::int16_t>(hidden));
    if (!mode.ok()) return err(decode(mode.error()));
    e.is_hidden = *mode;
    VL_TRY_ASSIGN(std::int64_t deleted, req_int(r, 22));
    // Any value other than zero counts as deleted.
    e.is_deleted = deleted != 0;
    return e;
}

namespace {
// How a read decodes `text`, the column form of `t`: the form with a year of
// four digits (every time the type holds, years 1677 to 2262) reads back as
// the very time it was written from, every field and each fraction width
// being exact; any other text is parsed.
Result<DateTime, std::string> time_as_written(DateTime t, std::string_view text) {
    const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // The length test guards the indexes. Four digits followed by '-' prove a four-digit year: a
    // negative year fails at its sign, and a five-digit one has a digit where '-' is expected.
    // Both are then parsed like any other text.
    if (text.size() >= 19 && digit(0) && digit(1) && digit(2) && digit(3) && text[4] == '-') return t;
    return datetime_from_text(text);
}
}  // namespace

// Takes the entry as const and returns the decoded values apart from it, so a failure leaves the
// entry as it was. The checks and error texts match those of row_to_entry, so that a value a read
// would refuse is refused here too.
Result<EntryAsWritten, Error> decode_as_written(const Entry& e, std::string_view created_at, std::string_view updated_at) {
    // The integer and text columns keep what was bound (each text column has
    // TEXT affinity); these are the ones a read decodes.
    EntryAsWritten w;
    const auto kind16 = static_cast<std::int16_t>(static_cast<int>(e.kind));
    if (kind16 != 0 && kind16 != 1) return err(decode("Unrecognized enum variant"));
    w.kind = kind16 == 0 ? EntryKind::Folder : EntryKind::File;
    // Empty metadata is passed on as an absent column, the same form metadata::to_sql gives it.
    auto meta = metadata::from_sql(e.metadata.is_empty() ? std::nullopt : std::optional<std::string>(e.metadata.json));
    if (!meta.ok()) return err(decode(meta.error()));
    w.metadata = std::move(meta).value();
    auto created = time_as_written(e.created_at, created_at);
    if (!created.ok()) return err(decode(created.error()));
    w.created_at = *created;
    auto updated = time_as_written(e.updated_at, updated_at);
    if (!updated.ok()) return err(decode(updated.error()));
    w.updated_at = *updated;
    auto flags = EntryFlags::from_sql(e.status.bits);
    if (!flags.ok()) return err(decode(flags.error()));
    w.status = *flags;
    auto mode = sync_mode_from_sql(static_cast<std::int16_t>(static_cast<int>(e.is_hidden)));
    if (!mode.ok()) return err(decode(mode.error()));
    w.is_hidden = *mode;
    return w;
}

// Cannot fail, as the decoding was done earlier. The metadata is moved out, so w should not be
// used again.
void take_as_written(Entry& e, EntryAsWritten&& w) {
    e.kind = w.kind;
    e.metadata = std::move(w.metadata);
    e.created_at = w.created_at;
    e.updated_at = w.updated_at;
    e.status = w.status;
    e.is_hidden = w.is_hidden;
}

// Expects columns 0 to 7 in this order. Counts and revision are read as 64 bits and then narrowed
// to the record's 32.
Result<Folder, Error> row_to_folder(const sqlite::Statement& r) {
    Folder f;
    VL_TRY_ASSIGN(f.entry_id, req_int(r, 0));
    VL_TRY_ASSIGN(std::int64_t rev, req_int(r, 1));
    f.revision = static_cast<std::int32_t>(rev);
    VL_TRY_ASSIGN(std::int64_t files, req_int(r, 2));
    f.file_count = static_cast<std::int32_t>(files);
    VL_TRY_ASSIGN(std::int64_t folders, req_int(r, 3));
    f.folder_count = static_cast<std::int32_t>(folders);
    VL_TRY_ASSIGN(f.ranking, req_int(r, 4));
    f.layout = r.get_opt_text(5);
    // A folder's order is a display choice: one this release does not know
    // (written by another) is read as none rather than refusing the library.
    if (auto t = r.get_opt_text(6)) {
        if (auto v = sort_by_from_sql(*t); v.ok()) f.sort_by = *v;
        else log::warn(kRowsTarget, "Folder order not known here, read as none", {{"id", f.entry_id}, {"sort_by", *t}});
    }
    if (auto t = r.get_opt_text(7)) {
        if (auto v = sort_order_from_sql(*t); v.ok()) f.sort_order = *v;
        else log::warn(kRowsTarget, "Folder order not known here, read as none", {{"id", f.entry_id}, {"sort_order", *t}});
    }
    return f;
}

Result<Task, Error> row_to_task(const sqlite::Statement& r) {
    Task t;
    VL_TRY_ASSIGN(t.id, req_int(r, 0));
    VL_TRY_ASSIGN(t.name, req_text(r, 1));
    VL_TRY_ASSIGN(t.key, req_text(r, 2));
    VL_TRY_ASSIGN(std::int64_t priority, req_int(r, 3));
    t.priority = static_cast<std::int32_t>(priority);
    VL_TRY_ASSIGN(std::int64_t is_long, req_int(r, 4));
    t.is_long = is_long != 0;
    VL_TRY_ASSIGN(t.created_at, time_column(r, 5));
    VL_TRY_ASSIGN(t.run_at, time_column(r, 6));
    VL_TRY_ASSIGN(t.data, req_text(r, 7));
    VL_TRY_ASSIGN(t.cascades, req_text(r, 8));
    VL_TRY_ASSIGN(std::int64_t status, req_int(r, 9));
    // A status too wide for 16 bits is passed on as -1 and not cut down, since cutting could land
    // on a valid state: 65536 would become 0.
    auto state = task_state_from_sql(static_cast<std::int16_t>(status) == status ? status : -1);
    if (!state.ok()) return err(decode(state.error()));
    t.status = *state;
    VL_TRY_ASSIGN(std::int64_t run_count, req_int(r, 10));
    t.run_count = static_cast<std::int32_t>(run_count);
    VL_TRY_ASSIGN(t.progress, req_text(r, 11));
    t.message = r.get_opt_text(12);
    return t;
}

Result<ThumbRecord, Error> row_to_thumb_record(const sqlite::Statement& r) {
    ThumbRecord t;
    VL_TRY_ASSIGN(t.key, req_text(r, 0));
    VL_TRY_ASSIGN(t.content_type, req_text(r, 1));
    VL_TRY_ASSIGN(std::int64_t w, req_int(r, 2));
    VL_TRY_ASSIGN(std::int64_t h, req_int(r, 3));
    VL_TRY_ASSIGN(std::int64_t size, req_int(r, 4));
    t.width = static_cast<std::int32_t>(w);
    t.height = static_cast<std::int32_t>(h);
    t.size = static_cast<std::int32_t>(size);
    VL_TRY_ASSIGN(t.hash, req_text(r, 5));
    // Checked separately because SQLite returns a null pointer for an empty blob as well as for
    // NULL. NULL fails the row, while an empty blob passes and leaves data empty.
    if (r.is_null(6)) return err(decode("Unexpected null for non-null column"));
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(r.raw(), 6));
    const int n = sqlite3_column_bytes(r.raw(), 6);
    // The pointer belongs to SQLite and is valid only until the statement steps, resets or is
    // finalized, so the bytes are copied into the record here.
    if (blob && n > 0) t.data.assign(blob, blob + n);
    VL_TRY_ASSIGN(t.created_at, time_column(r, 7));
    VL_TRY_ASSIGN(t.accessed_at, time_column(r, 8));
    return t;
}

}  // namespace vellora::core::db::fe
