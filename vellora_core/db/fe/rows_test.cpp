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

}  // namespace
}  // namespace vellora::core::db::fe
