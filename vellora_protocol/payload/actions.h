// The "data" records of the struct variants of `Action`, the user actions the
// desktop application asks the engine to run. Payloads are objects only.
// `CreateEntry` (a list of entry sources) is declared with the entry sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/codec/fwd.h"
#include "vellora_protocol/payload/values.h"

namespace vellora::protocol::action {

struct CopyFile {
    std::vector<std::int64_t> ids;
    friend bool operator==(const CopyFile&, const CopyFile&) = default;
};
VL_CODEC_DECLARE_RECORD(CopyFile);
struct CopyFilePath {
    std::vector<std::int64_t> ids;
    friend bool operator==(const CopyFilePath&, const CopyFilePath&) = default;
};
VL_CODEC_DECLARE_RECORD(CopyFilePath);
struct CreateFolder {
    std::optional<std::string> name;
    std::optional<std::int64_t> parent_id;
    std::optional<std::int64_t> at;
    bool before = false;
    friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
};
VL_CODEC_DECLARE_RECORD(CreateFolder);
struct SortSubfoldersByName {
    std::int64_t id = 0;
    bool reverse = false;
    friend bool operator==(const SortSubfoldersByName&, const SortSubfoldersByName&) = default;
};
VL_CODEC_DECLARE_RECORD(SortSubfoldersByName);
struct DeleteEntry {
    std::vector<std::int64_t> ids;
    friend bool operator==(const DeleteEntry&, const DeleteEntry&) = default;
};
VL_CODEC_DECLARE_RECORD(DeleteEntry);
struct MoveEntry {
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> parent_id;
    std::optional<std::int64_t> at;
    bool before = false;
    friend bool operator==(const MoveEntry&, const MoveEntry&) = default;
};
VL_CODEC_DECLARE_RECORD(MoveEntry);
struct MoveFolder {
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> parent_id;
    std::optional<std::int64_t> at;
    bool before = false;
    friend bool operator==(const MoveFolder&, const MoveFolder&) = default;
};
VL_CODEC_DECLARE_RECORD(MoveFolder);
struct MoveFolderToEdge {
    std::int64_t id = 0;
    bool top = false;
    friend bool operator==(const MoveFolderToEdge&, const MoveFolderToEdge&) = default;
};
VL_CODEC_DECLARE_RECORD(MoveFolderToEdge);
struct MoveEntryToTrash {
    std::vector<std::int64_t> ids;
    friend bool operator==(const MoveEntryToTrash&, const MoveEntryToTrash&) = default;
};
VL_CODEC_DECLARE_RECORD(MoveEntryToTrash);
struct OpenEntryWith {
    std::vector<std::int64_t> ids;
    std::string app_name;
    std::string app_path;
    friend bool operator==(const OpenEntryWith&, const OpenEntryWith&) = default;
};
VL_CODEC_DECLARE_RECORD(OpenEntryWith);
struct RefreshThumbs {
    std::vector<std::int64_t> ids;
    friend bool operator==(const RefreshThumbs&, const RefreshThumbs&) = default;
};
VL_CODEC_DECLARE_RECORD(RefreshThumbs);
struct CustomizeThumb {
    std::int64_t id = 0;
    std::string path;
    friend bool operator==(const CustomizeThumb&, const CustomizeThumb&) = default;
};
VL_CODEC_DECLARE_RECORD(CustomizeThumb);
struct ReUploadFiles {
    std::vector<std::int64_t> ids;
    friend bool operator==(const ReUploadFiles&, const ReUploadFiles&) = default;
};
VL_CODEC_DECLARE_RECORD(ReUploadFiles);
struct RestoreTrashEntry {
    std::vector<std::int64_t> ids;
    friend bool operator==(const RestoreTrashEntry&, const RestoreTrashEntry&) = default;
};
VL_CODEC_DECLARE_RECORD(RestoreTrashEntry);
struct UpdateEntryDescription {
    std::vector<std::int64_t> ids;
    std::string description;
    friend bool operator==(const UpdateEntryDescription&, const UpdateEntryDescription&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateEntryDescription);
struct UpdateEntryLink {
    std::vector<std::int64_t> ids;
    std::string link;
    friend bool operator==(const UpdateEntryLink&, const UpdateEntryLink&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateEntryLink);
struct UpdateEntryRating {
    std::vector<std::int64_t> ids;
    std::optional<std::int32_t> rating;
    friend bool operator==(const UpdateEntryRating&, const UpdateEntryRating&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateEntryRating);
struct UpdateEntryName {
    std::int64_t id = 0;
    std::string name;
    friend bool operator==(const UpdateEntryName&, const UpdateEntryName&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateEntryName);
struct UpdateEntrySyncNormal {
    std::int64_t id = 0;
    friend bool operator==(const UpdateEntrySyncNormal&, const UpdateEntrySyncNormal&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateEntrySyncNormal);
struct UpdateEntryOnlyLocal {
    std::int64_t id = 0;
    friend bool operator==(const UpdateEntryOnlyLocal&, const UpdateEntryOnlyLocal&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateEntryOnlyLocal);
struct UpdateEntryOnlyOnline {
    std::int64_t id = 0;
    friend bool operator==(const UpdateEntryOnlyOnline&, const UpdateEntryOnlyOnline&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateEntryOnlyOnline);
struct UpdateEntryTags {
    std::vector<std::int64_t> entry_ids;
    std::vector<TagRef> tags;
    friend bool operator==(const UpdateEntryTags&, const UpdateEntryTags&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateEntryTags);
struct AddEntryTags {
    std::vector<std::int64_t> entry_ids;
    std::vector<TagRef> tags;
    friend bool operator==(const AddEntryTags&, const AddEntryTags&) = default;
};
VL_CODEC_DECLARE_RECORD(AddEntryTags);
struct RemoveEntryTags {
    std::vector<std::int64_t> entry_ids;
    std::vector<Id> tag_ids;
    friend bool operator==(const RemoveEntryTags&, const RemoveEntryTags&) = default;
};
VL_CODEC_DECLARE_RECORD(RemoveEntryTags);
struct CreateTag {
    std::string name;
    std::optional<std::int64_t> group_id;
    friend bool operator==(const CreateTag&, const CreateTag&) = default;
};
VL_CODEC_DECLARE_RECORD(CreateTag);
struct DeleteTags {
    std::vector<std::int64_t> tag_ids;
    friend bool operator==(const DeleteTags&, const DeleteTags&) = default;
};
VL_CODEC_DECLARE_RECORD(DeleteTags);
struct RenameTags {
    std::vector<std::int64_t> tag_ids;
    std::string to;
    friend bool operator==(const RenameTags&, const RenameTags&) = default;
};
VL_CODEC_DECLARE_RECORD(RenameTags);
struct CreateTagGroup {
    std::string name;
    std::optional<std::string> color;
    friend bool operator==(const CreateTagGroup&, const CreateTagGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(CreateTagGroup);
struct DeleteTagGroup {
    std::int64_t id = 0;
    friend bool operator==(const DeleteTagGroup&, const DeleteTagGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(DeleteTagGroup);
struct UpdateTagGroupName {
    std::int64_t id = 0;
    std::string name;
    friend bool operator==(const UpdateTagGroupName&, const UpdateTagGroupName&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateTagGroupName);
struct UpdateTagGroupColor {
    std::int64_t id = 0;
    std::optional<std::string> color;
    friend bool operator==(const UpdateTagGroupColor&, const UpdateTagGroupColor&) = default;
};
VL_CODEC_DECLARE_RECORD(UpdateTagGroupColor);
struct MoveTagsToGroup {
    std::vector<std::int64_t> tag_ids;
    std::optional<std::int64_t> group_id;
    friend bool operator==(const MoveTagsToGroup&, const MoveTagsToGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(MoveTagsToGroup);
struct SortTagGroups {
    std::vector<std::int64_t> group_ids;
    std::optional<std::int64_t> at;
    bool before = false;
    friend bool operator==(const SortTagGroups&, const SortTagGroups&) = default;
};
VL_CODEC_DECLARE_RECORD(SortTagGroups);

}  // namespace vellora::protocol::action
