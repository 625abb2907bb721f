// The library index on a real index root: generations, the rebuild marker,
// rebuilds, opening under damage and locks, writes and searches.
#include "vellora_core/search/indexing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/search/test_segments.h"

namespace vellora::core::search {
namespace {

namespace fs = std::filesystem;
using test_segments::file;

// A missing file gives an empty string instead of an exception, so comparing the marker with "1"
// also fails when the marker is not there.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists one level, not what lies inside the folders. A directory iterator gives names in no set
// order, so they are sorted before tests compare them with a fixed list; std::string orders bytes
// as unsigned, which puts a name such as "\xff\xfe" last.
std::vector<std::string> names_in(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The document points at the entry it is given, so the entry must outlive it. That is why the
// loops below take entries by reference: a document made from a loop's own copy would point at a
// dead object once a batch is written.
EntryDoc doc_of(const db::Entry& e) { return EntryDoc{&e, {1}, std::nullopt}; }

// The limit of 100 is above the number of documents in the tests that compare whole id lists, so
// one page holds the full result. The total is not asked for here; tests that want it set `count`
// themselves.
query::Query all_files() {
    query::Query q;
    q.limit = 100;
    return q;
}

// Sorted, so callers compare which documents were found and not their rank. Duplicates are kept on
// purpose: a document found twice makes the comparison fail. A failed search is reported as a test
// failure and then gives an empty list, which would otherwise look like no matches.
std::vector<std::int64_t> ids(Indexing& ix, query::Query q) {
    auto r = ix.search(q);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
    if (!r.ok()) return {};
    auto out = r->ids;
    std::sort(out.begin(), out.end());
    return out;
}

// A failed open is reported but does not stop the test, and the result is then null. Tests where
// the open itself is in question assert on the pointer before using it.
std::shared_ptr<Indexing> open_ok(const fs::path& root, Clock* clock = &system_clock()) {
    auto r = Indexing::open(platform::linux_file_system(), root, clock);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
    return r.ok() ? std::move(r).value() : nullptr;
}

// Every file of a generation's segments with the given extension.
std::vector<fs::path> segment_files(const fs::path& gen, const std::string& ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(gen)) {
        if (e.path().extension() == ext) out.push_back(e.path());
    }
    return out;
}

// The framework builds a new fixture for each test, so no index root is shared between them.
// `root` is made from `tmp` and must stay declared after it; the folder itself does not exist
// until an index is opened there.
class IndexingTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    fs::path root = tmp.root() / "index";
    std::vector<db::Entry> entries{file(20001, "logo_final.png"), file(20002, "sunset_beach.jpg"),
                                   file(20003, "Photo poster.psd")};

    // Writes the three entries as one batch and commits them. The root is new, so the rebuild
    // marker is still set on return; tests that look at the marker later clear it first.
    std::shared_ptr<Indexing> filled() {
        auto ix = open_ok(root);
        std::vector<EntryDoc> docs;
        for (const auto& e : entries) docs.push_back(doc_of(e));
        ix->index_entries(docs);
        EXPECT_TRUE(ix->commit().ok());
        return ix;
    }
};

TEST_F(IndexingTest, ANewRootHoldsGenerationOneAndTheMarker) {
    auto ix = open_ok(root);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->live_generation(), 1);
    EXPECT_TRUE(fs::is_directory(root / "1"));
    EXPECT_EQ(slurp(root / "rebuild"), "1");
    EXPECT_TRUE(ix->needs_rebuild());
    ix->clear_rebuild_mark();
    EXPECT_FALSE(ix->needs_rebuild());
    ix->clear_rebuild_mark();  // a missing marker is no error
    EXPECT_FALSE(ix->needs_rebuild());
}

TEST_F(IndexingTest, CurrentGenerationIsTheLargestNumberedFolder) {
    // Asking does not need the root to exist; the answer is then the lowest generation, 1.
    EXPECT_EQ(indexing::current_generation(root, *platform::linux_file_system()), 1);  // no root yet
    // None of these folders holds a commit, so the number alone decides: "abc" and "-5" are no
    // generation numbers, and "7", written next, is a file and not a folder. That leaves 1 and 3.
    // Where a complete generation exists it is preferred over a larger incomplete one, as
    // AStartTakesTheNewestCompleteGeneration checks.
    for (const char* d : {"1", "3", "abc", "-5"}) fs::create_directories(root / d);
    std::ofstream(root / "7") << "x";
    EXPECT_EQ(indexing::current_generation(root, *platform::linux_file_system()), 3);
}

