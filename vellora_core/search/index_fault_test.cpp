// The library index under file-system faults: a commit, a merge and a
// rebuild (with its markers) each run once to count their file calls, then
// again with each of those calls failing in turn, and after each run a power
// cut. The index then reopens on a generation it can read whole, and once
// the start has settled (the check after an unclean stop, the rebuild the
// marker asks for) every entry of main.db is found by its name; at the end the
// whole library starts again on what the rounds left.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <set>

#include "lumidex/lumidex.h"
#include "platform/file_system.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/search/entry_doc.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/jobs/library_fixture.h"

namespace vellora::core::search {
namespace {

namespace stdfs = std::filesystem;
using query::Filter;
using query::FilterType;

// The calls that change what the disk holds: failing all of them from the cut
// on leaves the disk as the cut found it while the library lets go.
const char* const kMutating[] = {"open",   "write",  "write_at", "truncate", "allocate", "fchmod",  "rename",
                                 "rename_noreplace", "unlink", "mkdir", "rmdir", "symlink", "fsync", "sync_dir"};

class IndexFaultTest : public task::jobs::testing::LibraryFixture {
protected:
    void SetUp() override {
        faulty = std::make_shared<platform::FaultyFileSystem>();
        providers.file_system = faulty;
        install(providers);
        open_library();
    }
    void TearDown() override {
        if (lib) lib->shutdown();
    }

    stdfs::path index_root() const { return tmp / "lib" / ".vellora" / "index"; }
    Indexing& indexing() { return dynamic_cast<Indexing&>(*ctx->search); }

    std::int64_t make(const std::string& name) {
        auto made = lib->create_entry_from_data(1, name, std::nullopt, std::nullopt, std::nullopt, {'x'}, std::nullopt);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().debug());
        return made.ok() ? made->id : 0;
    }
    void add_and_commit(std::int64_t id) {
        ASSERT_TRUE(task::jobs::indexing::index_add(*ctx, *ctx, id).ok());
        ASSERT_TRUE(ctx->search->commit().ok());
    }

    // A power cut: the disk keeps what it held when the cut came (nothing
    // more is written while the index lets go), less what was never synced.
    void power_cut() {
        for (const char* op : kMutating) faulty->fail_every(op, EIO);
        ctx->search->close();
        faulty->crash();
        faulty->reset();
    }

    // Every entry of main.db is in the index; `by_name` also finds each by its name.
    void every_entry_found(const std::string& where, bool by_name) {
        auto held = ctx->search->held_documents();
        ASSERT_TRUE(held.ok()) << where << ": " << held.error().debug();
        std::set<std::int64_t> in_index;
        for (const auto& [id, digest] : *held) in_index.insert(id);
        std::optional<std::int64_t> cursor;
        std::size_t checked = 0;
        while (true) {
            auto page = db::fe::scan_entries(ctx->database(), 500, cursor, false);
            ASSERT_TRUE(page.ok()) << where;
            if (page->empty()) break;
            for (const db::Entry& e : *page) {
                if (e.id <= 10000) continue;
                ++checked;
                EXPECT_TRUE(in_index.count(e.id)) << where << ": " << e.name << " is not in the index";
                if (!by_name) continue;
                query::Query q;
                q.limit = 1000;
                q.filters.insert(FilterType::Filename, {Filter::must(e.name)});
                auto found = ctx->search->search(q);
                ASSERT_TRUE(found.ok()) << where << ": " << found.error().debug();
                EXPECT_NE(std::find(found->ids.begin(), found->ids.end(), e.id), found->ids.end())
                    << where << ": " << e.name << " is not found";
            }
            cursor = page->back().id;
        }
        EXPECT_GT(checked, 0u) << where;
    }

