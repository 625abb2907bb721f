#include "vellora_tray/ui/util.h"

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
    EXPECT_EQ(mul_div_u32(74, 120, 96), 93u);
    EXPECT_EQ(mul_div_u32(74, 96, 96), 74u);
    EXPECT_EQ(mul_div_u32(0xFFFFFFFFu, 2, 1), std::nullopt);
}

TEST(WideBuffer, CutsAtTheBufferAndAlwaysEndsInZero) {
    std::u16string buf(8, u'x');
    copy_to_wide_buffer(std::span<char16_t>(buf.data(), 8), "Vellora");
    EXPECT_EQ(buf, std::u16string(u"Vellora\0", 8));
    std::u16string small(4, u'x');
    copy_to_wide_buffer(std::span<char16_t>(small.data(), 4), "Vellora");
    EXPECT_EQ(small, std::u16string(u"Vel\0", 4));
    std::u16string keep(6, u'x');
    copy_to_wide_buffer(std::span<char16_t>(keep.data(), 6), "ab");
    EXPECT_EQ(keep, std::u16string(u"ab\0xx\0", 6));
    copy_to_wide_buffer(std::span<char16_t>(), "ignored");  // nothing to write into
    EXPECT_EQ(to_utf8(to_wide("用户 😀")), "用户 😀");
    EXPECT_EQ(to_wide("😀").size(), 2u);
}

}  // namespace
}  // namespace vellora::tray::ui::util
