/*
 * Pins two sets of rules: how the next free name is formed, and how entry metadata is stored,
 * tracked and merged. The name tests feed tables of input and expected output through
 * next_available_name and create a real file for each long result. The metadata tests build values
 * with insert, then use clone to get a copy with no recorded changes, so that what a later insert
 * or merge records can be seen by itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/fe/names.h"

namespace vellora::core::db::fe {
namespace {

TEST(NextAvailableName, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"photo.png", "photo-(1).png"},   {"photo-(1).png", "photo-(2).png"}, {"archive.tar.gz", "archive.tar-(1).gz"},
        {".gitignore", ".gitignore-(1)"}, {"Folder", "Folder-(1)"},           {"a.", "a-(1)."},
        {"report-(9).pdf", "report-(10).pdf"}, {"x-(2)", "x-(3)"},            {"x(2)", "x(2)-(1)"},
        {"x-(a)", "x-(a)-(1)"},
        // A counter past the 32-bit range starts a new one instead of wrapping.
        {"x-(2147483647)", "x-(2147483647)-(1)"}, {"x-(99999999999)", "x-(99999999999)-(1)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fe_impl::next_available_name(in), out) << in;
}

std::string times(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// Names at the length a disk holds: the counter takes the room from the end
// of the stem, whole characters only, and the disk takes the result.
TEST(NextAvailableName, LongNamesStayWithinOneNameOnDisk) {
    // The counter "-(1)" takes 4 bytes, and cuts fall between characters. 125 two-byte letters
    // plus ".txt" are 254 bytes; keeping 124 would give 248 + 4 + 4 = 256, so 123 stay and the
    // result is 254.
    const std::pair<std::string, std::string> cases[] = {
        {times("\u00e9", 125) + ".txt", times("\u00e9", 123) + "-(1).txt"},
        {times("N", 251) + ".txt", times("N", 247) + "-(1).txt"},
        {times("N", 247) + "-(9).txt", times("N", 246) + "-(10).txt"},
        {times("\u4e2d", 83) + ".png", times("\u4e2d", 82) + "-(1).png"},
        {times("\u4e2d", 85), times("\u4e2d", 83) + "-(1)"},
        {times("\U0001F600", 62) + ".md", times("\U0001F600", 62) + "-(1).md"},  // just fits: nothing cut
    };
    test_support::TempDir dir;
    for (const auto& [in, out] : cases) {
        const std::string next = fe_impl::next_available_name(in);
        EXPECT_EQ(next, out) << in;
        EXPECT_LE(next.size(), 255u) << in;
        EXPECT_TRUE(utf8::is_valid(next)) << in;
        // O_EXCL makes the open fail if the name exists, so each expected name in the table has to
        // be different.
        const int fd = ::open((dir / next).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0) << in << ": " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }
}

TEST(Metadata, ColumnFormAndSortedText) {
    // Metadata without keys, whether default or parsed from "{}", has no column text, and a
    // missing column reads back as JSON null.
    EXPECT_FALSE(metadata::to_sql(Metadata{}).has_value());
    auto empty = metadata::from_json("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(metadata::to_sql(*empty).has_value());
    auto back = metadata::from_sql(std::nullopt);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(metadata::to_json(*back), "null");

    Metadata m;
    metadata::insert(m, "z", std::int64_t{1});
    metadata::insert(m, "a", "x");
    // Keys come out sorted, not in the order of insertion.
    EXPECT_EQ(*metadata::to_sql(m), R"({"a":"x","z":1})");
    auto round = metadata::from_sql(metadata::to_sql(m));
    ASSERT_TRUE(round.ok());
    EXPECT_EQ(round->json, m.json);

    auto bad = metadata::from_sql(std::string("{"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Unrecognized metadata value");
    EXPECT_FALSE(metadata::from_json("[1]").ok());
}

TEST(Metadata, InsertTracksChanges) {
    Metadata m;
    metadata::insert(m, "k", std::int64_t{1});
    ASSERT_TRUE(m.changed);
    EXPECT_EQ(m.changed->count("k"), 1u);
    Metadata c = metadata::clone(m);
    EXPECT_FALSE(metadata::changes(c).has_value());
    metadata::insert(c, "k", std::int64_t{1});
    EXPECT_FALSE(c.changed.has_value());  // same value: no change
    metadata::insert(c, "k", 1.0);        // a real never equals an integer
    EXPECT_TRUE(c.changed.has_value());
}

TEST(Metadata, MergeKeepsEarliestCreation) {
    auto stored = [](const char* creation) {
        Metadata m;
        metadata::insert(m, "creation", creation);
        // The clone drops the change recorded by insert, so self.changed below shows only what
        // merge did.
        return metadata::clone(m);
    };
    struct Case {
        const char* stored;
        const char* incoming;
        bool replaced;
    };
    // The earlier creation wins and a tie keeps the stored text. In the zoned case 12:00+08:00 is
    // 04:00, before the stored 10:00, although its wall-clock time is later.
    const Case cases[] = {
        {"2021-01-01 00:00:00", "2020-01-01 00:00:00", true},
        {"2019-01-01 00:00:00", "2020-01-01 00:00:00", false},
        {"2020-01-01 00:00:00", "2020-01-01 00:00:00", false},
        // +08:00 is eight hours earlier than the same wall-clock time without zone.
        {"2020-01-01 10:00:00", "2020-01-01T12:00:00+08:00", true},
        {"2020-01-01 10:00:00", "not a date", false},
    };
    for (const auto& c : cases) {
        Metadata self = stored(c.stored);
        Metadata other;
        metadata::insert(other, "creation", c.incoming);
        metadata::merge(self, other);
        auto v = metadata::get_json(self, "creation");
        ASSERT_TRUE(v);
        // get_json gives JSON text, so the expected string carries its quotes.
        EXPECT_EQ(*v, "\"" + std::string(c.replaced ? c.incoming : c.stored) + "\"") << c.incoming;
        if (std::string(c.incoming) == "not a date") {
            EXPECT_FALSE(self.changed.has_value());
        }
    }
}

TEST(Metadata, MergeEqualValuesGiveEmptyChanges) {
    Metadata self;
    metadata::insert(self, "w", std::int64_t{5});
    // Clears the recorded insert; otherwise "w" would already count as changed before the merge.
    self = metadata::clone(self);
    Metadata other;
    metadata::insert(other, "w", std::int64_t{5});
    metadata::merge(self, other);
    auto ch = metadata::changes(self);
    // A merge that alters nothing still leaves a change set, an empty one, unlike the refused date
    // above, which leaves none.
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->json, "{}");

    Metadata numeric;
    metadata::insert(numeric, "creation", std::int64_t{7});
    Metadata target;
    metadata::merge(target, numeric);  // only texts are checked as dates
    EXPECT_EQ(*metadata::get_json(target, "creation"), "7");
}

TEST(Metadata, PayloadAndPalette) {
    // The payload is a JSON string whose content is itself JSON, so it is decoded twice. Content
    // that does not parse gives null metadata, not an error.
    auto from_text = metadata::deserialize(R"("{\"a\":1}")");
    ASSERT_TRUE(from_text.ok());
    EXPECT_EQ(from_text->json, R"({"a":1})");
    auto junk = metadata::deserialize(R"("not json")");
    ASSERT_TRUE(junk.ok());
    EXPECT_EQ(metadata::to_json(*junk), "null");

    Metadata m;
    metadata::insert(m, "color_palette", std::int64_t{3});
    // A palette that is not text reads as absent.
    EXPECT_FALSE(metadata::color_palette(m));
    metadata::insert(m, "color_palette", "#fff");
    EXPECT_EQ(metadata::color_palette(m).value_or(""), "#fff");
}

}  // namespace
}  // namespace vellora::core::db::fe
