// The syncer worker of a real library owns the tree in "hashtree.db": its
// events reach the feeders, and a store that cannot open stops the worker only.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/geometry.h"
#include "vellora_core/hashtree/store.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/worker/install.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::hashtree {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class WorkerTree : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
    }
    void TearDown() override {
        close();
        log::set_sinks({});
    }
    void open() {
        library::Providers p;
        core::syncer::install(p);
        p.start_watcher = nullptr;
        library::LibraryOptions o;
        o.library_path = tmp.root() / "lib";
        o.local_mode = true;
        stdfs::create_directories(o.library_path);
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        lib.emplace(std::move(opened).value());
    }
    void close() {
        if (lib) lib->shutdown();
        lib.reset();
    }
    stdfs::path db_path() { return tmp.root() / "lib" / ".vellora" / "database" / "hashtree.db"; }
    template <class F>
    bool eventually(F f) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    test_support::TempDir tmp;
    std::shared_ptr<log::CaptureSink> sink;
    std::optional<library::Library> lib;
};

TEST_F(WorkerTree, EventsReachTheWorkersTree) {
    open();
    ASSERT_TRUE(lib->context().syncer);
    ASSERT_TRUE(lib->context().syncer->send_hash_tree(HashTreeEvent::Rebuild{}));
    ASSERT_TRUE(eventually([&] {
        auto v = db::kv::get_i64(lib->context().database(), "hashtree_version");
        return v.ok() && *v == std::optional<std::int64_t>(1);
    }));
    auto tag = lib->create_tag("seen", std::nullopt);
    ASSERT_TRUE(tag.ok());
    auto store = HashTreeStore::open(db_path());
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE(eventually([&] {
        auto l = (*store)->get_leaf(leaf_bytes(leaf_id(LeafKind::Tag, tag->id)));
        return l.ok() && l->has_value();
    }));
    EXPECT_TRUE((*(*store)->get_leaf(leaf_bytes(leaf_id(LeafKind::Folder, 1)))).has_value());
}

TEST_F(WorkerTree, AStoreThatCannotOpenStopsTheWorkerOnly) {
    open();
    close();
    stdfs::remove(db_path());
    stdfs::create_directories(db_path() / "not-a-file");
    open();
    EXPECT_TRUE(eventually([&] { return sink->contains("Error open hashtree database"); }));
    auto tag = lib->create_tag("still", std::nullopt);
    EXPECT_TRUE(tag.ok());
}

TEST(WorkerCycles, HundredTwentyEventsTakeThreeCyclesAndAFailureStopsNone) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    std::deque<HashTreeEvent> queue;
    for (std::int64_t i = 0; i < 120; ++i) queue.push_back(HashTreeEvent::Insert{LeafKind::Tag, i});
    std::vector<std::int64_t> fed;
    auto feed = [&](const HashTreeEvent& e) -> Result<void, Error> {
        const auto id = std::get<HashTreeEvent::Insert>(e.value).id;
        fed.push_back(id);
        if (id == 3) return err(Error::user("broken"));
        return {};
    };
    std::vector<std::size_t> per_cycle;
    std::vector<bool> done;
    for (int cycle = 0; cycle < 3; ++cycle) {
        const std::size_t before = fed.size();
        done.push_back(syncer::feed_cycle(queue, 50, feed));
        per_cycle.push_back(fed.size() - before);
    }
    EXPECT_EQ(per_cycle, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_EQ(done, (std::vector<bool>{false, false, true}));  // the sync step only after the third
    EXPECT_EQ(fed.size(), 120u);
    EXPECT_EQ(fed[4], 4);
    EXPECT_TRUE(sink->contains("Failed to handle hashtree event"));
    log::set_sinks({});
}

}  // namespace
}  // namespace vellora::core::hashtree
