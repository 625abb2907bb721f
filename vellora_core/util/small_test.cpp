/*
 * Checks three small helpers: sizes as text, colours read from hex, and hidden names. The first
 * two run through tables of inputs and results, with malformed and extreme values among them.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "vellora_core/util/color.h"
#include "vellora_core/util/hidden.h"
#include "vellora_core/util/human_size.h"

namespace vellora::core::util {
namespace {

TEST(HumanSizeTest, Examples) {
    struct Case {
        double size;
        const char* text;
    } cases[] = {
        {0, "0 B"},          {-5, "0 B"},
        {1, "1 B"},          {500, "500 B"},
        {1024, "1 KiB"},     {1536, "1.5 KiB"},
        {1048575, "1024 KiB"},  // rounded after the unit is chosen
        {1048576, "1 MiB"},  {5.0 * 1024 * 1024 * 1024, "5 GiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(human_size(c.size), c.text) << c.size;
    // Beyond the last unit the value stays in YiB.
    EXPECT_EQ(human_size(std::pow(1024.0, 9)), "1024 YiB");
    // NaN is neither above nor below zero, so it is checked apart from the negative size in the
    // table; both read as zero.
    EXPECT_EQ(human_size(std::nan("")), "0 B");
}

// The '#' is optional and letter case does not matter. Eight digits are accepted too, with the
// last pair left out of the result.
TEST(ColorTest, ParseHex) {
    struct Case {
        const char* text;
        bool ok;
        color::Rgb rgb;
    } cases[] = {
        {"#FF8000", true, {255, 128, 0}}, {"ff8000", true, {255, 128, 0}}, {"#ff8000aa", true, {255, 128, 0}},
        {"#GG0000", false, {}},           {"#fff", false, {}},             {"", false, {}},
        {"#", false, {}},                 {"#12345", false, {}},           {"ff80\xe4\xb8\xad", false, {}},
    };
    for (const auto& c : cases) {
        auto r = color::parse_hex(c.text);
        // A mismatch must end the test here, because the branches below read the value or the
        // error, and only one of them exists.
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*r, c.rgb) << c.text;
        } else {
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidColor);
        }
    }
}

TEST(HiddenTest, DotNamesAreHiddenAndSettingSucceeds) {
    EXPECT_TRUE(hidden::is_hidden("/lib/.vellora"));
    // The slash at the end must not make the last part of the path look empty.
    EXPECT_TRUE(hidden::is_hidden("/lib/.vellora.cache/"));
    EXPECT_FALSE(hidden::is_hidden("/lib/photos"));
    EXPECT_TRUE(hidden::set_hidden("/lib/.vellora"));
}

}  // namespace
}  // namespace vellora::core::util
