#include "vellora_protocol/payload/actions.h"

#include "libs/codec/codec.h"
#include "vellora_protocol/payload/kinds.h"

namespace vellora::protocol::action {

VL_CODEC_RECORD(CopyFile, "struct variant Action::CopyFile",
                field<&CopyFile::ids, codec::IdList>("ids"))
VL_CODEC_RECORD(CopyFilePath, "struct variant Action::CopyFilePath",
                field<&CopyFilePath::ids, codec::IdList>("ids"))
VL_CODEC_RECORD(CreateFolder, "struct variant Action::CreateFolder",
                field<&CreateFolder::name>("name", optional),
                field<&CreateFolder::parent_id, codec::OptId>("parent_id"),
                field<&CreateFolder::at, codec::OptId>("at", optional),
                field<&CreateFolder::before>("before", defaulted))
VL_CODEC_RECORD(SortSubfoldersByName, "struct variant Action::SortSubfoldersByName",
                field<&SortSubfoldersByName::id, codec::Id>("id"),
                field<&SortSubfoldersByName::reverse>("reverse"))
VL_CODEC_RECORD(DeleteEntry, "struct variant Action::DeleteEntry",
                field<&DeleteEntry::ids, codec::IdList>("ids"))
VL_CODEC_RECORD(MoveEntry, "struct variant Action::MoveEntry",
                field<&MoveEntry::ids, codec::IdList>("ids"),
                field<&MoveEntry::parent_id, codec::OptId>("parent_id"),
                field<&MoveEntry::at, codec::OptId>("at"),
                field<&MoveEntry::before>("before"))
VL_CODEC_RECORD(MoveFolder, "struct variant Action::MoveFolder",
                field<&MoveFolder::ids, codec::IdList>("ids"),
                field<&MoveFolder::parent_id, codec::OptId>("parent_id"),
                field<&MoveFolder::at, codec::OptId>("at"),
                field<&MoveFolder::before>("before"))
VL_CODEC_RECORD(MoveFolderToEdge, "struct variant Action::MoveFolderToEdge",
                field<&MoveFolderToEdge::id, codec::Id>("id"),
                field<&MoveFolderToEdge::top>("top"))
VL_CODEC_RECORD(MoveEntryToTrash, "struct variant Action::MoveEntryToTrash",
                field<&MoveEntryToTrash::ids, codec::IdList>("ids"))
VL_CODEC_RECORD(OpenEntryWith, "struct variant Action::OpenEntryWith",
                field<&OpenEntryWith::ids, codec::IdList>("ids"),
                field<&OpenEntryWith::app_name>("app_name"),
                field<&OpenEntryWith::app_path>("app_path"))
VL_CODEC_RECORD(RefreshThumbs, "struct variant Action::RefreshThumbs",
                field<&RefreshThumbs::ids, codec::IdList>("ids"))
VL_CODEC_RECORD(CustomizeThumb, "struct variant Action::CustomizeThumb",
                field<&CustomizeThumb::id, codec::Id>("id"),
                field<&CustomizeThumb::path>("path"))
VL_CODEC_RECORD(ReUploadFiles, "struct variant Action::ReUploadFiles",
                field<&ReUploadFiles::ids, codec::IdList>("ids"))
VL_CODEC_RECORD(RestoreTrashEntry, "struct variant Action::RestoreTrashEntry",
                field<&RestoreTrashEntry::ids, codec::IdList>("ids"))
VL_CODEC_RECORD(UpdateEntryDescription, "struct variant Action::UpdateEntryDescription",
                field<&UpdateEntryDescription::ids, codec::IdList>("ids"),
                field<&UpdateEntryDescription::description>("description"))
VL_CODEC_RECORD(UpdateEntryLink, "struct variant Action::UpdateEntryLink",
                field<&UpdateEntryLink::ids, codec::IdList>("ids"),
                field<&UpdateEntryLink::link>("link"))
VL_CODEC_RECORD(UpdateEntryRating, "struct variant Action::UpdateEntryRating",
                field<&UpdateEntryRating::ids, codec::IdList>("ids"),
                field<&UpdateEntryRating::rating>("rating", optional))
VL_CODEC_RECORD(UpdateEntryName, "struct variant Action::UpdateEntryName",
                field<&UpdateEntryName::id, codec::Id>("id"),
                field<&UpdateEntryName::name>("name"))
VL_CODEC_RECORD(UpdateEntrySyncNormal, "struct variant Action::UpdateEntrySyncNormal",
                field<&UpdateEntrySyncNormal::id, codec::Id>("id"))
VL_CODEC_RECORD(UpdateEntryOnlyLocal, "struct variant Action::UpdateEntryOnlyLocal",
                field<&UpdateEntryOnlyLocal::id, codec::Id>("id"))
VL_CODEC_RECORD(UpdateEntryOnlyOnline, "struct variant Action::UpdateEntryOnlyOnline",
                field<&UpdateEntryOnlyOnline::id, codec::Id>("id"))
VL_CODEC_RECORD(UpdateEntryTags, "struct variant Action::UpdateEntryTags",
                field<&UpdateEntryTags::entry_ids, codec::IdList>("entry_ids"),
                field<&UpdateEntryTags::tags>("tags"))
VL_CODEC_RECORD(AddEntryTags, "struct variant Action::AddEntryTags",
                field<&AddEntryTags::entry_ids, codec::IdList>("entry_ids"),
                field<&AddEntryTags::tags>("tags"))
VL_CODEC_RECORD(RemoveEntryTags, "struct variant Action::RemoveEntryTags",
                field<&RemoveEntryTags::entry_ids, codec::IdList>("entry_ids"),
                field<&RemoveEntryTags::tag_ids>("tag_ids"))
VL_CODEC_RECORD(CreateTag, "struct variant Action::CreateTag",
                field<&CreateTag::name>("name"),
                field<&CreateTag::group_id, codec::OptId>("group_id"))
VL_CODEC_RECORD(DeleteTags, "struct variant Action::DeleteTags",
                field<&DeleteTags::tag_ids, codec::IdList>("tag_ids"))
VL_CODEC_RECORD(RenameTags, "struct variant Action::RenameTags",
                field<&RenameTags::tag_ids, codec::IdList>("tag_ids"),
                field<&RenameTags::to>("to"))
VL_CODEC_RECORD(CreateTagGroup, "struct variant Action::CreateTagGroup",
                field<&CreateTagGroup::name>("name"),
                field<&CreateTagGroup::color>("color", optional))
VL_CODEC_RECORD(DeleteTagGroup, "struct variant Action::DeleteTagGroup",
                field<&DeleteTagGroup::id, codec::Id>("id"))
VL_CODEC_RECORD(UpdateTagGroupName, "struct variant Action::UpdateTagGroupName",
                field<&UpdateTagGroupName::id, codec::Id>("id"),
                field<&UpdateTagGroupName::name>("name"))
VL_CODEC_RECORD(UpdateTagGroupColor, "struct variant Action::UpdateTagGroupColor",
                field<&UpdateTagGroupColor::id, codec::Id>("id"),
                field<&UpdateTagGroupColor::color>("color", optional))
VL_CODEC_RECORD(MoveTagsToGroup, "struct variant Action::MoveTagsToGroup",
                field<&MoveTagsToGroup::tag_ids, codec::IdList>("tag_ids"),
                field<&MoveTagsToGroup::group_id, codec::OptId>("group_id"))
VL_CODEC_RECORD(SortTagGroups, "struct variant Action::SortTagGroups",
                field<&SortTagGroups::group_ids, codec::IdList>("group_ids"),
                field<&SortTagGroups::at, codec::OptId>("at"),
                field<&SortTagGroups::before>("before"))

}  // namespace vellora::protocol::action
