// The library search through a real library: its index folders under
// .vellora/index, entries made by its operations, the indexing jobs, the
// version check at open and the queries the engine sends.
#include <gtest/gtest.h>

#include <fstream>

#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/task/jobs/jobs.h"
#include "vellora_core/task/jobs/test_library.h"

namespace vellora::core::search {
namespace {

namespace fs = std::filesystem;
using query::Filter;
using query::FilterType;

class LibrarySearchTest : public task::jobs::testing::LibraryFixture {
protected:
    fs::path index_root() const { return tmp / "lib" / ".vellora" / "index"; }

    void open() {
        search::install(providers);
        open_library();
    }
    void reopen() {
        lib->shutdown();
        lib.reset();
        ctx.reset();
        open_library();
    }

    std::int64_t make(const std::string& name) {
        auto made = lib->create_entry_from_data(1, name, std::nullopt, std::nullopt, std::nullopt, {'x'}, std::nullopt);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().debug());
        return made.ok() ? made->id : 0;
    }

    void make_five() {
        for (const char* n : {"logo_final.png", "logo设计.ai", "设计图.png", "sunset_beach.jpg", "Photo poster.psd"}) {
            ids[n] = make(n);
        }
    }

    void rebuild_from_main_db() {
        auto r = task::jobs::indexing::index_rebuild(*ctx);
        ASSERT_TRUE(r.ok()) << r.error().debug();
    }

