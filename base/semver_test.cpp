#include "base/semver.h"

#include <gtest/gtest.h>

namespace vellora::semver {
namespace {

TEST(Semver, Grammar) {
    const char* good[] = {"0.5.2", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                          "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001", "10.20.30"};
    const char* bad[] = {"1.0", "v1.0.0", "01.0.0", "1.01.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b",
                         "1.0.0-a_b", "1.0.0.0", "", "1..0", " 1.0.0", "1.0.0 "};
    for (const char* t : good) EXPECT_TRUE(parse(t).has_value()) << t;
    for (const char* t : bad) EXPECT_FALSE(parse(t).has_value()) << t;
    auto v = parse("1.2.3-rc.1+b.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, "1");
    EXPECT_EQ(v->minor, "2");
    EXPECT_EQ(v->patch, "3");
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"b", "7"}));
}

TEST(Semver, PrecedenceThenBuildMetadata) {
    // Each is lower than the next.
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10",
                           "1.0.0+a", "1.0.0+a.1", "1.0.1", "1.1.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_TRUE(*parse(chain[i]) < *parse(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
        EXPECT_FALSE(*parse(chain[i + 1]) < *parse(chain[i])) << chain[i + 1];
    }
    EXPECT_EQ(compare(*parse("1.0.0+b"), *parse("1.0.0+b")), std::strong_ordering::equal);
}

TEST(Semver, NumericPartsHaveNoUpperBound) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {{"18446744073709551615.0.0", "18446744073709551616.0.0"},
                          {"9.0.0", "10000000000000000000000000000.0.0"},
                          {"1.99999999999999999999.5", "1.100000000000000000000.0"},
                          {"0.0.99999999999999999998", "0.0.99999999999999999999"},
                          {"0.0.99999999999999999999", "0.1.0"},
                          {"123456789012345678901234567890.0.0-rc.1", "123456789012345678901234567890.0.0"}};
    for (const auto& c : cases) {
        auto lo = parse(c.lower), hi = parse(c.higher);
        ASSERT_TRUE(lo && hi) << c.lower << " / " << c.higher;
        EXPECT_TRUE(*lo < *hi) << c.lower << " < " << c.higher;
        EXPECT_FALSE(*hi < *lo) << c.higher;
    }
    // Leading zeros stay outside the grammar at any length.
    EXPECT_FALSE(parse("018446744073709551616.0.0").has_value());
}

}  // namespace
}  // namespace vellora::semver
