/*
 * Feeds batches of events to rescan() and compares the whole returned list, so order counts as
 * much as content. Each test fills the library map and the disk map of a ScriptedWorld, wraps it
 * in a ScriptedProvider and lets rescan() query both for the paths of `Any` events. The
 * differences between the two maps then decide which concrete events must come out.
 */
#include <gtest/gtest.h>

#include "libs/fs_watch/rescan.h"
#include "libs/fs_watch/test_provider.h"

namespace vellora::fs_watch {
namespace {

using namespace testing;
using K = FsEvent::Kind;

// The `Any` event stands second of three on the way in, yet its creation comes out last, behind
// /L/c. The library map stays empty, which makes /L/b new.
TEST(Rescan, KeptEventsFirstAndDerivedAfter) {
    auto w = std::make_shared<ScriptedWorld>();
    w->disk["/L/b"] = file_info(5);
    ScriptedProvider p(w);
    auto out = rescan(p, {FsEvent::make(K::WriteFile, "/L/a"), FsEvent::make(K::Any, "/L/b"), FsEvent::make(K::CreateFile, "/L/c")});
    EXPECT_EQ(out, (std::vector<FsEvent>{FsEvent::make(K::WriteFile, "/L/a"), FsEvent::make(K::CreateFile, "/L/c"),
                                         FsEvent::make(K::CreateFile, "/L/b")}));
}

TEST(Rescan, Table) {
    struct Case {
        const char* name;
        std::map<std::filesystem::path, PathInfo> library, disk;
        std::vector<FsEvent> in, out;
    };
    // For an /L/f whose index differs, the time decides: library 10 against disk 5 gives a write,
    // library 10 against disk 10 gives a removal followed by a creation.
    const Case cases[] = {
        {"no Any: unchanged", {}, {}, {FsEvent::make(K::RemoveFile, "/L/x")}, {FsEvent::make(K::RemoveFile, "/L/x")}},
        {"index 7 moved from P1 to P2", {{"/L/p1", file_info(7)}}, {{"/L/p2", file_info(7)}},
         {FsEvent::make(K::Any, "/L/p1"), FsEvent::make(K::Any, "/L/p2")}, {FsEvent::rename(K::RenameFile, "/L/p1", "/L/p2")}},
        {"unknown everywhere: dropped", {}, {}, {FsEvent::make(K::Any, "/L/n")}, {}},
        {"other index, older on disk: a write", {{"/L/f", file_info(1, 10)}}, {{"/L/f", file_info(2, 5)}},
         {FsEvent::make(K::Any, "/L/f")}, {FsEvent::make(K::WriteFile, "/L/f")}},
        {"other index, newer on disk: remove then create", {{"/L/f", file_info(1, 10)}}, {{"/L/f", file_info(2, 10)}},
         {FsEvent::make(K::Any, "/L/f")}, {FsEvent::make(K::RemoveFile, "/L/f"), FsEvent::make(K::CreateFile, "/L/f")}},
        {"folder, same index: metadata", {{"/L/d", folder_info(3)}}, {{"/L/d", folder_info(3)}},
         {FsEvent::make(K::Any, "/L/d")}, {FsEvent::make(K::ChangeMetadata, "/L/d")}},
        {"folder gone", {{"/L/d", folder_info(3)}}, {}, {FsEvent::make(K::Any, "/L/d")}, {FsEvent::make(K::RemoveFolder, "/L/d")}},
        {"hard links: one creation, the last stored", {}, {{"/L/h1", file_info(9)}, {"/L/h2", file_info(9)}},
         {FsEvent::make(K::Any, "/L/h1"), FsEvent::make(K::Any, "/L/h2")}, {FsEvent::make(K::CreateFile, "/L/h2")}},
    };
    for (const auto& c : cases) {
        // A new world per row keeps one row's paths out of the next.
        auto w = std::make_shared<ScriptedWorld>();
        w->library = c.library;
        w->disk = c.disk;
        ScriptedProvider p(w);
        EXPECT_EQ(rescan(p, c.in), c.out) << c.name;
    }
}

TEST(Rescan, FreedIndexWithOtherSizeIsNoRename) {
    auto w = std::make_shared<ScriptedWorld>();
    // Both sides carry index 7, but the sizes 100 and 250 rule out the rename that the table
    // expects for entries that match.
    PathInfo old = file_info(7);
    old.size = 100;
    PathInfo fresh = file_info(7);
    fresh.size = 250;
    w->library["/L/gone.png"] = old;
    w->disk["/L/new.png"] = fresh;
    ScriptedProvider p(w);
    auto out = rescan(p, {FsEvent::make(K::Any, "/L/gone.png"), FsEvent::make(K::Any, "/L/new.png")});
    EXPECT_EQ(out, (std::vector<FsEvent>{FsEvent::make(K::RemoveFile, "/L/gone.png"), FsEvent::make(K::CreateFile, "/L/new.png")}));
}

TEST(Rescan, TwoAnyForOnePathQueryOnce) {
    auto w = std::make_shared<ScriptedWorld>();
    w->disk["/L/a"] = file_info(1);
    ScriptedProvider p(w);
    auto out = rescan(p, {FsEvent::make(K::Any, "/L/a"), FsEvent::make(K::Any, "/L/a")});
    // The counter rises for library and disk lookups alike, so asking again for the repeated path
    // would bring it to 4.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(w->queries, 2);  // one library and one disk query
}

}  // namespace
}  // namespace vellora::fs_watch