    // The index opened again as a start opens it, then what the start leaves
    // to the jobs: the check against main.db after an unclean stop and the
    // rebuild the marker asks for.
    // `opened_by_library`: the library's own start opened it.
    void reopen_and_settle(const std::string& where, bool opened_by_library = false) {
        if (!opened_by_library) {
            auto opened = Indexing::open(faulty, index_root(), &clock);
            ASSERT_TRUE(opened.ok()) << where << ": " << opened.error().debug();
            ctx->search = std::move(opened).value();
        }
        // The generation opened reads whole: every document's columns.
        ASSERT_TRUE(ctx->search->held_documents().ok()) << where;
        ASSERT_TRUE(task::jobs::indexing::index_check_unclean(*ctx, *ctx).ok()) << where;
        for (const TaskRequest& r : sent()) {
            if (!r.run) continue;
            if (const auto* add = std::get_if<job::IndexAdd>(&r.run->job)) {
                (void)task::jobs::indexing::index_add(*ctx, *ctx, add->id);
            } else if (const auto* del = std::get_if<job::IndexDelete>(&r.run->job)) {
                (void)task::jobs::indexing::index_delete(*ctx, *ctx, del->id);
            }
        }
        if (ctx->search->needs_rebuild()) {
            auto rebuilt = task::jobs::indexing::index_rebuild(*ctx, *ctx);
            ASSERT_TRUE(rebuilt.ok()) << where << ": " << rebuilt.error().debug();
        }
        ASSERT_TRUE(ctx->search->commit().ok()) << where;
        EXPECT_FALSE(ctx->search->needs_rebuild()) << where;
        // Each round checks the ids; the names are searched once the library restarted.
        every_entry_found(where, opened_by_library);
    }

