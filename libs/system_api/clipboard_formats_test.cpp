/*
 * Checks the clipboard block formats byte by byte, with no clipboard involved. Expected bytes are
 * written out in full where the code encodes text. Blocks built by the test helpers are fed to the
 * readers, first well formed and then cut short or altered. The list reader answers damage with
 * fewer names or none, while the strict text, drop effect and bitmap readers answer it with an
 * error whose text or kind is compared.
 */
#include "libs/system_api/clipboard_formats.h"

#include <gtest/gtest.h>

#include "libs/system_api/test_blocks.h"

namespace vellora::system_api::clipboard_format {
namespace {

using Bytes = std::vector<uint8_t>;
using testdata::dib_block;
using testdata::drop_list;

TEST(ClipboardText, Utf16WithTerminatingZero) {
    EXPECT_EQ(utf16z_text("ab"), (Bytes{0x61, 0x00, 0x62, 0x00, 0x00, 0x00}));
    EXPECT_EQ(utf16z_text(""), (Bytes{0x00, 0x00}));
    // U+00E9, U+1F600 (a surrogate pair), and an invalid byte as U+FFFD
    EXPECT_EQ(utf16z_text("\xC3\xA9\xF0\x9F\x98\x80\xFF"),
              (Bytes{0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0xFD, 0xFF, 0x00, 0x00}));
}

TEST(HdropReader, ReadsWideAndNarrowLists) {
    EXPECT_EQ(hdrop_names(drop_list({u"/a/one.png", u"/b/t\u00e9"})),
              (std::vector<std::u16string>{u"/a/one.png", u"/b/t\u00e9"}));
    EXPECT_EQ(hdrop_names(drop_list({u"/x", u"/y"}, false)), (std::vector<std::u16string>{u"/x", u"/y"}));
    EXPECT_TRUE(hdrop_names(drop_list({})).empty());
}

TEST(HdropReader, StaysInsideTruncatedOrHostileBlocks) {
    Bytes unterminated = drop_list({u"/a", u"/bbbb"}, true, false);
    // Four bytes are two UTF-16 units, so the second name has no ending 0 left and is dropped
    // instead of being returned shortened.
    unterminated.erase(unterminated.end() - 4, unterminated.end());  // cut inside the second name
    EXPECT_EQ(hdrop_names(unterminated), (std::vector<std::u16string>{u"/a"}));

    Bytes odd = drop_list({u"/a"}, true, false);
    odd.push_back(0x41);  // half a unit at the end
    EXPECT_EQ(hdrop_names(odd), (std::vector<std::u16string>{u"/a"}));

    Bytes bad_offset = drop_list({u"/a"});
    // The header starts with the little-endian offset of the names. 0xFFFF points far past this
    // small block, so nothing may be read through it.
    bad_offset[0] = 0xFF;
    bad_offset[1] = 0xFF;
    EXPECT_TRUE(hdrop_names(bad_offset).empty());
    // Offset 4 lies within the block but before byte 20, where the header ends, so header fields
    // would be taken for names.
    bad_offset[0] = 4;  // inside the header
    bad_offset[1] = 0;
    EXPECT_TRUE(hdrop_names(bad_offset).empty());

    // Sizes 0 to 19 are all shorter than the 20-byte header.
    for (size_t n = 0; n < 20; ++n) EXPECT_TRUE(hdrop_names(Bytes(n, 0xFF)).empty());
}

TEST(Utf16Strict, RefusesLoneSurrogates) {
    EXPECT_EQ(utf16_to_utf8_strict(u"/t\u00e9/\U0001F600").value(), "/t\xC3\xA9/\xF0\x9F\x98\x80");
    // The three ways to be unpaired: a high surrogate before an ordinary unit, a low one with
    // nothing before it, and a high one at the end.
    const std::u16string lone[] = {std::u16string(u"a") + char16_t(0xD800) + u"b", std::u16string(1, char16_t(0xDC00)),
                                   std::u16string(1, char16_t(0xDBFF))};
    for (const auto& s : lone) {
        auto r = utf16_to_utf8_strict(s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "invalid utf-16: lone surrogate found");
    }
}

TEST(DropEffect, FourBytesOnly) {
    EXPECT_TRUE(drop_effect_is_move(Bytes{2, 0, 0, 0}).value());
    EXPECT_FALSE(drop_effect_is_move(Bytes{1, 0, 0, 0}).value());
    // 5 has bits 1 and 4 set but not the move bit 2, so it is no move.
    EXPECT_FALSE(drop_effect_is_move(Bytes{5, 0, 0, 0}).value());
    for (size_t n : {0u, 3u, 8u}) {
        auto r = drop_effect_is_move(Bytes(n, 2));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, SystemErrorKind::Pasteboard);
    }
}

TEST(DibBlock, HeaderChecks) {
    const Bytes px = {1, 2, 3, 4};
    EXPECT_TRUE(read_dib_block(dib_block(40, 1, 1, 32, BI_RGB, 0, px), false).ok());
    EXPECT_TRUE(read_dib_block(dib_block(124, 1, 1, 32, BI_BITFIELDS, 0, px), true).ok());

    struct Case {
        Bytes block;
        bool v5;
        SystemErrorKind kind;
    };
    // Kind Image stands for a layout the reader does not support, OS for a block that fails as a
    // bitmap. The last two blocks are one byte short of the 40- and 124-byte headers.
    const Case cases[] = {
        {dib_block(40, 1, 1, 32, BI_BITFIELDS, 0, px), false, SystemErrorKind::Image},
        {dib_block(40, 1, 1, 8, BI_RGB, 256, px), false, SystemErrorKind::Image},
        {dib_block(124, 1, 1, 32, 1 /* RLE8 */, 0, px), true, SystemErrorKind::Image},
        {dib_block(40, 1, 1, 8, BI_RGB, 0, px), false, SystemErrorKind::OS},
        {Bytes(39, 0), false, SystemErrorKind::OS},
        {Bytes(123, 0), true, SystemErrorKind::OS},
    };
    for (const auto& c : cases) {
        auto r = read_dib_block(c.block, c.v5);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    }
    EXPECT_EQ(read_dib_block(dib_block(40, 1, 1, 8, BI_RGB, 2, px), false).error().message(),
              "Invalid image: Bitmap with color table or of compressed data is not supported");
}

}  // namespace
}  // namespace vellora::system_api::clipboard_format
