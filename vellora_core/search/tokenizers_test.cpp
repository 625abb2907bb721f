/*
 * Checks both tokenizers by draining a stream and comparing the tokens with a written-out list.
 * cuts() does the draining and texts() strips the offsets from its result; the positions test runs
 * its own loop, since Cut carries no position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellora_core/search/single_cjk_tokenizer.h"
#include "vellora_core/search/suffix_tokenizer.h"

namespace vellora::core::search {
namespace {

// A token copied out of its stream, with its offsets as a half-open byte range. The copy is needed
// because the stream overwrites its token at the next advance().
struct Cut {
    std::string text;
    std::uint64_t from, to;
    bool operator==(const Cut&) const = default;
};

std::vector<Cut> cuts(const lumidex::Tokenizer& t, std::string_view text) {
    std::vector<Cut> out;
    auto stream = t.token_stream(text);
    while (stream->advance()) out.push_back({stream->token().text, stream->token().offset_from, stream->token().offset_to});
    return out;
}

std::vector<std::string> texts(const lumidex::Tokenizer& t, std::string_view text) {
    std::vector<std::string> out;
    for (auto& c : cuts(t, text)) out.push_back(c.text);
    return out;
}

TEST(CjkCharTokenizerTest, RunsOfAsciiAndSingleCharacters) {
    const CjkCharTokenizer t;
    // A deliberate mend (named in the README): the character that ends an
    // ASCII run is read again as a token of its own, so '世' of 'Hello世界'
    // and '中' of 'a中b' stay findable; dropping it, as first described, lost them.
    EXPECT_EQ(cuts(t, "Hello世界2024"),
              (std::vector<Cut>{{"Hello", 0, 5}, {"世", 5, 8}, {"界", 8, 11}, {"2024", 11, 15}}));
    EXPECT_EQ(cuts(t, "设计 图"), (std::vector<Cut>{{"设", 0, 3}, {"计", 3, 6}, {"图", 7, 10}}));
    // 'É' is not ASCII, so it stands alone and 'COLE' starts a run of its own; the byte 0xFF
    // yields no token but still splits 'x' from 'y'.
    const struct {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"a中b", {"a", "中", "b"}},
        {"中a", {"中", "a"}},
        {"ÉCOLE", {"É", "COLE"}},
        {"logo设计", {"logo", "设", "计"}},
        {"  -- !! ", {}},
        {"", {}},
        {"x\xff" "y", {"x", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(t, c.text), c.want) << c.text;
}

// The skipped space uses up no position, because advance() counts once a call and not once a
// character.
TEST(CjkCharTokenizerTest, PositionsCountUpFromZero) {
    const CjkCharTokenizer t;
    auto stream = t.token_stream("ab 中");
    std::vector<std::uint64_t> positions;
    while (stream->advance()) positions.push_back(stream->token().position);
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 1}));
}

TEST(SuffixTokenizerTest, SuffixesFromWordStarts) {
    const SuffixTokenizer t;
    // 'Photo poster' and 'abcABC' lose their second word start because its letter has already
    // begun a token; ' - ' shows that a name without letters still gives itself.
    const struct {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"logoDesign_final2", {"logoDesign_final2", "Design_final2", "final2"}},
        {"HTMLParser", {"HTMLParser", "Parser"}},
        {"ABc", {"ABc", "Bc"}},
        {"x2y", {"x2y", "y"}},
        {"Photo poster", {"Photo poster"}},
        {"abcABC", {"abcABC"}},
        {"设计Logo", {"设计Logo", "Logo"}},
        {"设计图", {"设计图"}},
        {" - ", {" - "}},
        {"ABC", {"ABC"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(t, c.text), c.want) << c.text;
    const auto c = cuts(t, "logoDesign");
    // Ends the test on a wrong count, since c[1] could otherwise read past the end.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1], (Cut{"Design", 4, 10}));
}

}  // namespace
}  // namespace vellora::core::search
