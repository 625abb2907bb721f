// Statements on the small stores: the key-value table and the remote event
// queue of main.db, block indexes (blocks.db) and thumbnails (thumbs.db).
#pragma once

#include <cstdint>
#include <string>

#include "vellora_core/query/builder.h"

namespace vellora::core::query {

QResult<Statement> select_kv(const std::string& key);
QResult<Statement> replace_kv(const std::string& key, const std::string& json);
QResult<Statement> delete_kv(const std::string& key);

// Select list: id, revision, data, created_at.
QResult<Statement> select_oldest_remote_events(std::int64_t limit);
QResult<Statement> insert_remote_event(std::int32_t revision, const std::string& data);
QResult<Statement> delete_remote_events_range(std::int64_t first_id, std::int64_t last_id);

QResult<Statement> select_block_index(const std::string& file_hash);
QResult<Statement> replace_block_index(const std::string& file_hash, const std::string& blocks_json);
QResult<Statement> delete_block_index(const std::string& file_hash);

// Select list puts data before the two times.
QResult<Statement> select_thumbnail(const std::string& key);
// A REPLACE: created_at and accessed_at restart at their defaults.
QResult<Statement> replace_thumbnail(const std::string& key, const std::string& content_type, std::int32_t width,
                                     std::int32_t height, std::int32_t size, const std::string& hash,
                                     const Blob& data);
QResult<Statement> delete_thumbnail(const std::string& key);

}  // namespace vellora::core::query
