/*
 * Passes delete operations from writers to cursors through a singly linked chain of blocks. push()
 * only appends to the pending list; the first cursor that runs off the end of the last block moves
 * that list into a new block, links it and makes it the last one. Operations in a block do not
 * change, so they are read without a lock. Cursors own the blocks ahead of them, while the queue
 * keeps only a weak reference. Where both locks are taken, the link's comes before the queue's.
 */
#include "lumidex/src/indexer/delete_queue.h"

#include <mutex>

#include "lumidex/src/segment/segment_reader.h"

namespace lumidex {
using vellora::err;

namespace delete_detail {
struct QueueInner {
    std::shared_mutex mu;
    std::vector<DeleteOperation> pending;
    std::weak_ptr<Block> last_block;
};
// Writer: `queue` set, `next` empty. Closed: `next` set for good.
struct Link {
    std::shared_mutex mu;
    std::shared_ptr<QueueInner> queue;
    std::shared_ptr<Block> next;
};
struct Block {
    std::shared_ptr<const std::vector<DeleteOperation>> operations;
    Link link;
    ~Block() {
        // Unlink the chain iteratively: a long run of passed blocks must not
        // recurse once per block on release.
        std::shared_ptr<Block> n = std::move(link.next);
        while (n && n.use_count() == 1) n = std::move(n->link.next);
    }
};
}  // namespace delete_detail

using delete_detail::Block;
using delete_detail::QueueInner;

DeleteQueue::DeleteQueue() : inner_(std::make_shared<QueueInner>()) {}

DeleteCursor DeleteQueue::cursor() const {
    {
        std::shared_lock l(inner_->mu);
        if (auto b = inner_->last_block.lock()) return DeleteCursor(b, b->operations->size());
    }
    std::unique_lock l(inner_->mu);
    // Checked again because another thread may have made a block between the two locks.
    if (auto b = inner_->last_block.lock()) return DeleteCursor(b, b->operations->size());
    auto b = std::make_shared<Block>();
    b->operations = std::make_shared<const std::vector<DeleteOperation>>();
    b->link.queue = inner_;
    inner_->last_block = b;
    return DeleteCursor(b, 0);
}

void DeleteQueue::push(DeleteOperation op) const {
    std::unique_lock l(inner_->mu);
    inner_->pending.push_back(std::move(op));
}

bool DeleteCursor::load_block_if_required() {
    if (!block_) return false;
    if (position_ < block_->operations->size()) return true;
    {
        std::shared_lock l(block_->link.mu);
        if (block_->link.next) {
            auto next = block_->link.next;
            // Released before block_ is replaced, since that may free the old block together with
            // the mutex held here.
            l.unlock();
            block_ = std::move(next);
            position_ = 0;
            return true;
        }
    }
    std::unique_lock l(block_->link.mu);
    // Another cursor may have closed this block while the lock was being changed; its link is then
    // followed instead.
    if (!block_->link.next) {
        auto queue = block_->link.queue;
        std::unique_lock q(queue->mu);
        // The cursor stays at the end of its block, so a later call finds operations pushed after
        // this one.
        if (queue->pending.empty()) return false;
        auto nb = std::make_shared<Block>();
        nb->operations = std::make_shared<const std::vector<DeleteOperation>>(std::move(queue->pending));
        queue->pending.clear();
        nb->link.queue = queue;
        queue->last_block = nb;
        q.unlock();
        block_->link.next = nb;
        block_->link.queue.reset();
    }
    auto next = block_->link.next;
    l.unlock();
    block_ = std::move(next);
    position_ = 0;
    return true;
}

const DeleteOperation* DeleteCursor::get() {
    if (!load_block_if_required()) return nullptr;
    return &(*block_->operations)[position_];
}

void DeleteCursor::advance() {
    if (load_block_if_required()) ++position_;
}

void DeleteCursor::skip_to(Opstamp target) {
    while (const DeleteOperation* op = get()) {
        // Relies on rising stamps: with 5, 8 and 12 queued, a target of 8 stops on 8.
        if (op->opstamp >= target) return;
        advance();
    }
}

LumidexResult<bool> compute_deleted_bitset(bitpacker::BitSet& alive, const SegmentReader& reader, DeleteCursor& cursor,
                                           const DocToOpstampMapping& mapping, Opstamp target) {
    bool changed = false;
    while (const DeleteOperation* op = cursor.get()) {
        if (op->opstamp > target) break;
        const Opstamp stamp = op->opstamp;
        const uint32_t max_doc = alive.max_value();
        VL_TRY(op->target->for_each_no_score(reader, [&](DocId doc) {
            if (doc < max_doc && mapping.is_deleted(doc, stamp)) {
                alive.remove(doc);
                changed = true;
            }
        }));
        cursor.advance();
    }
    return changed;
}

}  // namespace lumidex
