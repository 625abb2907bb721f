#include "vellora_core/syncer/records/operation.h"

#include "libs/codec/codec.h"
#include "vellora_core/syncer/records/wire_kinds.h"

namespace vellora::core::syncer::remote {
namespace op {

using wire::MetadataObject;
using wire::OptTime;
using wire::Time;
using IdList = wire::CloudIdList;

#define VL_OP_RECORD(T, ...) VL_CODEC_RECORD(T, "struct variant Operation::" #T, __VA_ARGS__)

VL_OP_RECORD(CreateEntry, field<&CreateEntry::entry>("entry"));
VL_OP_RECORD(DeleteEntry, field<&DeleteEntry::id, Id>("id"));
VL_OP_RECORD(MoveEntry,
             field<&MoveEntry::id, Id>("id"),
             field<&MoveEntry::to_parent_id, Id>("to_parent_id"),
             field<&MoveEntry::name>("name", optional),
             field<&MoveEntry::ranking, OptId>("ranking"),
             field<&MoveEntry::updated_at, Time>("updated_at"));
VL_OP_RECORD(UpdateEntryName,
             field<&UpdateEntryName::id, Id>("id"),
             field<&UpdateEntryName::name>("name"),
             field<&UpdateEntryName::updated_at, Time>("updated_at"));
VL_OP_RECORD(UpdateEntryDescription,
             field<&UpdateEntryDescription::id, Id>("id"),
             field<&UpdateEntryDescription::description>("description"),
             field<&UpdateEntryDescription::updated_at, Time>("updated_at"));
VL_OP_RECORD(UpdateEntryLink,
             field<&UpdateEntryLink::id, Id>("id"),
             field<&UpdateEntryLink::link>("link"),
             field<&UpdateEntryLink::updated_at, Time>("updated_at"));
VL_OP_RECORD(UpdateEntryRating,
             field<&UpdateEntryRating::id, Id>("id"),
             field<&UpdateEntryRating::rating>("rating", optional),
             field<&UpdateEntryRating::updated_at, Time>("updated_at"));
VL_OP_RECORD(AddEntryTags,
             field<&AddEntryTags::id, Id>("id"),
             field<&AddEntryTags::tag_ids, IdList>("tag_ids"),
             field<&AddEntryTags::updated_at, Time>("updated_at"));
VL_OP_RECORD(RemoveEntryTags,
             field<&RemoveEntryTags::id, Id>("id"),
             field<&RemoveEntryTags::tag_ids, IdList>("tag_ids"),
             field<&RemoveEntryTags::updated_at, Time>("updated_at"));
VL_OP_RECORD(UpdateEntryTags,
             field<&UpdateEntryTags::id, Id>("id"),
             field<&UpdateEntryTags::tag_ids, IdList>("tag_ids"),
             field<&UpdateEntryTags::updated_at, Time>("updated_at"));
VL_OP_RECORD(AddEntryMetadata,
             field<&AddEntryMetadata::id, Id>("id"),
             field<&AddEntryMetadata::metadata, MetadataObject>("metadata"));
VL_OP_RECORD(UpdateEntryContent,
             field<&UpdateEntryContent::id, Id>("id"),
             field<&UpdateEntryContent::size, Id>("size"),
             field<&UpdateEntryContent::content_type>("content_type"),
             field<&UpdateEntryContent::content_hash>("content_hash"),
             field<&UpdateEntryContent::metadata, MetadataObject>("metadata"),
             field<&UpdateEntryContent::updated_at, Time>("updated_at"));
VL_OP_RECORD(UpdateMediaMetadata,
             field<&UpdateMediaMetadata::id, Id>("id"),
             field<&UpdateMediaMetadata::metadata>("metadata"));
VL_OP_RECORD(MoveEntryToTrash,
             field<&MoveEntryToTrash::id, Id>("id"),
             field<&MoveEntryToTrash::to_parent_id, Id>("to_parent_id"),
             field<&MoveEntryToTrash::to_name>("to_name", optional),
             field<&MoveEntryToTrash::source_path>("source_path", optional),
             field<&MoveEntryToTrash::updated_at, OptTime>("updated_at"));
VL_OP_RECORD(RestoreTrashEntry,
             field<&RestoreTrashEntry::id, Id>("id"),
             field<&RestoreTrashEntry::to_parent_id, Id>("to_parent_id"),
             field<&RestoreTrashEntry::updated_at, OptTime>("updated_at"));
VL_OP_RECORD(UpdateEntryMetadata,
             field<&UpdateEntryMetadata::id, Id>("id"),
             field<&UpdateEntryMetadata::content_type>("content_type"),
             field<&UpdateEntryMetadata::metadata, MetadataObject>("metadata"));
VL_OP_RECORD(CreateTag,
             field<&CreateTag::id, Id>("id"),
             field<&CreateTag::revision>("revision"),
             field<&CreateTag::group_id, OptId>("group_id"),
             field<&CreateTag::name>("name"));
VL_OP_RECORD(DeleteTag, field<&DeleteTag::id, Id>("id"));
VL_OP_RECORD(UpdateTagName, field<&UpdateTagName::id, Id>("id"), field<&UpdateTagName::name>("name"));
VL_OP_RECORD(MoveTagsToGroup,
             field<&MoveTagsToGroup::tags>("tags"),
             field<&MoveTagsToGroup::group_id, OptId>("group_id"));
VL_OP_RECORD(CreateTagGroup,
             field<&CreateTagGroup::id, Id>("id"),
             field<&CreateTagGroup::revision>("revision"),
             field<&CreateTagGroup::name>("name"),
             field<&CreateTagGroup::color>("color", optional),
             field<&CreateTagGroup::ranking, Id>("ranking"));
VL_OP_RECORD(DeleteTagGroup, field<&DeleteTagGroup::id, Id>("id"));
VL_OP_RECORD(UpdateTagGroupName,
             field<&UpdateTagGroupName::id, Id>("id"),
             field<&UpdateTagGroupName::name>("name"));
VL_OP_RECORD(UpdateTagGroupColor,
             field<&UpdateTagGroupColor::id, Id>("id"),
             field<&UpdateTagGroupColor::color>("color", optional));
VL_OP_RECORD(UpdateTagGroupRanking,
             field<&UpdateTagGroupRanking::id, Id>("id"),
             field<&UpdateTagGroupRanking::ranking, Id>("ranking"));
VL_OP_RECORD(UpdateFolderRanking,
             field<&UpdateFolderRanking::id, Id>("id"),
             field<&UpdateFolderRanking::ranking, Id>("ranking"));
VL_OP_RECORD(UpdateFolderLayout,
             field<&UpdateFolderLayout::id, Id>("id"),
             field<&UpdateFolderLayout::layout>("layout", optional));

#undef VL_OP_RECORD

}  // namespace op

VL_CODEC_UNION(Operation, "Operation", adjacently("type", "data"),
               record("create_entry"), record("delete_entry"), record("move_entry"), record("update_entry_name"),
               record("update_entry_description"), record("update_entry_link"), record("update_entry_rating"),
               record("add_entry_tags"), record("remove_entry_tags"), record("update_entry_tags"),
               record("add_entry_metadata"), record("update_entry_content"), record("update_media_metadata"),
               record("move_entry_to_trash"), record("restore_trash_entry"), record("update_entry_metadata"),
               record("create_tag"), record("delete_tag"), record("update_tag_name"), record("move_tags_to_group"),
               record("create_tag_group"), record("delete_tag_group"), record("update_tag_group_name"),
               record("update_tag_group_color"), record("update_tag_group_ranking"),
               record("update_folder_ranking"), record("update_folder_layout"));

std::string_view Operation::wire_name() const {
    const auto& d = codec_desc(static_cast<const Operation*>(nullptr));
    return d.variants[index()].wire;
}

std::string Operation::serialize() const { return codec::write(*this); }

namespace {

// Where the reader stands once the whole value is read: past its last
// character (white space after it not counted).
void place_at_end(codec::Error& e, std::string_view text) {
    if (e.line != 0) return;
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    e.line = line;
    e.column = column;
    e.text += " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<Operation, codec::Error> Operation::from_json(std::string_view text) {
    auto v = codec::parse(text);
    if (!v.ok()) return err(std::move(v).error());
    // The outermost tag is a name: a number is no variant here.
    const codec::Value* tag = nullptr;
    if (v->is_object()) tag = v->find("type");
    if (v->is_array() && !v->as_array().empty()) tag = &v->as_array()[0];
    if (tag && !tag->is_string()) {
        codec::Error e = codec::invalid_type(*tag, "variant identifier");
        place_at_end(e, text);
        return err(std::move(e));
    }
    auto r = codec::read<Operation>(*v);
    if (!r.ok()) {
        codec::Error e = std::move(r).error();
        place_at_end(e, text);
        return err(std::move(e));
    }
    return std::move(r).value();
}

}  // namespace vellora::core::syncer::remote