TEST_F(IndexingTest, AMarkerFolderCountsAsTheMarker) {
    auto ix = open_ok(root);
    ix->clear_rebuild_mark();
    // The marker is judged by the existence of its name, not by its type or content.
    fs::create_directories(root / "rebuild");
    EXPECT_TRUE(ix->needs_rebuild());
}

TEST_F(IndexingTest, TwoRebuildsMakeOneGenerationAndFinishKeepsOnlyIt) {
    auto ix = filled();
    // Cleared so that the "rebuild" name in the listing below can come from rebuild() alone.
    ix->clear_rebuild_mark();
    ASSERT_TRUE(ix->rebuild().ok());
    // A second call while a rebuild runs succeeds and goes on with the one under way; otherwise a
    // folder "3" would be listed.
    ASSERT_TRUE(ix->rebuild().ok());
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"1", "2", "open", "rebuild"}));
    // While it runs, writes and commits go to the new generation only.
    db::Entry extra = file(20004, "logo_extra.png");
    ix->index_entry(doc_of(extra));
    ASSERT_TRUE(ix->commit().ok());
    // Searches still read generation 1, so 20004, committed to generation 2, is not seen until the
    // rebuild is finished.
    EXPECT_EQ(ids(*ix, all_files()), (std::vector<std::int64_t>{20001, 20002, 20003}));
    // The marker stays while a rebuild runs.
    ix->clear_rebuild_mark();
    EXPECT_TRUE(ix->needs_rebuild());

    std::ofstream(root / "stray.txt") << "x";
    // A folder name that is not valid UTF-8, to see that the clean-up passes over it without
    // failing.
    fs::create_directories(root / "\xff\xfe");
    ASSERT_TRUE(ix->finish_rebuild().ok());
    EXPECT_EQ(ix->live_generation(), 2);
    // Finishing removes generation 1 and the stray file but leaves the oddly named folder. The
    // marker is still there too: finish_rebuild() does not clear it, that is a separate call for
    // whoever ran the rebuild.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"2", "open", "rebuild", "\xff\xfe"}));
    // The new generation began empty and took over nothing from the old one. The first three
    // entries were not written again during the rebuild, so they are gone from the index.
    EXPECT_EQ(ids(*ix, all_files()), (std::vector<std::int64_t>{20004}));
    EXPECT_TRUE(ix->finish_rebuild().ok());  // nothing to finish
}

TEST_F(IndexingTest, OneEntryIndexedTwiceIsOneDocument) {
    auto ix = open_ok(root);
    db::Entry e = file(20001, "first.png");
    ix->index_entry(doc_of(e));
    e.name = "second.png";
    // The second write has to replace the first although neither is committed yet; replacement
    // goes by entry id, not by name.
    ix->index_entry(doc_of(e));
    ASSERT_TRUE(ix->commit().ok());
    auto q = all_files();
    q.count = true;
    auto r = ix->search(q);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->count, 1u);
    query::Query second = all_files();
    second.filters.add_one(query::FilterType::Keyword, query::Filter::must("second"));
    EXPECT_EQ(ids(*ix, second), (std::vector<std::int64_t>{20001}));
    // The returned number is not a count of removed documents: it is above 0 even when nothing
    // matched. A result of 0 stands for a dropped write, as the test of close() below shows.
    EXPECT_GT(ix->delete_entries(99999), 0u);  // an id without a document
}

