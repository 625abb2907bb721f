// The tag and tag-group SQL: lookups, the writer-side creation of tags and tag
// groups, renames, moves and deletes. Each runs on the connection it is given
// (the writer's, inside the open transaction, or a thread's attached one) and
// appends its change event to `events` when a list is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/db/tag_forms.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db::tags {

// Select lists of whole rows, table-qualified and quoted, in field order.
extern const char* const kTagColumns;
extern const char* const kTagGroupColumns;

// Positional row readers for statements selecting the lists above.
Result<Tag, Error> read_tag(const sqlite::Statement& st);
Result<TagGroup, Error> read_tag_group(const sqlite::Statement& st);

Result<std::optional<Tag>, Error> fetch_tag_with_conn(sqlite::Connection& conn, std::int64_t id);
Result<std::optional<TagGroup>, Error> fetch_tag_group_with_conn(sqlite::Connection& conn, std::int64_t id);

Result<std::vector<Tag>, Error> load_all_tags_with_conn(sqlite::Connection& conn);
Result<std::vector<Tag>, Error> load_tags_by_ids_with_conn(sqlite::Connection& conn,
                                                           const std::vector<std::int64_t>& ids);
Result<std::vector<Tag>, Error> find_tags_by_name_with_conn(sqlite::Connection& conn, const std::string& name);
Result<std::vector<TagGroup>, Error> load_all_tag_groups_with_conn(sqlite::Connection& conn);

// The same reads on the thread's attached connection or a pooled one.
Result<std::vector<Tag>, Error> load_all_tags(Database& db);
Result<std::vector<Tag>, Error> load_tags_by_ids(Database& db, const std::vector<std::int64_t>& ids);
Result<std::vector<Tag>, Error> find_tags_by_name(Database& db, const std::string& name);
Result<std::vector<TagGroup>, Error> load_all_tag_groups(Database& db);
// Ids of the entries (the trash included) whose tags text holds the tag id as
// one of its "|"-separated decimal pieces, in id order.
Result<std::vector<std::int64_t>, Error> entry_ids_with_tag(Database& db, std::int64_t tag_id);
// create_tag below, through the writer.
Result<Tag, Error> create_tag(Database& db, const Tag& tag);

// Inserts `tag`, or overwrites the row with its id (pinyin and category then
// recomputed from the name, revision stored as given). A `fresh_id` was just
// made for this tag: a row already holding it is never overwritten, the
// insert fails on the unique id instead.
Result<Tag, Error> create_tag(sqlite::Connection& conn, const Tag& tag, EventList* events, bool fresh_id = false);
Result<std::optional<Tag>, Error> delete_tag(sqlite::Connection& conn, std::int64_t id, EventList* events);
Result<std::optional<Tag>, Error> update_tag(sqlite::Connection& conn, std::int64_t id, const std::string& name,
                                             EventList* events);
Result<std::vector<Tag>, Error> move_tags_to_group(sqlite::Connection& conn, const std::vector<Tag>& tags,
                                                   std::optional<std::int64_t> group_id, EventList* events);
Result<std::vector<Tag>, Error> update_tags(sqlite::Connection& conn, const std::vector<Tag>& tags,
                                            EventList* events);

// The ranking after the highest one `h` (none: no group yet).
std::int64_t next_group_ranking(std::optional<std::int64_t> h);
// Inserts `group`, or overwrites the row with its id; `fresh_id` as for create_tag.
Result<TagGroup, Error> create_tag_group(sqlite::Connection& conn, const TagGroup& group, EventList* events,
                                         bool fresh_id = false);
Result<std::optional<TagGroup>, Error> delete_tag_group(sqlite::Connection& conn, std::int64_t id,
                                                        EventList* events);
Result<std::optional<TagGroup>, Error> update_tag_group_name(sqlite::Connection& conn, std::int64_t id,
                                                             const std::string& name, EventList* events);
Result<std::optional<TagGroup>, Error> update_tag_group_color(sqlite::Connection& conn, std::int64_t id,
                                                              const std::optional<std::string>& color,
                                                              EventList* events);
Result<std::optional<TagGroup>, Error> update_tag_group_ranking(sqlite::Connection& conn, std::int64_t id,
                                                                std::int64_t ranking, EventList* events);

}  // namespace vellora::core::db::tags
