/*
 * Checks the UTF-8 and UTF-16 helpers against byte strings spelled out in hex escapes. The strict
 * side comes first: validity, then the byte at which a refused sequence breaks. The lenient side
 * follows, where the same kinds of malformed input turn into replacement characters. The remaining
 * tests cover round trips and cutting, with results compared to exact bytes, so a change in how
 * many replacements are made shows up as a failure.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vellora::utf8 {
namespace {

TEST(Utf8, StrictRuleRefusesWhatIsNotWellFormed) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // Each refused overlong form spells a character that fits in fewer bytes: C0 80 would be
    // U+0000. A literal is split where the next letter is a hex digit, since \x80b would be read
    // as one escape.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "plain text", true},
        {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},
        {"largest scalar", "\xF4\x8F\xBF\xBF", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"overlong two-byte", "\xC0\x80", false},
        {"overlong two-byte C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
        {"lone continuation", "a\x80" "b", false},
        {"cut at the end", "ok\xE4\xB8", false},
        {"cut by ascii", "\xE4" "a\xAD", false},
        {"FF byte", "\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.what;
}

// A reader that reports where a text breaks points at the first byte that
// cannot belong to the character its lead byte starts.
TEST(Utf8, ARefusedCharacterSaysWhichByteBreaksIt) {
    const struct {
        std::string text;
        std::size_t at;
    } cases[] = {
        {"\xC0\x80", 0},         {"\xFF", 0},         {"\x80", 0},
        {"\xE0\x80\xAF", 1},     {"\xED\xA0\x80", 1}, {"\xF4\x90\x80\x80", 1},
        {"\xF0\x9F\x98" "a", 3}, {"\xE4\xB8", 2},     {"\xE4", 1},
    };
    for (const auto& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(decode_strict(c.text, cp), 0u) << c.at;
        EXPECT_EQ(malformed_at(c.text), c.at) << c.at;
    }
}

TEST(Utf8, LenientDecodingReplacesOneByteAtATime) {
    EXPECT_EQ(lossy("a\xC3\xA9z"), "a\xC3\xA9z");
    // Each byte of a malformed sequence stands for itself.
    EXPECT_EQ(lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // E4 announces three bytes but only B8 follows. E4 is replaced alone, then B8, which starts no
    // character, gives the second U+FFFD.
    EXPECT_EQ(lossy("x\xE4\xB8"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(lossy("\xED\xA0\x80!"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!");
    Decoded d = decode("\xF0\x9F\x98\x80", 0);
    EXPECT_EQ(d.cp, U'\U0001F600');
    EXPECT_EQ(d.len, 4u);
}

TEST(Utf8, EncodesEveryLength) {
    for (char32_t c : {U'\x24', U'\xA2', U'\x20AC', U'\U00010348', U'\U0010FFFF'}) {
        std::string s;
        append(s, c);
        char32_t back = 0;
        // Comparing with the full size also shows that append wrote nothing beyond the one
        // character.
        ASSERT_EQ(decode_strict(s, back), s.size()) << static_cast<unsigned>(c);
        EXPECT_EQ(back, c);
    }
}

TEST(Utf8, CutsOnlyAtCharacterBoundaries) {
    const std::string s = "ab\xE4\xB8\xAD" "c";  // a b 中 c
    EXPECT_EQ(cut(s, 10), s);
    EXPECT_EQ(cut(s, 5), "ab\xE4\xB8\xAD");
    // 中 fills bytes 2 to 4, so a limit of 3 or 4 falls inside it and backs up to 2, while 5 is its
    // exact end.
    EXPECT_EQ(cut(s, 4), "ab");
    EXPECT_EQ(cut(s, 3), "ab");
    EXPECT_EQ(cut(s, 0), "");
    EXPECT_EQ(floor_boundary(s, 4), 2u);
    EXPECT_EQ(first_chars(s, 3), "ab\xE4\xB8\xAD");
    EXPECT_EQ(count_chars(s), 4u);
}

TEST(Utf8, Utf16BothWays) {
    const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
    const std::u16string w = to_utf16(s);
    // Three characters give four units, because U+1F600 needs the pair D83D DE00.
    EXPECT_EQ(w, std::u16string(u"a\u00E9\U0001F600"));
    EXPECT_EQ(from_utf16_lossy(w), s);
    EXPECT_EQ(from_utf16_strict(w), s);
    EXPECT_EQ(to_utf16("a\xFF"), std::u16string(u"a\uFFFD"));

    const std::u16string lone_high = {u'x', char16_t(0xD83D), u'y'};
    const std::u16string lone_low = {char16_t(0xDE00)};
    EXPECT_EQ(from_utf16_strict(lone_high), std::nullopt);
    EXPECT_EQ(from_utf16_strict(lone_low), std::nullopt);
    EXPECT_EQ(from_utf16_lossy(lone_high), "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace vellora::utf8
