// The hash tree's own database, "hashtree.db" beside the library's main
// database: leaves, node hashes and the segments whose nodes are stale. Its
// content is derived data that a rebuild recreates at any time. One
// connection behind one mutex, shared by the tree and the rebuild.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/query/hashtree_statements.h"
#include "vellora_core/util/error.h"

namespace vellora::core::hashtree {

using NodeRow = query::HashTreeNodeRow;
using LeafRow = query::HashTreeLeafRow;

// The schema made when the file is new, in one transaction.
extern const char* const kHashTreeSchema;

class HashTreeStore {
public:
    // ":memory:" gives a private in-memory database.
    static Result<std::shared_ptr<HashTreeStore>, Error> open(const std::filesystem::path& path,
                                                              platform::FileSystem& files);

    explicit HashTreeStore(db::sqlite::Connection conn) : conn_(std::move(conn)) {}

    Result<std::optional<LeafRow>, Error> get_leaf(const std::vector<std::uint8_t>& leaf_id);
    Result<std::vector<NodeRow>, Error> get_nodes(std::int32_t level, std::int32_t bucket);
    Result<std::vector<LeafRow>, Error> get_segment_leaves(std::int32_t segment);
    Result<void, Error> put_node(const NodeRow& node);
    Result<int, Error> put_nodes(const std::vector<NodeRow>& nodes);
    // Also marks the leaf's segment dirty.
    Result<void, Error> put_leaf(const LeafRow& leaf);
    // Marks nothing dirty.
    Result<int, Error> put_leaves(const std::vector<LeafRow>& leaves);
    // Marks `segment` dirty, whether or not the leaf was stored.
    Result<void, Error> delete_leaf(const std::vector<std::uint8_t>& leaf_id, std::int32_t segment);
    Result<std::vector<std::uint32_t>, Error> dirty_segments();
    Result<void, Error> clear_dirty_segments();
    Result<void, Error> clear();

    // For checks: the connection, under the store's lock.
    template <class F>
    auto with_connection(F f) {
        std::lock_guard l(mu_);
        return f(conn_);
    }

private:
    Result<int, Error> run(const query::QResult<query::StatementPlan>& plan);

    std::mutex mu_;
    db::sqlite::Connection conn_;
};

}  // namespace vellora::core::hashtree
