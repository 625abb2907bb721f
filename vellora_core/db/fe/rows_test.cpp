// The column form of date-times: exact texts for whole seconds and each
// fraction width, and the way back.
#include "vellora_core/db/fe/rows.h"

#include <gtest/gtest.h>

namespace vellora::core::db::fe {
namespace {

using namespace std::chrono;

TEST(DateTimeColumns, TextsAndTheWayBack) {
    const sys_days d2026 = year{2026} / 1 / 2;
    const struct {
        DateTime t;
        const char* text;
    } cases[] = {
        {DateTime(d2026), "2026-01-02 00:00:00"},
        {DateTime(d2026 + hours(23) + minutes(59) + seconds(59)), "2026-01-02 23:59:59"},
        {DateTime(d2026 + milliseconds(5)), "2026-01-02 00:00:00.005"},
        {DateTime(d2026 + microseconds(120)), "2026-01-02 00:00:00.000120"},
        {DateTime(d2026 + nanoseconds(7)), "2026-01-02 00:00:00.000000007"},
        {DateTime(sys_days(year{1700} / 3 / 1) + seconds(1)), "1700-03-01 00:00:01"},
        {DateTime(sys_days(year{2200} / 12 / 31)), "2200-12-31 00:00:00"},
        {DateTime(sys_days(year{1969} / 7 / 20) + hours(20) + minutes(17)), "1969-07-20 20:17:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(datetime_to_sql(c.t), c.text);
        auto back = datetime_from_text(c.text);
        ASSERT_TRUE(back.ok()) << c.text;
        EXPECT_EQ(*back, c.t) << c.text;
    }
}

// A new row's times are not read back: they must come out as a read of the
// bound texts decodes them, from the first whole day a time holds to its
// last instant and for every fraction width.
TEST(DateTimeColumns, NewRowTimesAsAReadDecodesThem) {
    const DateTime cases[] = {
        DateTime(sys_days(year{1677} / 9 / 22)),  // the first whole day a time holds
        DateTime(sys_days(year{1677} / 9 / 22) + nanoseconds(1)),
        DateTime::max(),
        DateTime::max() - milliseconds(1),
        DateTime(),
        DateTime() - nanoseconds(1),
        DateTime(sys_days(year{1969} / 12 / 31) + hours(23) + minutes(59) + seconds(59) + milliseconds(500)),
        DateTime(sys_days(year{1700} / 2 / 28) + microseconds(123456)),
        DateTime(sys_days(year{2024} / 2 / 29) + seconds(1) + nanoseconds(10)),
        DateTime(sys_days(year{2026} / 12 / 31) + hours(23) + nanoseconds(999999999)),
    };
    for (const DateTime t : cases) {
        Entry e = Entry::make_new();
        e.kind = EntryKind::File;
        e.created_at = t;
        e.updated_at = t;
        const std::string created = datetime_to_sql(e.created_at), updated = datetime_to_sql(e.updated_at);
        auto read_created = datetime_from_text(created), read_updated = datetime_from_text(updated);
        auto w = decode_as_written(e, created, updated);
        ASSERT_EQ(w.ok(), read_created.ok() && read_updated.ok()) << created;
        if (!w.ok()) continue;
        EXPECT_EQ(w->created_at, *read_created) << created;
        EXPECT_EQ(w->updated_at, *read_updated) << updated;
    }
}

// Times of the first partial day the type holds, whose day starts before the
// earliest time it can express; the texts as Python's datetime gives them.
TEST(DateTimeColumns, TimesOfTheFirstPartialDayAreWritten) {
    const std::pair<DateTime, const char*> cases[] = {
        {DateTime::min(), "1677-09-21 00:12:43.145224192"},
        {DateTime::min() + hours(5) + nanoseconds(7), "1677-09-21 05:12:43.145224199"},
        {DateTime(sys_days(year{1677} / 9 / 22)) - nanoseconds(1), "1677-09-21 23:59:59.999999999"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(datetime_to_sql(t), text);
}

}  // namespace
}  // namespace vellora::core::db::fe
