// The merge table of a pending path (see event.h).
#include "base/log.h"
#include "libs/fs_watch/event.h"

namespace vellora::fs_watch {

namespace {

using T = DebouncedEventKind::Tag;
constexpr std::string_view kMergeTarget = "fs_watch::debouncer";

// Each of the three helpers fills only the member its tag uses and leaves the others empty, so a
// caller has to look at the tag first.
MergeDecision keep_old() { return MergeDecision{MergeDecision::Tag::KeepOld, {}, {}}; }
MergeDecision insert_new(DebouncedEventKind k) { return MergeDecision{MergeDecision::Tag::InsertNew, std::move(k), {}}; }
MergeDecision ongoing(std::vector<DebouncedEvent> events) {
    return MergeDecision{MergeDecision::Tag::Ongoing, {}, std::move(events)};
}
// Builds an event at p. For a RenameTo or WriteRenameTo event, other is the path the file came
// from; for example, ev(in, T::RenameTo, path) is a rename from path to in, reported at in.
DebouncedEvent ev(std::filesystem::path p, T t, std::filesystem::path other = {}) {
    return DebouncedEvent{std::move(p), DebouncedEventKind{t, std::move(other)}};
}

}  // namespace

// Folds a new event at path into the one already pending there and changes no state itself.
// KeepOld leaves the pending kind, InsertNew carries the kind that replaces it, and Ongoing
// carries events with their own paths, which may lie elsewhere than path.
MergeDecision merge(const std::filesystem::path& path, const DebouncedEventKind& pending, DebouncedEventKind incoming) {
    // Logged before the rules run, because incoming may be moved from further down.
    log::debug(kMergeTarget, "Merge event: old = " + pending.debug() + ", new = " + incoming.debug() + " @ " +
                                 quote_path(path));
    // This test comes first so that a pending Any outlasts whatever follows, including a second
    // Any.
    if (pending.tag == T::Any) return keep_old();
    if (incoming.tag == T::Any) return insert_new(std::move(incoming));
    // Metadata displaces nothing, not even a pending Metadata. It is dealt with here, so no row
    // below needs a case for it.
    if (incoming.tag == T::Metadata) return keep_old();

    // The other path of the pending kind: the source for RenameTo and WriteRenameTo, the
    // destination for RenameFrom. It is empty for the kinds that involve one path.
    const std::filesystem::path& a = pending.other;
    const std::filesystem::path& in = incoming.other;  // B of RenameFrom, C of RenameTo
    // The outer case is the pending kind, the inner one the incoming kind. An inner default leaves
    // only the inner switch, so the break after it is needed to keep one row from running into the
    // next.
    switch (pending.tag) {
        case T::Create:
            switch (incoming.tag) {
                case T::Create:
                case T::Write: return keep_old();
                // Not a plain Remove: CreateRemove remembers that the path was new, so a later
                // Create gives Create again, whereas Remove followed by Create gives Write.
                case T::Remove: return insert_new(DebouncedEventKind::of(T::CreateRemove));
                // The file was new at path, so it is reported simply as created at its new place,
                // with no rename.
                case T::RenameFrom: return ongoing({ev(in, T::Create)});
                case T::RenameTo: return insert_new(DebouncedEventKind::with(T::RenameTo, in));
                default: break;
            }
            break;
        case T::Write:
            switch (incoming.tag) {
                case T::Create:
                case T::Write: return keep_old();
                case T::Remove: return insert_new(DebouncedEventKind::of(T::Remove));
                // The pending write travels with the file: a write at P and a rename to B become
                // one WriteRenameTo at B that names P as source.
                case T::RenameFrom: return ongoing({ev(in, T::WriteRenameTo, path)});
                case T::RenameTo: return insert_new(DebouncedEventKind::with(T::RenameTo, in));
                default: break;
            }
            break;
        case T::Metadata:
            switch (incoming.tag) {
                case T::Create: return insert_new(DebouncedEventKind::of(T::Create));
                case T::Write: return insert_new(DebouncedEventKind::of(T::Write));
                case T::Remove: return insert_new(DebouncedEventKind::of(T::Remove));
                case T::RenameFrom: return ongoing({ev(in, T::RenameTo, path)});
                case T::RenameTo: return insert_new(DebouncedEventKind::with(T::RenameTo, in));
                default: break;
            }
            break;
        case T::Remove:
            switch (incoming.tag) {
                // Something was here before and is here again, so the pair counts as changed
                // content.
                case T::Create: return insert_new(DebouncedEventKind::of(T::Write));
                case T::Write:
                case T::Remove: return keep_old();
                case T::RenameFrom:
                    log::debug(kMergeTarget, "Remove + RenameFrom");
                    return insert_new(DebouncedEventKind::with(T::RenameFrom, in));
                case T::RenameTo: return insert_new(DebouncedEventKind::with(T::RenameTo, in));
                default: break;
            }
            break;
        case T::RenameTo:
            switch (incoming.tag) {
                // The pending rename had brought A to path. Once something else takes the path,
                // the net effect on A is a removal, which is listed ahead of the event at path.
                case T::Create: return ongoing({ev(a, T::Remove), ev(path, T::Create)});
                case T::Write: return ongoing({ev(path, T::WriteRenameTo, a)});
                case T::Remove: return ongoing({ev(a, T::Remove)});
                // Chained renames collapse: A to P, then P to B, gives a RenameTo at B that names
                // A, and a Remove at P.
                case T::RenameFrom: return ongoing({ev(in, T::RenameTo, a), ev(path, T::Remove)});
                case T::RenameTo: return ongoing({ev(a, T::Remove), ev(path, T::RenameTo, in)});
                default: break;
            }
            break;
        case T::CreateRemove:
            switch (incoming.tag) {
                case T::Create: return insert_new(DebouncedEventKind::of(T::Create));
                case T::Write:
                case T::Remove: return keep_old();
                case T::RenameFrom:
                    log::debug(kMergeTarget, "CreateRemove + RenameFrom");
                    return insert_new(DebouncedEventKind::with(T::RenameFrom, in));
                case T::RenameTo: return insert_new(DebouncedEventKind::with(T::RenameTo, in));
                default: break;
            }
            break;
        case T::WriteRenameTo:
            switch (incoming.tag) {
                case T::Create: return ongoing({ev(a, T::Remove), ev(path, T::Create)});
                // The pending kind already includes a write, so another adds nothing.
                case T::Write: return keep_old();
                case T::Remove: return ongoing({ev(a, T::Remove)});
                case T::RenameFrom: return ongoing({ev(in, T::WriteRenameTo, a)});
                case T::RenameTo: return ongoing({ev(a, T::Remove), ev(path, T::RenameTo, in)});
                default: break;
            }
            break;
        case T::RenameFrom:
            // Ours: the pending rename to B is settled at B, then the new
            // event applies to P as to a path with nothing pending.
            switch (incoming.tag) {
                case T::Create: return ongoing({ev(a, T::RenameTo, path), ev(path, T::Create)});
                case T::Write: return ongoing({ev(a, T::RenameTo, path), ev(path, T::Write)});
                // The file has already left path for its destination, so the pending rename still
                // tells the whole story.
                case T::Remove: return keep_old();
                case T::RenameFrom: return ongoing({ev(a, T::RenameTo, path), ev(in, T::RenameTo, path)});
                case T::RenameTo: return ongoing({ev(a, T::RenameTo, path), ev(path, T::RenameTo, in)});
                default: break;
            }
            break;
        default: break;
    }
    // Kinds the handler never produces (ContinuousWrite, CreateRemove and
    // WriteRenameTo as new kinds): the pending kind stays.
    return keep_old();
}

}  // namespace vellora::fs_watch
