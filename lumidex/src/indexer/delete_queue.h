// Deletes never travel with the documents: they queue here, and each party
// that applies them (every indexing worker, every segment entry, the segment
// updater) reads the queue through a cursor of its own. Operations are handed
// over in blocks that cursors close lazily; a block is freed once no cursor
// can reach it.
#pragma once
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "lumidex/bitpacker/bitset.h"
#include "lumidex/src/index/index.h"
#include "lumidex/src/query/query.h"

namespace lumidex {

class SegmentReader;

struct DeleteOperation {
    Opstamp opstamp = 0;
    std::shared_ptr<const Weight> target;  // built with scoring disabled
};

namespace delete_detail {
struct QueueInner;
struct Block;
}  // namespace delete_detail

class DeleteCursor {
public:
    DeleteCursor() = default;
    // True when the cursor stands on an operation.
    bool load_block_if_required();
    const DeleteOperation* get();
    void advance();
    // Stops on the first operation stamped at or above `target`.
    void skip_to(Opstamp target);

private:
    friend class DeleteQueue;
    DeleteCursor(std::shared_ptr<delete_detail::Block> b, size_t pos) : block_(std::move(b)), position_(pos) {}
    std::shared_ptr<delete_detail::Block> block_;
    size_t position_ = 0;
};

class DeleteQueue {
public:
    DeleteQueue();
    // Stands after every operation already closed into a block, before those
    // still pending.
    DeleteCursor cursor() const;
    void push(DeleteOperation op) const;

private:
    std::shared_ptr<delete_detail::QueueInner> inner_;
};

// Which documents of a segment a delete may remove: with a map, those stamped
// before the delete; without, every one (segments older than any pending delete).
class DocToOpstampMapping {
public:
    static DocToOpstampMapping with_map(const std::vector<Opstamp>* opstamps) { return DocToOpstampMapping(opstamps); }
    static DocToOpstampMapping none() { return DocToOpstampMapping(nullptr); }
    bool is_deleted(DocId doc, Opstamp delete_opstamp) const {
        if (!map_) return true;
        return doc < map_->size() && (*map_)[doc] < delete_opstamp;
    }

private:
    explicit DocToOpstampMapping(const std::vector<Opstamp>* m) : map_(m) {}
    const std::vector<Opstamp>* map_;
};

// Applies every operation up to `target` to `alive`; true when a matched
// document was cleared (already clear counts too). A failing visit leaves
// the cursor on that operation.
LumidexResult<bool> compute_deleted_bitset(bitpacker::BitSet& alive, const SegmentReader& reader, DeleteCursor& cursor,
                                           const DocToOpstampMapping& mapping, Opstamp target);

}  // namespace lumidex
