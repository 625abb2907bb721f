// Table and column names of the library databases, with the SQL type each
// column binds as, mirroring the schemas; these constants are
// the only names that reach statement texts. Bit rates bind as 64-bit values.
#pragma once

#include <array>

#include "vellora_core/query/builder.h"

namespace vellora::core::query {

namespace entries {
inline constexpr std::string_view table = "entries";
inline constexpr Column id{table, "id", SqlType::BigInt};
inline constexpr Column revision{table, "revision", SqlType::Int};
inline constexpr Column parent_id{table, "parent_id", SqlType::BigInt};
inline constexpr Column name{table, "name", SqlType::Text};
inline constexpr Column kind{table, "kind", SqlType::SmallInt};
inline constexpr Column description{table, "description", SqlType::Text};
inline constexpr Column link{table, "link", SqlType::Text};
inline constexpr Column tags{table, "tags", SqlType::Text};
inline constexpr Column rating{table, "rating", SqlType::Int};
inline constexpr Column size{table, "size", SqlType::BigInt};
inline constexpr Column content_type{table, "content_type", SqlType::Text};
inline constexpr Column content_hash{table, "content_hash", SqlType::Text};
inline constexpr Column metadata{table, "metadata", SqlType::Text};
inline constexpr Column ranking{table, "ranking", SqlType::BigInt};
inline constexpr Column created_at{table, "created_at", SqlType::Timestamp};
inline constexpr Column updated_at{table, "updated_at", SqlType::Timestamp};
inline constexpr Column source_path{table, "source_path", SqlType::Text};
inline constexpr Column name_pinyin{table, "name_pinyin", SqlType::Text};
inline constexpr Column status{table, "status", SqlType::BigInt};
inline constexpr Column inode{table, "inode", SqlType::BigInt};
inline constexpr Column mtime{table, "mtime", SqlType::BigInt};
inline constexpr Column is_hidden{table, "is_hidden", SqlType::SmallInt};
inline constexpr Column is_deleted{table, "is_deleted", SqlType::Bool};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 23> row{id, revision, parent_id, name, kind, description, link, tags, rating, size, content_type, content_hash, metadata, ranking, created_at, updated_at, source_path, name_pinyin, status, inode, mtime, is_hidden, is_deleted};
}  // namespace entries

namespace folders {
inline constexpr std::string_view table = "folders";
inline constexpr Column entry_id{table, "entry_id", SqlType::BigInt};
inline constexpr Column revision{table, "revision", SqlType::Int};
inline constexpr Column file_count{table, "file_count", SqlType::Int};
inline constexpr Column folder_count{table, "folder_count", SqlType::Int};
inline constexpr Column ranking{table, "ranking", SqlType::BigInt};
inline constexpr Column layout{table, "layout", SqlType::Text};
inline constexpr Column sort_by{table, "sort_by", SqlType::Text};
inline constexpr Column sort_order{table, "sort_order", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 8> row{entry_id, revision, file_count, folder_count, ranking, layout, sort_by, sort_order};
}  // namespace folders

namespace entry_counters {
inline constexpr std::string_view table = "entry_counters";
inline constexpr Column entry_id{table, "entry_id", SqlType::BigInt};
inline constexpr Column file_count{table, "file_count", SqlType::Int};
inline constexpr Column folder_count{table, "folder_count", SqlType::Int};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 3> row{entry_id, file_count, folder_count};
}  // namespace entry_counters

namespace tags {
inline constexpr std::string_view table = "tags";
inline constexpr Column id{table, "id", SqlType::BigInt};
inline constexpr Column revision{table, "revision", SqlType::Int};
inline constexpr Column group_id{table, "group_id", SqlType::BigInt};
inline constexpr Column name{table, "name", SqlType::Text};
inline constexpr Column pinyin{table, "pinyin", SqlType::Text};
inline constexpr Column category{table, "category", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 6> row{id, revision, group_id, name, pinyin, category};
}  // namespace tags

namespace tag_groups {
inline constexpr std::string_view table = "tag_groups";
inline constexpr Column id{table, "id", SqlType::BigInt};
inline constexpr Column revision{table, "revision", SqlType::Int};
inline constexpr Column name{table, "name", SqlType::Text};
inline constexpr Column pinyin{table, "pinyin", SqlType::Text};
inline constexpr Column color{table, "color", SqlType::Text};
inline constexpr Column ranking{table, "ranking", SqlType::BigInt};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 6> row{id, revision, name, pinyin, color, ranking};
}  // namespace tag_groups

namespace tasks {
inline constexpr std::string_view table = "tasks";
inline constexpr Column id{table, "id", SqlType::BigInt};
inline constexpr Column name{table, "name", SqlType::Text};
inline constexpr Column key{table, "key", SqlType::Text};
inline constexpr Column priority{table, "priority", SqlType::Int};
inline constexpr Column is_long{table, "is_long", SqlType::Bool};
inline constexpr Column created_at{table, "created_at", SqlType::Timestamp};
inline constexpr Column run_at{table, "run_at", SqlType::Timestamp};
inline constexpr Column data{table, "data", SqlType::Text};
inline constexpr Column cascades{table, "cascades", SqlType::Text};
inline constexpr Column status{table, "status", SqlType::SmallInt};
inline constexpr Column run_count{table, "run_count", SqlType::Int};
inline constexpr Column progress{table, "progress", SqlType::Text};
inline constexpr Column message{table, "message", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 13> row{id, name, key, priority, is_long, created_at, run_at, data, cascades, status, run_count, progress, message};
}  // namespace tasks

namespace media {
inline constexpr std::string_view table = "media";
inline constexpr Column entry_id{table, "entry_id", SqlType::BigInt};
inline constexpr Column duration{table, "duration", SqlType::Real};
inline constexpr Column bit_rate{table, "bit_rate", SqlType::BigInt};
inline constexpr Column stream_count{table, "stream_count", SqlType::Int};
inline constexpr Column chapter_count{table, "chapter_count", SqlType::Int};
inline constexpr Column format{table, "format", SqlType::Text};
inline constexpr Column extra{table, "extra", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 7> row{entry_id, duration, bit_rate, stream_count, chapter_count, format, extra};
}  // namespace media

namespace audios {
inline constexpr std::string_view table = "audios";
inline constexpr Column entry_id{table, "entry_id", SqlType::BigInt};
inline constexpr Column stream_index{table, "stream_index", SqlType::Int};
inline constexpr Column channel_count{table, "channel_count", SqlType::Int};
inline constexpr Column codec_name{table, "codec_name", SqlType::Text};
inline constexpr Column codec_tag{table, "codec_tag", SqlType::Text};
inline constexpr Column bit_rate{table, "bit_rate", SqlType::BigInt};
inline constexpr Column max_bit_rate{table, "max_bit_rate", SqlType::BigInt};
inline constexpr Column bpm{table, "bpm", SqlType::Int};
inline constexpr Column extra{table, "extra", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 9> row{entry_id, stream_index, channel_count, codec_name, codec_tag, bit_rate, max_bit_rate, bpm, extra};
}  // namespace audios

namespace videos {
inline constexpr std::string_view table = "videos";
inline constexpr Column entry_id{table, "entry_id", SqlType::BigInt};
inline constexpr Column stream_index{table, "stream_index", SqlType::Int};
inline constexpr Column codec_name{table, "codec_name", SqlType::Text};
inline constexpr Column codec_tag{table, "codec_tag", SqlType::Text};
inline constexpr Column bit_rate{table, "bit_rate", SqlType::BigInt};
inline constexpr Column max_bit_rate{table, "max_bit_rate", SqlType::BigInt};
inline constexpr Column pix_fmt{table, "pix_fmt", SqlType::Text};
inline constexpr Column fps{table, "fps", SqlType::Real};
inline constexpr Column extra{table, "extra", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 9> row{entry_id, stream_index, codec_name, codec_tag, bit_rate, max_bit_rate, pix_fmt, fps, extra};
}  // namespace videos

namespace kvs {
inline constexpr std::string_view table = "kvs";
inline constexpr Column k{table, "k", SqlType::Text};
inline constexpr Column v{table, "v", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 2> row{k, v};
}  // namespace kvs

namespace remote_events {
inline constexpr std::string_view table = "remote_events";
inline constexpr Column id{table, "id", SqlType::BigInt};
inline constexpr Column revision{table, "revision", SqlType::Int};
inline constexpr Column created_at{table, "created_at", SqlType::Timestamp};
inline constexpr Column data{table, "data", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 4> row{id, revision, created_at, data};
}  // namespace remote_events

namespace block_indexes {
inline constexpr std::string_view table = "block_indexes";
inline constexpr Column file_hash{table, "file_hash", SqlType::Text};
inline constexpr Column blocks{table, "blocks", SqlType::Text};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 2> row{file_hash, blocks};
}  // namespace block_indexes

namespace thumbnails {
inline constexpr std::string_view table = "thumbnails";
inline constexpr Column key{table, "key", SqlType::Text};
inline constexpr Column content_type{table, "content_type", SqlType::Text};
inline constexpr Column width{table, "width", SqlType::Int};
inline constexpr Column height{table, "height", SqlType::Int};
inline constexpr Column size{table, "size", SqlType::Int};
inline constexpr Column hash{table, "hash", SqlType::Text};
inline constexpr Column created_at{table, "created_at", SqlType::Timestamp};
inline constexpr Column accessed_at{table, "accessed_at", SqlType::Timestamp};
inline constexpr Column data{table, "data", SqlType::Blob};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 9> row{key, content_type, width, height, size, hash, created_at, accessed_at, data};
}  // namespace thumbnails

namespace hashtree_nodes {
inline constexpr std::string_view table = "hashtree_nodes";
inline constexpr Column level{table, "level", SqlType::Int};
inline constexpr Column bucket{table, "bucket", SqlType::Int};
inline constexpr Column node_id{table, "node_id", SqlType::Int};
inline constexpr Column hash{table, "hash", SqlType::Blob};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 4> row{level, bucket, node_id, hash};
}  // namespace hashtree_nodes

namespace hashtree_leaves {
inline constexpr std::string_view table = "hashtree_leaves";
inline constexpr Column leaf_id{table, "leaf_id", SqlType::Blob};
inline constexpr Column segment_id{table, "segment_id", SqlType::Int};
inline constexpr Column revision{table, "revision", SqlType::Int};
inline constexpr Column hash{table, "hash", SqlType::Blob};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 4> row{leaf_id, segment_id, revision, hash};
}  // namespace hashtree_leaves

namespace hashtree_dirty_segments {
inline constexpr std::string_view table = "hashtree_dirty_segments";
inline constexpr Column segment_id{table, "segment_id", SqlType::Int};
// Whole-row select list, declaration order.
inline constexpr std::array<Column, 1> row{segment_id};
}  // namespace hashtree_dirty_segments

}  // namespace vellora::core::query
