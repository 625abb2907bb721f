// Reading RFC 3339 date-times: what counts as one, and the instant it names.
#include <gtest/gtest.h>

#include "lumidex/common/datetime.h"

namespace lumidex::common {
namespace {

// The two offset cases name the same instant, noon UTC, reached once by subtracting a positive
// offset and once by adding back a negative one. The ten-digit fraction is cut to 123456
// microseconds, not rounded, year 0000 exercises the negative era, and second 60 equals
// 1999-01-01T00:00:00Z.
TEST(DateTimeParse, Rfc3339TextsGiveTheirUtcInstant) {
    struct Case {
        const char* text;
        int64_t micros;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01t00:00:01z", 1'000'000},
        {"2024-02-29T12:00:00.75Z", 1'709'208'000'750'000},
        {"2024-02-29T12:00:00.1234567899Z", 1'709'208'000'123'456},
        {"2024-02-29T14:30:00+02:30", 1'709'208'000'000'000},
        {"2024-02-29T04:00:00-08:00", 1'709'208'000'000'000},
        {"1969-12-31T23:59:59.5Z", -500'000},
        {"0000-01-01T00:00:00Z", -62'167'219'200'000'000},
        {"1998-12-31T23:59:60Z", 915'148'800'000'000},
    };
    for (const auto& c : cases) {
        auto d = DateTime::parse_rfc3339(c.text);
        // A failed parse ends the test here, since the next line dereferences the optional.
        ASSERT_TRUE(d.has_value()) << c.text;
        EXPECT_EQ(d->micros, c.micros) << c.text;
    }
}

// Among these, 2023 has no 29 February, the offset +0100 lacks its colon, and a leading sign fails
// the first digit check.
TEST(DateTimeParse, OtherTextsAreNotDates) {
    for (const char* text : {"", "2024-02-29", "2024-02-29T12:00:00", "2024-02-29 12:00:00Z", "2023-02-29T12:00:00Z",
                             "2024-13-01T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z",
                             "2024-01-01T00:60:00Z", "2024-01-01T00:00:61Z", "2024-01-01T00:00:00.Z",
                             "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00Zx",
                             "+2024-01-01T00:00:00Z", "2024-1-01T00:00:00Z", "x y"}) {
        EXPECT_FALSE(DateTime::parse_rfc3339(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace lumidex::common