TEST_F(IndexingTest, CloseCommitsWhatIsPending) {
    {
        auto ix = open_ok(root);
        for (const auto& e : entries) ix->index_entry(doc_of(e));
        ix->close();
        // After close writes are dropped, the marker asks for them again, and
        // the marker stays: the next start rebuilds.
        ix->clear_rebuild_mark();
        // Removed by hand, since clear_rebuild_mark() has no effect here, so that the check after
        // the write proves that the dropped write itself made the marker again.
        fs::remove(root / "rebuild");
        EXPECT_EQ(ix->index_entry(doc_of(entries[0])), 0u);
        EXPECT_TRUE(fs::exists(root / "rebuild"));
        ix->clear_rebuild_mark();
        EXPECT_TRUE(fs::exists(root / "rebuild"));
        // With nothing left to commit, a closed index reports success, whereas the searches that
        // follow fail with a kind of their own that callers can tell from an engine error.
        EXPECT_TRUE(ix->commit().ok());
        auto s = ix->search(all_files());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind(), ErrorKind::IndexingNotExists);
        EXPECT_EQ(ix->facets(all_files(), "/tag").error().kind(), ErrorKind::IndexingNotExists);
        EXPECT_EQ(ix->count(all_files()).error().kind(), ErrorKind::IndexingNotExists);
    }
    // No commit() ran before close(), so finding the three entries here proves that close() wrote
    // them.
    auto again = open_ok(root);
    EXPECT_EQ(ids(*again, all_files()), (std::vector<std::int64_t>{20001, 20002, 20003}));
}

TEST_F(IndexingTest, ARebuildCutByShutdownLeavesTheMarker) {
    {
        auto ix = filled();
        ix->clear_rebuild_mark();
        ASSERT_TRUE(ix->rebuild().ok());
        // This one entry goes to generation 2, and close() commits it there. The folder is
        // therefore readable, and it is the unfinished rebuild that must keep the next start from
        // taking it.
        ix->index_entry(doc_of(entries[0]));
        ix->close();
    }
    // The cut generation holds one entry of three: the complete one is taken.
    auto ix = open_ok(root);
    EXPECT_EQ(ix->live_generation(), 1);
    EXPECT_EQ(ids(*ix, all_files()), (std::vector<std::int64_t>{20001, 20002, 20003}));
    EXPECT_TRUE(ix->needs_rebuild());
    // The next rebuild starts that generation again and, finished, is taken.
    ASSERT_TRUE(ix->rebuild().ok());
    ix->index_entry(doc_of(entries[1]));
    ASSERT_TRUE(ix->commit().ok());
    ASSERT_TRUE(ix->finish_rebuild().ok());
    ix->close();
    EXPECT_EQ(indexing::current_generation(root, *platform::linux_file_system()), 2);
    // 20001, which the cut run had committed to generation 2, must not appear: the second rebuild
    // emptied that folder before filling it.
    EXPECT_EQ(ids(*open_ok(root), all_files()), (std::vector<std::int64_t>{20002}));
}

// A run that never closes its index (killed) is seen by the next start,
// which then holds the ids the index has for the check against main.db.
TEST_F(IndexingTest, AStartAfterARunThatNeverClosedTheIndexSaysSo) {
    {
        auto ix = filled();
        EXPECT_FALSE(ix->unclean_start());
        // Deleted and committed so that the list below shows that held_documents() leaves out
        // deleted documents, even though their segment may still contain them.
        ix->delete_entries(20002);
        ASSERT_TRUE(ix->commit().ok());
        auto held = ix->held_documents();
        ASSERT_TRUE(held.ok()) << held.error().debug();
        std::vector<std::int64_t> ids;
        for (const auto& [id, digest] : *held) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::int64_t>{20001, 20003}));
        // Dropped without close, as a kill leaves it.
    }
    {
        auto ix = open_ok(root);
        EXPECT_TRUE(ix->unclean_start());
        // Closed before the check was done: the next start checks again.
        ix->close();
    }
    {
        auto ix = open_ok(root);
        EXPECT_TRUE(ix->unclean_start());
        // The order matters: the flag has to be cleared before close(). The block above closed
        // with it still set, and this start reported an unclean stop again.
        ix->clear_unclean_start();
        ix->close();
    }
    EXPECT_FALSE(open_ok(root)->unclean_start());
}

