/*
 * Compares the local hash tree with the cloud's level by level, narrowing down to the segments
 * whose leaves disagree. Those leaves become four lists, which are sorted and handed one element
 * at a time to steps that the caller can replace through a PassSet. Fetching and comparing stop at
 * the first error, whereas a failing step is logged and the run carries on. Some steps are wrapped
 * here so that they also write leaves back to the local tree, which the next run folds in when it
 * updates the tree before comparing.
 */
#include "vellora_core/hashtree/sync.h"

#include <algorithm>

#include "base/log.h"
#include "libs/codec/json_text.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/hashing.h"
#include "vellora_core/hashtree/passes.h"
#include "vellora_core/hashtree/wire.h"
#include "vellora_core/http/client.h"

namespace vellora::core::hashtree {

namespace {

constexpr std::string_view kSyncTarget = "vellora_core::syncer::hashtree::sync";
// A level-2 bucket covers 32 consecutive segments: bucket 3 stands for segments 96 to 127.
constexpr std::uint32_t kSegmentFactor = 32;

std::string sync_list_text(const std::vector<std::uint32_t>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(v[i]);
    }
    return out + "]";
}

// A bucket the cloud sent must be empty or hold one hash per node.
Result<void, Error> sync_check_width(BucketId id, const std::vector<Bytes>& list) {
    // An empty list passes, so a caller that needs hashes has to test for emptiness itself, as
    // sync_with does for the root and for level 1.
    if (list.empty() || list.size() == kWidth) return {};
    return err(Error::with_text(ErrorKind::HashTreeSync, "HT remote bucket " + id.debug() + " has " +
                                                             std::to_string(list.size()) + " hashes, not " +
                                                             std::to_string(kWidth)));
}

void sync_append(std::vector<SyncElement>& to, const std::vector<Bytes>& ids) {
    for (const Bytes& b : ids) to.push_back(sync_element(b.data()));
}

// The leaf of a record the library holds, written again from the record; a
// leaf no record feeds (a reserved entry's) goes, so the cloud's side decides.
Result<void, Error> sync_rewrite_leaf(HashTree& tree, Stores& ctx, std::uint16_t kind, std::int64_t id) {
    // The insert has to come first. If the leaf read back afterwards is still a tombstone, no
    // record replaced it, and only then is it deleted; a live leaf stays.
    VL_TRY(syncer::insert(tree, ctx, static_cast<LeafKind>(kind), id));
    const LeafId leaf = leaf_id(kind, id);
    VL_TRY_ASSIGN(std::optional<LeafRow> stored, tree.store()->get_leaf(leaf_bytes(leaf)));
    if (stored && is_tombstone(stored->hash))
        VL_TRY(tree.store()->delete_leaf(leaf_bytes(leaf), static_cast<std::int32_t>(segment_of(leaf))));
    return {};
}

}  // namespace

PassSet default_passes() {
    // The passes take the stores and the cloud side as two arguments and a Context serves as both,
    // hence c twice. apply_remote_delete already fits PassStep and goes in unwrapped.
    return PassSet{[](Context& c, std::uint16_t kind, std::int64_t id) { return apply_local_update(c, c, kind, id); },
                   [](Context& c, std::uint16_t kind, std::int64_t id) { return apply_remote_update(c, c, kind, id); },
                   &apply_remote_delete,
                   [](Context& c, std::uint16_t kind, std::int64_t id) { return apply_local_delete(c, c, kind, id); }};
}

Result<void, Error> sync(HashTree& tree, Context& ctx) { return sync_with(tree, ctx, default_passes()); }

