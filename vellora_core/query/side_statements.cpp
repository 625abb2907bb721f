#include "vellora_core/query/side_statements.h"

#include "vellora_core/query/columns.h"

namespace vellora::core::query {

QResult<Statement> select_kv(const std::string& key) {
    SelectSpec s;
    s.table = kvs::table;
    s.columns = {kvs::k, kvs::v};
    s.where.add(filter::eq(kvs::k, key));
    s.limit = 1;
    return select(s);
}

QResult<Statement> replace_kv(const std::string& key, const std::string& json) {
    return replace(kvs::table, {Assign::set(kvs::k, key), Assign::set(kvs::v, json)});
}

QResult<Statement> delete_kv(const std::string& key) {
    return delete_from(kvs::table, Condition().add(filter::eq(kvs::k, key)));
}

QResult<Statement> select_oldest_remote_events(std::int64_t limit) {
    namespace R = remote_events;
    SelectSpec s;
    s.table = R::table;
    s.columns = {R::id, R::revision, R::data, R::created_at};
    s.order = {{R::id, Dir::None}};
    s.limit = limit;
    return select(s);
}

QResult<Statement> insert_remote_event(std::int32_t revision, const std::string& data) {
    namespace R = remote_events;
    return insert(R::table, {Assign::set(R::revision, std::int64_t{revision}), Assign::set(R::data, data)});
}

QResult<Statement> delete_remote_events_range(std::int64_t first_id, std::int64_t last_id) {
    namespace R = remote_events;
    return delete_from(R::table, Condition().add(filter::closed_range(R::id, first_id, last_id)));
}

QResult<Statement> select_block_index(const std::string& file_hash) {
    namespace B = block_indexes;
    SelectSpec s;
    s.table = B::table;
    s.columns = {B::file_hash, B::blocks};
    s.where.add(filter::eq(B::file_hash, file_hash));
    s.limit = 1;
    return select(s);
}

QResult<Statement> replace_block_index(const std::string& file_hash, const std::string& blocks_json) {
    namespace B = block_indexes;
    return replace(B::table, {Assign::set(B::file_hash, file_hash), Assign::set(B::blocks, blocks_json)});
}

QResult<Statement> delete_block_index(const std::string& file_hash) {
    namespace B = block_indexes;
    return delete_from(B::table, Condition().add(filter::eq(B::file_hash, file_hash)));
}

QResult<Statement> select_thumbnail(const std::string& key) {
    namespace H = thumbnails;
    SelectSpec s;
    s.table = H::table;
    s.columns = {H::key, H::content_type, H::width, H::height, H::size, H::hash, H::data, H::created_at, H::accessed_at};
    s.where.add(filter::eq(H::key, key));
    s.limit = 1;
    return select(s);
}

QResult<Statement> replace_thumbnail(const std::string& key, const std::string& content_type, std::int32_t width,
                                     std::int32_t height, std::int32_t size, const std::string& hash,
                                     const Blob& data) {
    namespace H = thumbnails;
    return replace(H::table, {Assign::set(H::key, key), Assign::set(H::content_type, content_type),
                              Assign::set(H::width, std::int64_t{width}), Assign::set(H::height, std::int64_t{height}),
                              Assign::set(H::size, std::int64_t{size}), Assign::set(H::hash, hash),
                              Assign::set(H::data, data)});
}

QResult<Statement> delete_thumbnail(const std::string& key) {
    namespace H = thumbnails;
    return delete_from(H::table, Condition().add(filter::eq(H::key, key)));
}

}  // namespace vellora::core::query
