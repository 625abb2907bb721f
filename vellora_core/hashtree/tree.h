// The in-memory hash tree of one library: the leaf operations the feeders
// call, the node cache, the upward recomputation after changes, the full
// rebuild, and the answers the sync driver needs while it walks the cloud's
// tree. Used by the syncer worker thread only; the store has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/model.h"
#include "vellora_core/hashtree/geometry.h"
#include "vellora_core/hashtree/store.h"
#include "vellora_core/util/error.h"

namespace vellora::core::hashtree {

// One leaf of the cloud's segment, as the comparison takes it.
struct RemoteLeaf {
    Bytes leaf_id;
    Bytes hash;
    std::uint32_t segment = 0;
    std::int32_t revision = 0;
};

struct SegmentDiff {
    std::vector<Bytes> remote_updates;
    std::vector<Bytes> remote_deletes;
    std::vector<Bytes> local_updates;
    std::vector<Bytes> local_deletes;
};

class HashTree {
public:
    HashTree(std::shared_ptr<HashTreeStore> store, std::uint32_t level = kLevels, std::uint32_t width = kWidth,
             std::uint32_t segments = kSegments);

    // Leaf operations: each writes only when the leaf's hash changed.
    Result<void, Error> insert_entry(const db::Entry& e);
    Result<void, Error> insert_folder(const db::Folder& f);
    Result<void, Error> insert_tag_group(const db::TagGroup& g);
    Result<void, Error> insert_tag(const db::Tag& t);
    Result<void, Error> mark_delete(std::int32_t revision, const LeafId& id);
    Result<void, Error> save_leaf(const Bytes& id, std::uint32_t segment, std::int32_t revision, Bytes hash);

    // Node operations.
    Result<std::vector<Bytes>, Error> bucket(BucketId id);
    Result<void, Error> set_node(NodeId id, Bytes hash);

    Result<void, Error> update();
    Result<void, Error> rebuild();
    bool is_ready();
    Result<std::vector<std::uint32_t>, Error> compare_bucket(BucketId id, const std::vector<Bytes>& remote);
    Result<SegmentDiff, Error> diff_segment(std::uint32_t segment, const std::vector<RemoteLeaf>& remote);

    // The start of a rebuild: the cache emptied, batches collected from here on.
    void begin_rebuild();
    bool rebuilding() const { return rebuilding_; }
    const std::shared_ptr<HashTreeStore>& store() const { return store_; }
    // The root hash, empty when none.
    Bytes root();

private:
    Result<void, Error> put_record_leaf(const LeafId& id, std::int32_t revision, Bytes hash);
    Result<std::vector<Bytes>*, Error> load_bucket(BucketId id);
    Result<Bytes, Error> hash_segment(std::uint32_t segment);
    Result<Bytes, Error> hash_bucket(BucketId id);
    void check(std::uint32_t level, std::uint32_t bucket, std::size_t index) const;

    std::uint32_t level_, width_, segments_;
    std::shared_ptr<HashTreeStore> store_;
    std::map<BucketId, std::vector<Bytes>> cache_;
    bool rebuilding_ = false;
    std::vector<NodeRow> pending_nodes_;
    std::vector<LeafRow> pending_leaves_;
};

}  // namespace vellora::core::hashtree