// A start takes the newest generation that is complete: its commit point
// readable, its segments' files there, and no rebuild still filling it.
TEST_F(IndexingTest, AStartTakesTheNewestCompleteGeneration) {
    // One way to spoil the newer generation, with the generation that a start must then take.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> newer;  // spoils generation 5, a full copy of 1
        std::int32_t taken;
    };
    const std::vector<Case> cases = {
        {"complete", [](const fs::path&) {}, 5},
        {"empty folder", [](const fs::path& g) { fs::remove_all(g); fs::create_directories(g); }, 1},
        {"no meta file", [](const fs::path& g) { fs::remove(g / "meta.json"); }, 1},
        {"meta file cut", [](const fs::path& g) { fs::resize_file(g / "meta.json", 10); }, 1},
        {"a segment file gone", [](const fs::path& g) { fs::remove(segment_files(g, ".store").front()); }, 1},
        {"a rebuild still filling it", [](const fs::path& g) { std::ofstream(g / "building") << "1"; }, 1},
    };
    // Closed before the copying starts, so generation 1 is fully committed and no writer holds it.
    // It serves as the source for all the cases.
    filled()->close();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case has spoiled or opened this copy, so each case begins with a new one.
        // On the first pass there is nothing to remove, which is no error. The copy is not
        // recursive: it takes the files that lie directly in the generation folder.
        fs::remove_all(root / "5");
        fs::copy(root / "1", root / "5");
        c.newer(root / "5");
        // The number reported without opening and the one open() takes must agree, so both are
        // checked.
        EXPECT_EQ(indexing::current_generation(root, *platform::linux_file_system()), c.taken);
        auto ix = open_ok(root);
        ASSERT_TRUE(ix);
        EXPECT_EQ(ix->live_generation(), c.taken);
        // Both generations hold the same three entries, so this shows that the taken one is
        // readable, while the check on the number above tells which one it is.
        EXPECT_EQ(ids(*ix, all_files()), (std::vector<std::int64_t>{20001, 20002, 20003}));
    }
    // A stray folder of the largest number: the complete generation is taken,
    // and a rebuild from it still has a number to go to.
    fs::remove_all(root / "5");
    // This is the largest std::int32_t. Taking the next number from it would overflow, so the
    // rebuild below has to count from the live generation: 1 gives 2.
    fs::create_directories(root / "2147483647");
    auto ix = open_ok(root);
    EXPECT_EQ(ix->live_generation(), 1);
    EXPECT_EQ(ids(*ix, all_files()), (std::vector<std::int64_t>{20001, 20002, 20003}));
    ASSERT_TRUE(ix->rebuild().ok());
    ASSERT_TRUE(ix->finish_rebuild().ok());
    EXPECT_EQ(ix->live_generation(), 2);
    EXPECT_FALSE(fs::exists(root / "2147483647"));
}

