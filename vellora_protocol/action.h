// User actions on the wire: `Action` names the action to start with its
// values, `ActionCommand` drives a running one by its number (the number is
// chosen by the sender of `create` and travels as a plain JSON number). Both
// are adjacently tagged by "type" and "data"; they travel only as the `action`
// of the command `Action`.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "base/special_members.h"
#include "libs/codec/fwd.h"
#include "vellora_protocol/payload/actions.h"
#include "vellora_protocol/payload/entry_source.h"
#include "vellora_protocol/payload/values.h"

namespace vellora::protocol {

namespace action {
struct Paste {
    friend bool operator==(const Paste&, const Paste&) = default;
};
struct DeleteAllTrashEntries {
    friend bool operator==(const DeleteAllTrashEntries&, const DeleteAllTrashEntries&) = default;
};
struct RestoreAllTrashEntries {
    friend bool operator==(const RestoreAllTrashEntries&, const RestoreAllTrashEntries&) = default;
};
}  // namespace action

// Alternatives in wire order, "copy_file" (0) to "sort_tag_groups" (36).
struct Action
    : std::variant<action::CopyFile, action::CopyFilePath, action::Paste, action::CreateEntry, action::CreateFolder,
                   action::SortSubfoldersByName, action::DeleteAllTrashEntries, action::DeleteEntry,
                   action::MoveEntry, action::MoveFolder, action::MoveFolderToEdge, action::MoveEntryToTrash,
                   action::OpenEntryWith, action::RefreshThumbs, action::CustomizeThumb, action::ReUploadFiles,
                   action::RestoreAllTrashEntries, action::RestoreTrashEntry, action::UpdateEntryDescription,
                   action::UpdateEntryLink, action::UpdateEntryRating, action::UpdateEntryName,
                   action::UpdateEntrySyncNormal, action::UpdateEntryOnlyLocal, action::UpdateEntryOnlyOnline,
                   action::UpdateEntryTags, action::AddEntryTags, action::RemoveEntryTags, action::CreateTag,
                   action::DeleteTags, action::RenameTags, action::CreateTagGroup, action::DeleteTagGroup,
                   action::UpdateTagGroupName, action::UpdateTagGroupColor, action::MoveTagsToGroup,
                   action::SortTagGroups> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(Action);
};
VL_CODEC_DECLARE_UNION(Action);

namespace action_command {
// The number of the action that a control message addresses.
struct Number {
    std::uint64_t value = 0;
    friend bool operator==(const Number&, const Number&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
}  // namespace action_command

// Create [n, Action], Abort n, Dismiss n, Pause n, Resume n, Select [n, ActionOption], Ping.
struct ActionCommand
    : std::variant<std::pair<std::uint64_t, Action>, action_command::Number, action_command::Number,
                   action_command::Number, action_command::Number, std::pair<std::uint64_t, ActionOption>,
                   action_command::Ping> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(ActionCommand);
    static ActionCommand create(std::uint64_t n, Action a) {
        return ActionCommand(std::in_place_index<0>, n, std::move(a));
    }
    static ActionCommand abort(std::uint64_t n) { return ActionCommand(std::in_place_index<1>, action_command::Number{n}); }
    static ActionCommand dismiss(std::uint64_t n) { return ActionCommand(std::in_place_index<2>, action_command::Number{n}); }
    static ActionCommand pause(std::uint64_t n) { return ActionCommand(std::in_place_index<3>, action_command::Number{n}); }
    static ActionCommand resume(std::uint64_t n) { return ActionCommand(std::in_place_index<4>, action_command::Number{n}); }
    static ActionCommand select(std::uint64_t n, ActionOption o) {
        return ActionCommand(std::in_place_index<5>, n, std::move(o));
    }
    static ActionCommand ping() { return ActionCommand(std::in_place_index<6>); }
};
VL_CODEC_DECLARE_UNION(ActionCommand);

namespace command {
// The command `Action`: {"type":"action","action":{...ActionCommand...}}.
struct Action {
    ActionCommand action;
    friend bool operator==(const Action&, const Action&) = default;
};
VL_CODEC_DECLARE_RECORD(Action);
}  // namespace command

}  // namespace vellora::protocol
