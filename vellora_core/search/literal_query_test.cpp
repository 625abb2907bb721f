// The term comparison of plain wildcards against the pattern it stands for:
// the same answer on every key, the case folding of the pattern included.
#include "vellora_core/search/literal_query.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "vellora_core/search/query_build.h"

namespace vellora::core::search {
namespace {

std::shared_ptr<const lumidex::RegexAutomaton> compiled(const std::string& pattern) {
    auto re = lumidex::RegexAutomaton::compile(pattern);
    EXPECT_TRUE(re.ok()) << pattern;
    return std::move(re).value();
}

lumidex::Bytes bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

LiteralMatcher matcher(std::string_view text) {
    return LiteralMatcher(text, compiled("(?i).*" + translate_wildcards(text) + ".*"));
}

TEST(WildcardSearchTest, PlainTexts) {
    for (const char* plain : {".psd", "abc", "sunset 2", "{1}", ".p+d", "a-b_c#1", "~"}) {
        EXPECT_TRUE(is_plain_literal(plain)) << plain;
    }
    for (const char* not_plain : {"", "a*b", ".ps?", "a|b", "(a)", "[ab]", "^a", "a$", "a\\.b", "设计", ".pſd", "a\nb",
                                  "a\tb", "\x7f"}) {
        EXPECT_FALSE(is_plain_literal(not_plain)) << not_plain;
    }
}

// Only two characters outside ASCII fold to an ASCII one under the pattern's
// case rules, and the comparison knows both.
TEST(WildcardSearchTest, TheComparisonFoldsCaseAsThePatternDoes) {
    const auto any_ascii = compiled("(?i)[ -~]");
    std::vector<char32_t> folding;
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string key;
        utf8::append(key, cp);
        if (any_ascii->matches(bytes(key))) folding.push_back(cp);
    }
    EXPECT_EQ(folding, (std::vector<char32_t>{0x17F, 0x212A}));
    for (int c = 0x20; c <= 0x7E; ++c) {
        const std::string text(1, static_cast<char>(c));
        if (!is_plain_literal(text)) continue;
        const LiteralMatcher m = matcher(text);
        std::vector<std::string> keys{"\xC5\xBF", "\xE2\x84\xAA"};
        for (int b = 1; b < 0x80; ++b) keys.emplace_back(1, static_cast<char>(b));
        for (const std::string& key : keys) {
            EXPECT_EQ(m.matches(bytes(key)), m.pattern().matches(bytes(key))) << text << " on " << key;
        }
    }
}

TEST(WildcardSearchTest, EveryKeyGetsThePatternsAnswer) {
    // With and without a letter that a character outside ASCII folds to, with
    // and without a byte that is no letter.
    const char* texts[] = {".psd", "abc", "k", "s", "{1}", ".p+d", "sunset 2", "e.p", "..psd", ".png", "1.jp", "-_-",
                           "x.y", "ab", "a.b.c", "png.", "0"};
    const std::string keys[] = {
        "Photo.PSD", "a.psd.bak", "psd", ".psd", "..psd", "x.PsD", "设计图.psd", "logo设计.Psd",
        "ſign.pſd", "\xE2\x84\xAAite.png", "line\nbreak.psd", "a.psd\nx", "\n.psd", ".psd\n", "tab\tname.psd",
        "bad\xFF.psd", ".psd\xFF", "\xC5.psd", "\xE2\x84.psd", "over\xC0\xAE.psd", "sur\xED\xA0\x80.psd", "",
        "xAbCx", "v{1}.p+d", "sunset 2.png", "SUNSET 2", "ke.pg", std::string("nul\0.psd", 8), "日本語ABC",
        // Across the eight-byte words the comparison reads, and past its stack buffer.
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{.PSD", "0123456\n.psd", "01234567\n.psd", "0123456.\npsd", "@@@@@@@.PSD",
        "A.PNG", "a\n.png", ".png\n", "\xC5\xBF.png", "\xE2\x84\xAA.png", "bad\xFF.png", ".pn\xFFg", "\xFF.png",
        "1.JPG", "1.j\xE2\x84\xAAp", "x.y.z", "AB", "aB\n", "X.Y\xC0", "\xC5\xBF" "ab", "A.B.C", "PNG.", "png", "-_-_",
        "设计-_-", "0", "\n0", "01234567.PNG", "0123456789abcdef.png\n", "ab\xED\xA0\x80", "PNG.\xC3",
        std::string(300, 'Z') + ".PsD", std::string(300, 'z') + "\n.psd", std::string(299, 'x') + "\xC5\xBF.p\xC5\xBF" "d",
    };
    for (const char* text : texts) {
        const LiteralMatcher m = matcher(text);
        for (const std::string& key : keys) {
            EXPECT_EQ(m.matches(bytes(key)), m.pattern().matches(bytes(key))) << text << " on " << key;
        }
    }
    const LiteralMatcher psd = matcher(".psd");
    EXPECT_TRUE(psd.matches(bytes("a.pſd.bak")));
    // ".*" never crosses a line feed: only the name's later terms can match.
    EXPECT_FALSE(psd.matches(bytes("line\nbreak.psd")));
    EXPECT_TRUE(psd.matches(bytes("break.psd")));
    EXPECT_FALSE(psd.matches(bytes("a.psd\nx")));
}

}  // namespace
}  // namespace vellora::core::search
