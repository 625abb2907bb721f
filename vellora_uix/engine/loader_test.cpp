#include "vellora_uix/engine/loader.h"

#include <gtest/gtest.h>

namespace vellora::uix {
namespace {

using core::query::Query;
using core::query::QueryResult;

// A listing of ids 1..n in order; counts the queries it answers.
struct Listing {
    std::int64_t n = 0;
    int queries = 0;
    bool fail = false;
    bool report_total = false;

    RunQuery runner() {
        return [this](const Query& q) -> Result<QueryResult, core::Error> {
            ++queries;
            if (fail) return err(core::Error::user("boom"));
            QueryResult r;
            std::int64_t from = q.cursor.value_or(0) + 1;
            for (std::int64_t id = from; id <= n && static_cast<std::int32_t>(r.ids.size()) < q.limit; ++id) {
                r.ids.push_back(id);
            }
            if (report_total || q.count) r.count = static_cast<std::uint64_t>(n);
            return r;
        };
    }
};

TEST(Loader, PagesUntilAShortPageThenStopsAsking) {
    struct Case {
        std::int64_t matches;
        std::vector<std::size_t> pages;  // sizes of successive load_next results
        int queries;
        std::optional<std::int64_t> cursor;
    } cases[] = {
        {45, {20, 20, 5, 0}, 3, 45},
        {40, {20, 20, 0, 0}, 3, 40},
        {0, {0, 0}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        Listing l{c.matches};
        Loader loader(Query{}, 20);
        auto run = l.runner();
        for (std::size_t want : c.pages) {
            auto ids = loader.load_next(run);
            ASSERT_TRUE(ids.ok());
            EXPECT_EQ(ids->size(), want) << c.matches;
        }
        EXPECT_EQ(l.queries, c.queries) << c.matches;
        EXPECT_FALSE(loader.has_more());
        EXPECT_EQ(loader.cursor(), c.cursor);
    }
    Listing l{45};
    Loader loader(Query{}, 20);
    for (int i = 0; i < 3; ++i) (void)loader.load_next(l.runner());
    EXPECT_EQ(loader.page(), 4u);
}

TEST(Loader, FailureLeavesStateAndResetStartsOver) {
    Listing l{30};
    Loader loader(Query{}, 20);
    auto run = l.runner();
    ASSERT_EQ(loader.load_next(run)->size(), 20u);
    l.fail = true;
    EXPECT_FALSE(loader.load_next(run).ok());
    EXPECT_EQ(loader.page(), 2u);
    l.fail = false;
    EXPECT_EQ(loader.load_next(run)->size(), 10u);
    EXPECT_TRUE(loader.load_next(run)->empty());

    loader.reset(Query{});
    EXPECT_TRUE(loader.has_more());
    EXPECT_EQ(loader.load_next(run)->front(), 1);
}

TEST(Loader, FirstPageCountAndDuplicate) {
    Listing l{2000};
    l.report_total = true;
    Loader loader(Query{}, 20);
    auto run = l.runner();
    // The first n ids, from before or past the position the pages had
    // reached: the next page follows them (an offset listing from their last
    // whole page), as their caller lists them in place of what it had.
    ASSERT_EQ(loader.load_next(run)->size(), 20u);
    auto first = loader.load_first(run, 1010);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->size(), 1010u);
    EXPECT_TRUE(loader.has_more());
    EXPECT_EQ(loader.cursor(), 1010);
    EXPECT_EQ(loader.page(), 51u);
    EXPECT_EQ(loader.load_next(run)->front(), 1011);
    ASSERT_EQ(loader.load_first(run, 30)->size(), 30u);
    EXPECT_EQ(loader.cursor(), 30);
    EXPECT_EQ(loader.page(), 2u);
    EXPECT_EQ(loader.load_next(run)->front(), 31);

    const int before = l.queries;
    EXPECT_EQ(loader.count(run), 2000u);  // the total the last page carried
    EXPECT_EQ(l.queries, before);

    auto copy = loader.duplicate();
    copy->rewind();
    EXPECT_EQ(copy->load_next(run)->front(), 1);
    EXPECT_EQ(loader.cursor(), 50);  // the original keeps its place
    EXPECT_EQ(loader.page(), 3u);

    Listing failing{5};
    failing.fail = true;
    Loader other(Query{}, 20);
    EXPECT_EQ(other.count(failing.runner()), 0u);
}

TEST(EntrySelection, ListedAndAllExcept) {
    auto listed = EntrySelection::listed({5, 3, 5});
    EXPECT_EQ(listed.count, 3u);
    EXPECT_EQ(listed.ids, (std::vector<std::int64_t>{5, 3, 5}));

    Listing l{100};
    Loader page_loader(Query{}, 20);
    for (int i = 0; i < 3; ++i) (void)page_loader.load_next(l.runner());
    auto all = EntrySelection::from_page_selection(page_loader, true, {3});
    EXPECT_EQ(all.mode, EntrySelection::Mode::AllExcept);
    EXPECT_EQ(all.count, 0u);
    EXPECT_EQ(all.except, (std::vector<std::int64_t>{3}));
    ASSERT_TRUE(all.loader);
    EXPECT_EQ(all.loader->page(), 1u);
    EXPECT_EQ(all.loader->query(), page_loader.query());
    EXPECT_EQ(page_loader.page(), 4u);
}

}  // namespace
}  // namespace vellora::uix
