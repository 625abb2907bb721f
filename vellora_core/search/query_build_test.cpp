// Query building: the clauses a library query becomes, and what they find
// in a real index.
#include "vellora_core/search/query_build.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/debug_text.h"
#include "lumidex/lumidex.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/search/test_segments.h"

namespace vellora::core::search {
namespace {

using query::Filter;
using query::FilterType;
using test_segments::file;

// All filters go in under one kind, so a test that needs two kinds has to build its query itself.
// The limit of 100 is far above the nine entries at most that a test here indexes, which leaves
// room for every match.
query::Query with(FilterType kind, std::vector<Filter> filters) {
    query::Query q;
    q.limit = 100;
    q.filters.insert(kind, std::move(filters));
    return q;
}

// The cast is to a reference, so a built query of another type throws std::bad_cast and fails the
// test instead of yielding a null pointer. The result refers into the boxed query: a temporary
// passed in lives only to the end of the full expression.
const lumidex::BooleanQuery& as_bool(const lumidex::BoxedQuery& q) {
    return dynamic_cast<const lumidex::BooleanQuery&>(*q);
}

TEST(QueryBuildTest, WildcardTranslation) {
    EXPECT_EQ(translate_wildcards(".png"), "\\.png");
    EXPECT_EQ(translate_wildcards("a?c"), "a.c");
    EXPECT_EQ(translate_wildcards("img*01"), "img.*01");
    // Square brackets pass through unescaped while the plus and the braces gain a backslash, so
    // "[c]" still acts as a character class in the resulting pattern.
    EXPECT_EQ(translate_wildcards("a+{b}[c]"), "a\\+\\{b\\}[c]");
}

TEST(QueryBuildTest, CollectionsEntryTypesAndTrash) {
    const auto schema = build_schema();
    query::Query q;
    auto built = build_query(schema, q, std::nullopt);
    // A query without filters still has one clause, a term query. With a folder set below, the
    // count stays at one, so a collection does not add a clause beside that default.
    ASSERT_EQ(as_bool(built).clauses().size(), 1u);
    EXPECT_NE(built->debug().find("TermQuery"), std::string::npos);
    q.collection = query::Collection::folder(7);
    built = build_query(schema, q, std::nullopt);
    ASSERT_EQ(as_bool(built).clauses().size(), 1u);
    q.entry_type = query::EntryType::File;
    // The entry type does add a clause, on top of the folder's. The query built here is a
    // temporary, which is valid because the clauses are counted within the same expression.
    EXPECT_EQ(as_bool(build_query(schema, q, std::nullopt)).clauses().size(), 2u);
}

TEST(QueryBuildTest, FilenameFiltersBecomeFuzzyOrPatternQueries) {
    const auto schema = build_schema();
    // A single plain word becomes a fuzzy query; a blank, a wildcard or pattern syntax leads to a
    // case-insensitive pattern with ".*" on both sides, so it can match anywhere in the name. Text
    // that also compiles as a pattern gives two alternatives, as "photo (1)" does, and text that
    // does not compile, such as "a[b", gives the escaped form alone.
    const struct {
        const char* text;
        const char* needle;
    } cases[] = {
        {"sunset", "SubseqFuzzyQuery { pattern: \"sunset\""},
        {"sunset 2", "(?i).*sunset 2.*"},
        {"*.png", "(?i).*\\.png.*"},
        {"a?c", "(?i).*a.c.*"},
        {"img*01", "(?i).*img.*01.*"},
        // Pattern syntax in a name: the pattern, or the text as typed.
        {"photo (1)", "(?i).*(?:photo (1)|photo \\(1\\)).*"},
        {"a[b", "(?i).*a\\[b.*"},
    };
    for (const auto& c : cases) {
        const auto built = build_query(schema, with(FilterType::Filename, {Filter::must(c.text)}), std::nullopt);
        // A needle that starts with "Subseq" is already debug text and is searched for as it
        // stands. The others are bare patterns and must take the quoted form in which debug()
        // shows them, or those with a backslash would not be found.
        const std::string needle = std::string(c.needle).find("Subseq") == 0 ? c.needle : debug_quoted(c.needle);
        EXPECT_NE(built->debug().find(needle), std::string::npos) << c.text << ": " << built->debug();
    }
    // Stars and blanks name nothing, so the filter must match no entry. Turning it into ".*" would
    // match every name and widen the result.
    for (const char* nothing : {"*", " * "}) {
        const auto built = build_query(schema, with(FilterType::Filename, {Filter::must(nothing)}), std::nullopt);
        EXPECT_NE(built->debug().find("EmptyQuery"), std::string::npos) << nothing;
    }
}

TEST(QueryBuildTest, AFacetRootNamesTheKindLeftOut) {
    const auto schema = build_schema();
    // The yardstick for the loop: a query whose filters were all left out must print exactly like
    // one that never had any.
    const std::string plain = build_query(schema, query::Query{}, std::nullopt)->debug();
    // A root below a kind's own root, such as "/file_type/JPG", still names that kind. A root that
    // names no known kind, "/whatever", leaves out the keyword filters just as "/keyword" does.
    const struct {
        FilterType kind;
        const char* root;
    } cases[] = {
        {FilterType::Tag, "/tag"},
        {FilterType::FileType, "/file_type/JPG"},
        {FilterType::Keyword, "/whatever"},
        {FilterType::Keyword, "/keyword"},
        {FilterType::Rating, "/rating"},
    };
    for (const auto& c : cases) {
        // The value "x" is no number, yet the Rating row too must differ from the plain query when
        // its filter is kept: a value that cannot be used must not vanish without a trace.
        const query::Query q = with(c.kind, {Filter::must("x")});
        EXPECT_EQ(build_query(schema, q, c.root)->debug(), plain) << c.root;
        EXPECT_NE(build_query(schema, q, std::nullopt)->debug(), plain) << c.root;
        // A root of another kind must leave the filter in place. Without this check, a builder
        // that dropped all filters for any root would pass.
        EXPECT_NE(build_query(schema, q, "/folder")->debug(), plain) << c.root;
    }
}

// Gives each test its own index of four small entries in a fresh temporary directory. The index
// pointer is declared last, so it is released before the entries and the directory.
class QueryResultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tags are one string with "|" between them, so "1|2" puts an entry under both tags, and
        // nullopt makes it count as untagged. A null palette leaves the metadata as file() made
        // it, which is how three of the four entries come to have no colour.
        auto tagged = [](std::int64_t id, const char* name, std::optional<std::string> tags, const char* palette) {
            db::Entry e = file(id, name);
            e.tags = std::move(tags);
            if (palette) e.metadata.json = std::string(R"({"color_palette":")") + palette + "\"}";
            return e;
        };
        // The palette holds a colour as a decimal number with red in the lowest byte and 0xFF in
        // the highest: 0xFF0000FF, or 4278190335. The "#ff0000" filters below must find it. The
        // unsigned suffix matters, since 0xFF shifted by 24 does not fit a signed 32-bit int.
        const std::string red = std::to_string((0xFFu << 24) | 255u);
        entries = {tagged(20001, "logo_final.png", "1", red.c_str()), tagged(20002, "abc.jpg", "2", nullptr),
                   tagged(20003, "img_2024_01.png", "1|2", nullptr), tagged(20004, "untagged.psd", std::nullopt, nullptr)};
        auto opened = Indexing::open(platform::linux_file_system(), tmp.root() / "index");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to use an
        // index that did not open.
        ASSERT_TRUE(opened.ok());
        ix = std::move(opened).value();
        std::vector<EntryDoc> docs;
        // Each document holds the address of an entry, so the loop must go by reference and the
        // vector must not grow until indexing is done. The {1} puts every entry in folder 1, on
        // which the folder filter and the folder counts below rely.
        for (const auto& e : entries) docs.push_back(EntryDoc{&e, {1}, std::nullopt});
        ix->index_entries(docs);
        ASSERT_TRUE(ix->commit().ok());
    }

