// The debouncer with synthetic notifications (timeout T = 100 ms), and once
// over real inotify on a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "libs/fs_watch/debouncer.h"
#include "platform/file_system.h"
#include "libs/fs_watch/test_provider.h"
#include "tests/support/temp_dir.h"

namespace vellora::fs_watch {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using K = FsEvent::Kind;
using NK = Notification::Kind;
// Rig::collect waits 600 ms by default, six times this window, so an event held back for one
// window still falls inside the wait.
constexpr auto kT = 100ms;

// Accepts each watch request and does nothing with it, so a Rig sees no notifications but those
// the test hands in itself, in exactly that order.
class NoBackend final : public WatchBackend {
public:
    Result<void, Error> watch(const std::filesystem::path&) override { return {}; }
    Result<void, Error> unwatch(const std::filesystem::path&) override { return {}; }
};

// A debouncer with its channels and a world the test can change while it runs. `d` is declared
// last and so destroyed first, while the receiver, the stop sender and the world still exist.
struct Rig {
    // Shared with the provider, so an entry a test adds or erases here is what the debouncer's
    // next lookup finds. `disk` stands for what exists now, `library` for what the user has on
    // record.
    std::shared_ptr<ScriptedWorld> world = std::make_shared<ScriptedWorld>();
    Receiver<std::vector<FsEvent>> out;
    Sender<Unit> stop;
    std::unique_ptr<Debouncer> d;