// Success does not mean that the passes ran: a version mismatch, a tree that is not ready, an
// empty remote root or level 1 and equal roots return success too, and *summary then keeps what
// the caller had in it.
Result<void, Error> sync_with(HashTree& tree, Context& ctx, const PassSet& passes, SyncSummary* summary) {
    VL_TRY_ASSIGN(std::optional<std::int64_t> version, db::kv::get_i64(ctx.database(), syncer::kHashTreeVersionKey));
    const std::int64_t v = version.value_or(0);
    if (v != syncer::kHashTreeVersion) {
        log::info(kSyncTarget, "HT version mismatch: " + std::to_string(v) + " != " +
                                   std::to_string(syncer::kHashTreeVersion) + ", ignore syncing");
        return {};
    }
    if (!tree.is_ready()) {
        log::info(kSyncTarget, "HT is not ready, retry later");
        return {};
    }
    log::info(kSyncTarget, "HT start syncing ...");
    // Leaves saved since the last run must be folded into the buckets first, or the root compared
    // below would be out of date.
    VL_TRY(syncer::update(tree));

    VL_TRY_ASSIGN(RemoteBuckets l0, fetch_buckets(ctx, ctx, 0, {0}));
    const std::vector<Bytes>& root = l0[0];
    if (root.empty()) {
        log::info(kSyncTarget, "HT remote root not ready, try later");
        return {};
    }
    VL_TRY(sync_check_width(BucketId{0, 0}, root));
    VL_TRY_ASSIGN(std::vector<std::uint32_t> d0, tree.compare_bucket(BucketId{0, 0}, root));
    // Only the emptiness of d0 matters. Level 1 is fetched as its bucket 0 whichever positions
    // differ.
    if (d0.empty()) {
        log::info(kSyncTarget, "HT nothing changed");
        return {};
    }

    VL_TRY_ASSIGN(RemoteBuckets l1, fetch_buckets(ctx, ctx, 1, {0}));
    const std::vector<Bytes>& level1 = l1[0];
    if (level1.empty()) return {};
    VL_TRY(sync_check_width(BucketId{1, 0}, level1));
    VL_TRY_ASSIGN(std::vector<std::uint32_t> d1, tree.compare_bucket(BucketId{1, 0}, level1));

    // A position in the level-1 bucket is the number of a level-2 bucket, so d1 serves unchanged
    // as the list to fetch.
    VL_TRY_ASSIGN(RemoteBuckets l2, fetch_buckets(ctx, ctx, 2, d1));
    std::vector<std::uint32_t> segments;
    for (const auto& [b, list] : l2) {
        // This number comes from the reply and enters the segment arithmetic below, so it is
        // checked before use.
        if (b >= kWidth)
            return err(Error::with_text(ErrorKind::HashTreeSync, "HT remote bucket out of range: " + std::to_string(b)));
        VL_TRY(sync_check_width(BucketId{2, b}, list));
        VL_TRY_ASSIGN(std::vector<std::uint32_t> d2, tree.compare_bucket(BucketId{2, b}, list));
        // Position 5 of bucket 3 gives segment 3 * 32 + 5 = 101.
        for (auto i : d2) segments.push_back(b * kSegmentFactor + i);
    }
    log::info(kSyncTarget, "HT diff segments: " + sync_list_text(segments));

    std::vector<SyncElement> local_updates, remote_updates, remote_deletes, local_deletes;
    for (std::uint32_t s : segments) {
        // All differing segments are fetched and diffed before the first pass runs, so a bad reply
        // for the last of them still ends the run with no pass applied.
        VL_TRY_ASSIGN(std::vector<RemoteLeaf> leaves, fetch_segment(ctx, ctx, s));
        VL_TRY_ASSIGN(SegmentDiff diff, tree.diff_segment(s, leaves));
        sync_append(remote_updates, diff.remote_updates);
        sync_append(remote_deletes, diff.remote_deletes);
        sync_append(local_updates, diff.local_updates);
        sync_append(local_deletes, diff.local_deletes);
    }
    // Elements sort by kind, then id. Updates run upwards, so a tag group (2) precedes the tags
    // (3) that may name it; deletes run downwards, so the tags go before their group.
    std::sort(local_updates.begin(), local_updates.end());
    std::sort(remote_updates.begin(), remote_updates.end());
    std::sort(local_deletes.begin(), local_deletes.end());
    std::reverse(local_deletes.begin(), local_deletes.end());
    std::sort(remote_deletes.begin(), remote_deletes.end());
    std::reverse(remote_deletes.begin(), remote_deletes.end());

    SyncSummary s;
    s.remote_updates_len = remote_updates.size();
    s.local_updates_len = local_updates.size();
    s.remote_deletes_len = remote_deletes.size();
    s.local_deletes_len = local_deletes.size();
    s.total = s.remote_updates_len + s.local_updates_len + s.remote_deletes_len + s.local_deletes_len;
    log::info(kSyncTarget, "HT syncing summary",
              {{"total", std::to_string(s.total)},
               {"remote_updates_len", std::to_string(s.remote_updates_len)},
               {"local_updates_len", std::to_string(s.local_updates_len)},
               {"remote_deletes_len", std::to_string(s.remote_deletes_len)},
               {"local_deletes_len", std::to_string(s.local_deletes_len)}});

    // A missing step counts as success, since calling an empty std::function would throw. An error
    // is logged and the loop goes on, so done counts the elements tried, failed ones included.
    auto run = [&](const std::vector<SyncElement>& list, const PassStep& step, std::string_view failed) {
        for (const SyncElement& e : list) {
            auto r = step ? step(ctx, e.kind, e.id) : Result<bool, Error>(true);
            if (!r.ok()) log::warn(kSyncTarget, std::string(failed), {{"error", r.error().log_debug()}});
            ++s.done;
        }
    };
    // Once a record is in step with the cloud its leaf is written here: folder
    // attributes send no change events at all, and a record found already
    // in step is not written, so it sends none either.
    const PassStep local_update = [&](Context& c, std::uint16_t kind, std::int64_t id) -> Result<bool, Error> {
        bool changed = true;
        if (passes.local_update) {
            VL_TRY_ASSIGN(changed, passes.local_update(c, kind, id));
        }
        // Reached only when the pass succeeded, whether or not it changed something. The bound
        // keeps a kind above Tag from being cast to a LeafKind.
        if (kind <= static_cast<std::uint16_t>(LeafKind::Tag))
            VL_TRY(syncer::insert(tree, c, static_cast<LeafKind>(kind), id));
        return changed;
    };
    // A tombstone for a record the library still holds is a damaged leaf or
    // came from a bad reply: nothing is deleted in the cloud, and the leaf
    // is written again from the record.
    const PassStep remote_delete = [&](Context& c, std::uint16_t kind, std::int64_t id) -> Result<bool, Error> {
        // The library is asked at this element's turn, after both update lists have run, so the
        // answer reflects what they stored.
        VL_TRY_ASSIGN(bool held, local_record_held(c, kind, id));
        if (!held) return passes.remote_delete ? passes.remote_delete(c, kind, id) : Result<bool, Error>(true);
        log::warn(kSyncTarget, "HT record still held here, its leaf is written again",
                  {{"kind", std::to_string(kind)}, {"id", id}});
        VL_TRY(sync_rewrite_leaf(tree, c, kind, id));
        return false;
    };
    run(local_updates, local_update, "HT failed to handle local updates");
    run(remote_updates, passes.remote_update, "HT failed to handle remote updates");
    run(remote_deletes, remote_delete, "HT failed to handle remote deletes");
    run(local_deletes, passes.local_delete, "HT failed to handle local deletes");
    log::info(kSyncTarget, "HT finish syncing", {{"total", std::to_string(s.total)}, {"done", std::to_string(s.done)}});
    // Filled in last, with done complete. Failed steps do not turn the result into an error.
    if (summary) *summary = s;
    return {};
}

Result<void, Error> update_remote(Stores& ctx, const CloudSide& cloud_side) {
    log::info(kSyncTarget, "HT updating remote ...");
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto r = http::client::update_hashtree(*api, ctx.config.hosts().api, "/hashtree/update");
    if (!r.ok()) return err(r.error().to_core());
    // The cloud can report a failure inside a successful HTTP reply, so the body is examined as
    // well as the status.
    if (auto e = error_reply(*r)) return err(std::move(*e));
    return {};
}

}  // namespace vellora::core::hashtree