    // `prepare` sets a round up without faults; `run` is the operation.
    void each_call_failing(const std::string& what, const std::function<void(int)>& prepare,
                           const std::function<bool()>& run) {
        int round = 0;
        prepare(round++);
        faulty->reset();
        ASSERT_TRUE(run()) << what << " without faults";
        const auto calls = faulty->calls();
        faulty->reset();
        ASSERT_FALSE(calls.empty()) << what;
        power_cut();
        reopen_and_settle(what + " without faults");
        std::size_t refused = 0;
        for (std::size_t n = 1; n <= calls.size(); ++n) {
            prepare(round++);
            faulty->reset();
            faulty->fail_call(n, EIO);
            const bool ok = run();
            const bool hit = faulty->failures() > 0;
            const std::string where =
                what + ", call " + std::to_string(n) + " (" + calls[n - 1] + ") failing, then a power cut";
            EXPECT_TRUE(ok || hit) << where << ": failed without a fault";
            refused += ok ? 0 : 1;
            power_cut();
            reopen_and_settle(where);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GT(refused, 0u) << what << ": no failing call was ever reported";
        // At the end the whole library starts again on what a last cut left.
        for (const char* op : kMutating) faulty->fail_every(op, EIO);
        ctx->search->close();
        lib->shutdown();
        lib.reset();
        ctx.reset();
        faulty->crash();
        faulty->reset();
        open_library();
        reopen_and_settle(what + ", the library reopened", true);
    }

    std::shared_ptr<platform::FaultyFileSystem> faulty;
};

TEST_F(IndexFaultTest, ACommitUnderFaultsAndAPowerCut) {
    each_call_failing(
        "commit",
        [&](int round) { ASSERT_TRUE(task::jobs::indexing::index_add(*ctx, *ctx, make("commit" + std::to_string(round) + ".txt")).ok()); },
        [&] { return ctx->search->commit().ok(); });
}

// Eight segments start a merge. Each round writes its entries again until
// the live generation holds seven segments, then commits the eighth through
// the engine over that folder and waits for the merge, with the "open" marker
// left as a running program leaves it.
TEST_F(IndexFaultTest, AMergeUnderFaultsAndAPowerCut) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(make("merge" + std::to_string(i) + ".txt"));
    std::optional<db::Entry> last;
    std::optional<EntryDoc> last_doc;
    std::size_t merged = 0;
    auto live_folder = [&] {
        return index_root() / std::to_string(indexing::current_generation(index_root(), *faulty));
    };
    auto segments = [&] {
        auto index = lumidex::Index::open_in_folder(live_folder(), faulty);
        return index.ok() ? index->searchable_segment_metas().value().size() : 0;
    };
    auto prepare = [&](int) {
        auto fetched = db::fe::run_expect<db::fe::reply::MaybeEntry>(
            ctx->database(), db::fe::SqlOp{db::fe::op::FetchEntry{db::fe::op::ById{ids[7]}}});
        ASSERT_TRUE(fetched.ok() && fetched->has_value());
        last = **fetched;
        task::jobs::indexing::TagNames tags;
        last_doc = task::jobs::indexing::entry_index_input(*ctx, tags, *last);
        // The library's writer may merge what the last round left at any
        // moment until it closes: the segments are counted once it has.
        for (int attempt = 0; attempt < 4; ++attempt) {
            for (std::size_t i = 0; i < 14 && segments() < 7; ++i) add_and_commit(ids[i % 7]);
            ctx->search->close();
            if (segments() >= 7) break;
            auto opened = Indexing::open(faulty, index_root(), &clock);
            ASSERT_TRUE(opened.ok()) << opened.error().debug();
            ctx->search = std::move(opened).value();
        }
        ASSERT_GE(segments(), 7u);
        auto marker = faulty->open(index_root() / "open", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_TRUE(marker.ok());
        ASSERT_TRUE(platform::write_all(*faulty, marker.value().get(), "1").ok());
        ASSERT_TRUE(faulty->fsync(marker.value().get()).ok());
        ASSERT_TRUE(faulty->close(std::move(marker).value()).ok());
        ASSERT_TRUE(faulty->sync_dir(index_root()).ok());
    };
    auto run = [&]() -> bool {
        auto index = lumidex::Index::open_in_folder(live_folder(), faulty);
        if (!index.ok()) return false;
        register_tokenizers(index->tokenizers());
        auto writer = lumidex::writer_with_num_threads(*index, 1, 10'000'000);
        if (!writer.ok()) return false;
        const lumidex::Schema schema = index->schema();
        (void)writer->delete_term(lumidex::Term::from_field_i64(schema.get_field("id").value(), ids[7]));
        if (!writer->add_document(entry_document(schema, *last_doc)).ok()) return false;
        const bool committed = writer->commit().ok();
        writer->wait_merging_threads();
        if (committed && writer->segment_updater().segment_entries().size() < 8) ++merged;
        return committed;
    };
    each_call_failing("merge", prepare, run);
    EXPECT_GT(merged, 0u) << "no round merged";
}

TEST_F(IndexFaultTest, ARebuildUnderFaultsAndAPowerCut) {
    each_call_failing(
        "rebuild",
        [&](int round) {
            // Main.db holds what the index lacks: the rebuild brings it in.
            make("rebuild" + std::to_string(round) + "_new.txt");
            ASSERT_TRUE(indexing::mark_rebuild(index_root(), *faulty).ok());
        },
        [&] { return task::jobs::indexing::index_rebuild(*ctx, *ctx).ok(); });
}

// A new library's index: its generation folder, the rebuild marker, the
// engine's files and the "open" marker, made in an empty index folder while
// main.db already holds entries.
TEST_F(IndexFaultTest, ANewIndexUnderFaultsAndAPowerCut) {
    each_call_failing(
        "new index",
        [&](int round) {
            make("new" + std::to_string(round) + ".txt");
            ctx->search->close();
            stdfs::remove_all(index_root());
            stdfs::create_directory(index_root());
        },
        [&] {
            auto opened = Indexing::open_generation(faulty, index_root(), 2, &clock);
            if (!opened.ok()) return false;
            ctx->search = std::move(opened).value();
            return true;
        });
}

}  // namespace
}  // namespace vellora::core::search