    // The default glob makes names such as /L/x.tmp ignored; the tests about ignored names rely on
    // it.
    explicit Rig(std::vector<std::string> globs = {"**/*.tmp"}) {
        auto [otx, orx] = Channel<std::vector<FsEvent>>::unbounded();
        auto [stx, srx] = Channel<Unit>::bounded(1);
        out = std::move(orx);
        stop = std::move(stx);
        auto made = Debouncer::create(std::move(otx), std::move(srx), kT, *IgnoreRules::parse_globs(globs),
                                      std::make_unique<ScriptedProvider>(world), platform::linux_file_system(),
                                      [](NotificationHandler) -> Result<std::unique_ptr<WatchBackend>, Error> {
                                          // The factory drops the handler it is given: send()
                                          // calls the debouncer directly on the test's thread.
                                          return std::unique_ptr<WatchBackend>(new NoBackend);
                                      });
        d = std::move(*made);
    }
    void send(NK kind, std::filesystem::path p) { d->handle_event(Notification::of(kind, std::move(p))); }
    // Every event delivered until `quiet` passes without one.
    std::vector<FsEvent> collect(std::chrono::milliseconds quiet = 600ms) {
        std::vector<FsEvent> all;
        for (;;) {
            // The quiet time starts again with each batch, so the total wait can be longer than
            // `quiet`. Batches are joined in the order they arrive, so the tests check the order
            // of events but not how they were grouped.
            auto got = out.recv_timeout(quiet);
            if (!got.ok()) return all;
            for (auto& e : *got) all.push_back(std::move(e));
        }
    }
};

TEST(Debouncer, OneWriteGivesWriteFile) {
    Rig r;
    // Neither disk nor library has an entry for the path, and the write is still reported as a
    // write.
    r.send(NK::ModifyData, "/L/a.png");
    EXPECT_EQ(r.collect(), (std::vector<FsEvent>{FsEvent::make(K::WriteFile, "/L/a.png")}));
}

TEST(Debouncer, WritesWithinTGiveContinuousThenWrite) {
    Rig r;
    r.send(NK::ModifyData, "/L/a.png");
    // 30 ms is well below the 100 ms window, so the second write finds the first still pending.
    // That yields the ContinuousWriteFile, and the final WriteFile follows once the path has been
    // quiet.
    std::this_thread::sleep_for(30ms);
    r.send(NK::ModifyData, "/L/a.png");
    EXPECT_EQ(r.collect(), (std::vector<FsEvent>{FsEvent::make(K::ContinuousWriteFile, "/L/a.png"),
                                                 FsEvent::make(K::WriteFile, "/L/a.png")}));
}

TEST(Debouncer, CreatedAndRemovedWithinTGivesNothing) {
    Rig r;
    // The disk entry is set before the creation is sent and erased before the removal is sent, as
    // on a real file system, where the change comes before the notice that reports it.
    r.world->disk["/L/t.png"] = file_info(4);
    r.send(NK::Create, "/L/t.png");
    r.world->disk.erase("/L/t.png");
    r.send(NK::Remove, "/L/t.png");
    EXPECT_TRUE(r.collect().empty());
}

TEST(Debouncer, CreatedAndRemovedAfterTheLibraryTookItInIsARemoval) {
    // A scan beside the watch recorded the file while its creation was pending.
    Rig r;
    r.world->disk["/L/t.png"] = file_info(4);
    r.send(NK::Create, "/L/t.png");
    // This entry is the one difference from the test before. With both notices dropped here, the
    // library would go on listing a file that is gone from the disk.
    r.world->library["/L/t.png"] = file_info(4);
    r.world->disk.erase("/L/t.png");
    r.send(NK::Remove, "/L/t.png");
    EXPECT_EQ(r.collect(), (std::vector<FsEvent>{FsEvent::make(K::RemoveFile, "/L/t.png")}));
}

TEST(Debouncer, RemoveThenCreateWithRecordedIndexIsARename) {
    Rig r;
    // The old path is known only to the library and the new one only to the disk. The equal index,
    // 7 on both sides, is what ties the removal and the creation together.
    r.world->library["/L/a.png"] = file_info(7);
    r.world->disk["/L/b.png"] = file_info(7);
    r.send(NK::Remove, "/L/a.png");
    r.send(NK::Create, "/L/b.png");
    EXPECT_EQ(r.collect(), (std::vector<FsEvent>{FsEvent::rename(K::RenameFile, "/L/a.png", "/L/b.png")}));
}

TEST(Debouncer, RemoveThenCreateOfAnotherFile) {
    Rig r;
    // The indexes 7 and 8 differ, so the pair stays two events, with the removal first.
    r.world->library["/L/a.png"] = file_info(7);
    r.world->disk["/L/b.png"] = file_info(8);
    r.send(NK::Remove, "/L/a.png");
    r.send(NK::Create, "/L/b.png");
    auto got = r.collect();
    EXPECT_EQ(got, (std::vector<FsEvent>{FsEvent::make(K::RemoveFile, "/L/a.png"), FsEvent::make(K::CreateFile, "/L/b.png")}));
}

TEST(Debouncer, FreedIndexWithOtherSizeIsNoRename) {
    Rig r;
    // Both sides have index 7, as when a new file is given the number of a deleted one. The sizes
    // 10 and 20 are known on both sides and differ, so same_file() says no and the two events stay
    // apart.
    PathInfo old = file_info(7), fresh = file_info(7);
    old.size = 10;
    fresh.size = 20;
    r.world->library["/L/a.png"] = old;
    r.world->disk["/L/b.png"] = fresh;
    r.send(NK::Remove, "/L/a.png");
    r.send(NK::Create, "/L/b.png");
    EXPECT_EQ(r.collect(), (std::vector<FsEvent>{FsEvent::make(K::RemoveFile, "/L/a.png"), FsEvent::make(K::CreateFile, "/L/b.png")}));
}

TEST(Debouncer, RemovingAFolderDropsWhatIsPendingBelowIt) {
    Rig r;
    // The folder is in the library but not on the disk, so its record there is the one source that
    // can tell RemoveFolder from RemoveFile.
    r.world->library["/L/d"] = folder_info(3);
    r.send(NK::ModifyData, "/L/d/x.png");
    // One write is directly below /L/d and the other a level deeper; neither may be delivered once
    // the folder is gone.
    r.send(NK::ModifyData, "/L/d/e/y.png");
    r.send(NK::Remove, "/L/d");
    r.send(NK::ModifyData, "/L/other.png");  // moves the removal into the map
    auto got = r.collect();
    EXPECT_EQ(got, (std::vector<FsEvent>{FsEvent::make(K::RemoveFolder, "/L/d"), FsEvent::make(K::WriteFile, "/L/other.png")}));
}

TEST(Debouncer, WrongPathCountsAreErrorsAtOnce) {
    Rig r;
    r.d->handle_event(Notification{NK::Create, {"/L/a", "/L/b"}, std::nullopt});
    r.d->handle_event(Notification{NK::ModifyData, {"/L/a", "/L/b"}, std::nullopt});
    auto got = r.collect();
    // One error for each malformed notification: two paths are refused for a creation as well as
    // for a data change.
    ASSERT_EQ(got.size(), 2u);
    // Compared as text because FsEvent's operator== compares the `error` pointers, not what they
    // point to: a freshly built expected event would differ even with the same message.
    for (const auto& e : got) EXPECT_EQ(e.debug(), "Error(UnexpectedPathNumber { expected: 1, found: 2 })");
}

TEST(Debouncer, RenameOfAKnownFile) {
    Rig r;
    r.world->library["/L/a.png"] = file_info(1);
    r.world->disk["/L/b.png"] = file_info(1);
    // The name-from has to be held until the name-to arrives. The two halves then give one rename,
    // with index 1 on both sides.
    r.send(NK::ModifyNameFrom, "/L/a.png");
    r.send(NK::ModifyNameTo, "/L/b.png");
    EXPECT_EQ(r.collect(), (std::vector<FsEvent>{FsEvent::rename(K::RenameFile, "/L/a.png", "/L/b.png")}));
}

TEST(Debouncer, NameToWithoutNameFromIsACreation) {
    // An atomic save through an ignored temporary name: only the name-to is seen.
    Rig r;
    r.world->disk["/L/b.png"] = file_info(2);
    // The ignored half must not be remembered, or the next line would become a rename from a name
    // the user has never been told of.
    r.send(NK::ModifyNameFrom, "/L/x.tmp");  // ignored
    r.send(NK::ModifyNameTo, "/L/b.png");
    EXPECT_EQ(r.collect(), (std::vector<FsEvent>{FsEvent::make(K::CreateFile, "/L/b.png")}));
}

TEST(Debouncer, NameToAnIgnoredNameRemovesTheOldPath) {
    // `mv a.png a.png.tmp`: no stale half is left to pair with the next name-to.
    Rig r;
    r.world->library["/L/a.png"] = file_info(1);
    r.send(NK::ModifyNameFrom, "/L/a.png");
    r.send(NK::ModifyNameTo, "/L/a.png.tmp");
    r.world->disk["/L/c.png"] = file_info(9);
    // If the first name-from were still held, this would come out as a rename from /L/a.png to
    // /L/c.png instead of a creation.
    r.send(NK::ModifyNameTo, "/L/c.png");
    auto got = r.collect();
    EXPECT_EQ(got, (std::vector<FsEvent>{FsEvent::make(K::RemoveFile, "/L/a.png"), FsEvent::make(K::CreateFile, "/L/c.png")}));
}

TEST(Debouncer, NameFromKeepsAPendingRemoval) {
    Rig r;
    r.world->library["/L/gone.png"] = file_info(5);
    r.world->library["/L/a.png"] = file_info(1);
    r.world->disk["/L/b.png"] = file_info(1);
    // The removal of index 5 is still waiting when the name-from arrives. It must not be
    // overwritten by it, nor be paired with /L/b.png, which has index 1.
    r.send(NK::Remove, "/L/gone.png");
    r.send(NK::ModifyNameFrom, "/L/a.png");
    r.send(NK::ModifyNameTo, "/L/b.png");
    auto got = r.collect();
    EXPECT_EQ(got, (std::vector<FsEvent>{FsEvent::make(K::RemoveFile, "/L/gone.png"),
                                         FsEvent::rename(K::RenameFile, "/L/a.png", "/L/b.png")}));
}

// A save that renames the old file to a backup name, writes the new file
// under the old name and removes the backup (or keeps it), file by file;
// the backup's removal is delivered by the next notice or by the timer.
TEST(Debouncer, ASaveThroughABackupName) {
    // `files` are names below /L, handled one after another; the two flags choose which steps of
    // the save take place. `want` may be in any order, since both sides are sorted before they are
    // compared.
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool write_new;
        bool remove_backup;
        std::vector<FsEvent> want;
    };
    const std::vector<Case> cases = {
        {"backup removed: the file was written", {"a"}, true, true, {FsEvent::make(K::WriteFile, "/L/a")}},
        {"one after another", {"a", "b", "c"}, true, true,
         {FsEvent::make(K::WriteFile, "/L/a"), FsEvent::make(K::WriteFile, "/L/b"), FsEvent::make(K::WriteFile, "/L/c")}},
        {"backup kept: renamed, and a new file", {"a"}, true, false,
         {FsEvent::make(K::CreateFile, "/L/a"), FsEvent::rename(K::RenameFile, "/L/a", "/L/a~")}},
        {"nothing written: removed", {"a"}, false, true, {FsEvent::make(K::RemoveFile, "/L/a")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        // Library files are numbered from 1, and the files written anew get 100 plus the running
        // number, so the two ranges do not meet. With one file, the old one has index 1 and the
        // new one 102; with three, the old ones have 1 to 3 and the new ones 104 to 106.
        std::uint64_t index = 1;
        for (const auto& f : c.files) r.world->library["/L/" + f] = file_info(index++);
        for (const auto& f : c.files) {
            const std::string p = "/L/" + f, backup = p + "~";
            // A rename keeps the file's index, so the backup takes over the old record unchanged.
            // The disk is brought up to date before the two name notices are sent.
            r.world->disk[backup] = r.world->library[p];
            r.world->disk.erase(p);
            r.send(NK::ModifyNameFrom, p);
            r.send(NK::ModifyNameTo, backup);
            if (c.write_new) {
                r.world->disk[p] = file_info(100 + index++, 10);
                // Creation and data change both concern the old path. They must come out as one
                // event: a WriteFile if the backup goes away, a CreateFile if it stays.
                r.send(NK::Create, p);
                r.send(NK::ModifyData, p);
            }
            if (c.remove_backup) {
                r.world->disk.erase(backup);
                r.send(NK::Remove, backup);
            }
        }
        // Sorted texts leave the order between files open, while a missing, extra or doubled event
        // still makes the lists differ.
        std::vector<std::string> got, want;
        for (const auto& e : r.collect()) got.push_back(e.debug());
        for (const auto& e : c.want) want.push_back(e.debug());
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(Debouncer, IgnoredNotificationsLeaveNoTrace) {
    Rig r;
    r.send(NK::Remove, "/L/x.tmp");
    r.send(NK::ModifyData, "/L/y.tmp");
    EXPECT_TRUE(r.collect(300ms).empty());
    // An empty result alone would not show an ignored path that stays in the pending map without
    // being delivered; the count does.
    EXPECT_EQ(r.d->pending_count(), 0u);
}

TEST(Debouncer, OverRealInotify) {
    test_support::TempDir dir;
    auto world = std::make_shared<ScriptedWorld>();
    struct DiskProvider final : PathInfoProvider {
        // With nothing on record in the library, the new file is expected as CreateFile.
        std::optional<PathInfo> info_in_library(const std::filesystem::path&) override { return std::nullopt; }
        std::optional<PathInfo> info_on_disk(const std::filesystem::path& p) override {
            struct stat st;
            // lstat describes a symbolic link itself rather than its target, and a path that has
            // vanished gives nullopt instead of an error.
            if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
            // Size and mtime stay unset, so a comparison by same_file() rests on kind and index
            // alone.
            return PathInfo{S_ISDIR(st.st_mode) ? PathInfo::Kind::Folder : PathInfo::Kind::File, {}, st.st_ino, {}, {}};
        }
        void on_event(const FsEvent&) override {}
    };
    auto [otx, orx] = Channel<std::vector<FsEvent>>::unbounded();
    auto [stx, srx] = Channel<Unit>::bounded(1);
    // Two globs are needed: the first asks for a slash after `.vellora` and so covers what is
    // inside, the second covers the folder itself. No backend factory is passed here, unlike in
    // Rig.
    auto d = Debouncer::create(std::move(otx), std::move(srx), kT, *IgnoreRules::parse_globs({"**/.vellora/**", "**/.vellora"}),
                               std::make_unique<DiskProvider>(), platform::linux_file_system());
    ASSERT_TRUE(d.ok());
    std::filesystem::create_directories(dir.root() / ".vellora");
    ASSERT_TRUE((*d)->watch(dir.root()).ok());
    std::filesystem::create_directories(dir.root() / "sub");
    std::this_thread::sleep_for(300ms);  // the new folder's watch is in place
    std::ofstream(dir.root() / "sub" / "x.png") << "data";
    std::ofstream(dir.root() / ".vellora" / "main.db") << "no";
    std::vector<FsEvent> all;
    // The loop ends as soon as the creation has been seen. The 10 s are an upper limit for a slow
    // machine, and running into it shows up in the check of `created` below.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = orx.recv_timeout(200ms);
        if (!got.ok()) continue;
        for (auto& e : *got) all.push_back(e);
        bool has = false;
        for (auto& e : all) has = has || (e.kind == K::CreateFile && e.at == dir.root() / "sub" / "x.png");
        if (has) break;
    }
    bool created = false;
    for (auto& e : all) {
        created = created || (e.kind == K::CreateFile && e.at == dir.root() / "sub" / "x.png");
        EXPECT_EQ(e.at.native().find(".vellora"), std::string::npos) << e.debug();
    }
    EXPECT_TRUE(created);
    (*d)->inject_overflow();
    bool overflow = false;
    // At most 50 waits of 200 ms, so about 10 s if no event arrives, for the overflow to come out
    // as an Error event.
    for (int i = 0; i < 50 && !overflow; ++i) {
        auto got = orx.recv_timeout(200ms);
        if (!got.ok()) continue;
        for (auto& e : *got) overflow = overflow || e.kind == K::Error;
    }
    EXPECT_TRUE(overflow);
}

// The program moves a file under a lockdown while the watcher is held up
// (a flush waits on the provider), so the move's notices are read only after
// the guard is gone, behind the user's new file at the old path: the move
// still raises nothing, and the user's file comes in.
TEST(Debouncer, OverRealInotifyAReleasedLockdownCoversOnlyWhatCameBeforeItsRelease) {
    test_support::TempDir dir;
    // Holds the debouncer inside a lookup of slow.png until the test lets it go. `entered` tells
    // the test that the lookup has begun and `open` ends the wait; `mu` guards both flags.
    struct GatedProvider final : PathInfoProvider {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, open = false;
        std::optional<PathInfo> info_in_library(const std::filesystem::path&) override { return std::nullopt; }
        std::optional<PathInfo> info_on_disk(const std::filesystem::path& p) override {
            if (p.filename() == "slow.png") {
                std::unique_lock l(mu);
                entered = true;
                cv.notify_all();
                // Waiting releases `mu`, so the test can lock it to read `entered` and later to
                // set `open`. Once `open` is true, further lookups of slow.png pass straight
                // through.
                cv.wait(l, [&] { return open; });
            }
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
            return PathInfo{S_ISDIR(st.st_mode) ? PathInfo::Kind::Folder : PathInfo::Kind::File, {}, st.st_ino, {}, {}};
        }
        void on_event(const FsEvent&) override {}
    };
    auto owned = std::make_unique<GatedProvider>();
    // Moving the unique_ptr into the debouncer does not move the provider itself, so this
    // reference stays good for as long as the debouncer keeps its provider.
    GatedProvider& gate = *owned;
    // Used here again after it is handed to the debouncer: the lockdown taken through this object
    // has to take effect there too.
    auto rules = *IgnoreRules::make_empty();
    auto [otx, orx] = Channel<std::vector<FsEvent>>::unbounded();
    auto [stx, srx] = Channel<Unit>::bounded(1);
    const auto a = dir.root() / "a.png", b = dir.root() / "b.png";
    // Written before the watch is set, so this file's own creation raises no notice.
    std::ofstream(a) << "the library's";
    auto d = Debouncer::create(std::move(otx), std::move(srx), kT, rules, std::move(owned), platform::linux_file_system());
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE((*d)->watch(dir.root()).ok());
    std::ofstream(dir.root() / "slow.png") << "x";
    {
        std::unique_lock l(gate.mu);
        // From here on the debouncer is known to be held in the provider. The time limit keeps the
        // test from waiting for ever if the lookup does not come.
        ASSERT_TRUE(gate.cv.wait_for(l, 5s, [&] { return gate.entered; }));
    }
    std::ofstream(dir.root() / "other.png") << "y";  // its notice waits for the flush
    std::this_thread::sleep_for(200ms);
    {
        // The guard lives for the rename alone. The user's file is written after it is gone, so
        // the same path `a` has to be silent for the move and reported for what follows.
        auto guard = rules.lockdown_exactly({a.native(), b.native()});
        std::filesystem::rename(a, b);
    }
    std::ofstream(a) << "the user's";
    {
        // The flag is set under the lock, so the waiting thread cannot miss the change between
        // testing it and going to sleep.
        std::lock_guard l(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    std::vector<FsEvent> all;
    for (auto got = orx.recv_timeout(1500ms); got.ok(); got = orx.recv_timeout(1500ms))
        for (auto& e : *got) all.push_back(std::move(e));
    bool user_file = false;
    for (const auto& e : all) {
        // No event may name `b`, neither as its place nor as the target of a rename: either would
        // be the program's own move showing through.
        EXPECT_NE(e.at, b) << e.debug();
        EXPECT_NE(e.to, b) << e.debug();
        if (e.at == a) {
            // A removal or rename of `a` would also come from the move. The user's creation and
            // write are expected as CreateFile alone.
            EXPECT_EQ(e.kind, K::CreateFile) << e.debug();
        }
        user_file = user_file || (e.kind == K::CreateFile && e.at == a);
    }
    EXPECT_TRUE(user_file);
    // The rule must outlast its guard until the move's notices have been read, but must not stay
    // behind after that.
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
}

}  // namespace
}  // namespace vellora::fs_watch

namespace vellora::fs_watch {
namespace {

// Watching a root has to list each folder below it to find more folders, down to `b`, which is
// empty. The file system passed in records these calls, so a listing made by any other route would
// be missing from the record.
TEST(InotifyBackend, TheFoldersToWatchAreFoundThroughTheGivenFileSystem) {
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "a" / "b");
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    auto backend = make_inotify_backend([](Notification) {}, faulty);
    ASSERT_TRUE(backend.ok());
    ASSERT_TRUE((*backend)->watch(dir.root()).ok());
    // The order of the listings is left open; each expected text just has to occur somewhere.
    auto calls = faulty->calls();
    for (const std::string& call : {"list_dir " + dir.root().string(),
                                    "list_dir " + (dir / "a").string(), "list_dir " + (dir / "a" / "b").string()})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    ASSERT_TRUE((*backend)->unwatch(dir.root()).ok());
}

}  // namespace
}  // namespace vellora::fs_watch
