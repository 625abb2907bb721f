#include "vellora_core/hashtree/tree.h"

#include <cstdlib>
#include <unordered_map>

#include "base/log.h"
#include "vellora_core/hashtree/hashing.h"

namespace vellora::core::hashtree {

namespace {

constexpr std::string_view kTreeTarget = "vellora_core::syncer::hashtree::tree";

std::string tree_key(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::uint32_t tree_pow(std::uint32_t b, std::uint32_t e) {
    std::uint32_t r = 1;
    while (e--) r *= b;
    return r;
}

}  // namespace

HashTree::HashTree(std::shared_ptr<HashTreeStore> store, std::uint32_t level, std::uint32_t width, std::uint32_t segments)
    : level_(level), width_(width), segments_(segments), store_(std::move(store)) {
    if (segments_ == 0 || width_ == 0 || level_ == 0 || !store_) std::abort();
}

void HashTree::check(std::uint32_t level, std::uint32_t bucket, std::size_t index) const {
    if (level >= level_ || bucket >= width_ || index >= width_) {
        log::error(kTreeTarget, "HT node out of range: " + NodeId{level, bucket, index}.debug());
        std::abort();
    }
}

Bytes HashTree::root() {
    auto b = bucket(BucketId{0, 0});
    if (!b.ok()) return {};
    return (*b)[0];
}

void HashTree::begin_rebuild() {
    cache_.clear();
    pending_nodes_.clear();
    pending_leaves_.clear();
    rebuilding_ = true;
}

Result<void, Error> HashTree::put_record_leaf(const LeafId& id, std::int32_t revision, Bytes hash) {
    const Bytes bytes = leaf_bytes(id);
    if (!rebuilding_) {
        auto stored = store_->get_leaf(bytes);
        if (stored.ok() && *stored && (*stored)->hash == hash) return {};
    }
    return save_leaf(bytes, segment_of(id), revision, std::move(hash));
}

Result<void, Error> HashTree::insert_entry(const db::Entry& e) {
    return put_record_leaf(leaf_id(LeafKind::Entry, e.id), e.revision, entry_leaf_hash(e));
}
Result<void, Error> HashTree::insert_folder(const db::Folder& f) {
    return put_record_leaf(leaf_id(LeafKind::Folder, f.entry_id), f.revision, folder_leaf_hash(f));
}
Result<void, Error> HashTree::insert_tag_group(const db::TagGroup& g) {
    return put_record_leaf(leaf_id(LeafKind::TagGroup, g.id), g.revision, tag_group_leaf_hash(g));
}
Result<void, Error> HashTree::insert_tag(const db::Tag& t) {
    return put_record_leaf(leaf_id(LeafKind::Tag, t.id), t.revision, tag_leaf_hash(t));
}
Result<void, Error> HashTree::mark_delete(std::int32_t revision, const LeafId& id) {
    return put_record_leaf(id, revision, tombstone_hash());
}

Result<void, Error> HashTree::save_leaf(const Bytes& id, std::uint32_t segment, std::int32_t revision, Bytes hash) {
    LeafRow row{id, static_cast<std::int32_t>(segment), revision, std::move(hash)};
    if (!rebuilding_) return store_->put_leaf(row);
    pending_leaves_.push_back(std::move(row));
    if (pending_leaves_.size() > 199) {
        std::vector<LeafRow> batch;
        batch.swap(pending_leaves_);
        VL_TRY(store_->put_leaves(batch));
    }
    return {};
}

Result<std::vector<Bytes>*, Error> HashTree::load_bucket(BucketId id) {
    auto it = cache_.find(id);
    if (it != cache_.end()) return &it->second;
    VL_TRY_ASSIGN(std::vector<NodeRow> rows, store_->get_nodes(static_cast<std::int32_t>(id.level),
                                                                static_cast<std::int32_t>(id.bucket)));
    std::vector<Bytes> hashes(width_);
    for (auto& r : rows) {
        if (r.node_id < 0 || static_cast<std::uint32_t>(r.node_id) >= width_) {
            log::warn(kTreeTarget, "HT skipping stored node outside its bucket",
                      {{"bucket", id.debug()}, {"node_id", std::to_string(r.node_id)}});
            continue;
        }
        hashes[static_cast<std::size_t>(r.node_id)] = std::move(r.hash);
    }
    return &cache_.emplace(id, std::move(hashes)).first->second;
}

Result<std::vector<Bytes>, Error> HashTree::bucket(BucketId id) {
    check(id.level, id.bucket, 0);
    VL_TRY_ASSIGN(std::vector<Bytes> * b, load_bucket(id));
    return *b;
}

Result<void, Error> HashTree::set_node(NodeId id, Bytes hash) {
    check(id.level, id.bucket, id.index);
    VL_TRY_ASSIGN(std::vector<Bytes> * b, load_bucket(BucketId{id.level, id.bucket}));
    if ((*b)[id.index] == hash) return {};
    (*b)[id.index] = hash;
    NodeRow row{static_cast<std::int32_t>(id.level), static_cast<std::int32_t>(id.bucket),
                static_cast<std::int32_t>(id.index), std::move(hash)};
    if (!rebuilding_) return store_->put_node(row);
    pending_nodes_.push_back(std::move(row));
    return {};
}

Result<Bytes, Error> HashTree::hash_segment(std::uint32_t segment) {
    VL_TRY_ASSIGN(std::vector<LeafRow> leaves, store_->get_segment_leaves(static_cast<std::int32_t>(segment)));
    Sha1 h;
    for (const auto& l : leaves) h.feed(l.hash);
    return h.finish();
}

Result<Bytes, Error> HashTree::hash_bucket(BucketId id) {
    VL_TRY_ASSIGN(std::vector<Bytes> * b, load_bucket(id));
    Sha1 h;
    for (const auto& x : *b) h.feed(x);
    return h.finish();
}

Result<void, Error> HashTree::update() {
    log::info(kTreeTarget, "HT updating ...");
    VL_TRY_ASSIGN(std::vector<std::uint32_t> dirty, store_->dirty_segments());
    if (dirty.empty()) {
        log::info(kTreeTarget, "HT has no dirty segments");
        return {};
    }
    log::info(kTreeTarget, "HT found " + std::to_string(dirty.size()) + " dirty segments");
    std::vector<bool> is_dirty(segments_, false);
    for (auto s : dirty)
        if (s < segments_) is_dirty[s] = true;
    std::set<BucketId> buckets;
    for (std::uint32_t s = 0; s < segments_; ++s) {
        if (!is_dirty[s]) continue;
        VL_TRY_ASSIGN(Bytes h, hash_segment(s));
        const NodeId node{level_ - 1, s / width_, s % width_};
        log::debug(kTreeTarget, "HT updating node: " + node.debug());
        VL_TRY(set_node(node, std::move(h)));
        buckets.insert(BucketId{level_ - 1, s / width_});
    }
    for (std::uint32_t l = level_ - 1;; --l) {
        const std::uint32_t count = segments_ / tree_pow(width_, level_ - l);
        for (std::uint32_t k = 0; k < count; ++k) {
            const BucketId b{l, k};
            if (!buckets.count(b)) continue;
            log::debug(kTreeTarget, "HT found dirty bucket: " + b.debug());
            VL_TRY_ASSIGN(Bytes h, hash_bucket(b));
            const NodeId parent{l - 1, k / width_, k % width_};
            log::debug(kTreeTarget, "HT updating node: " + parent.debug());
            VL_TRY(set_node(parent, std::move(h)));
            if (l != 0) buckets.insert(BucketId{l - 1, k / width_});
        }
        if (l == 0) break;
    }
    (void)store_->clear_dirty_segments();
    return {};
}

Result<void, Error> HashTree::rebuild() {
    log::info(kTreeTarget, "HT updating all ...");
    if (!pending_leaves_.empty()) {
        std::vector<LeafRow> batch;
        batch.swap(pending_leaves_);
        VL_TRY(store_->put_leaves(batch));
    }
    for (std::uint32_t s = 0; s < segments_; ++s) {
        VL_TRY_ASSIGN(Bytes h, hash_segment(s));
        VL_TRY(set_node(NodeId{level_ - 1, s / width_, s % width_}, std::move(h)));
    }
    auto flush = [&]() -> Result<void, Error> {
        if (pending_nodes_.empty()) return {};
        std::vector<NodeRow> batch;
        batch.swap(pending_nodes_);
        VL_TRY(store_->put_nodes(batch));
        return {};
    };
    VL_TRY(flush());
    for (std::uint32_t l = level_ - 1;; --l) {
        const std::uint32_t count = segments_ / tree_pow(width_, level_ - l);
        for (std::uint32_t k = 0; k < count; ++k) {
            VL_TRY_ASSIGN(Bytes h, hash_bucket(BucketId{l, k}));
            VL_TRY(set_node(NodeId{l - 1, k / width_, k % width_}, std::move(h)));
        }
        VL_TRY(flush());
        if (l == 0) break;
    }
    (void)store_->clear_dirty_segments();
    rebuilding_ = false;
    return {};
}

bool HashTree::is_ready() {
    if (rebuilding_) return false;
    auto b = load_bucket(BucketId{0, 0});
    return b.ok() && !(**b)[0].empty();
}

Result<std::vector<std::uint32_t>, Error> HashTree::compare_bucket(BucketId id, const std::vector<Bytes>& remote) {
    log::debug(kTreeTarget, "HT comparing bucket: " + std::to_string(id.level) + ", " + std::to_string(id.bucket));
    if (rebuilding_) {
        log::info(kTreeTarget, "HT is rebuilding, ignoring remote");
        return std::vector<std::uint32_t>{};
    }
    VL_TRY_ASSIGN(std::vector<Bytes> local, bucket(id));
    if (id.level == 0 && local[0].empty()) {
        log::info(kTreeTarget, "HT is not ready, ignoring remote");
        return std::vector<std::uint32_t>{};
    }
    if (remote.size() > local.size())
        return err(Error::with_text(ErrorKind::HashTreeSync, "HT bucket not match, id: " + id.debug() + ", this: " +
                                                                  std::to_string(local.size()) +
                                                                  ", bucket: " + std::to_string(remote.size())));
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < remote.size(); ++i) {
        if (local[i] != remote[i]) {
            log::debug(kTreeTarget, "HT diff: [" + std::to_string(id.level) + ", " + std::to_string(id.bucket) + ", " +
                                        std::to_string(i) + "]: " + to_hex(local[i]) + " <> " + to_hex(remote[i]));
            out.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return out;
}

Result<SegmentDiff, Error> HashTree::diff_segment(std::uint32_t segment, const std::vector<RemoteLeaf>& remote) {
    if (segment >= segments_) std::abort();
    VL_TRY_ASSIGN(std::vector<LeafRow> local, store_->get_segment_leaves(static_cast<std::int32_t>(segment)));
    std::unordered_map<std::string, LeafRow> index;
    std::vector<std::string> order;  // local ids in stored order, for the leftovers
    for (auto& l : local) {
        std::string k = tree_key(l.leaf_id);
        order.push_back(k);
        index.emplace(std::move(k), std::move(l));
    }
    SegmentDiff out;
    auto first10 = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 10)); };
    for (const RemoteLeaf& r : remote) {
        if (r.leaf_id.size() < 10) {
            log::warn(kTreeTarget, "HT skipping remote leaf with a short id", {{"leaf_id", to_hex(r.leaf_id)}});
            continue;
        }
        const std::string k = tree_key(r.leaf_id);
        auto it = index.find(k);
        if (it != index.end()) {
            const LeafRow& l = it->second;
            if (l.hash != r.hash) {
                if (l.revision > r.revision) {
                    (is_tombstone(l.hash) ? out.remote_deletes : out.remote_updates).push_back(first10(r.leaf_id));
                } else {
                    (is_tombstone(r.hash) ? out.local_deletes : out.local_updates).push_back(first10(r.leaf_id));
                }
            }
            index.erase(it);
            continue;
        }
        if (!is_tombstone(r.hash)) {
            out.local_updates.push_back(first10(r.leaf_id));
            continue;
        }
        if (!rebuilding_) {
            // A live leaf stored under the id is the library's own record: a
            // tombstone met outside that leaf's segment does not replace it.
            auto stored = store_->get_leaf(r.leaf_id);
            if (stored.ok() && *stored && (*stored)->hash == r.hash) continue;
            if (stored.ok() && *stored && !is_tombstone((*stored)->hash)) {
                log::warn(kTreeTarget, "HT remote tombstone left out: a live leaf is stored under its id",
                          {{"leaf_id", to_hex(r.leaf_id)}, {"segment", std::to_string(segment)}});
                continue;
            }
        }
        (void)save_leaf(r.leaf_id, segment_of(r.leaf_id.data(), r.leaf_id.size()), r.revision, r.hash);
    }
    for (const std::string& k : order) {
        auto it = index.find(k);
        if (it == index.end()) continue;
        const LeafRow& l = it->second;
        if (!is_tombstone(l.hash)) {
            out.local_deletes.push_back(first10(l.leaf_id));
        } else {
            (void)store_->delete_leaf(l.leaf_id, static_cast<std::int32_t>(segment_of(l.leaf_id.data(), l.leaf_id.size())));
        }
    }
    return out;
}

}  // namespace vellora::core::hashtree
