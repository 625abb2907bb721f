/*
 * Checks the wide buffer copy with room to spare, an exact fit, too little room and no room, and
 * the conversions with text outside ASCII.
 */
#include "vellora_tray/ui/wide_text.h"

#include <gtest/gtest.h>

namespace vellora::tray::ui::util {
namespace {

TEST(WideBuffer, CutsAtTheBufferAndAlwaysEndsInZero) {
    std::u16string buf(8, u'x');
    copy_to_wide_buffer(std::span<char16_t>(buf.data(), 8), "Vellora");
    EXPECT_EQ(buf, std::u16string(u"Vellora\0", 8));
    std::u16string small(4, u'x');
    copy_to_wide_buffer(std::span<char16_t>(small.data(), 4), "Vellora");
    EXPECT_EQ(small, std::u16string(u"Vel\0", 4));
    std::u16string keep(6, u'x');
    copy_to_wide_buffer(std::span<char16_t>(keep.data(), 6), "ab");
    // Units 3 and 4 keep their x, while the last unit is zeroed although the text ended earlier.
    EXPECT_EQ(keep, std::u16string(u"ab\0xx\0", 6));
    copy_to_wide_buffer(std::span<char16_t>(), "ignored");  // nothing to write into
    EXPECT_EQ(to_utf8(to_wide("用户 😀")), "用户 😀");
    EXPECT_EQ(to_wide("😀").size(), 2u);
}

}  // namespace
}  // namespace vellora::tray::ui::util
