// Statements on the tags and tag_groups tables. A tag looked up by name always
// states its group: IS NULL for ungrouped tags, never "= NULL".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellora_core/db/model.h"
#include "vellora_core/query/builder.h"

namespace vellora::core::query {

QResult<Statement> select_tag_by_id(std::int64_t id);
QResult<Statement> select_ungrouped_tag_by_name(const std::string& name);
QResult<Statement> select_grouped_tag_by_name(const std::string& name, std::int64_t group_id);
QResult<Statement> select_tags_by_name(const std::string& name);
QResult<Statement> select_tags_of_group(std::int64_t group_id);
QResult<Statement> select_tags_by_ids(const std::vector<std::int64_t>& ids);
QResult<Statement> select_all_tags();
// group_id is left out for a tag without a group.
QResult<Statement> insert_tag(const db::Tag& tag);
// The given row replaces the stored one, revision as given.
QResult<Statement> update_tag_row(const db::Tag& tag);
QResult<Statement> update_tag(std::int64_t id, const std::string& name, const std::string& pinyin,
                              const std::string& category);
QResult<Statement> move_tag_to_group(std::int64_t id, std::optional<std::int64_t> group_id, const std::string& name);
QResult<Statement> move_tag_to_group_with_revision(std::int64_t id, std::int32_t revision,
                                                   std::optional<std::int64_t> group_id, const std::string& name);
QResult<Statement> delete_tag(std::int64_t id);

QResult<Statement> select_tag_group_by_id(std::int64_t id);
QResult<Statement> select_tag_group_by_name(const std::string& name);
QResult<Statement> select_all_tag_groups();
QResult<Statement> select_last_tag_group();
// color is left out for a group without one.
QResult<Statement> insert_tag_group(const db::TagGroup& group);
QResult<Statement> update_tag_group_row(const db::TagGroup& group);
QResult<Statement> update_tag_group_name(std::int64_t id, const std::string& name, const std::string& pinyin);
QResult<Statement> update_tag_group_color(std::int64_t id, const std::optional<std::string>& color);
QResult<Statement> update_tag_group_ranking(std::int64_t id, std::int64_t ranking);
QResult<Statement> delete_tag_group(std::int64_t id);

}  // namespace vellora::core::query
