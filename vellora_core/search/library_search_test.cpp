// The library search through a real library: its index folders under
// .vellora/index, entries made by its operations, the indexing jobs, the
// version check at open and the queries the engine sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "lumidex/lumidex.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/jobs/library_fixture.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/search/query_build.h"
#include "vellora_core/search/test_index.h"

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
        auto r = task::jobs::indexing::index_rebuild(*ctx, *ctx);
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

    // The fields of the check's line after an unclean start.
    static std::vector<std::string> check_counts(const db::testing::LogCapture& logs) {
        std::vector<std::string> out;
        for (const auto& r : logs.sink->records()) {
            if (r.message != "Index checked against main.db after an unclean stop") continue;
            for (const auto& f : r.fields) out.push_back(f.key + "=" + f.value);
        }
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
    EXPECT_EQ(db::kv::get_u32(ctx->database(), "index_version").value(), kIndexDocumentVersion);
}

// A new library's index (and a store beside main.db) is made while main.db
// is, but never before main.db's file is there: a start cut short must not
// leave them beside a missing main.db, which the next start refuses to open.
// Its version is noted in main.db; an existing library opens its index the
// usual way.
TEST_F(LibrarySearchTest, ANewLibrarysIndexIsMadeOnceItsMainDbIsThere) {
    search::install(providers);
    const fs::path main_db = tmp / "lib" / ".vellora" / "database" / "main.db";
    std::mutex mu;
    std::vector<std::string> made;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(mu);
        made.push_back(what + (fs::exists(main_db) ? " after main.db" : " before main.db"));
    };
    auto make_index = providers.make_new_search_index;
    ASSERT_TRUE(make_index);
    providers.make_new_search_index = [&, make_index](const fs::path& dir, std::shared_ptr<platform::FileSystem> files) {
        note("index");
        return make_index(dir, files);
    };
    providers.open_block_store = [&](const fs::path&, platform::FileSystem&) -> Result<std::shared_ptr<BlockStore>, Error> {
        note("blocks.db");
        return std::shared_ptr<BlockStore>();
    };
    int opened_existing = 0;
    auto open_index = providers.open_search_index;
    providers.open_search_index = [&, open_index](const fs::path& dir, db::Database& database,
                                                  std::shared_ptr<platform::FileSystem> files) {
        ++opened_existing;
        return open_index(dir, database, std::move(files));
    };
    open_library();
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"blocks.db after main.db", "index after main.db"}));
    EXPECT_EQ(opened_existing, 0);
    EXPECT_TRUE(fs::is_directory(index_root() / "2"));
    EXPECT_EQ(db::testing::column(main_db.string(), "SELECT v FROM kvs WHERE k = 'index_version'"),
              std::vector<std::string>{std::to_string(kIndexDocumentVersion)});

    reopen();
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(opened_existing, 1);
    EXPECT_EQ(indexing::current_generation(index_root(), *platform::linux_file_system()), 2);
}

TEST_F(LibrarySearchTest, TheVersionCheckReplacesOnlyOlderIndexes) {
    open();
    const struct {
        const char* stored;
        bool upgrades;
    } cases[] = {{"7", true}, {"8", true}, {"9", false}, {"10", false}};
    int generation = 2;
    for (const auto& c : cases) {
        ASSERT_TRUE(db::kv::set_json_value(ctx->database(), "index_version", c.stored).ok());
        db::testing::LogCapture logs;
        reopen();
        const bool logged = !logs.messages("vellora_core::search::upgrade").empty();
        EXPECT_EQ(logged, c.upgrades) << c.stored;
        if (c.upgrades) {
            EXPECT_EQ(logs.messages("vellora_core::search::upgrade").front(),
                      std::string("Upgrading indexing version: ") + c.stored + " => " + std::to_string(kIndexDocumentVersion));
            ++generation;
        }
        EXPECT_TRUE(fs::is_directory(index_root() / std::to_string(generation))) << c.stored;
        EXPECT_EQ(indexing::current_generation(index_root(), *platform::linux_file_system()), generation) << c.stored;
    }
}

