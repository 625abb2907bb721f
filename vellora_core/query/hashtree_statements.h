// Statements on the hash-tree database, and which of them each store
// operation runs, in order, and whether inside one transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "vellora_core/query/builder.h"

namespace vellora::core::query {

struct HashTreeNodeRow {
    std::int32_t level = 0;
    std::int32_t bucket = 0;
    std::int32_t node_id = 0;
    Blob hash;
};

struct HashTreeLeafRow {
    Blob leaf_id;
    std::int32_t segment_id = 0;
    std::int32_t revision = 0;
    Blob hash;
};

QResult<Statement> select_leaf(const Blob& leaf_id);
QResult<Statement> select_segment_leaves(std::int32_t segment_id);
QResult<Statement> select_bucket_nodes(std::int32_t level, std::int32_t bucket);
QResult<Statement> select_dirty_segments();
QResult<Statement> replace_leaf(const HashTreeLeafRow& leaf);
QResult<Statement> replace_node(const HashTreeNodeRow& node);
QResult<Statement> mark_segment_dirty(std::int32_t segment_id);
QResult<Statement> delete_leaf(const Blob& leaf_id);
QResult<Statement> delete_all_nodes();
QResult<Statement> delete_all_leaves();
QResult<Statement> delete_all_dirty_segments();

// The statements of one write operation. When `transaction` is set they run
// between BEGIN and COMMIT; the first failure rolls all of them back.
struct StatementPlan {
    std::vector<Statement> statements;
    bool transaction = false;
};

QResult<StatementPlan> put_node_plan(const HashTreeNodeRow& node);
QResult<StatementPlan> put_nodes_plan(const std::vector<HashTreeNodeRow>& nodes);
QResult<StatementPlan> put_leaf_plan(const HashTreeLeafRow& leaf);
// No dirty marks: a rebuild computes its nodes itself.
QResult<StatementPlan> put_leaves_plan(const std::vector<HashTreeLeafRow>& leaves);
QResult<StatementPlan> delete_leaf_plan(const Blob& leaf_id, std::int32_t segment_id);
QResult<StatementPlan> clear_dirty_segments_plan();
QResult<StatementPlan> clear_plan();

}  // namespace vellora::core::query