TEST_F(IndexingTest, ADamagedMetaFileOpensEmptyWithTheMarker) {
    // The temporary handle is gone at the end of this statement, which frees the writer lock
    // before the file is damaged. With the marker cleared, finding it set below means that the
    // open put it there.
    filled()->clear_rebuild_mark();
    {
        std::ofstream(root / "1" / "meta.json", std::ios::trunc) << "{ not json";
    }
    // Must be in place before the open, which is when the damage is logged.
    db::testing::LogCapture logs;
    auto ix = open_ok(root);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->live_generation(), 1);
    EXPECT_TRUE(ix->needs_rebuild());
    EXPECT_TRUE(ids(*ix, all_files()).empty());
    // The log has to name the damaged file, so that a user's log tells why the index was built
    // again.
    bool named = false;
    for (const auto& r : logs.sink->records()) {
        if (r.message != "Rebuilding index ...") continue;
        for (const auto& f : r.fields) named |= f.value.find("meta.json") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

TEST_F(IndexingTest, ATruncatedSegmentFileOpensEmptyWithTheMarker) {
    filled()->clear_rebuild_mark();
    const auto stores = segment_files(root / "1", ".store");
    ASSERT_FALSE(stores.empty());
    // Here meta.json is intact and no file is missing; one store file has lost half its bytes. The
    // damage therefore shows in the content of a file, unlike the case above where a whole file is
    // gone.
    fs::resize_file(stores.front(), fs::file_size(stores.front()) / 2);
    db::testing::LogCapture logs;
    auto ix = open_ok(root);
    ASSERT_TRUE(ix);
    EXPECT_TRUE(ix->needs_rebuild());
    EXPECT_TRUE(ids(*ix, all_files()).empty());
    bool named = false;
    // The file may be named in the message or in a field of the record; either is accepted.
    for (const auto& r : logs.sink->records()) {
        named |= r.message.find(".store") != std::string::npos;
        for (const auto& f : r.fields) named |= f.value.find(".store") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

TEST_F(IndexingTest, AWriterLockHeldElsewhereFailsAndKeepsTheFiles) {
    auto ix = filled();
    ix->clear_rebuild_mark();
    // Taken before the second open to show that a held lock is not treated like damage. If it
    // were, the generation would be started again empty under the running index and the marker
    // would be set.
    const auto before = names_in(root / "1");
    auto second = Indexing::open(platform::linux_file_system(), root);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), ErrorKind::Indexing);
    EXPECT_EQ(names_in(root / "1"), before);
    EXPECT_FALSE(fs::exists(root / "rebuild"));
    // Asked through the first handle, which must go on working after the failed second open.
    EXPECT_EQ(ids(*ix, all_files()), (std::vector<std::int64_t>{20001, 20002, 20003}));
}

TEST_F(IndexingTest, SearchArgumentsAreChecked) {
    auto ix = filled();
    auto q = all_files();
    // Zero is refused as an error and does not give an empty page. The same holds for the page
    // number, which counts from 1.
    q.limit = 0;
    auto r = ix->search(q);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Indexing);
    EXPECT_NE(r.error().debug().find("Limit must be strictly greater than 0."), std::string::npos);
    q = all_files();
    q.page = 0;
    r = ix->search(q);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().debug().find("Page must be strictly greater than 0."), std::string::npos);
    auto f = ix->facets(all_files(), "tag");
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().debug().find("Facet root must begin with /: tag"), std::string::npos);
}

TEST_F(IndexingTest, PagesAndOptionalParts) {
    auto ix = open_ok(root);
    std::vector<db::Entry> many;
    // The same name gives the documents equal scores, so their order on the pages depends on the
    // tie rule alone.
    for (int i = 0; i < 70; ++i) many.push_back(file(30000 + i, "same.png"));
    std::vector<EntryDoc> docs;
    for (const auto& e : many) docs.push_back(doc_of(e));
    ix->index_entries(docs);
    ASSERT_TRUE(ix->commit().ok());
    query::Query q;
    q.limit = 20;
    auto first = ix->search(q);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->ids.size(), 20u);
    EXPECT_EQ(first->page, 1u);
    // Parts that were not asked for are absent, not zero or empty, so a caller can tell "not
    // counted" from "none found".
    EXPECT_FALSE(first->count);
    EXPECT_FALSE(first->facet_counts);
    q.page = 3;
    q.count = true;
    q.facet_counts = true;
    auto third = ix->search(q);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->page, 3u);
    EXPECT_EQ(third->limit, 20u);
    // The total covers the matches on all pages, not the 20 on this one.
    EXPECT_EQ(third->count, 70u);
    // Equal scores rank by address, which here is the order of writing.
    ASSERT_EQ(third->ids.size(), 20u);
    // Page 3 at 20 a page skips (3 - 1) * 20 = 40 documents, so it runs from 30000 + 40 to 30000 +
    // 59.
    EXPECT_EQ(third->ids.front(), 30040);
    EXPECT_EQ(third->ids.back(), 30059);
    ASSERT_TRUE(third->facet_counts);
    for (const auto& [facet, n] : *third->facet_counts) {
        const bool known = facet.rfind("/folder/", 0) == 0 || facet.rfind("/tag/", 0) == 0 ||
                           facet.rfind("/shape/", 0) == 0 || facet.rfind("/file_type/", 0) == 0;
        EXPECT_TRUE(known) << facet;
        // Facets are counted over all 70 matches as well, not over the page.
        EXPECT_EQ(n, 70u) << facet;
    }
    EXPECT_EQ(third->facet_counts->count("/tag/__untagged__"), 1u);
    // count() takes the same query, with page 3 and limit 20 still set, and ignores both.
    EXPECT_EQ(ix->count(q).value(), 70u);
}

