// What background work posts back to the engine thread: one value per
// finished task, addressed to the engine itself or to the page of one route.
// The pool threads only build these; the engine applies them (or hands them
// to the page) on its own thread. Plain records, never sent over the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_core/library/library.h"
#include "vellora_core/records/entry.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/records/ui_folder.h"
#include "vellora_uix/state/plugins.h"

namespace vellora::uix {

struct PageContext;

// The library data loaded after initialisation.
struct AppStateSnapshot {
    std::vector<core::records::UiFolder> folders;
    std::vector<core::db::Tag> tags;
    std::vector<core::db::TagGroup> tag_groups;
    std::uint64_t all_count = 0;
    std::uint64_t uncategorized_count = 0;
    std::uint64_t trash_count = 0;
};

// The header of a files listing: what it is and how much it holds.
struct FilesHeader {
    std::string type;  // "all_files", "uncategoried_files", "trash", "folder", or empty
    std::optional<std::string> title;
    std::optional<std::int64_t> folder_id;
    std::uint64_t file_count = 0;
    std::uint64_t folder_count = 0;
};

enum class SlidePosition : std::uint8_t { Prev, Next, Current };

// One entry the file page shows or holds ready, with its neighbours.
struct SlideItem {
    SlidePosition position = SlidePosition::Current;
    std::optional<std::uint64_t> prev_id;
    std::optional<std::uint64_t> next_id;
    core::records::UiEntry entry;
};

// What the palette's searches post back.
namespace commander_result {
struct SubFolders {
    std::set<std::int64_t> ids;
};
struct TagFacets {
    std::map<std::int64_t, std::uint64_t> counts;
    bool whole = true;  // false: the counts of these tags alone, the others kept
};
struct FolderFacets {
    std::map<std::int64_t, std::uint64_t> counts;
};
struct FileNameCount {
    std::uint64_t count = 0;
    std::string text;
};
struct KeywordCount {
    std::uint64_t count = 0;
    std::string text;
};
}  // namespace commander_result
using CommanderResult = std::variant<commander_result::SubFolders, commander_result::TagFacets,
                                     commander_result::FolderFacets, commander_result::FileNameCount,
                                     commander_result::KeywordCount>;

namespace outcome {
struct DataState {
    AppStateSnapshot snapshot;
};
struct RemoteSyncState {
    core::records::SyncState state;
};
struct FilesInfo {
    FilesHeader header;
};
struct Inspector {
    codec::Value value;
};
// Ids of a page's listing; `epoch` is its loader's (Loader::epoch) when they
// were loaded: a page that started its listing over since drops them.
struct AppendCells {
    std::vector<std::uint64_t> ids;
    std::optional<std::uint64_t> epoch;
};
struct ReplaceCells {
    std::vector<std::uint64_t> ids;
    std::optional<std::uint64_t> epoch;
};
// Also stored in the engine's entry cache, whoever it is for.
struct Entries {
    std::vector<core::records::UiEntry> entries;
    // Ids asked for that have no row (a search index older than the database
    // still names them).
    std::vector<std::int64_t> without_row;
};
struct File {
    std::uint64_t entry_id = 0;
    std::optional<core::records::UiEntry> entry;
};
struct Slide {
    SlideItem item;
};
struct PrevNext {
    std::uint64_t entry_id = 0;
    std::optional<std::uint64_t> prev_id;
    std::optional<std::uint64_t> next_id;
};
struct TagFacets {
    std::map<std::int64_t, std::uint64_t> counts;
    bool whole = true;  // false: the counts of these tags alone, the others kept
};
struct Facets {
    std::string root;
    std::map<std::string, std::uint64_t> counts;
};
// Never given to a page, whatever its target.
struct Commander {
    CommanderResult result;
};
struct Error {
    std::string message;
};
// Replaces the engine's plugin state whatever the target; a missing
// repository keeps the stored one.
struct PluginsUpdate {
    std::optional<state::plugins::Repository> repository;
    std::unordered_map<std::string, state::plugins::Plugin> installed;
};
struct SidebarCounters {
    std::optional<std::int64_t> all;
    std::optional<std::int64_t> uncategorized;
    std::optional<std::int64_t> trash;
};
struct Value {
    codec::Value value;
};
// A result of a plugged-in service's work (login, plugins, pages), applied
// by its handler on the engine thread. One bound to the library is dropped
// when it comes from a library switched away from; a login is not bound (it
// is still answered) and checks the generation itself before storing.
struct Later {
    std::function<void(PageContext&)> apply;
    bool bound_to_library = true;
};
}  // namespace outcome

using PageResult =
    std::variant<outcome::DataState, outcome::RemoteSyncState, outcome::FilesInfo, outcome::Inspector,
                 outcome::AppendCells, outcome::ReplaceCells, outcome::Entries, outcome::File, outcome::Slide,
                 outcome::PrevNext, outcome::TagFacets, outcome::Facets, outcome::Commander, outcome::Error,
                 outcome::PluginsUpdate, outcome::SidebarCounters, outcome::Value, outcome::Later>;

// Who a result is for: the engine, or the page of the route with that id.
namespace target {
struct App {};
struct Page {
    std::uint64_t route_id = 0;
};
}  // namespace target
using ResultTarget = std::variant<target::App, target::Page>;

}  // namespace vellora::uix
