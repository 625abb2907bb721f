#include "base/debug_text.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(DebugText, QuotesAndEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\tb\r\nc", R"("a\tb\r\nc")"},
        {std::string("\0\x1f\x7f", 3), R"("\u{0}\u{1f}\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},          // a C1 control character
        {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},  // other characters as they are
        {"a\xFF" "b", R"("a\xFFb")"},         // a byte that is not UTF-8
        {"'", "\"'\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out) << in;
    std::string c = "'";
    append_debug_escaped(c, U'\'', '\'');
    EXPECT_EQ(c, R"('\')");
}

}  // namespace
}  // namespace vellora