// Reads the steady time in steps a test sets, so one search takes exactly what it says.
class SteppingClock : public ManualClock {
public:
    std::chrono::nanoseconds step{0};
    std::chrono::steady_clock::time_point steady_now() const override {
        // Reading number n gives n steps after the base, so two readings in a row lie exactly one
        // step apart: with a step of 200 ms, the first two give 0 and 200 ms. The step may change
        // between searches but not during one, or the measured time would be wrong.
        auto t = base_ + step * calls_;
        ++calls_;
        return t;
    }

private:
    std::chrono::steady_clock::time_point base_{};
    // Mutable because steady_now() is const but has to move on with each reading.
    mutable int calls_ = 0;
};

TEST_F(IndexingTest, SlowQueriesLogAtWarn) {
    // The index keeps a plain pointer to the clock, so the clock is declared first and is
    // destroyed after the index.
    SteppingClock clock;
    auto ix = open_ok(root, &clock);
    // The limit is exclusive: exactly 200 ms still logs at debug, and one nanosecond more logs at
    // warn.
    const struct {
        std::chrono::nanoseconds took;
        log::Level level;
    } cases[] = {
        {std::chrono::milliseconds(200), log::Level::debug},
        {std::chrono::milliseconds(200) + std::chrono::nanoseconds(1), log::Level::warn},
        {std::chrono::seconds(1), log::Level::warn},
    };
    for (const auto& c : cases) {
        clock.step = c.took;
        // A new capture for each case, so the counts below belong to a single search.
        db::testing::LogCapture logs;
        ASSERT_TRUE(ix->search(all_files()).ok());
        int warn = 0, debug = 0;
        for (const auto& r : logs.sink->records()) {
            if (r.message.rfind("Slow lumidex query: Query {", 0) == 0 && r.level == log::Level::warn) ++warn;
            if (r.message.rfind("Lumidex query time: ", 0) == 0 && r.level == log::Level::debug) ++debug;
        }
        // A search logs one of the two lines and not the other, so both counts are checked in each
        // case.
        EXPECT_EQ(warn, c.level == log::Level::warn ? 1 : 0) << c.took.count();
        EXPECT_EQ(debug, c.level == log::Level::debug ? 1 : 0) << c.took.count();
    }
}

}  // namespace
}  // namespace vellora::core::search

namespace vellora::core::search {
namespace {

TEST_F(IndexingTest, EntriesWrittenTwiceDuringARebuildAreFoundOnce) {
    auto ix = open_ok(root);
    std::vector<db::Entry> five{file(20001, "logo_final.png"), file(20002, "logo设计.ai"), file(20003, "设计图.png"),
                                file(20004, "sunset_beach.jpg"), file(20005, "Photo poster.psd")};
    for (const auto& e : five) ix->index_entry(doc_of(e));
    ASSERT_TRUE(ix->commit().ok());
    ASSERT_TRUE(ix->rebuild().ok());
    std::vector<EntryDoc> docs;
    for (const auto& e : five) docs.push_back(doc_of(e));
    // Three writes per entry follow: this batch, a single write before the same commit, and
    // another after it. Replacement thus has to work both against writes still pending and against
    // documents already committed to the new generation.
    ix->index_entries(docs);
    for (const auto& e : five) ix->index_entry(doc_of(e));
    ASSERT_TRUE(ix->commit().ok());
    for (const auto& e : five) ix->index_entry(doc_of(e));
    ASSERT_TRUE(ix->commit().ok());
    ASSERT_TRUE(ix->finish_rebuild().ok());
    query::Query q = all_files();
    q.filters.add_one(query::FilterType::Keyword, query::Filter::must("设计"));
    EXPECT_EQ(ids(*ix, q), (std::vector<std::int64_t>{20002, 20003}));
    q = all_files();
    q.count = true;
    // Five documents, not the 15 that were written during the rebuild.
    EXPECT_EQ(ix->search(q).value().count, 5u);
}

}  // namespace
}  // namespace vellora::core::search

