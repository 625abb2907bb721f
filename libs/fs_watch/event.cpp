/*
 * Turns events, pending kinds and merge decisions into debug text and holds the two comparisons
 * made on files and paths. The text is built from the inside out: a decision prints its events,
 * which print their kinds, which quote their paths. The comparisons keep no state and do not touch
 * the disk; they work on what the caller passes in.
 */
#include "libs/fs_watch/event.h"

namespace vellora::fs_watch {

std::string quote_path(const std::filesystem::path& p) {
    std::string out = "\"";
    for (char c : p.native()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string_view kind_name(FsEvent::Kind kind) {
    switch (kind) {
        case FsEvent::Kind::CreateFile: return "CreateFile";
        case FsEvent::Kind::CreateFolder: return "CreateFolder";
        case FsEvent::Kind::RenameFile: return "RenameFile";
        case FsEvent::Kind::RenameFolder: return "RenameFolder";
        case FsEvent::Kind::RemoveFile: return "RemoveFile";
        case FsEvent::Kind::RemoveFolder: return "RemoveFolder";
        case FsEvent::Kind::WriteFile: return "WriteFile";
        case FsEvent::Kind::ChangeMetadata: return "ChangeMetadata";
        case FsEvent::Kind::ContinuousWriteFile: return "ContinuousWriteFile";
        case FsEvent::Kind::Any: return "Any";
        case FsEvent::Kind::Error: return "Error";
    }
    return "Unknown";
}

std::string FsEvent::debug() const {
    std::string name(kind_name(kind));
    // An Error event without an error object prints as `Error()` instead of following a null
    // pointer.
    if (kind == Kind::Error) return name + "(" + (error ? error->message() : std::string()) + ")";
    if (is_rename()) return name + " { from: " + quote_path(at) + ", to: " + quote_path(to) + " }";
    return name + " { at: " + quote_path(at) + " }";
}

// Index and kind must agree. For files, size and mtime can only speak against a match: 10 against
// 20 is a different file, while 10 against unknown is not held against it. Folders stop at the
// index.
bool same_file(const PathInfo& a, const PathInfo& b) {
    if (a.index != b.index || a.kind != b.kind) return false;
    if (a.kind == PathInfo::Kind::Folder) return true;
    if (a.size && b.size && *a.size != *b.size) return false;
    if (a.mtime_ms && b.mtime_ms && *a.mtime_ms != *b.mtime_ms) return false;
    return true;
}

std::string DebouncedEventKind::debug() const {
    switch (tag) {
        case Tag::Any: return "Any";
        case Tag::Create: return "Create";
        case Tag::Write: return "Write";
        case Tag::Metadata: return "Metadata";
        case Tag::ContinuousWrite: return "ContinuousWrite";
        case Tag::Remove: return "Remove";
        case Tag::RenameFrom: return "RenameFrom { to_path: " + quote_path(other) + " }";
        case Tag::RenameTo: return "RenameTo { from_path: " + quote_path(other) + " }";
        case Tag::CreateRemove: return "CreateRemove";
        case Tag::WriteRenameTo: return "WriteRenameTo { from_path: " + quote_path(other) + " }";
    }
    return "Unknown";
}

std::string MergeDecision::debug() const {
    switch (tag) {
        case Tag::KeepOld: return "KeepOld";
        case Tag::InsertNew: return "InsertNew { new_event: " + new_event.debug() + " }";
        case Tag::Ongoing: {
            std::string s = "Ongoing { events: [";
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (i) s += ", ";
                s += "DebouncedEvent { path: " + quote_path(events[i].path) + ", kind: " + events[i].kind.debug() + " }";
            }
            return s + "] }";
        }
    }
    return "Unknown";
}

// Whole names are compared, so /L/ab is not below /L/a. An empty base accepts each path. A base
// with a trailing slash has an empty last name, so /L/ does not cover /L/a; pass it without the
// slash.
bool below_or_same(const std::filesystem::path& p, const std::filesystem::path& base) {
    auto pi = p.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++pi) {
        // `p` ran out first, so it is shorter than the base; this test must come before the
        // dereference.
        if (pi == p.end() || *pi != *b) return false;
    }
    return true;
}

}  // namespace vellora::fs_watch