    // Sorts the ids, because these tests are about which entries match and not about their order.
    // A failed search records a test failure before the empty list is returned, so it cannot pass
    // for a case that expects no hits.
    std::vector<std::int64_t> found(const query::Query& q) {
        auto r = ix->search(q);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
        if (!r.ok()) return {};
        auto ids = r->ids;
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    test_support::TempDir tmp;
    std::vector<db::Entry> entries;
    std::shared_ptr<Indexing> ix;
};

TEST_F(QueryResultsTest, FiltersFindWhatTheyName) {
    using V = std::vector<std::int64_t>;
    // An unusable value is dropped beside a good one, as "oops" is beside "#ff0000", but alone it
    // matches nothing, even when excluded. A should value does not narrow a must: should 1 with
    // must 2 gives 20002, which lacks tag 1, and 20003. Exclusions add up: without tags 1 and 2
    // only the untagged 20004 is left. An entry that has no value for a kind passes its
    // exclusions, so "not wide" keeps all four.
    const struct {
        const char* what;
        query::Query q;
        // Ids must be listed in ascending order, since found() sorts what it returns and the
        // comparison is exact.
        V want;
    } cases[] = {
        {"fuzzy name", with(FilterType::Filename, {Filter::must("lgo")}), {20001}},
        {"suffix", with(FilterType::Filename, {Filter::must("*.png")}), {20001, 20003}},
        {"one character", with(FilterType::Filename, {Filter::must("a?c")}), {20002}},
        {"a run", with(FilterType::Filename, {Filter::must("img*01")}), {20003}},
        {"star alone", with(FilterType::Filename, {Filter::must("*")}), {}},
        {"bad pattern, no such name", with(FilterType::Filename, {Filter::must("a[b")}), {}},
        {"blank keyword", with(FilterType::Keyword, {Filter::must("   ")}), {}},
        {"two tags excluded", with(FilterType::Tag, {Filter::must_not("1"), Filter::must_not("2")}), {20004}},
        {"should and must", with(FilterType::Tag, {Filter::should("1"), Filter::must("2")}), {20002, 20003}},
        {"good and bad colour", with(FilterType::Color, {Filter::should("#ff0000"), Filter::should("oops")}), {20001}},
        {"bad colour alone", with(FilterType::Color, {Filter::should("oops")}), {}},
        {"long name", with(FilterType::Filename, {Filter::must(std::string(10000, 'a'))}), {}},
        {"rating 0", with(FilterType::Rating, {Filter::must("0")}), {20001, 20002, 20003, 20004}},
        // Excluded values alone keep every other entry, of any kind of filter.
        {"not PNG", with(FilterType::FileType, {Filter::must_not("PNG")}), {20002, 20004}},
        {"neither PNG nor PSD", with(FilterType::FileType, {Filter::must_not("PNG"), Filter::must_not("PSD")}), {20002}},
        {"not PNG but JPG", with(FilterType::FileType, {Filter::must_not("PNG"), Filter::should("JPG")}), {20002}},
        {"not rated 0", with(FilterType::Rating, {Filter::must_not("0")}), {}},
        {"not wide, none has a shape", with(FilterType::Shape, {Filter::must_not("wide")}), {20001, 20002, 20003, 20004}},
        {"not in the root", with(FilterType::Folder, {Filter::must_not("1")}), {}},
        {"name without logo", with(FilterType::Filename, {Filter::must_not("logo")}), {20002, 20003, 20004}},
        {"name without logo or abc", with(FilterType::Filename, {Filter::must_not("logo"), Filter::must_not("abc")}),
         {20003, 20004}},
        {"keyword excluded", with(FilterType::Keyword, {Filter::must_not("abc")}), {20001, 20003, 20004}},
        {"not red", with(FilterType::Color, {Filter::must_not("#ff0000")}), {20002, 20003, 20004}},
        {"a bad colour excluded", with(FilterType::Color, {Filter::must_not("oops")}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.q), c.want) << c.what;
}

// Names people give files, with brackets and other pattern syntax, are
// found by typing them as they are, in any case, whole or a piece; what such a
// text means as a pattern is still found too.
TEST(NamesAsTypedTest, PatternSyntaxInANameFindsTheName) {
    test_support::TempDir tmp;
    // Some names are there to be told apart from others: "photo 1.png" is what "photo (1).png"
    // means as a pattern, and "ab" is the only name that "^ab$" fits. The documents below point
    // into this vector.
    const std::vector<db::Entry> entries = {
        file(20001, "photo (1).png"), file(20002, "photo 1.png"),  file(20003, "logo [v2].psd"),
        file(20004, "a[b"),           file(20005, "sale 50%^2$.ai"), file(20006, "ab"),
        file(20007, "q|z (copy).jpg"), file(20008, "back\\slash.txt"), file(20009, "{draft}+1.png"),
    };
    auto opened = Indexing::open(platform::linux_file_system(), tmp.root() / "index");
    ASSERT_TRUE(opened.ok());
    auto ix = std::move(opened).value();
    std::vector<EntryDoc> docs;
    for (const auto& e : entries) docs.push_back(EntryDoc{&e, {1}, std::nullopt});
    ix->index_entries(docs);
    ASSERT_TRUE(ix->commit().ok());
    // Runs the text as a single must filter on the name. A search error fails the test by itself,
    // even where the expected list is empty.
    auto found = [&](const char* text) {
        auto r = ix->search(with(FilterType::Filename, {Filter::must(text)}));
        EXPECT_TRUE(r.ok()) << text;
        std::vector<std::int64_t> ids = r.ok() ? r->ids : std::vector<std::int64_t>{};
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    using V = std::vector<std::int64_t>;
    // In "photo (?).png" the question mark stands for one character in both readings: with the
    // brackets as a group it finds "photo 1.png", and with the brackets as typed it finds "photo
    // (1).png". "[v]2" finds 20003 only as a pattern, through the "v2" inside the name.
    const struct {
        const char* text;
        V want;
    } cases[] = {
        // The exact names, though "(1)" alone is a group and "[" opens a class.
        {"photo (1).png", {20001, 20002}},  // the pattern also reads "photo 1.png"
        {"PHOTO (1)", {20001, 20002}},
        {"logo [v2].psd", {20003}},
        {"logo [v2]", {20003}},
        {"a[b", {20004}},  // does not compile: the text alone
        {"[v2", {20003}},
        {"(copy", {20007}},
        {"q|z (copy).jpg", {20007}},  // as a pattern, "q" alone is one branch
        {"50%^2$", {20005}},
        {"back\\slash", {20008}},
        {"back\\", {20008}},  // a lone escape at the end: the text alone
        {"\\", {20008}},
        {"{draft}+1", {20009}},
        // Wildcards keep their meaning beside the brackets.
        {"logo [*].psd", {20003}},
        {"photo (?).png", {20001, 20002}},
        // A pattern that means something else still finds what it means.
        {"[v]2", {20003}},
        {"^ab$", {20006}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.text), c.want) << c.text;
}

TEST_F(QueryResultsTest, AFacetRootLeavesOutItsOwnKind) {
    query::Query q = with(FilterType::Tag, {Filter::must("1")});
    auto tags = ix->facets(q, "/tag");
    ASSERT_TRUE(tags.ok());
    // Tag counts over what the other filters allow: every tag, not only tag 1.
    EXPECT_EQ(*tags, (std::map<std::string, std::uint64_t>{{"/tag/1", 2}, {"/tag/2", 2}, {"/tag/__untagged__", 1}}));
    auto folders = ix->facets(q, "/folder");
    ASSERT_TRUE(folders.ok());
    // For another root the tag filter still applies: only 20001 and 20003 have tag 1, so the
    // folder that holds all four entries shows 2.
    EXPECT_EQ(folders->at("/folder/1"), 2u);

    query::Query types = with(FilterType::FileType, {Filter::must("JPG")});
    auto by_type = ix->facets(types, "/file_type/JPG");
    ASSERT_TRUE(by_type.ok());
    // No entry has this keyword. Under "/rating" the filter stays and leaves nothing to count, and
    // the result is an empty map rather than ratings with a count of zero.
    query::Query kw = with(FilterType::Keyword, {Filter::must("nothing_like_it")});
    auto any = ix->facets(kw, "/whatever");
    ASSERT_TRUE(any.ok());
    auto ratings = ix->facets(kw, "/rating");
    ASSERT_TRUE(ratings.ok());
    EXPECT_TRUE(ratings->empty());
    auto ratings_all = ix->facets(query::Query{}, "/rating");
    ASSERT_TRUE(ratings_all.ok());
    // Without filters all four entries count under rating 0, in step with the "rating 0" case
    // above.
    EXPECT_EQ(*ratings_all, (std::map<std::string, std::uint64_t>{{"/rating/0", 4}}));
}

}  // namespace
}  // namespace vellora::core::search
