#include "base/base64.h"

#include <gtest/gtest.h>

namespace vellora::base64 {
namespace {

TEST(Base64, KnownVectors) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(encode(plain), coded) << plain;
        EXPECT_EQ(decode(coded).value(), plain) << coded;
        EXPECT_EQ(decode_lenient(coded).value(), plain) << coded;
    }
    const std::string all_bytes = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    EXPECT_EQ(decode(encode(all_bytes)).value(), all_bytes);
}

TEST(Base64, StrictRefusesWithTheFault) {
    EXPECT_EQ(*decode("aGk="), "hi");
    EXPECT_EQ(*decode("aGVsbG8="), "hello");
    for (const char* bad : {"aGk", "aGl=", "aG==x", "a===", "aGk=aGk=", "aG k=", "aGk\r"}) EXPECT_FALSE(decode(bad)) << bad;
    EXPECT_EQ(decode("aGk").error(), "Invalid input length.");
    EXPECT_EQ(decode("a k").error(), "Invalid symbol 32, offset 1.");
    EXPECT_EQ(decode("aGl=").error(), "Invalid last symbol 108, offset 2.");
    EXPECT_EQ(decode("aGk=aGk=").error(), "Invalid padding");
}

TEST(Base64, LenientTakesWhatDataUrlsCarry) {
    EXPECT_EQ(decode_lenient("aGk").value(), "hi");
    EXPECT_EQ(decode_lenient("aGl=").value(), "hi");
    EXPECT_EQ(decode_lenient("aGk===").value(), "hi");
    for (const char* bad : {"a", "aGk=a", "@@@", "aG k"}) EXPECT_FALSE(decode_lenient(bad)) << bad;
}

}  // namespace
}  // namespace vellora::base64
