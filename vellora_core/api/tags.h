// Tag and tag-group operations: creating, renaming, moving and deleting tags;
// creating, renaming, recolouring, ranking, deleting and sorting tag groups.
// The writes go to the database directly; every change that was written is
// queued for the cloud, whatever the state of any entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vellora_core/api/op_frame.h"

namespace vellora::core::api {

namespace tag {
// The name trimmed of Unicode white space. Error::InvalidName "标签名不合法："
// followed by the raw name when it holds a line feed or a NUL, "标签名不为空"
// when nothing is left.
ApiResult<std::string> validate_name(const std::string& name);
// The refusal validate_name gives, for a name from the cloud: one that passes
// is stored as the cloud has it, so that both sides keep one name.
ApiResult<void> check_cloud_name(const std::string& name);
}  // namespace tag

// The tag with exactly this name in the group (none: among tags without a group).
ApiResult<std::optional<Tag>> find_tag_by_name(db::Database& db, std::optional<std::int64_t> group_id,
                                               const std::string& name);

// A new tag (fresh id, revision 1) created through create_tag.
ApiResult<Tag> create_tag_from_name(Stores& ctx, std::string name, std::optional<std::int64_t> group_id);
// Creates a fully built tag: the name is validated and trimmed, and must be
// free in its group ("标签创建失败 当前标签组下已存在同名标签"). A tag with a
// `fresh_id` never overwrites a row holding its id; others do.
ApiResult<Tag> create_tag(Stores& ctx, Tag tag, bool fresh_id = false);
// The deleted tag, or none. Entries that carry the id keep it.
ApiResult<std::optional<Tag>> delete_tag(Stores& ctx, std::int64_t id);
// Moves the tags into the group (none: out of every group), each under a name
// free there. Tags already in the group are left out; the stored tags moved.
ApiResult<std::vector<Tag>> move_tags_to_group(Stores& ctx, std::vector<Tag> tags, std::optional<std::int64_t> group_id);
// Renames a tag; none when there is no tag or the name is unchanged.
ApiResult<std::optional<Tag>> update_tag_name(Stores& ctx, std::int64_t id, std::string name);

// Creates a group; an unset ranking (the smallest value) places it last.
// `fresh_id` as for create_tag. A name another group holds takes a numbered
// form, unless `keep_name`: then the unique index refuses it, so that of two
// creates of one name at once only one makes a group.
ApiResult<TagGroup> create_tag_group(Stores& ctx, TagGroup group, bool fresh_id = false, bool keep_name = false);
ApiResult<std::optional<TagGroup>> update_tag_group_name(Stores& ctx, std::int64_t id, std::string name);
// none clears the colour.
ApiResult<std::optional<TagGroup>> update_tag_group_color(Stores& ctx, std::int64_t id, std::optional<std::string> color);
ApiResult<std::optional<TagGroup>> update_tag_group_ranking(Stores& ctx, std::int64_t id, std::int64_t ranking);
// Moves the group's tags out of it first, then deletes the group.
// The tags still in the group, moved out of every group under free names.
ApiResult<std::vector<Tag>> move_group_tags_out(Stores& ctx, std::int64_t group_id);
ApiResult<std::optional<TagGroup>> delete_tag_group(Stores& ctx, std::int64_t id);

// The new rankings of the groups `ids` placed before or after `target` (no
// target, or one that is moved itself or unknown: after the last group). Other
// groups are renumbered only when there is no room; the caller writes the pairs.
ApiResult<std::vector<std::pair<std::int64_t, std::int64_t>>> sort_tag_groups(Stores& ctx,
                                                                              std::vector<std::int64_t> ids,
                                                                              std::optional<std::int64_t> target,
                                                                              bool before);

}  // namespace vellora::core::api
