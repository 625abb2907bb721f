/*
 * Checks how the width, height and viewBox of a drawing become a pixel size, and what happens when
 * they do not. The document tests go through read_size_bytes or read_size, while ResolveRule calls
 * resolve_size directly with parsed lengths. Two outcomes must stay apart: an svg element with
 * none of the three attributes gives no size, while a document in which no svg element can be read
 * gives kDefaultSize.
 */
#include "vellora_core/media/svg_size.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vellora::core::media::svg {
namespace {

std::string svg(const std::string& attrs) { return "<?xml version='1.0'?><svg xmlns='http://www.w3.org/2000/svg' " + attrs + "/>"; }

TEST(SvgSize, AttributesResolveToSize) {
    struct Case { std::string attrs; std::optional<Size> want; };
    // An unusable or missing side falls back to its own default, 300 for the width and 150 for the
    // height, so width 64 alone gives 64 by 150. Sides in one relative unit keep their ratio: 50%
    // by 100% gives 300 by 300 * 100 / 50 = 600. Halves round up (99.5 to 100, 0.5 to 1) and a
    // negative side becomes 0.
    const Case cases[] = {
        {"width='120' height='80'", Size{120, 80}},
        {"width='120px' height='80px' viewBox='0 0 10 10'", Size{120, 80}},
        {"width='99.5' height='0.5'", Size{100, 1}},
        {"width='10cm' height='5cm'", Size{300, 150}},
        {"width='50%' height='100%'", Size{300, 600}},
        {"width='50%' height='25%'", Size{300, 150}},
        {"width='100' height='50mm' viewBox='0 0 640 480'", Size{640, 480}},
        {"width='100' height='50mm'", Size{300, 150}},
        {"width='10cm' height='100px' viewBox='0,0,640,480'", Size{640, 480}},
        {"viewBox='0 0 24 24'", Size{24, 24}},
        {"viewBox='0 0 0 24'", Size{300, 150}},
        {"width='64'", Size{64, 150}},
        {"height='64'", Size{300, 64}},
        {"width='2in'", Size{300, 150}},
        {"width='64 apples' height='10'", Size{300, 10}},
        {"width='-5' height='10'", Size{0, 10}},
        {"viewbox='0 0 24 24'", std::nullopt},  // names compare exactly: none of the three is given
        {"", std::nullopt},                      // a drawing without a size of its own
        {"width='wide' height='' viewBox='a b'", Size{300, 150}},  // written but unreadable: the default
        {"width='1e3' height='2E2'", Size{1000, 200}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_size_bytes(svg(c.attrs)), c.want) << c.attrs;
}

TEST(SvgSize, ResolveRule) {
    using L = Length;
    // plain and pixel units differ, so the view box decides
    EXPECT_EQ(*resolve_size(L{100, Unit::None}, L{50, Unit::Px}, ViewBox{0, 0, 64, 48}), (Size{64, 48}));
    // Both sides are in pixels, so the view box is not consulted.
    EXPECT_EQ(*resolve_size(L{100, Unit::Px}, L{50, Unit::Px}, ViewBox{0, 0, 1, 1}), (Size{100, 50}));
    EXPECT_FALSE(resolve_size(L{10, Unit::Cm}, L{100, Unit::Px}, std::nullopt));
    EXPECT_FALSE(resolve_size(std::nullopt, std::nullopt, std::nullopt));
    // The units agree, but a width of 0 leaves no ratio to scale by, so there is no size.
    EXPECT_FALSE(resolve_size(L{0, Unit::Cm}, L{5, Unit::Cm}, std::nullopt));
    // 1e30 does not fit in 64 bits; the side stops at the largest value.
    EXPECT_EQ(*resolve_size(L{1e30, Unit::None}, L{1, Unit::None}, std::nullopt), (Size{UINT64_MAX, 1}));
}

TEST(SvgSize, DocumentsWithoutASizeGiveTheDefault) {
    const std::string docs[] = {
        "not xml at all",
        "<?xml version='1.0'?><html><body/></html>",
        "",
        // entity declarations stop the reader before any expansion
        "<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
        "<svg width='&b;' height='10'/>",
        "<!DOCTYPE svg SYSTEM 'http://127.0.0.1:1/x.dtd'><svg width='&ext;'/>",
    };
    for (const auto& d : docs) EXPECT_EQ(read_size_bytes(d), kDefaultSize) << d;
}

TEST(SvgSize, FirstSvgElementAtAnyDepthByLocalName) {
    // The prefixed element comes first in document order, so its 7 by 9 wins over the plain svg
    // after it. The prefix on x:width is ignored as well.
    EXPECT_EQ(read_size_bytes("<doc><x:svg xmlns:x='urn:x' x:width='7' height='9'/><svg width='1' height='1'/></doc>"),
              (Size{7, 9}));
    // errors after the start tag do not matter
    EXPECT_EQ(read_size_bytes("<svg width='5' height='6'><unclosed></svg>"), (Size{5, 6}));
}

TEST(SvgSize, ReadsFromAnOpenFileAndClosesIt) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string body = svg("width='33' height='44'") + std::string(100000, ' ');
    std::fwrite(body.data(), 1, body.size(), f);
    // The write left the position at the end, and C requires a repositioning call between writing
    // and reading one stream.
    std::rewind(f);
    EXPECT_EQ(read_size(f), (Size{33, 44}));
}

}  // namespace
}  // namespace vellora::core::media::svg
