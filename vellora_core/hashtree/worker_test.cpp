// The syncer worker of a real library owns the tree in "hashtree.db": its
// events reach the feeders, and a store that cannot open stops the worker only.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "vellora_core/db/kv.h"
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

}  // namespace
}  // namespace vellora::core::hashtree
