/*
 * Checks the tokenizer library by comparing token lists, or the texts and offsets of single
 * tokens, with expected values. tok_run looks an analyzer up by name in a fresh manager and drains
 * its stream through tok_all, which the facet and registry tests call directly on streams they
 * obtain themselves. The JSON test instead takes one token through its object and array forms.
 */
#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "lumidex/src/tokenizer/tokenizer.h"

namespace lumidex {
namespace {

std::vector<Token> tok_all(TokenStream& s) {
    std::vector<Token> out;
    s.process([&](const Token& t) { out.push_back(t); });
    return out;
}

std::vector<Token> tok_run(const std::string& analyzer, const std::string& text) {
    auto a = TokenizerManager::with_builtin().get(analyzer);
    EXPECT_TRUE(a.has_value());
    auto s = a->token_stream(text);
    return tok_all(*s);
}

TEST(TokenizerTest, DefaultAnalyzer) {
    auto t = tok_run("default", "Hello, World! 42_x");
    EXPECT_EQ(t, (std::vector<Token>{Token(0, 5, 0, "hello"), Token(7, 12, 1, "world"), Token(14, 16, 2, "42"),
                                     Token(17, 18, 3, "x")}));
    // Length limit seen from both sides: a token of 40 bytes is dropped, one of 39 is kept.
    EXPECT_TRUE(tok_run("default", std::string(40, 'a')).empty());
    EXPECT_EQ(tok_run("default", std::string(39, 'a')).size(), 1u);
    auto uni = tok_run("default", "Ünïcode ٣ x");
    ASSERT_EQ(uni.size(), 3u);
    EXPECT_EQ(uni[0].text, "ünïcode");
}

TEST(TokenizerTest, StemRawWhitespace) {
    auto stem = tok_run("en_stem", "Running dogs");
    ASSERT_EQ(stem.size(), 2u);
    EXPECT_EQ(stem[0].text, "run");
    EXPECT_EQ(stem[1].text, "dog");
    EXPECT_EQ(tok_run("raw", ""), (std::vector<Token>{Token(0, 0, 0, "")}));
    auto ws = tok_run("whitespace", "a\tb\vc");
    ASSERT_EQ(ws.size(), 2u);
    EXPECT_EQ(ws[1].text, "b\vc");
}

TEST(TokenizerTest, LowerCaseOneCodePointAtATime) {
    auto t = tok_run("default", "\xC4\xB0x");  // U+0130 then x
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].text, "i\xCC\x87x");
    // Offsets count bytes of the source text: two for U+0130 and one for x make 3, though the
    // lowered text has grown to 4 bytes.
    EXPECT_EQ(t[0].offset_to, 3u);
    // The last sigma also becomes σ, not the word-final ς, because a character is lowered without
    // regard to its neighbours.
    EXPECT_EQ(lower_case_text("ΣΑΣ"), "σασ");
}

TEST(TokenizerTest, FacetAndPreTokenizedStreams) {
    FacetTokenStream root("");
    EXPECT_EQ(tok_all(root).size(), 1u);
    // The explicit length keeps the zero byte and the b; without it the string would end after the
    // a.
    std::string enc("a\0b", 3);
    FacetTokenStream ab(enc);
    auto t = tok_all(ab);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].text, "");
    EXPECT_EQ(t[1].text, "a");
    EXPECT_EQ(t[2].text, enc);
    PreTokenizedStream none(PreTokenizedString{"x", {}});
    EXPECT_THROW(none.token(), std::logic_error);
    EXPECT_FALSE(none.advance());
}

TEST(TokenizerTest, TokenJson) {
    Token t(0, 5, 0, "hello");
    vellora::codec::Writer w;
    t.write_json(w);
    EXPECT_EQ(w.str(), R"({"offset_from":0,"offset_to":5,"position":0,"text":"hello","position_length":1})");
    EXPECT_EQ(*Token::read_json(*vellora::codec::parse(w.str())), t);
    auto missing = Token::read_json(*vellora::codec::parse(R"({"offset_from":0,"offset_to":5,"position":0,"text":"hello"})"));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("position_length"), std::string::npos);
    auto arr = Token::read_json(*vellora::codec::parse(R"([0,5,0,"hello",1])"));
    EXPECT_EQ(*arr, t);
}

TEST(TokenizerTest, RegisteringReplacesForEveryHolder) {
    auto m = TokenizerManager::with_builtin();
    auto copy = m;
    // Registered through m after the copy was made, yet found through copy: both handles see one
    // registry.
    m.register_analyzer("default", TextAnalyzer::from_tokenizer(WholeTextTokenizer()));
    auto s = copy.get("default")->token_stream("A B");
    EXPECT_EQ(tok_all(*s), (std::vector<Token>{Token(0, 3, 0, "A B")}));
    EXPECT_FALSE(copy.get("nope").has_value());
}

}  // namespace
}  // namespace lumidex