// A kill can lose the indexing of changes main.db holds: the start after it
// indexes again the rows whose documents are missing or hold other values,
// and only those, itself and under one commit.
TEST_F(LibrarySearchTest, AStartAfterAKillIndexesAgainTheRowsWhoseDocumentsNoLongerMatch) {
    open();
    make_five();
    rebuild_from_main_db();
    ASSERT_TRUE(lib->update_entry_description(ids.at("sunset_beach.jpg"), "holiday").ok());
    ids["lost.png"] = make("lost.png");
    (void)sent();  // the index jobs of both changes, lost with the killed run
    lib->shutdown();
    lib.reset();
    ctx.reset();
    std::ofstream(index_root() / "open") << "";  // the marker a killed run leaves
    open_library();
    ASSERT_TRUE(ctx->search->unclean_start());
    db::testing::LogCapture logs;
    ASSERT_TRUE(task::jobs::indexing::index_check_unclean(*ctx, *ctx).ok());
    EXPECT_FALSE(ctx->search->unclean_start());
    for (const TaskRequest& r : sent()) EXPECT_FALSE(r.run) << task::jobs::job_debug(r.run->job);
    EXPECT_EQ(search(FilterType::Keyword, "holiday"), of({"sunset_beach.jpg"}));
    EXPECT_EQ(search(FilterType::Filename, "lost"), of({"lost.png"}));
    EXPECT_EQ(check_counts(logs), (std::vector<std::string>{"missing=1", "stale=1", "gone=0"}));
}

