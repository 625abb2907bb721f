// Route targets: what a route of the interface's router shows (`RouteMatch`),
// the listing a single file was opened from (`FileContext`), and the route
// itself, whose target's "page" and "params" stand among its own keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "vellora_core/query/model.h"

namespace vellora::codec {
class Writer;
}  // namespace vellora::codec

namespace vellora::protocol {

namespace file_context {
struct All {
    std::optional<core::query::Filters> filters;
    friend bool operator==(const All&, const All&) = default;
};
struct Uncategorized {
    friend bool operator==(const Uncategorized&, const Uncategorized&) = default;
};
struct Trash {
    std::optional<std::int64_t> folder_id;
    friend bool operator==(const Trash&, const Trash&) = default;
};
struct Folder {
    std::int64_t folder_id = 0;
    std::vector<std::int64_t> ancestor_ids;
    friend bool operator==(const Folder&, const Folder&) = default;
};
VL_CODEC_DECLARE_RECORD(All);
VL_CODEC_DECLARE_RECORD(Trash);
VL_CODEC_DECLARE_RECORD(Folder);
}  // namespace file_context

struct FileContext
    : std::variant<file_context::All, file_context::Uncategorized, file_context::Trash, file_context::Folder> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(FileContext);

namespace route_match {
struct Blank {
    friend bool operator==(const Blank&, const Blank&) = default;
};
struct Index {
    friend bool operator==(const Index&, const Index&) = default;
};
struct FilesAll {
    std::optional<core::query::Filters> filters;
    friend bool operator==(const FilesAll&, const FilesAll&) = default;
};
struct FilesUncategorized {
    friend bool operator==(const FilesUncategorized&, const FilesUncategorized&) = default;
};
struct FilesTrash {
    std::optional<std::int64_t> folder_id;
    friend bool operator==(const FilesTrash&, const FilesTrash&) = default;
};
struct FilesFolder {
    std::int64_t folder_id = 0;
    std::vector<std::int64_t> ancestor_ids;
    friend bool operator==(const FilesFolder&, const FilesFolder&) = default;
};
struct FilesFile {
    std::int64_t entry_id = 0;
    std::optional<bool> animate;
    FileContext context;
    friend bool operator==(const FilesFile&, const FilesFile&) = default;
};
struct TagsAll {
    friend bool operator==(const TagsAll&, const TagsAll&) = default;
};
struct Browser {
    friend bool operator==(const Browser&, const Browser&) = default;
};
VL_CODEC_DECLARE_RECORD(FilesAll);
VL_CODEC_DECLARE_RECORD(FilesTrash);
VL_CODEC_DECLARE_RECORD(FilesFolder);
VL_CODEC_DECLARE_RECORD(FilesFile);
}  // namespace route_match

struct RouteMatch
    : std::variant<route_match::Blank, route_match::Index, route_match::FilesAll, route_match::FilesUncategorized,
                   route_match::FilesTrash, route_match::FilesFolder, route_match::FilesFile, route_match::TagsAll,
                   route_match::Browser> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(RouteMatch);

struct Route {
    std::uint64_t id = 0;
    RouteMatch target;
    bool modal = false;
    friend bool operator==(const Route&, const Route&) = default;
};

// Hash over exactly what equality compares, so equal targets hash alike.
std::size_t hash_value(const RouteMatch& m);
struct RouteMatchHash {
    std::size_t operator()(const RouteMatch& m) const { return hash_value(m); }
};
// For log lines: the variant name, then its parameters in braces.
std::string debug_text(const FileContext& c);
std::string debug_text(const RouteMatch& m);
std::string debug_text(const Route& r);  // id, page and modal flag

namespace kinds {
// "id" and "modal" are the route's own keys; every other member is kept, in
// order, and the target is read from those ("page", "params") afterwards.
struct Route {
    using type = protocol::Route;
    static codec::Status read(const codec::Value& v, type& out);
    static void write(codec::Writer& w, const type& r);
};
}  // namespace kinds

}  // namespace vellora::protocol
