/*
 * Checks the time helpers against hand-worked values: parsing, RFC 3339 output, duration text,
 * rounding to milliseconds, the local stamp and file times. Expected instants come from utc(), and
 * ManualClock stands in for the system clock, so results don't depend on when the tests run. The
 * file tests share a fixture that gives each test a fresh directory holding one small file.
 */
#include "vellora_core/util/time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vellora::core::util::time {
namespace {

using namespace std::chrono;

// Adds the parts up without range checks, so callers pass real calendar dates. ns is a count of
// nanoseconds, not fraction digits: half a second is 500'000'000.
DateTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
    return DateTime(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(hh) + minutes(mm) +
                    seconds(ss) + nanoseconds(ns));
}

TEST(TimeTest, BothFormsParseToTheSameUtcTime) {
    DateTime want = utc(2023, 5, 1, 12, 34, 56);
    // The offset is subtracted to reach UTC: 20:34:56+08:00 less 8 h and 07:34:56-05:00 plus 5 h
    // are both 12:34:56. The spaced form has no zone and is read as UTC.
    for (const char* text : {"2023-05-01T12:34:56Z", "2023-05-01T20:34:56+08:00", "2023-05-01T07:34:56-05:00",
                             "2023-05-01 12:34:56", "2023-05-01 12:34:56.000"}) {
        auto r = parse_datetime(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
        EXPECT_EQ(*r, want) << text;
    }
    // A fraction is scaled by its digit count, so ".5" is 500'000'000 ns, and digits past the
    // ninth are cut off.
    EXPECT_EQ(*parse_datetime("2023-05-01 12:34:56.5"), utc(2023, 5, 1, 12, 34, 56, 500'000'000));
    EXPECT_EQ(*parse_datetime("2023-05-01T12:34:56.123456789123Z"), utc(2023, 5, 1, 12, 34, 56, 123'456'789));
}

TEST(TimeTest, RefusesWithTheSecondFormsError) {
    struct Case {
        const char* text;
        std::string_view error;
    } cases[] = {
        {"2023-05-01T12:34:56", "input contains invalid characters"},  // T without a zone
        {"", "premature end of input"},
        {"2023-05-01", "premature end of input"},
        {"2023-05-01 12:34:56Z", "trailing input"},
        {"2023-05-01 12:34:56+08:00", "trailing input"},
        {"2023-13-01 00:00:00", "input is out of range"},
        {"2023-02-30 00:00:00", "input is out of range"},
        {"2023-05-01 24:00:00", "input is out of range"},
        {"yesterday", "input contains invalid characters"},
        {"2023-05-01 12:34:56.", "premature end of input"},
    };
    // Messages are compared as exact text, so rewording an error in the parser fails here.
    for (const auto& c : cases) {
        auto r = parse_datetime(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(TimeTest, WritesThreeFractionDigitsAndZ) {
    EXPECT_EQ(to_rfc3339_millis(utc(2023, 5, 1, 12, 34, 56)), "2023-05-01T12:34:56.000Z");
    // The fraction is cut, not rounded: 789'999'999 ns stays .789. An instant before 1970 still
    // gets a positive fraction, as the next case shows.
    EXPECT_EQ(to_rfc3339_millis(utc(2023, 5, 1, 12, 34, 56, 789'999'999)), "2023-05-01T12:34:56.789Z");
    EXPECT_EQ(to_rfc3339_millis(DateTime(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

TEST(TimeTest, NowIsWholeMillisecondsAndRoundTrips) {
    // This is 2023-05-01T12:34:56.789654321Z. now() has to drop the last 654'321 ns, or the trip
    // through three fraction digits would not give back an equal value.
    ManualClock clock(system_clock::time_point(nanoseconds(1'682'944'496'789'654'321)));
    DateTime t = now(clock);
    EXPECT_EQ(t.time_since_epoch().count(), 1'682'944'496'789'000'000);
    EXPECT_EQ(*parse_datetime(to_rfc3339_millis(t)), t);
}

// Seconds are the largest unit, so 61 s is not split into minutes. The fraction is exact:
// 2'000'000'001 ns keeps all nine digits.
TEST(TimeTest, DurationTextTakesTheLargestUnitAndDropsTrailingZeros) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0ns"},           {999, "999ns"},          {1'000, "1\u00b5s"},           {12'003, "12.003\u00b5s"},
        {1'000'000, "1ms"},   {180'000'000, "180ms"},  {1'500'000'000, "1.5s"},     {2'000'000'001, "2.000000001s"},
        {61'000'000'000, "61s"}};
    for (const auto& [ns, text] : cases) EXPECT_EQ(duration_text(nanoseconds(ns)), text) << ns;
}

TEST(TimeTest, MillisRoundTowardsTheEarlierMillisecond) {
    // 1'999'900 ns is 1.9999 ms and gives 1. For -1 ns a plain integer division would give 0,
    // while flooring gives -1.
    EXPECT_EQ(to_millis(system_clock::time_point(nanoseconds(1'999'900))), 1);
    EXPECT_EQ(to_millis(system_clock::time_point(nanoseconds(-1))), -1);
}

TEST(TimeTest, CompactStampIsLocalTime) {
    // The zone is process-wide state, and tzset() makes the C library read TZ again. The clock is
    // set to 04:34:56 UTC, which is 12:34:56 at +08:00.
    ASSERT_EQ(setenv("TZ", "Asia/Shanghai", 1), 0);
    tzset();
    ManualClock clock(sys_days(year(2023) / 5 / 1) + hours(4) + minutes(34) + seconds(56));
    EXPECT_EQ(compact_stamp(clock), "0501-123456");
    // Later tests in this process must not go on in Shanghai time.
    unsetenv("TZ");
    tzset();
}

class FileTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("vl_time_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "f.txt";
        // The temporary stream closes at the end of this statement, so the content is written
        // before the test body starts.
        std::ofstream(file_) << "hello";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_, file_;
};

TEST_F(FileTimeTest, ModificationTimes) {
    // UTIME_OMIT leaves the access time alone; the second entry is the modification time.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, 1'999'900}};  // 1.9999 ms after the epoch
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), ts, 0), 0);
    EXPECT_EQ(*file_mtime_millis(file_), 1);
    EXPECT_EQ(*file_modification(file_), "1970-01-01T00:00:00.001Z");

    // A missing file is an Io error from the millisecond call but just an empty optional from the
    // two text calls.
    auto missing = file_mtime_millis(dir_ / "gone");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(file_modification(dir_ / "gone").has_value());
    EXPECT_FALSE(file_creation(dir_ / "gone").has_value());
}

TEST_F(FileTimeTest, CreationTimeWhenTheFileSystemKeepsOne) {
    auto st = platform::file_info().stat(file_);
    ASSERT_TRUE(st.ok());
    auto created = file_creation(file_);
    // Not every file system records a creation time, so the test asks for agreement with stat()
    // rather than for a value.
    EXPECT_EQ(created.has_value(), st->created.has_value());
    if (created) {
        EXPECT_EQ(*created, *st->created);
    }
}

}  // namespace
}  // namespace vellora::core::util::time