namespace vellora::core::search {
namespace {

TEST_F(IndexingTest, KeywordMatchesInSeveralSegmentsAreAllListed) {
    auto ix = open_ok(root);
    std::vector<db::Entry> five{file(20001, "logo_final.png"), file(20002, "logo设计.ai"), file(20003, "设计图.png"),
                                file(20004, "sunset_beach.jpg"), file(20005, "Photo poster.psd")};
    for (const auto& e : five) {
        ix->index_entry(doc_of(e));
        // A commit after each entry puts the two matching names into different segments, so the
        // search has to join results from several of them.
        ASSERT_TRUE(ix->commit().ok());
    }
    query::Query q = all_files();
    q.filters.add_one(query::FilterType::Keyword, query::Filter::must("设计"));
    EXPECT_EQ(ids(*ix, q), (std::vector<std::int64_t>{20002, 20003}));
    // Rewriting a match moves it to a newer segment and leaves a deleted copy in the old one. The
    // search must list the new one and skip the old.
    ix->index_entry(doc_of(five[1]));
    ASSERT_TRUE(ix->commit().ok());
    EXPECT_EQ(ids(*ix, q), (std::vector<std::int64_t>{20002, 20003}));
    ix->index_entry(doc_of(five[2]));
    ASSERT_TRUE(ix->commit().ok());
    EXPECT_EQ(ids(*ix, q), (std::vector<std::int64_t>{20002, 20003}));
    // Ten writes a round for five entries, two in a row for each, so a commit contains both
    // replaced and current copies of the same entry.
    for (int round = 0; round < 3; ++round) {
        for (const auto& e : five) {
            ix->index_entry(doc_of(e));
            ix->index_entry(doc_of(e));
        }
        ASSERT_TRUE(ix->commit().ok());
        EXPECT_EQ(ids(*ix, q), (std::vector<std::int64_t>{20002, 20003})) << round;
    }
    // Back to one commit per entry, with the check repeated after each, so that a wrong result in
    // between is not hidden by the next commit.
    for (const auto& e : five) {
        ix->index_entry(doc_of(e));
        ASSERT_TRUE(ix->commit().ok());
        EXPECT_EQ(ids(*ix, q), (std::vector<std::int64_t>{20002, 20003})) << e.id;
    }
}

// Segments merged away go from the folder with the next commit, once the
// searches' view has moved past them: files no segment of meta.json names
// (nor one a search still reads) do not pile up beside the index.
TEST_F(IndexingTest, FilesOfSegmentsMergedAwayGoWithTheNextCommit) {
    auto ix = open_ok(root);
    const fs::path gen = root / std::to_string(ix->live_generation().value());
    // Counts the segments of the last commit by how often the key occurs in meta.json. The file is
    // read anew on each call, so a later commit is seen.
    const auto committed_segments = [&] {
        std::ifstream in(gen / "meta.json");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::size_t n = 0;
        const std::string key = "\"segment_id\"";
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
        return n;
    };
    std::vector<db::Entry> made;
    for (int i = 0; i < 8; ++i) made.push_back(file(30001 + i, "merged_" + std::to_string(i) + ".png"));
    for (const auto& e : made) {
        ix->index_entry(doc_of(e));
        ASSERT_TRUE(ix->commit().ok());
    }
    // Eight segments are merged into one after the eighth commit.
    ASSERT_TRUE(core::testing::eventually([&] { return committed_segments() == 1; }));
    const db::Entry after = file(30100, "after_merge.png");
    ix->index_entry(doc_of(after));
    ASSERT_TRUE(ix->commit().ok());
    ASSERT_EQ(committed_segments(), 2u);
    // Ten store files were made in all: eight small ones, the merged one and the one just written.
    // Two left means that the eight merged away are deleted and not merely unlisted in meta.json.
    EXPECT_EQ(segment_files(gen, ".store").size(), 2u);
    EXPECT_EQ(segment_files(gen, ".idx").size(), 2u);
    query::Query q = all_files();
    q.filters.add_one(query::FilterType::Filename, query::Filter::must("merge"));
    // "merge" occurs in the eight "merged_" names and in "after_merge.png", so 8 + 1 = 9: no
    // document was lost in the merge or the clean-up.
    EXPECT_EQ(ids(*ix, q).size(), 9u);
}

}  // namespace
}  // namespace vellora::core::search
