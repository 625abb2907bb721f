// Operation: one library change as the cloud learns of it (and as other
// devices' changes come back), a tagged union of 27 kinds written as
// {"type": wire name, "data": {the kind's fields}}. The alternatives are in
// the kinds' fixed order; every field is written, none as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "vellora_core/db/model.h"
#include "vellora_core/media/metadata.h"
#include "vellora_core/syncer/records/remote_entry.h"

namespace vellora::core::syncer::remote {

namespace op {
using db::DateTime;
struct CreateEntry { RemoteEntry entry; };
struct DeleteEntry { std::int64_t id = 0; };
struct MoveEntry {
    std::int64_t id = 0;
    std::int64_t to_parent_id = 0;
    std::optional<std::string> name;  // the new name when the move renamed it
    std::optional<std::int64_t> ranking;
    DateTime updated_at{};
};
struct UpdateEntryName { std::int64_t id = 0; std::string name; DateTime updated_at{}; };
struct UpdateEntryDescription { std::int64_t id = 0; std::string description; DateTime updated_at{}; };
struct UpdateEntryLink { std::int64_t id = 0; std::string link; DateTime updated_at{}; };
struct UpdateEntryRating { std::int64_t id = 0; std::optional<std::int32_t> rating; DateTime updated_at{}; };
struct AddEntryTags { std::int64_t id = 0; std::vector<std::int64_t> tag_ids; DateTime updated_at{}; };
struct RemoveEntryTags { std::int64_t id = 0; std::vector<std::int64_t> tag_ids; DateTime updated_at{}; };
struct UpdateEntryTags { std::int64_t id = 0; std::vector<std::int64_t> tag_ids; DateTime updated_at{}; };
struct AddEntryMetadata { std::int64_t id = 0; db::Metadata metadata; };
struct UpdateEntryContent {
    std::int64_t id = 0;
    std::int64_t size = 0;
    std::string content_type;
    std::string content_hash;
    db::Metadata metadata;
    DateTime updated_at{};
};
struct UpdateMediaMetadata { std::int64_t id = 0; media::MediaMetadata metadata; };
struct MoveEntryToTrash {
    std::int64_t id = 0;
    std::int64_t to_parent_id = db::TRASH_ID;
    std::optional<std::string> to_name;      // only when it differs from the former name
    std::optional<std::string> source_path;  // library-relative folder it came from
    std::optional<DateTime> updated_at;
};
struct RestoreTrashEntry { std::int64_t id = 0; std::int64_t to_parent_id = 0; std::optional<DateTime> updated_at; };
struct UpdateEntryMetadata { std::int64_t id = 0; std::string content_type; db::Metadata metadata; };
struct CreateTag { std::int64_t id = 0; std::int32_t revision = 1; std::optional<std::int64_t> group_id; std::string name; };
struct DeleteTag { std::int64_t id = 0; };
struct UpdateTagName { std::int64_t id = 0; std::string name; };
struct MoveTagsToGroup { std::vector<RemoteTag> tags; std::optional<std::int64_t> group_id; };
struct CreateTagGroup {
    std::int64_t id = 0;
    std::int32_t revision = 1;
    std::string name;
    std::optional<std::string> color;
    std::int64_t ranking = 0;
};
struct DeleteTagGroup { std::int64_t id = 0; };
struct UpdateTagGroupName { std::int64_t id = 0; std::string name; };
struct UpdateTagGroupColor { std::int64_t id = 0; std::optional<std::string> color; };
struct UpdateTagGroupRanking { std::int64_t id = 0; std::int64_t ranking = 0; };
struct UpdateFolderRanking { std::int64_t id = 0; std::int64_t ranking = 0; };
struct UpdateFolderLayout { std::int64_t id = 0; std::optional<std::string> layout; };
}  // namespace op

using OperationVariant = std::variant<
    op::CreateEntry, op::DeleteEntry, op::MoveEntry, op::UpdateEntryName, op::UpdateEntryDescription,
    op::UpdateEntryLink, op::UpdateEntryRating, op::AddEntryTags, op::RemoveEntryTags, op::UpdateEntryTags,
    op::AddEntryMetadata, op::UpdateEntryContent, op::UpdateMediaMetadata, op::MoveEntryToTrash,
    op::RestoreTrashEntry, op::UpdateEntryMetadata, op::CreateTag, op::DeleteTag, op::UpdateTagName,
    op::MoveTagsToGroup, op::CreateTagGroup, op::DeleteTagGroup, op::UpdateTagGroupName, op::UpdateTagGroupColor,
    op::UpdateTagGroupRanking, op::UpdateFolderRanking, op::UpdateFolderLayout>;

struct Operation : OperationVariant {
    using OperationVariant::OperationVariant;
    Operation() : OperationVariant(op::DeleteEntry{}) {}

    // The value of "type": "create_entry", "delete_entry", ...
    std::string_view wire_name() const;
    // Compact JSON text; cannot fail.
    std::string serialize() const;
    // Reads the written form back (either key order, the [type, data] form,
    // unknown keys skipped). The pull's full reader comes with the sync.
    static Result<Operation, codec::Error> from_json(std::string_view text);
};
VL_CODEC_DECLARE_UNION(Operation);

}  // namespace vellora::core::syncer::remote
