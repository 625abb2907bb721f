/*
 * Builds single statements on the node, leaf and dirty-segment tables and groups them into ordered
 * plans for the caller to run. A plan function pushes its statements one after another and returns
 * the first build error instead of a partial plan. Putting or deleting a single leaf also marks
 * its segment dirty in the same transaction, so the change and its mark are stored together or not
 * at all. Plans that hold one statement carry no transaction flag.
 */
#include "vellora_core/query/hashtree_statements.h"

#include "vellora_core/query/columns.h"

namespace vellora::core::query {

namespace N = hashtree_nodes;
namespace L = hashtree_leaves;
namespace D = hashtree_dirty_segments;

QResult<Statement> select_leaf(const Blob& leaf_id) {
    SelectSpec s;
    s.table = L::table;
    s.columns = {L::row.begin(), L::row.end()};
    s.where.add(filter::eq(L::leaf_id, leaf_id));
    s.limit = 1;
    return select(s);
}

QResult<Statement> select_segment_leaves(std::int32_t segment_id) {
    SelectSpec s;
    s.table = L::table;
    s.columns = {L::row.begin(), L::row.end()};
    s.where.add(filter::eq(L::segment_id, std::int64_t{segment_id}));
    // SQLite compares blobs byte by byte, so leaves come in the same order however they were
    // inserted: an id starting with 0x01 precedes one starting with 0x20.
    s.order = {{L::leaf_id, Dir::Asc}};
    return select(s);
}

QResult<Statement> select_bucket_nodes(std::int32_t level, std::int32_t bucket) {
    SelectSpec s;
    s.table = N::table;
    s.columns = {N::row.begin(), N::row.end()};
    // Both conditions must hold. No order is set, so callers that need one must sort by node_id
    // themselves.
    s.where.add(filter::eq(N::level, std::int64_t{level})).add(filter::eq(N::bucket, std::int64_t{bucket}));
    return select(s);
}

QResult<Statement> select_dirty_segments() {
    SelectSpec s;
    s.table = D::table;
    s.columns = {D::segment_id};
    return select(s);
}

// Writing a known leaf_id again replaces the stored row instead of failing on the key.
QResult<Statement> replace_leaf(const HashTreeLeafRow& leaf) {
    return replace(L::table, {Assign::set(L::leaf_id, leaf.leaf_id), Assign::set(L::segment_id, std::int64_t{leaf.segment_id}),
                              Assign::set(L::revision, std::int64_t{leaf.revision}), Assign::set(L::hash, leaf.hash)});
}

QResult<Statement> replace_node(const HashTreeNodeRow& node) {
    return replace(N::table, {Assign::set(N::level, std::int64_t{node.level}), Assign::set(N::bucket, std::int64_t{node.bucket}),
                              Assign::set(N::node_id, std::int64_t{node.node_id}), Assign::set(N::hash, node.hash)});
}

// A replace makes marking repeatable: three puts into segment 3 leave one row, where a plain
// insert would fail on the second.
QResult<Statement> mark_segment_dirty(std::int32_t segment_id) {
    return replace(D::table, {Assign::set(D::segment_id, std::int64_t{segment_id})});
}

QResult<Statement> delete_leaf(const Blob& leaf_id) {
    return delete_from(L::table, Condition().add(filter::eq(L::leaf_id, leaf_id)));
}

// Passing nullopt instead of a condition asks for the delete of all rows, here and in the next
// two.
QResult<Statement> delete_all_nodes() { return delete_from(N::table, std::nullopt); }
QResult<Statement> delete_all_leaves() { return delete_from(L::table, std::nullopt); }
QResult<Statement> delete_all_dirty_segments() { return delete_from(D::table, std::nullopt); }

namespace {
// Moves a built statement onto the end of the plan, or hands back its error and leaves the plan as
// it was. Statements run in push order.
Result<void, QueryError> push(StatementPlan& plan, QResult<Statement> st) {
    if (!st) return err(std::move(st).error());
    plan.statements.push_back(std::move(st).value());
    return {};
}
}  // namespace

QResult<StatementPlan> put_node_plan(const HashTreeNodeRow& node) {
    StatementPlan plan;
    VL_TRY(push(plan, replace_node(node)));
    return plan;
}

QResult<StatementPlan> put_nodes_plan(const std::vector<HashTreeNodeRow>& nodes) {
    // The empty braces are the statement list and true is the transaction flag. An empty input
    // gives a valid plan with no statements.
    StatementPlan plan{{}, true};
    for (const HashTreeNodeRow& n : nodes) VL_TRY(push(plan, replace_node(n)));
    return plan;
}

// Without the shared transaction, a failure between the two statements could leave a changed leaf
// whose segment is not marked.
QResult<StatementPlan> put_leaf_plan(const HashTreeLeafRow& leaf) {
    StatementPlan plan{{}, true};
    VL_TRY(push(plan, replace_leaf(leaf)));
    VL_TRY(push(plan, mark_segment_dirty(leaf.segment_id)));
    return plan;
}

// One bad leaf undoes the whole call: if the second of three fails, the first is rolled back and
// the third does not run.
QResult<StatementPlan> put_leaves_plan(const std::vector<HashTreeLeafRow>& leaves) {
    StatementPlan plan{{}, true};
    for (const HashTreeLeafRow& l : leaves) VL_TRY(push(plan, replace_leaf(l)));
    return plan;
}

// The segment comes from the caller because the leaf row is not read. The mark is set even when no
// leaf matched, since deleting an absent row is no error.
QResult<StatementPlan> delete_leaf_plan(const Blob& leaf_id, std::int32_t segment_id) {
    StatementPlan plan{{}, true};
    VL_TRY(push(plan, delete_leaf(leaf_id)));
    VL_TRY(push(plan, mark_segment_dirty(segment_id)));
    return plan;
}

QResult<StatementPlan> clear_dirty_segments_plan() {
    StatementPlan plan;
    VL_TRY(push(plan, delete_all_dirty_segments()));
    return plan;
}

// The three tables are emptied together, so a failure cannot leave nodes or marks behind for
// leaves that are gone.
QResult<StatementPlan> clear_plan() {
    StatementPlan plan{{}, true};
    VL_TRY(push(plan, delete_all_nodes()));
    VL_TRY(push(plan, delete_all_leaves()));
    VL_TRY(push(plan, delete_all_dirty_segments()));
    return plan;
}

}  // namespace vellora::core::query