    std::vector<std::int64_t> search(FilterType kind, const std::string& text, bool sorted = true) {
        query::Query q;
        q.limit = 50;
        q.filters.insert(kind, {Filter::must(text)});
        auto r = lib->run_query(q);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
        if (!r.ok()) return {};
        auto out = r->ids;
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::int64_t> of(std::initializer_list<const char*> names) {
        std::vector<std::int64_t> out;
        for (const char* n : names) out.push_back(ids.at(n));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::map<std::string, std::int64_t> ids;
};

TEST_F(LibrarySearchTest, ANewLibraryLivesInGenerationTwo) {
    open();
    EXPECT_TRUE(fs::is_directory(index_root() / "2"));
    EXPECT_FALSE(fs::exists(index_root() / "1"));
    std::ifstream marker(index_root() / "rebuild");
    std::string text((std::istreambuf_iterator<char>(marker)), {});
    EXPECT_EQ(text, "1");
    EXPECT_EQ(db::kv::get_u32(ctx->database(), "index_version").value(), 8u);
}

TEST_F(LibrarySearchTest, TheVersionCheckReplacesOnlyOlderIndexes) {
    open();
    const struct {
        const char* stored;
        bool upgrades;
    } cases[] = {{"7", true}, {"8", false}, {"9", false}};
    int generation = 2;
    for (const auto& c : cases) {
        ASSERT_TRUE(db::kv::set_json_value(ctx->database(), "index_version", c.stored).ok());
        db::testing::LogCapture logs;
        reopen();
        const bool logged = !logs.messages("vellora_core::search::upgrade").empty();
        EXPECT_EQ(logged, c.upgrades) << c.stored;
        if (c.upgrades) {
            EXPECT_EQ(logs.messages("vellora_core::search::upgrade").front(),
                      std::string("Upgrading indexing version: ") + c.stored + " => 8");
            ++generation;
        }
        EXPECT_TRUE(fs::is_directory(index_root() / std::to_string(generation))) << c.stored;
        EXPECT_EQ(indexing::current_generation(index_root()), generation) << c.stored;
    }
}

TEST_F(LibrarySearchTest, SearchesOverTheFiveFiles) {
    open();
    make_five();
    rebuild_from_main_db();
    EXPECT_FALSE(dynamic_cast<Indexing&>(*ctx->search).needs_rebuild());
    EXPECT_EQ(search(FilterType::Filename, "lgo"), of({"logo_final.png", "logo设计.ai"}));
    EXPECT_EQ(search(FilterType::Filename, "sjt"), of({"设计图.png"}));
    const auto ph = search(FilterType::Filename, "ph", false);
    ASSERT_FALSE(ph.empty());
    EXPECT_EQ(ph.front(), ids.at("Photo poster.psd"));
    EXPECT_EQ(search(FilterType::Keyword, "设计"), of({"设计图.png", "logo设计.ai"}));
    EXPECT_EQ(search(FilterType::Filename, "*.png"), of({"logo_final.png", "设计图.png"}));
    auto tags = lib->query_facets(query::Query{}, "/tag");
    ASSERT_TRUE(tags.ok());
    EXPECT_EQ(tags->at("/tag/__untagged__"), 5u);

    query::Query q;
    q.filters.insert(FilterType::Filename, {Filter::must("lgo")});
    EXPECT_EQ(lib->query_entries(q).value(), 2u);
    // Without filtering main.db counts, the index untouched.
    q.filters = {};
    q.filtering = false;
    q.entry_type = query::EntryType::File;
    ctx->search->close();
    EXPECT_EQ(lib->query_entries(q).value(), 5u);
}

TEST_F(LibrarySearchTest, IndexJobsOfSingleEntriesAndCloseWithoutCommit) {
    open();
    make_five();
    // The add jobs write without committing; shutdown commits them.
    for (const auto& [name, id] : ids) ASSERT_TRUE(task::jobs::indexing::index_add(*ctx, id).ok());
    reopen();
    EXPECT_EQ(search(FilterType::Filename, "lgo"), of({"logo_final.png", "logo设计.ai"}));
    ASSERT_TRUE(task::jobs::indexing::index_delete(*ctx, ids.at("logo_final.png")).ok());
    ASSERT_TRUE(task::jobs::indexing::index_commit(*ctx).ok());
    EXPECT_EQ(search(FilterType::Filename, "lgo"), of({"logo设计.ai"}));
}

TEST_F(LibrarySearchTest, ARebuildRightAfterTheWritesFindsEveryEntry) {
    open();
    make_five();
    // Nothing waits for the writes to reach main.db's readers before the rebuild.
    rebuild_from_main_db();
    EXPECT_EQ(search(FilterType::Filename, "lgo"), of({"logo_final.png", "logo设计.ai"}));
    EXPECT_EQ(search(FilterType::Keyword, "设计"), of({"设计图.png", "logo设计.ai"}));
    EXPECT_EQ(search(FilterType::Filename, "*.psd"), of({"Photo poster.psd"}));
}

TEST_F(LibrarySearchTest, ATruncatedSegmentIsRebuiltFromMainDb) {
    open();
    make_five();
    rebuild_from_main_db();
    const auto before = search(FilterType::Filename, "lgo");
    lib->shutdown();
    lib.reset();
    ctx.reset();
    const fs::path gen = index_root() / std::to_string(indexing::current_generation(index_root()));
    bool cut = false;
    for (const auto& e : fs::directory_iterator(gen)) {
        if (e.path().extension() == ".idx") {
            fs::resize_file(e.path(), fs::file_size(e.path()) / 2);
            cut = true;
        }
    }
    ASSERT_TRUE(cut);
    open_library();
    EXPECT_TRUE(dynamic_cast<Indexing&>(*ctx->search).needs_rebuild());
    EXPECT_TRUE(search(FilterType::Filename, "lgo").empty());
    rebuild_from_main_db();
    EXPECT_EQ(search(FilterType::Filename, "lgo"), before);
}

TEST_F(LibrarySearchTest, WithoutAnIndexEveryQueryReportsIt) {
    open_library();  // no search index installed
    query::Query q;
    q.filters.insert(FilterType::Keyword, {Filter::must("x")});
    EXPECT_EQ(lib->run_query(q).error().kind(), ErrorKind::IndexingNotExists);
    EXPECT_EQ(lib->query_entries(q).error().kind(), ErrorKind::IndexingNotExists);
    EXPECT_EQ(lib->query_facets(q, "/tag").error().kind(), ErrorKind::IndexingNotExists);
}

}  // namespace
}  // namespace vellora::core::search
