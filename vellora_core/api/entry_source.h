// One source of a new entry as the desktop application sends it, the action
// taken when its name is taken, and one prepared creation request (a source
// with its final name and parent, possibly a folder not created yet).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/codec/fwd.h"

namespace vellora::core::api {

using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Written as "abort", "rename", "replace".
enum class NameConflictAction : std::uint8_t { Abort = 0, Rename = 1, Replace = 2 };
VL_CODEC_DECLARE_ENUM(NameConflictAction);
std::string_view debug_name(NameConflictAction a);  // "Abort", ...

// Where a new folder goes among its siblings: before or after the folder `at`.
struct FolderPosition {
    std::int64_t at = 0;
    bool before = false;
};

struct EntrySource {
    std::optional<std::int64_t> parent_id;
    std::string url;
    std::optional<std::string> link;
    std::optional<std::string> name;
    std::optional<std::string> description;
    // The tags of the new entry as one text. The reader also takes a list of
    // texts (some senders write the ids that way) and joins it with "|".
    std::optional<std::string> tags;
    std::optional<std::int32_t> rating;
    std::optional<DateTime> creation;
    NameConflictAction conflict_action = NameConflictAction::Abort;
    bool is_move = false;

    static EntrySource make(std::optional<std::int64_t> parent_id, std::string url);
    friend bool operator==(const EntrySource&, const EntrySource&) = default;
};
VL_CODEC_DECLARE_RECORD(EntrySource);  // "struct EntrySource", 10 keys; array of 9 or 10

// Where a request's entry goes: a folder id, or the pending key of a folder
// request earlier in the same collection.
struct ParentId {
    std::int64_t id = 0;
    friend bool operator==(const ParentId&, const ParentId&) = default;
};
struct ParentPending {
    std::uint64_t key = 0;
    friend bool operator==(const ParentPending&, const ParentPending&) = default;
};
using ParentRef = std::variant<ParentId, ParentPending>;

struct CreateEntryArgs {
    ParentRef parent = ParentId{1};
    EntrySource source;
    std::optional<std::uint64_t> pending_key;  // folder requests only
    std::string name;                          // empty: derived at creation
    NameConflictAction conflict_action = NameConflictAction::Abort;

    std::optional<std::uint64_t> get_pending_key() const { return pending_key; }
    CreateEntryArgs resolve_parent(std::int64_t id) &&;
    CreateEntryArgs with_conflict_action(NameConflictAction action) &&;
    friend bool operator==(const CreateEntryArgs&, const CreateEntryArgs&) = default;
};

}  // namespace vellora::core::api
