#include "vellora_core/records/library_records.h"

#include "libs/codec/codec.h"

namespace vellora::core::db {

VL_CODEC_ENUM(SortBy, "SortBy", "id", "ranking", "name", "size", "dimensions", "rating", "created_at", "updated_at",
              "deleted_at", "creation", "modification")
VL_CODEC_ENUM(SortOrder, "SortOrder", "asc", "desc")

VL_CODEC_RECORD(Folder, "struct Folder",
                field<&Folder::entry_id, Id>("entry_id"),
                field<&Folder::revision>("revision"),
                field<&Folder::file_count>("file_count"),
                field<&Folder::folder_count>("folder_count"),
                field<&Folder::ranking, Id>("ranking"),
                field<&Folder::layout>("layout", optional),
                field<&Folder::sort_by>("sort_by", optional),
                field<&Folder::sort_order>("sort_order", optional))

VL_CODEC_RECORD(Tag, "struct Tag",
                field<&Tag::id, Id>("id"),
                field<&Tag::revision>("revision"),
                field<&Tag::group_id, OptId>("group_id"),
                field<&Tag::name>("name"),
                field<&Tag::pinyin>("pinyin"),
                field<&Tag::category>("category"))

VL_CODEC_RECORD(TagGroup, "struct TagGroup",
                field<&TagGroup::id, Id>("id"),
                field<&TagGroup::revision>("revision"),
                field<&TagGroup::name>("name"),
                field<&TagGroup::pinyin>("pinyin"),
                field<&TagGroup::color>("color", optional),
                field<&TagGroup::ranking, Id>("ranking"))

}  // namespace vellora::core::db