// A kill leaves rows main.db holds but the index lacks: some with their index
// tasks still in tasks.db, some without (the kill came before those were
// stored), and a library whose initialisation had not finished. The next
// start brings the index into step before its runner hands out any task (the
// initialize job, whose rebuild would mend it much later, among them),
// whatever the library's status.
TEST_F(LibrarySearchTest, AStartAfterAKillBringsTheIndexIntoStepBeforeAnyTaskRuns) {
    open();
    make_five();
    rebuild_from_main_db();
    const struct {
        config::LibraryStatus status;
        std::string burst;
        std::string description;
        bool rebuild_cut;  // the kill came during a rebuild, which left its marker
    } cases[] = {{config::LibraryStatus::FinishImport, "burst_import", "seaside", false},
                 {config::LibraryStatus::Ready, "burst_ready", "mountain", false},
                 {config::LibraryStatus::FinishImport, "burst_rebuild", "forest", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.burst);
        // Without a runner: the index jobs of what follows are lost.
        if (&c != &cases[0]) reopen();
        std::vector<std::int64_t> burst;
        for (int i = 0; i < 30; ++i) burst.push_back(make(c.burst + "_" + std::to_string(i) + ".png"));
        std::sort(burst.begin(), burst.end());
        ASSERT_TRUE(lib->update_entry_description(ids.at("sunset_beach.jpg"), c.description).ok());
        std::vector<JobRun> left;
        for (std::size_t i = 0; i < burst.size(); i += 2) left.push_back(JobRun{job::IndexAdd{burst[i]}, 1, {}, false, {}});
        if (c.status == config::LibraryStatus::FinishImport) left.push_back(JobRun{job::Initialize{}, 1, {}, false, {}});
        if (c.rebuild_cut) {
            left.push_back(JobRun{job::IndexRebuild{}, 1, {}, false, {}});
            ASSERT_TRUE(ctx->search->rebuild().ok());
            ASSERT_TRUE(ctx->search->needs_rebuild());
        }
        std::vector<db::Task> tasks;
        for (const JobRun& run : left) {
            auto t = task::jobs::make_task(run, *ctx->flake, clock);
            ASSERT_TRUE(t.ok());
            tasks.push_back(*t);
        }
        ASSERT_TRUE(ctx->metadata->write_status(c.status).ok());
        lib->shutdown();
        lib.reset();
        ctx.reset();
        {
            auto killed_run = task::jobs::SqliteTaskStore::open(*platform::linux_file_system(), tasks_db());
            ASSERT_TRUE(killed_run.ok());
            for (const db::Task& t : tasks) ASSERT_TRUE((*killed_run)->insert(t, task::jobs::DuplicatePolicy::Allow).ok());
        }
        std::ofstream(index_root() / "open") << "";

        db::testing::LogCapture logs;
        open_library(true);
        // Whichever comes first: the check's line, or a task handed out.
        auto first = [&]() -> std::string {
            for (const auto& r : logs.sink->records()) {
                if (r.message == "Index checked against main.db after an unclean stop" || r.message == "Running task")
                    return r.message;
            }
            return "";
        };
        ASSERT_TRUE(core::testing::eventually([&] { return !first().empty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(first(), "Index checked against main.db after an unclean stop");
        EXPECT_EQ(check_counts(logs), (std::vector<std::string>{"missing=30", "stale=1", "gone=0"}));
        EXPECT_EQ(search(FilterType::Filename, c.burst), burst);
        EXPECT_EQ(search(FilterType::Keyword, c.description), of({"sunset_beach.jpg"}));
    }
    lib->shutdown();
}

// Rows whose index tasks had not run when the library stopped: the stop
// runs them before the index closes, so that the index it leaves holds one
// document a row under the commit main.db notes, and the next start finds
// nothing to check.
TEST_F(LibrarySearchTest, AStopRunsTheIndexTasksLeftBeforeTheIndexClosesAndTheNextStartChecksNothing) {
    search::install(providers);
    open_library(true);
    make_five();
    rebuild_from_main_db();
    // Changes whose runs wait in tasks.db, not yet due, when the stop comes.
    ctx->database().disable_events();
    std::vector<std::int64_t> late;
    for (int i = 0; i < 3; ++i) late.push_back(make("late_" + std::to_string(i) + ".png"));
    std::sort(late.begin(), late.end());
    ASSERT_TRUE(lib->update_entry_name(ids.at("sunset_beach.jpg"), "dawn_beach.jpg").ok());
    ctx->database().enable_events();
    {
        auto stored = task::jobs::SqliteTaskStore::open(*platform::linux_file_system(), tasks_db());
        ASSERT_TRUE(stored.ok());
        std::vector<std::int64_t> owed = late;
        owed.push_back(ids.at("sunset_beach.jpg"));
        for (std::int64_t id : owed) {
            auto t = task::jobs::make_task(JobRun{job::IndexAdd{id}, 1, std::chrono::minutes(10), false, {}}, *ctx->flake, clock);
            ASSERT_TRUE(t.ok());
            ASSERT_TRUE((*stored)->insert(*t, task::jobs::DuplicatePolicy::Allow).ok());
        }
    }
    lib->shutdown();
    lib.reset();
    ctx.reset();

    EXPECT_EQ(tasks_sql("SELECT count(*) FROM tasks WHERE name LIKE 'index%'"), std::vector<std::string>{"0"});
    const auto committed = testing::read_committed(index_root());
    ASSERT_TRUE(committed);
    const std::string main_db = (tmp / "lib" / ".vellora" / "database" / "main.db").string();
    EXPECT_EQ(std::to_string(committed->documents), db::testing::column(main_db, "SELECT count(*) FROM entries")[0]);
    EXPECT_EQ(db::testing::column(main_db, "SELECT v FROM kvs WHERE k = 'index_commit'"),
              std::vector<std::string>{committed->mark});

    db::testing::LogCapture logs;
    open_library();
    EXPECT_FALSE(ctx->search->unclean_start());
    for (const auto& r : logs.sink->records())
        EXPECT_EQ(r.message.find("checking it against main.db"), std::string::npos) << r.message;
    EXPECT_EQ(search(FilterType::Filename, "late_"), late);
    EXPECT_EQ(search(FilterType::Filename, "dawn"), of({"sunset_beach.jpg"}));
    EXPECT_EQ(search(FilterType::Filename, "sunset"), std::vector<std::int64_t>{});
}

// An index put back beside a main.db it was not made with, after clean
// stops (a backup restored, a folder copied): one older than main.db, one
// newer. The next start brings it into step, as after a kill; a start beside
// the index's own main.db checks nothing.
TEST_F(LibrarySearchTest, AStartBesideAnIndexOfAnotherMainDbBringsItIntoStep) {
    open();
    make_five();
    rebuild_from_main_db();
    lib->shutdown();
    lib.reset();
    ctx.reset();
    const fs::path saved = tmp / "saved";
    fs::create_directories(saved);
    fs::copy(index_root(), saved / "index", fs::copy_options::recursive);
    fs::copy(tmp / "lib" / ".vellora" / "database", saved / "database", fs::copy_options::recursive);
    const auto put_back = [&](const char* what, const fs::path& to) {
        fs::remove_all(to);
        fs::copy(saved / what, to, fs::copy_options::recursive);
    };
    const fs::path database_dir = tmp / "lib" / ".vellora" / "database";

    open_library();
    EXPECT_FALSE(ctx->search->unclean_start()) << "the index of this main.db";
    ids["later.png"] = make("later.png");
    ASSERT_TRUE(task::jobs::indexing::index_add(*ctx, *ctx, ids.at("later.png")).ok());
    ASSERT_TRUE(ctx->search->commit().ok());
    ASSERT_EQ(search(FilterType::Filename, "later"), of({"later.png"}));
    lib->shutdown();
    lib.reset();
    ctx.reset();
    const fs::path later = tmp / "later";
    fs::create_directories(later);
    fs::copy(index_root(), later / "index", fs::copy_options::recursive);

    const struct {
        const char* name;
        bool older_index;  // else main.db is the older one
        std::vector<std::string> counts;
    } cases[] = {{"index older than main.db", true, {"missing=1", "stale=0", "gone=0"}},
                 {"main.db older than the index", false, {"missing=0", "stale=0", "gone=1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.older_index) {
            put_back("index", index_root());
        } else {
            fs::remove_all(index_root());
            fs::copy(later / "index", index_root(), fs::copy_options::recursive);
            put_back("database", database_dir);
        }
        ASSERT_FALSE(fs::exists(index_root() / "open"));
        db::testing::LogCapture logs;
        open_library();
        ASSERT_TRUE(ctx->search->unclean_start());
        ASSERT_TRUE(task::jobs::indexing::index_check_unclean(*ctx, *ctx).ok());
        EXPECT_EQ(check_counts(logs), c.counts);
        const auto later_rows =
            db::testing::column((database_dir / "main.db").string(), "SELECT id FROM entries WHERE name = 'later.png'");
        std::vector<std::int64_t> want;
        for (const auto& id : later_rows) want.push_back(std::stoll(id));
        EXPECT_EQ(search(FilterType::Filename, "later"), want);
        EXPECT_EQ(search(FilterType::Filename, "logo"), of({"logo_final.png", "logo设计.ai"}));
        lib->shutdown();
        lib.reset();
        ctx.reset();
        open_library();
        EXPECT_FALSE(ctx->search->unclean_start()) << "in step once checked";
        lib->shutdown();
        lib.reset();
        ctx.reset();
    }
    open_library();
}

// An index put back after clean stops that holds as many documents as
// main.db has rows: a copy taken before a rename, and the index of another
// library of the same size. The next start brings it into step, as after a
// kill, and the start after that checks nothing.
TEST_F(LibrarySearchTest, AStartBesideAnIndexOfTheSameSizeFromAnotherMomentOrLibraryBringsItIntoStep) {
    const auto stop = [&] {
        lib->shutdown();
        lib.reset();
        ctx.reset();
    };
    open();
    for (const char* n : {"alpha.png", "bravo.png", "charlie.png", "delta.png", "echo.png"}) (void)make(n);
    rebuild_from_main_db();
    stop();
    const fs::path other = tmp / "other_index";
    fs::copy(index_root(), other, fs::copy_options::recursive);
    fs::remove_all(tmp / "lib");

    open();
    make_five();
    rebuild_from_main_db();
    stop();
    const fs::path before = tmp / "before_rename";
    fs::copy(index_root(), before, fs::copy_options::recursive);
    open_library();
    EXPECT_FALSE(ctx->search->unclean_start()) << "its own index";
    ASSERT_TRUE(lib->update_entry_name(ids.at("sunset_beach.jpg"), "dawn_beach.jpg").ok());
    ASSERT_TRUE(task::jobs::indexing::index_add(*ctx, *ctx, ids.at("sunset_beach.jpg")).ok());
    ASSERT_TRUE(ctx->search->commit().ok());
    ASSERT_EQ(search(FilterType::Filename, "dawn"), of({"sunset_beach.jpg"}));
    stop();

    const struct {
        const char* name;
        fs::path index;
        std::vector<std::string> counts;
    } cases[] = {{"a copy from before the rename", before, {"missing=0", "stale=1", "gone=0"}},
                 {"another library's index", other, {"missing=5", "stale=0", "gone=5"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(index_root());
        fs::copy(c.index, index_root(), fs::copy_options::recursive);
        ASSERT_FALSE(fs::exists(index_root() / "open"));
        db::testing::LogCapture logs;
        open_library();
        EXPECT_TRUE(ctx->search->unclean_start());
        // What the library's start runs before any task.
        ASSERT_TRUE(task::jobs::indexing::index_check_unclean(*ctx, *ctx).ok());
        EXPECT_EQ(check_counts(logs), c.counts);
        EXPECT_EQ(search(FilterType::Filename, "dawn"), of({"sunset_beach.jpg"}));
        EXPECT_EQ(search(FilterType::Filename, "sunset"), std::vector<std::int64_t>{});
        EXPECT_EQ(search(FilterType::Filename, "logo"), of({"logo_final.png", "logo设计.ai"}));
        EXPECT_EQ(search(FilterType::Filename, "alpha"), std::vector<std::int64_t>{});
        stop();
        open_library();
        EXPECT_FALSE(ctx->search->unclean_start()) << "in step once checked";
        stop();
    }
    open_library();
}

// An index an older program committed last carries no mark of its commit:
// it is trusted as before while it holds one document a row, and checked
// against main.db when it holds another number.
TEST_F(LibrarySearchTest, AnIndexCommittedWithoutAMarkIsCheckedByItsCount) {
    open();
    make_five();
    rebuild_from_main_db();
    const std::int64_t dropped = ids.at("sunset_beach.jpg");
    const struct {
        const char* name;
        std::optional<std::int64_t> drop;  // the document the older program's commit left out
        bool checked;
    } cases[] = {{"one document a row", std::nullopt, false}, {"a document fewer", dropped, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib->shutdown();
        lib.reset();
        ctx.reset();
        {
            auto files = platform::linux_file_system();
            const fs::path folder = index_root() / std::to_string(indexing::current_generation(index_root(), *files));
            auto index = lumidex::Index::open_in_folder(folder, files);
            ASSERT_TRUE(index.ok());
            auto writer = lumidex::writer_with_num_threads(*index, 1, 10'000'000);
            ASSERT_TRUE(writer.ok());
            if (c.drop) {
                auto id = index->schema().get_field("id");
                ASSERT_TRUE(id.ok());
                ASSERT_TRUE(writer->delete_term(lumidex::Term::from_field_i64(*id, *c.drop)).ok());
            }
            ASSERT_TRUE(writer->commit().ok());
            std::ifstream meta(folder / "meta.json");
            const std::string text((std::istreambuf_iterator<char>(meta)), {});
            ASSERT_EQ(text.find("\"payload\""), std::string::npos) << text;
        }
        open_library();
        EXPECT_EQ(ctx->search->unclean_start(), c.checked);
        if (c.checked) {
            ASSERT_TRUE(task::jobs::indexing::index_check_unclean(*ctx, *ctx).ok());
        }
        EXPECT_EQ(search(FilterType::Filename, "sunset"), of({"sunset_beach.jpg"}));
        EXPECT_EQ(search(FilterType::Filename, "logo"), of({"logo_final.png", "logo设计.ai"}));
    }
    reopen();
    EXPECT_FALSE(ctx->search->unclean_start()) << "marked again by the last run";
    lib->shutdown();
}

// The documents hold the tag names in their text: a tag renamed or deleted
// leaves its entries to be indexed anew, though their rows stay as they are.
TEST_F(LibrarySearchTest, KeywordsFollowATagThatIsRenamedOrDeleted) {
    search::install(providers);
    open_library(true);
    make_five();
    auto tag = lib->create_tag("客户 A", std::nullopt);
    ASSERT_TRUE(tag.ok());
    for (const char* n : {"logo_final.png", "sunset_beach.jpg"}) ASSERT_TRUE(lib->add_entry_tags(ids.at(n), {tag->id}).ok());
    const auto tagged = of({"logo_final.png", "sunset_beach.jpg"});
    const auto finds = [&](const std::string& word, const std::vector<std::int64_t>& want) {
        return core::testing::eventually([&] { return search(FilterType::Keyword, word) == want; },
                                         std::chrono::seconds(30));
    };
    ASSERT_TRUE(finds("客户", tagged));

    ASSERT_TRUE(lib->update_tag_name(tag->id, "Kunde Z").ok());
    EXPECT_TRUE(finds("Kunde", tagged));
    EXPECT_EQ(search(FilterType::Keyword, "客户"), std::vector<std::int64_t>{});

    ASSERT_TRUE(lib->delete_tag(tag->id).ok());
    EXPECT_TRUE(finds("Kunde", {}));
    lib->shutdown();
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

// A wildcard without wildcards is answered by comparing the name terms with
// the text; the same filter built as the pattern, run on the same index files,
// must give exactly the same entries.
TEST_F(LibrarySearchTest, PlainWildcardsFindWhatTheirPatternFinds) {
    open();
    const char* names[] = {"Photo.PSD",      "poster.psd",    "a.psd.bak",      "archive.tar.psd.zip", "x.PsD",
                           "mixed.pSd",      "设计图.psd",    "logo设计.Psd",   "海报.jpg",            "plain.jpg",
                           "IMG_0001.JPG",   "photo.jpeg",    "abc",            "xAbCx",               "ABC.png",
                           "ſign.pſd",       "\u212Aite.png", "kite.png",       "sunset 2.png",        "v{1}.p+d",
                           "line\nbreak.psd", "a.psd\nx",    "tab\tname.psd", "..psd",               "psd"};
    for (const char* n : names) ids[n] = make(n);
    rebuild_from_main_db();

    const fs::path gen = index_root() / std::to_string(indexing::current_generation(index_root(), *platform::linux_file_system()));
    auto index = lumidex::Index::open_in_folder(gen, vellora::platform::linux_file_system());
    ASSERT_TRUE(index.ok()) << index.error().debug();
    auto reader = lumidex::IndexReaderBuilder(*index).reload_policy(lumidex::ReloadPolicy::Manual).try_into();
    ASSERT_TRUE(reader.ok());
    const lumidex::Searcher searcher = reader->searcher();
    const lumidex::Schema schema = searcher.schema();
    const lumidex::Field name = schema.get_field("name").value(), id = schema.get_field("id").value();
    // The filter as the pattern alone, as it was built before the comparison path.
    auto by_pattern = [&](std::string_view trimmed) {
        std::vector<std::int64_t> out;
        auto re = lumidex::RegexQuery::from_pattern("(?i).*" + translate_wildcards(trimmed) + ".*", name);
        if (!re.ok()) return out;
        auto hits = searcher.search(*re, lumidex::TopDocs::with_limit(1000));
        EXPECT_TRUE(hits.ok());
        for (const auto& [score, address] : *hits) out.push_back(*searcher.doc(address)->get_first(id)->as_i64());
        std::sort(out.begin(), out.end());
        return out;
    };

    const struct {
        const char* filter;
        const char* trimmed;
        bool plain;  // answered by comparing terms
        std::vector<const char*> some;  // a few entries it must find
    } cases[] = {
        {"*.psd", ".psd", true, {"Photo.PSD", "a.psd.bak", "archive.tar.psd.zip", "设计图.psd", "ſign.pſd", "line\nbreak.psd"}},
        {"*.PSD", ".PSD", true, {"poster.psd", "mixed.pSd", "logo设计.Psd"}},
        {"*.jpg", ".jpg", true, {"海报.jpg", "IMG_0001.JPG"}},
        {"*abc", "abc", true, {"abc", "xAbCx", "ABC.png"}},
        {"abc*", "abc", true, {"xAbCx"}},
        {"*kite", "kite", true, {"\u212Aite.png", "kite.png"}},
        {"*sign", "sign", true, {"ſign.pſd"}},
        {"sunset 2", "sunset 2", true, {"sunset 2.png"}},
        {" *{1}* ", "{1}", true, {"v{1}.p+d"}},
        {"*.p+d", ".p+d", true, {"v{1}.p+d"}},
        {"*..psd", "..psd", true, {"..psd"}},
        {"*psd.", "psd.", true, {"a.psd.bak", "archive.tar.psd.zip"}},
        {"*e.p", "e.p", true, {"kite.png"}},
        {"*.png", ".png", true, {"ABC.png", "\u212Aite.png", "kite.png", "sunset 2.png"}},
        {"*g_0", "g_0", true, {"IMG_0001.JPG"}},
        {"*.jp", ".jp", true, {"海报.jpg", "IMG_0001.JPG", "photo.jpeg", "plain.jpg"}},
        {"*.psd\n", ".psd\n", false, {}},
        {"*设计", "设计", false, {"logo设计.Psd"}},
        {"*.pſd", ".pſd", false, {"Photo.PSD"}},
        {"a*.psd", "a*.psd", false, {"a.psd.bak"}},
        {"*.ps?", ".ps?", false, {"poster.psd"}},
        {"*(psd)", "(psd)", false, {"psd"}},
        {"*.jpg|*.png", ".jpg|*.png", false, {"plain.jpg"}},
        {"*[ab]c", "[ab]c", false, {"abc"}},
        {"*^a", "^a", false, {"abc"}},
        {"*$", "$", false, {"abc"}},
        {"*\\.psd", "\\.psd", false, {}},
        {"*a[b", "a[b", false, {}},
    };
    for (const auto& c : cases) {
        query::Query q;
        q.filters.insert(FilterType::Filename, {Filter::must(c.filter)});
        const std::string built = build_query(schema, q, std::nullopt)->debug();
        EXPECT_EQ(built.find("LiteralNameQuery") != std::string::npos, c.plain) << c.filter << ": " << built;
        const auto found = search(FilterType::Filename, c.filter);
        EXPECT_EQ(found, by_pattern(c.trimmed)) << c.filter;
        for (const char* n : c.some) {
            EXPECT_TRUE(std::binary_search(found.begin(), found.end(), ids.at(n))) << c.filter << " finds " << n;
        }
    }
    // A star alone leaves no text: nothing matches on either path.
    EXPECT_TRUE(search(FilterType::Filename, "*").empty());
    EXPECT_TRUE(search(FilterType::Filename, " * ").empty());
}

// The same filename filter asked again, before and after writes and deletes,
// finds what the index holds at each point.
TEST_F(LibrarySearchTest, ARepeatedWildcardFollowsWritesAndDeletes) {
    open();
    make_five();
    rebuild_from_main_db();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(search(FilterType::Filename, "*.png"), of({"logo_final.png", "设计图.png"}));
    ids["new.PNG"] = make("new.PNG");
    ASSERT_TRUE(task::jobs::indexing::index_add(*ctx, *ctx, ids.at("new.PNG")).ok());
    ASSERT_TRUE(task::jobs::indexing::index_commit(*ctx, *ctx).ok());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(search(FilterType::Filename, "*.png"), of({"logo_final.png", "设计图.png", "new.PNG"}));
    }
    ASSERT_TRUE(task::jobs::indexing::index_delete(*ctx, *ctx, ids.at("logo_final.png")).ok());
    ASSERT_TRUE(task::jobs::indexing::index_commit(*ctx, *ctx).ok());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(search(FilterType::Filename, "*.png"), of({"设计图.png", "new.PNG"}));
}

TEST_F(LibrarySearchTest, IndexJobsOfSingleEntriesAndCloseWithoutCommit) {
    open();
    make_five();
    // The add jobs write without committing; shutdown commits them.
    for (const auto& [name, id] : ids) ASSERT_TRUE(task::jobs::indexing::index_add(*ctx, *ctx, id).ok());
    reopen();
    EXPECT_EQ(search(FilterType::Filename, "lgo"), of({"logo_final.png", "logo设计.ai"}));
    ASSERT_TRUE(task::jobs::indexing::index_delete(*ctx, *ctx, ids.at("logo_final.png")).ok());
    ASSERT_TRUE(task::jobs::indexing::index_commit(*ctx, *ctx).ok());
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
    const fs::path gen = index_root() / std::to_string(indexing::current_generation(index_root(), *platform::linux_file_system()));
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

// The library folder removed under the open library, and a rebuild that
// comes late (queued before, or asked for by a failed commit): it fails and
// makes neither the folder nor its index folders again.
TEST_F(LibrarySearchTest, ARebuildAfterTheLibraryFolderIsGoneMakesNoFolderAgain) {
    open();
    make_five();
    rebuild_from_main_db();
    const fs::path folder = tmp / "lib";
    fs::remove_all(folder);
    ASSERT_FALSE(fs::exists(folder));
    EXPECT_FALSE(task::jobs::indexing::index_rebuild(*ctx, *ctx).ok());
    EXPECT_FALSE(fs::exists(folder)) << "the rebuild made the library folder again";
    lib->shutdown();
    EXPECT_FALSE(fs::exists(folder));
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
