// The vocabulary between the watcher library and its user: the delivered
// event `FsEvent`, the debouncer's pending kinds and merge decisions, and the
// provider through which the library asks what a path is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/fs_watch/error.h"

namespace vellora::fs_watch {

// "…" with backslashes and quotes escaped, as paths appear in log texts.
std::string quote_path(const std::filesystem::path& p);

struct FsEvent {
    enum class Kind : std::uint8_t {
        CreateFile = 0,
        CreateFolder = 1,
        RenameFile = 2,
        RenameFolder = 3,
        RemoveFile = 4,
        RemoveFolder = 5,
        WriteFile = 6,
        ChangeMetadata = 7,
        ContinuousWriteFile = 8,
        Any = 9,
        Error = 10,
    };
    Kind kind = Kind::Any;
    std::filesystem::path at;  // `from` of the two renames
    std::filesystem::path to;  // renames only
    std::shared_ptr<const fs_watch::Error> error;  // Error only; copies share it

    static FsEvent make(Kind kind, std::filesystem::path at) { return FsEvent{kind, std::move(at), {}, nullptr}; }
    static FsEvent rename(Kind kind, std::filesystem::path from, std::filesystem::path to) {
        return FsEvent{kind, std::move(from), std::move(to), nullptr};
    }
    static FsEvent failure(fs_watch::Error e) {
        return FsEvent{Kind::Error, {}, {}, std::make_shared<const fs_watch::Error>(std::move(e))};
    }
    const std::filesystem::path& from() const { return at; }
    bool is_rename() const { return kind == Kind::RenameFile || kind == Kind::RenameFolder; }
    // `RemoveFile { at: "…" }`, `RenameFile { from: "…", to: "…" }`, `Error(…)`.
    std::string debug() const;
    friend bool operator==(const FsEvent& a, const FsEvent& b) {
        return a.kind == b.kind && a.at == b.at && a.to == b.to && a.error == b.error;
    }
};
std::string_view kind_name(FsEvent::Kind kind);

// What the user knows of a path. The debouncer uses the kind and the index;
// size and mtime (when known) let it tell a moved file from a new file that
// was handed a freed index.
struct PathInfo {
    enum class Kind : std::uint8_t { Folder = 0, File = 1 };
    Kind kind = Kind::File;
    std::chrono::system_clock::time_point time{};
    std::uint64_t index = 0;
    std::optional<std::int64_t> size;      // files
    std::optional<std::int64_t> mtime_ms;  // files
};

// Same file index, and for files the same size and mtime where both sides know them.
bool same_file(const PathInfo& a, const PathInfo& b);

class PathInfoProvider {
public:
    virtual ~PathInfoProvider() = default;
    virtual std::optional<PathInfo> info_in_library(const std::filesystem::path& path) = 0;
    virtual std::optional<PathInfo> info_on_disk(const std::filesystem::path& path) = 0;
    virtual void on_event(const FsEvent& event) = 0;
    std::optional<PathInfo> info(const std::filesystem::path& path) {
        if (auto d = info_on_disk(path)) return d;
        return info_in_library(path);
    }
};

// Knows nothing.
class NullPathInfoProvider final : public PathInfoProvider {
public:
    std::optional<PathInfo> info_in_library(const std::filesystem::path&) override { return std::nullopt; }
    std::optional<PathInfo> info_on_disk(const std::filesystem::path&) override { return std::nullopt; }
    void on_event(const FsEvent&) override {}
};

struct DebouncedEventKind {
    enum class Tag : std::uint8_t {
        Any = 0,
        Create = 1,
        Write = 2,
        Metadata = 3,
        ContinuousWrite = 4,
        Remove = 5,
        RenameFrom = 6,     // other = to_path
        RenameTo = 7,       // other = from_path
        CreateRemove = 8,
        WriteRenameTo = 9,  // other = from_path
    };
    Tag tag = Tag::Any;
    std::filesystem::path other;

    static DebouncedEventKind of(Tag t) { return DebouncedEventKind{t, {}}; }
    static DebouncedEventKind with(Tag t, std::filesystem::path p) { return DebouncedEventKind{t, std::move(p)}; }
    std::string debug() const;
    friend bool operator==(const DebouncedEventKind&, const DebouncedEventKind&) = default;
};

struct DebouncedEvent {
    std::filesystem::path path;
    DebouncedEventKind kind;
    friend bool operator==(const DebouncedEvent&, const DebouncedEvent&) = default;
};

struct MergeDecision {
    enum class Tag : std::uint8_t { KeepOld, InsertNew, Ongoing };
    Tag tag = Tag::KeepOld;
    DebouncedEventKind new_event;        // InsertNew
    std::vector<DebouncedEvent> events;  // Ongoing
    std::string debug() const;
    friend bool operator==(const MergeDecision&, const MergeDecision&) = default;
};

// The merge table: what the pending kind of `path` becomes when `incoming` arrives.
MergeDecision merge(const std::filesystem::path& path, const DebouncedEventKind& pending, DebouncedEventKind incoming);

// Whether `p` is `base` or lies below it, compared name by name.
bool below_or_same(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace vellora::fs_watch
