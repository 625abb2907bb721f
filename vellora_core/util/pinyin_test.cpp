/*
 * Checks the transliteration of characters and texts, the pinyin helpers that rest on it, the
 * split of names into stem, number and rest, and truncation by characters. The tests share no
 * state, so each can be read and run alone.
 */
#include "vellora_core/util/pinyin.h"

#include <gtest/gtest.h>

#include "vellora_core/util/name.h"
#include "vellora_core/util/str.h"
#include "vellora_core/util/translit.h"

namespace vellora::core::util {
namespace {

TEST(TranslitTest, CharactersAsTheFoldedOrderExpects) {
    // Han syllables begin with a capital letter ('Zhong' folds to U+00D8),
    // accented letters give their base letter.
    EXPECT_EQ(translit::of_char(U'中'), "Zhong");
    EXPECT_EQ(translit::of_char(U'é'), "e");
    EXPECT_EQ(translit::of_char(U'É'), "E");
    EXPECT_EQ(translit::of_char(U'a'), "a");
    for (char32_t cp = 0x4E00; cp <= 0x9FA5; ++cp) {
        auto r = translit::of_char(cp);
        if (r && !r->empty()) {
            // Adding 126 to the first byte gives the folded key, capped here at that of '中': 'Z'
            // is 90, and 90 + 126 = 216 = 0xD8. A syllable starting with a small 'a' would give
            // 223 and fail.
            EXPECT_LE(static_cast<unsigned char>(r->front()) + 126u, 0xD8u) << static_cast<uint32_t>(cp);
        }
    }
    EXPECT_FALSE(translit::of_char(0xE000).has_value());   // private use
    EXPECT_FALSE(translit::of_char(0x10FFFF).has_value());
}

TEST(TranslitTest, Texts) {
    EXPECT_EQ(translit::text("中文"), "Zhong Wen");
    EXPECT_EQ(translit::text("中文.png"), "Zhong Wen.png");
    // A space parts a syllable from a letter after it, but not from the dot in the case above.
    EXPECT_EQ(translit::text("中文abc"), "Zhong Wen abc");
    // A space already in the text is not doubled by the one put between syllables.
    EXPECT_EQ(translit::text("中 文"), "Zhong Wen");
    EXPECT_EQ(translit::text("Café ß"), "Cafe ss");
    EXPECT_EQ(translit::text("plain ASCII 1.png"), "plain ASCII 1.png");
    // The literal is in two pieces because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(translit::text("a\xff" "b"), "ab");  // malformed byte dropped
}

TEST(PinyinTest, MaybeToPinyin) {
    EXPECT_FALSE(pinyin::maybe_to_pinyin("report-2024.pdf").has_value());
    // An empty name has no byte past ASCII, so it counts as unchanged.
    EXPECT_FALSE(pinyin::maybe_to_pinyin("").has_value());
    auto p = pinyin::maybe_to_pinyin("中");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, "Zhong");
    EXPECT_EQ(pinyin::maybe_to_pinyin("résumé"), "resume");
}

TEST(PinyinTest, TagCategory) {
    struct Case {
        const char* name;
        char category;
    } cases[] = {
        {"apple", 'A'}, {"Zebra", 'Z'}, {"1st", '#'},  {"", '#'},       {"#tag", '#'},
        {"中文", 'Z'},   {"设计", 'S'},   {"été", 'E'},   {"\xee\x80\x80x", '#'},  // U+E000: no transliteration
    };
    for (const auto& c : cases) EXPECT_EQ(pinyin::tag_category(c.name), c.category) << c.name;
}

// The split is at the first dot, and only digits directly before it form the number: "scan1.2.png"
// gives "scan", 1 and ".2.png", while "a1b" keeps its digit in the stem. Zero stands both for no
// digits and for a number past 64 bits; in the second case the digits still leave the stem.
TEST(NameKeyTest, Splits) {
    struct Case {
        const char* name;
        std::string_view stem;
        uint64_t number;
        std::string_view rest;
    } cases[] = {
        {"img10.png", "img", 10, ".png"},
        {"abc", "abc", 0, ""},
        {"abc12", "abc", 12, ""},
        {"a1b", "a1b", 0, ""},
        {"scan1.2.png", "scan", 1, ".2.png"},
        {".hidden", "", 0, ".hidden"},
        {"abc.", "abc", 0, "."},
        {"a01.png", "a", 1, ".png"},
        {"2024", "", 2024, ""},
        {"", "", 0, ""},
        {"x1234567890123456789012345.png", "x", 0, ".png"},  // 25 digits
        {"x18446744073709551615.png", "x", 18446744073709551615ull, ".png"},
        {"x18446744073709551616.png", "x", 0, ".png"},
        {"图片12.jpg", "图片", 12, ".jpg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name::name_key(c.name), (name::NameKey{c.stem, c.number, c.rest})) << c.name;
    }
}

TEST(StrTest, TruncateCharsCountsScalarValues) {
    EXPECT_EQ(str::truncate_chars("中文字", 2), "中文");
    // Each of these characters takes three bytes in UTF-8, so two of them make six.
    EXPECT_EQ(str::truncate_chars("中文字", 2).size(), 6u);
    EXPECT_EQ(str::truncate_chars("中文字", 0), "");
    EXPECT_EQ(str::truncate_chars("中文字", 3), "中文字");
    EXPECT_EQ(str::truncate_chars("abc", 10), "abc");
}

}  // namespace
}  // namespace vellora::core::util
