// The merge table as one table of all its cells, the three rules before it,
// and our row for a pending RenameFrom.
#include <gtest/gtest.h>

#include "libs/fs_watch/event.h"

namespace vellora::fs_watch {
namespace {

using T = DebouncedEventKind::Tag;
using P = std::filesystem::path;

DebouncedEventKind k(T t, P other = {}) { return DebouncedEventKind{t, std::move(other)}; }
// The expected decisions are built here by hand because the helpers in merge.cpp sit in an unnamed
// namespace and cannot be reached.
MergeDecision keep() { return MergeDecision{MergeDecision::Tag::KeepOld, {}, {}}; }
MergeDecision ins(DebouncedEventKind e) { return MergeDecision{MergeDecision::Tag::InsertNew, std::move(e), {}}; }
MergeDecision ong(std::vector<DebouncedEvent> v) { return MergeDecision{MergeDecision::Tag::Ongoing, {}, std::move(v)}; }
// Takes a whole kind, so the other path of a rename goes into k() and not here.
DebouncedEvent de(P p, DebouncedEventKind kind) { return DebouncedEvent{std::move(p), std::move(kind)}; }

// Runs eight pending kinds against five incoming ones, 40 cells in all. Any as either side and
// Metadata as the incoming kind are left to the next test, since merge answers those before its
// switch.
TEST(MergeRules, EveryCell) {
    // p is the path being merged, a the other path of the pending kind, b and c those of the
    // incoming renames. All four differ, so a result that swaps two of them fails.
    const P p = "/L/p", a = "/L/a", b = "/L/b", c = "/L/c";
    // The order here gives each position in Row::cells its meaning: Create, Write, Remove,
    // RenameFrom b, RenameTo c. Reordering or extending it means changing every row, the array
    // size and the loop bound with it.
    const DebouncedEventKind news[] = {k(T::Create), k(T::Write), k(T::Remove), k(T::RenameFrom, b), k(T::RenameTo, c)};
    struct Row {
        DebouncedEventKind pending;
        MergeDecision cells[5];
    };
    const Row rows[] = {
        {k(T::Create), {keep(), keep(), ins(k(T::CreateRemove)), ong({de(b, k(T::Create))}), ins(k(T::RenameTo, c))}},
        {k(T::Write),
         {keep(), keep(), ins(k(T::Remove)), ong({de(b, k(T::WriteRenameTo, p))}), ins(k(T::RenameTo, c))}},
        {k(T::Metadata),
         {ins(k(T::Create)), ins(k(T::Write)), ins(k(T::Remove)), ong({de(b, k(T::RenameTo, p))}), ins(k(T::RenameTo, c))}},
        {k(T::Remove), {ins(k(T::Write)), keep(), keep(), ins(k(T::RenameFrom, b)), ins(k(T::RenameTo, c))}},
        {k(T::RenameTo, a),
         {ong({de(a, k(T::Remove)), de(p, k(T::Create))}), ong({de(p, k(T::WriteRenameTo, a))}), ong({de(a, k(T::Remove))}),
          ong({de(b, k(T::RenameTo, a)), de(p, k(T::Remove))}), ong({de(a, k(T::Remove)), de(p, k(T::RenameTo, c))})}},
        {k(T::CreateRemove), {ins(k(T::Create)), keep(), keep(), ins(k(T::RenameFrom, b)), ins(k(T::RenameTo, c))}},
        {k(T::WriteRenameTo, a),
         {ong({de(a, k(T::Remove)), de(p, k(T::Create))}), keep(), ong({de(a, k(T::Remove))}),
          ong({de(b, k(T::WriteRenameTo, a))}), ong({de(a, k(T::Remove)), de(p, k(T::RenameTo, c))})}},
        // Ours: the pending rename to A is settled at A, then the new event
        // applies to P as to a path with nothing pending.
        {k(T::RenameFrom, a),
         {ong({de(a, k(T::RenameTo, p)), de(p, k(T::Create))}), ong({de(a, k(T::RenameTo, p)), de(p, k(T::Write))}), keep(),
          ong({de(a, k(T::RenameTo, p)), de(b, k(T::RenameTo, p))}), ong({de(a, k(T::RenameTo, p)), de(p, k(T::RenameTo, c))})}},
    };
    for (const auto& row : rows) {
        for (int i = 0; i < 5; ++i) {
            // merge takes the incoming kind by value, so news[i] is copied and stays intact for
            // the next row. The message names the pair, as a table failure would otherwise not
            // show which cell broke.
            EXPECT_EQ(merge(p, row.pending, news[i]), row.cells[i]) << row.pending.debug() << " + " << news[i].debug();
        }
    }
}

TEST(MergeRules, RulesBeforeTheTable) {
    const P p = "/L/p";
    for (auto t : {T::Create, T::Write, T::Metadata, T::Remove, T::CreateRemove}) {
        EXPECT_EQ(merge(p, k(T::Any), k(T::Remove)), keep());  // a pending Any stays
        // An incoming Any replaces each of these pending kinds, whereas an incoming Metadata
        // leaves them alone.
        EXPECT_EQ(merge(p, k(t), k(T::Any)), ins(k(T::Any))) << k(t).debug();
        EXPECT_EQ(merge(p, k(t), k(T::Metadata)), keep()) << k(t).debug();
    }
    // Metadata must also leave a pending kind with a second path untouched, path included.
    EXPECT_EQ(merge(p, k(T::RenameTo, "/L/a"), k(T::Metadata)), keep());
    // Pins the order of the first two rules: with Any on both sides the answer is KeepOld, not
    // InsertNew.
    EXPECT_EQ(merge(p, k(T::Any), k(T::Any)), keep());
}

TEST(FsEventDebug, FieldNamesAndSharedErrors) {
    // Quotes inside a path come out escaped, and a one-path event labels its path "at" where a
    // rename uses "from" and "to".
    EXPECT_EQ(FsEvent::make(FsEvent::Kind::RemoveFile, "/L/a \"q\".png").debug(), "RemoveFile { at: \"/L/a \\\"q\\\".png\" }");
    EXPECT_EQ(FsEvent::rename(FsEvent::Kind::RenameFile, "/L/a", "/L/b").debug(), "RenameFile { from: \"/L/a\", to: \"/L/b\" }");
    auto e = FsEvent::failure(Error{ErrorKind::UnexpectedPathNumber, {}, 1, 2});
    FsEvent copy = e;
    // Compares addresses, not contents: copying an event must share the one Error object rather
    // than duplicate it.
    EXPECT_EQ(copy.error.get(), e.error.get());
    EXPECT_EQ(copy.debug(), "Error(UnexpectedPathNumber { expected: 1, found: 2 })");
}

}  // namespace
}  // namespace vellora::fs_watch
