// Warming of new searcher generations, and the inventory of live ones.
#include <gtest/gtest.h>

#include "lumidex/src/reader/index_reader.h"
#include "lumidex/src/searcher/test_segments.h"

namespace lumidex {
namespace {
using namespace test_segments;

// Keeps the generation id of each warm call in call order, so a test can check both which
// generations were warmed and how often.
class IrtWarmer final : public Warmer {
public:
    LumidexResult<void> warm(const Searcher& s) override {
        warmed.push_back(s.generation().generation_id);
        return {};
    }
    // Does nothing, because these tests check only the warm calls.
    void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {}
    std::vector<uint64_t> warmed;
};

TEST(WarmingStateTest, NoThreadWithoutWarmersAndEachGenerationWarmedOnce) {
    Folder f;
    f.write({three_docs()});
    auto inventory = std::make_shared<SearcherGenerationInventory>();
    auto none = std::move(WarmingState::create(1, {}, inventory)).value();
    auto s = std::move(f.searcher()).value();
    // The list of warmers is empty here, so the call succeeds with nothing to run and the thread
    // stays unstarted.
    ASSERT_TRUE(none.warm_new_searcher_generation(s).ok());
    EXPECT_FALSE(none.gc_thread_started());

    auto warmer = std::make_shared<IrtWarmer>();
    auto some = std::move(WarmingState::create(1, {warmer}, inventory)).value();
    ASSERT_TRUE(some.warm_new_searcher_generation(s).ok());
    EXPECT_TRUE(some.gc_thread_started());
    // Comparing the whole vector also catches a second call: warming twice would give {0, 0}.
    EXPECT_EQ(warmer->warmed, (std::vector<uint64_t>{0}));
    // A warmer its owner dropped is left out from then on.
    warmer.reset();
    ASSERT_TRUE(some.warm_new_searcher_generation(s).ok());
}

TEST(WarmingStateTest, GenerationsLeaveTheInventoryWithTheirLastHolder) {
    SearcherGenerationInventory inventory;
    // The handle must stay in a variable, because the inventory lists a generation only while
    // somebody holds it.
    auto a = inventory.track(SearcherGeneration{{}, 1});
    {
        auto b = inventory.track(SearcherGeneration{{}, 2});
        EXPECT_EQ(inventory.list().size(), 2u);
    }
    // The inner block has ended and released generation 2, so the list goes from two entries to
    // one.
    auto live = inventory.list();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]->generation_id, 1u);
}

}  // namespace
}  // namespace lumidex
