/*
 * Runs a table of signed multiply-divides through mul_div and three unsigned ones through
 * mul_div_u32, covering halves, zero, the lower end of the range and results that do not fit.
 */
#include "vellora_tray/ui/window_geometry.h"

#include <gtest/gtest.h>

namespace vellora::tray::ui::util {
namespace {

TEST(MulDiv, RoundsHalfAwayFromZeroAndRefusesOverflow) {
    struct Case { std::int32_t a, b, c; std::optional<std::int32_t> want; };
    for (const Case& k : {Case{24, 144, 96, 36}, Case{-3, 1, 2, -2}, Case{3, 1, 2, 2}, Case{64, 96, 96, 64},
                          Case{0, -5, 3, 0}, Case{-1, -1, 1, 1}, Case{2147483647, 2, 1, std::nullopt},
                          Case{-2147483647 - 1, 1, 1, -2147483647 - 1}, Case{-2147483647 - 1, -1, 1, std::nullopt},
                          Case{74, 120, 96, 93}}) {
        EXPECT_EQ(mul_div(k.a, k.b, k.c), k.want) << k.a << "*" << k.b << "/" << k.c;
    }
    // 8880 plus 48 is 8928, and divided by 96 that is exactly 93.
    EXPECT_EQ(mul_div_u32(74, 120, 96), 93u);
    EXPECT_EQ(mul_div_u32(74, 96, 96), 74u);
    EXPECT_EQ(mul_div_u32(0xFFFFFFFFu, 2, 1), std::nullopt);
}

}  // namespace
}  // namespace vellora::tray::ui::util
